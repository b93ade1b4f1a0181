#pragma once

#include <cstddef>
#include <cstdint>

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

// A JPEG file's resolution lives in up to four kinds of segment before its first scan:
// - JFIF APP0 ("JFIF\0"): units (0 aspect ratio only, 1 per inch, 2 per cm) and 16-bit X and Y
//   densities;
// - EXIF APP1 ("Exif\0\0"): XResolution, YResolution and ResolutionUnit of the TIFF block's
//   IFD0 (IFD1, the thumbnail's, is left alone), read and written by the TIFF module;
// - XMP APP1 ("http://ns.adobe.com/xap/1.0/\0"): tiff:XResolution, tiff:YResolution and
//   tiff:ResolutionUnit, read and written by the XMP module;
// - Photoshop APP13 ("Photoshop 3.0\0"): image resource 0x03ED ResolutionInfo, hRes (16.16 fixed,
//   always pixels per inch), hResUnit (the unit Photoshop shows it in: 1 inch, 2 cm), widthUnit,
//   vRes, vResUnit, heightUnit, read by the Photoshop module. Adjacent APP13 segments (no marker
//   between them) hold one block of resources, joined as exiftool reads them; every
//   ResolutionInfo of a block is a store.
//
// The marker walk reads each marker and segment length and seeks past the payloads it does not
// need; it stops at the first SOS, so entropy-coded data is never read. Fill bytes (0xFF) before
// a marker and the standalone markers (TEM, RSTn) are stepped over, within named limits.
//
// Setting the resolution, every store found is rewritten in place:
// - JFIF: units 1 with round-to-nearest whole dots per inch, also when the target prefers
//   centimetres (Pillow reads JFIF per inch only; ImageMagick reads an EXIF resolution without
//   ResolutionUnit in the JFIF's unit); units 0 becomes 1. A value that rounds to 0 or above
//   65535 is refused (RangeError). A file without JFIF APP0 gets one (version 1.01, no
//   thumbnail) right after SOI, since it is the store Qt and Pillow read first.
// - EXIF and XMP: rationals value/1 for whole values, else round(value * 1000) / 1000 reduced,
//   unit 2 (inch); EXIF 3 (cm) when the target prefers centimetres and the block has a unit
//   field, XMP always 2 (ImageMagick takes an XMP unit with a JFIF value); without a unit field
//   the values are written in inches, the unit its absence means.
// - XMP text that grows takes its bytes from the packet's padding; when the padding is too short
//   the segment grows (its length field follows) as long as it stays within 65535 bytes, else the
//   file is refused (UnsupportedFormatError).
// - Photoshop: hRes and vRes as 16.16 fixed dots per inch (rounded to 1/65536), units 1, or 2
//   when the target prefers centimetres.
// Nothing else changes: no segment is dropped or moved, nothing is re-encoded.
namespace bmpdpi::stores {

inline constexpr StoreKind kJfifStore{"jfif"};
inline constexpr StoreKind kExifStore{"exif"};            // APP1 Exif, IFD0
inline constexpr StoreKind kXmpStore{"xmp"};              // APP1 XMP packet
inline constexpr StoreKind kPhotoshopStore{"photoshop"};  // APP13 resource 0x03ED
// The EXIF block (0x0422) and XMP packet (0x0424) among the APP13 resources.
inline constexpr StoreKind kPhotoshopExifStore{"photoshop-exif"};
inline constexpr StoreKind kPhotoshopXmpStore{"photoshop-xmp"};

// The row of JPEG files in the table of kinds: SOI and the 0xFF of the next marker.
extern const FileFormat kJpegFormat;

// Marker segments walked before the first SOS.
constexpr std::size_t kMaxJpegSegments = 65536;
// Fill bytes (0xFF) allowed before one marker.
constexpr std::size_t kMaxJpegFillBytes = 4096;
// JFIF, EXIF, XMP and Photoshop segments in one file: each of the last three is read whole (up to
// 64 KiB), so this bounds what a file of many makes the walk read to 4 MiB. Writers put one of
// each, a few where EXIF or XMP is split.
constexpr std::size_t kMaxJpegStoreSegments = 64;

FileStores ReadJpegStores(const ByteSource& source);

// As ReadJpegStores, but the fault of a JFIF, EXIF, XMP or Photoshop segment, or of the EXIF
// block, XMP packet or image resources it holds, is listed in FileStores::faultyParts, that
// segment's stores left out and the rest read; the faults of the walk (markers, segment lengths,
// the frame header, a cut) are raised as ReadJpegStores raises them.
FileStores ReadJpegStoresKeepingFaultyParts(const ByteSource& source);

Plan PlanJpegResolution(const ByteSource& source, const TargetResolution& target);

}  // namespace bmpdpi::stores
