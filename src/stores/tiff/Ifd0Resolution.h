#pragma once

#include <cstdint>
#include <optional>

#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"
#include "stores/tiff/TiffStructure.h"

// The resolution in an EXIF block's IFD0 (the block a JPEG APP1 "Exif\0\0" segment holds after
// its 6-byte identifier, or a PNG eXIf chunk's data): a TIFF header and its directories, in
// either byte order. Only IFD0, the main picture's directory, is read and written; IFD1 holds
// the thumbnail's own resolution and is left alone.
//
// An EXIF block sits inside a segment or chunk whose length the plan does not change, so only
// tags that exist are rewritten, in place: a block whose IFD0 lacks XResolution or YResolution
// is reported (HasResolution() false) and gets nothing added. Values are written as described
// in ResolutionValues.h; when IFD0 has no ResolutionUnit tag the values are written in inches
// (the unit the tag's absence means) even for a target that prefers centimetres.
namespace bmpdpi::stores::tiff {

// What IFD0 holds. Offsets are relative to the start of the block (its TIFF header).
struct Ifd0Resolution {
    ByteOrder order = ByteOrder::kLittleEndian;
    // The block has a BigTIFF header: EXIF is classic TIFF only (CIPA DC-008), exiftool calls
    // such a block invalid and ignores it, and so does this program: no store, nothing written.
    bool bigTiff = false;
    // Absent for a block whose header gives IFD0's offset as 0 (no directory at all), or a
    // BigTIFF one.
    std::optional<std::uint64_t> ifd0Offset;
    DirectoryResolution fields;

    bool HasResolution() const { return fields.x.has_value() && fields.y.has_value(); }
};

// IFD0's resolution tags of block. Raises MalformedFileError (naming block.Name()) for a header
// or IFD0 that breaks the TIFF structure or resolution tags of the wrong type or count.
Ifd0Resolution ReadIfd0Resolution(const ByteSource& block);

// The store record of a block that HasResolution(), with its offset (IFD0's) in the file whose
// byte blockOffset the block starts at; nothing otherwise.
std::optional<ResolutionStore> Ifd0ResolutionStore(const Ifd0Resolution& found, StoreKind kind,
                                                   std::uint64_t blockOffset);

// The store of an EXIF block's IFD0 at blockOffset, also for an IFD0 with XResolution or
// YResolution alone (as `exiv2 -M"set Exif.Image.XResolution 200/1"` leaves it): readers take
// that one value for its axis, so it is a store, reported with that value on both axes. Nothing
// for an IFD0 with neither.
std::optional<ResolutionStore> Ifd0StoreOrPartial(const Ifd0Resolution& found, StoreKind kind,
                                                  std::uint64_t blockOffset);

// Adds to plan the in-place rewrite of IFD0's existing XResolution, YResolution and
// ResolutionUnit (only the bytes that change; none when they already hold the target), with
// file offsets for a block starting at blockOffset. Returns what was found, for the caller's
// report of a block without the tags. Raises as ReadIfd0Resolution, RangeError for a target the
// rationals cannot hold, and MalformedFileError when the values to write overlap each other or
// anything else in the block: the header, any directory of the chain (IFD1 included) or one
// they point to (Exif, GPS, interoperability), another tag's value (IFD1's rationals
// included: the thumbnail keeps its own), strips or the thumbnail. The block cannot grow in
// its segment or chunk, so such a value is refused, never written over.
Ifd0Resolution PlanIfd0Resolution(const ByteSource& block, std::uint64_t blockOffset,
                                  const TargetResolution& target, Plan& plan);

// Raises UnsupportedFormatError (tiff.one-rational-for-two-values) when found's IFD0 has
// XResolution or YResolution alone and target's two resolutions differ: the one rational, which
// readers take for both axes, cannot hold both, in a block that cannot grow.
void RequireOneRationalHoldsTheTarget(const Ifd0Resolution& found, const TargetResolution& target,
                                      const std::string& fileName);

}  // namespace bmpdpi::stores::tiff
