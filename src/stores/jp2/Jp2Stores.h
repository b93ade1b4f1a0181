#pragma once

#include <cstddef>
#include <cstdint>

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

// A JPEG 2000 file (JP2, and JPX and JPH, which share its boxes) is a sequence of boxes: a
// 4-byte big-endian length (0: to the end of the file; 1: an 8-byte length follows the type), a
// 4-character type, the content. The signature box, the file type box, the JP2 header superbox
// "jp2h" and the codestream box "jp2c" are required.
//
// The resolution lives in the resolution superbox "res " inside "jp2h": a capture resolution
// "resc" and a default display resolution "resd", each vertical then horizontal numerator (2),
// denominator (2), and the vertical then horizontal exponent (1 each, signed): N / D x 10^E grid
// points per metre. EXIF (a TIFF block) and XMP ride in "uuid" boxes.
//
// Setting the resolution writes both resc and resd (adding the missing ones: "res " grows, or a
// new "res " ends "jp2h"), the EXIF IFD0 in place and the XMP packet as text; the boxes around
// them follow in length, and what comes after them (the codestream) moves, byte for byte. A file
// with boxes that hold absolute file offsets (fragment tables, JPIP index and pointer boxes) is
// refused when its contents would move.
namespace bmpdpi::stores {

inline constexpr StoreKind kJp2CaptureStore{"jp2-resc"};  // capture resolution box
inline constexpr StoreKind kJp2DisplayStore{"jp2-resd"};  // default display resolution box
inline constexpr StoreKind kJp2ExifStore{"jp2-exif"};     // EXIF uuid box, IFD0
inline constexpr StoreKind kJp2XmpStore{"jp2-xmp"};       // XMP uuid box

// The row of JP2, JPX and JPH files in the table of kinds: the 12-byte signature box.
extern const FileFormat kJp2Format;

// Top-level boxes visited, and boxes inside "jp2h".
constexpr std::size_t kMaxJp2Boxes = 100'000;
// The largest EXIF or XMP uuid box read into memory.
constexpr std::uint32_t kMaxJp2MetadataBytes = 4 * 1024 * 1024;

FileStores ReadJp2Stores(const ByteSource& source);
Plan PlanJp2Resolution(const ByteSource& source, const TargetResolution& target);

}  // namespace bmpdpi::stores
