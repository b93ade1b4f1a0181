#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stores/core/Plan.h"
#include "stores/core/Store.h"
#include "stores/photoshop/ImageResources.h"
#include "stores/tiff/Ifd0Resolution.h"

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

// The edits, with offsets into the block's bytes, that give both the target: IFD0's values in
// place, the XMP values as text within the packet's padding. Raises UnsupportedFormatError for
// an IFD0 with one of XResolution and YResolution alone and for a packet without padding for
// the new text: each would have to grow inside its resource.
Plan PlanPhotoshopMetadata(const photoshop::ResourceBlock& block, const TargetResolution& target);

}  // namespace bmpdpi::stores::tiff
