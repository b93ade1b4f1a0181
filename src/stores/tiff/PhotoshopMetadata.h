#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stores/core/Plan.h"
#include "stores/core/Store.h"
#include "stores/photoshop/ImageResources.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores::tiff {

// Photoshop image resources may hold, beside ResolutionInfo, an EXIF block (resource 0x0422: a
// TIFF header and its directories, after an "Exif\0\0" some writers put first) and an XMP packet
// (0x0424), as a JPEG's APP13 segments and a TIFF's tag 34377 carry them: exiftool lists both
// (IFD0, XMP-tiff) and exiv2 reads them, so each is a store, read and set.
constexpr std::uint16_t kPhotoshopExifId = 0x0422;
constexpr std::uint16_t kPhotoshopXmpId = 0x0424;

struct PhotoshopMetadataKinds {
    StoreKind exif;
    StoreKind xmp;
};

// Their stores, at the file offsets of their resources. Raises MalformedFileError (naming the
// block's file) for an EXIF block or XMP packet that breaks its format, or values that are not
// numbers.
std::vector<ResolutionStore> PhotoshopMetadataStores(const photoshop::ResourceBlock& block,
                                                     PhotoshopMetadataKinds kinds);

// The XMP packet ImageMagick 6.9 takes from the resources: each XMP resource it reads becomes
// its XMP over the one it had, so the last whose data ends by byte `end` of the block (a JPEG's
// first APP13 segment: it reads no resource of those that continue it); nothing without one.
std::optional<xmp::XmpResolution> ImageMagickXmpPacket(const photoshop::ResourceBlock& block,
                                                       std::size_t end);

// The edits, with offsets into the block's bytes, that give both the target: IFD0's values in
// place, the XMP values as text within the packet's padding (a packet with a ResolutionUnit alone
// gets unit 2: ImageMagick counts the file's resolution in it). Raises UnsupportedFormatError for
// an IFD0 with one of XResolution and YResolution alone and for a packet without padding for
// the new text: each would have to grow inside its resource.
// xmpUnit: the XMP values per inch (ResolutionUnit 2), as in every container where ImageMagick
// takes the unit with another store's values that stay per inch; or in the target's unit, as a
// TIFF's page rationals, which ImageMagick counts in the unit of this XMP without tag 700.
enum class XmpUnitWritten { kInch, kTarget };
Plan PlanPhotoshopMetadata(const photoshop::ResourceBlock& block, const TargetResolution& target,
                           XmpUnitWritten xmpUnit = XmpUnitWritten::kInch);

}  // namespace bmpdpi::stores::tiff
