#pragma once

#include <cstddef>
#include <cstdint>

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

inline constexpr StoreKind kPngPhysStore{"png-phys"};
inline constexpr StoreKind kPngExifStore{"png-exif"};  // eXIf chunk, IFD0
inline constexpr StoreKind kPngXmpStore{"png-xmp"};    // text chunk "XML:com.adobe.xmp"
// Text chunks "Raw profile type exif" or "APP1" (a hex EXIF block, IFD0) and "Raw profile type
// xmp" (a hex XMP packet), as exiv2 and ImageMagick write them.
inline constexpr StoreKind kPngRawExifStore{"png-raw-exif"};
inline constexpr StoreKind kPngRawXmpStore{"png-raw-xmp"};
// A text chunk "Raw profile type 8bim" (hex Photoshop image resources, as ImageMagick writes a
// JPEG's APP13 into a PNG): its ResolutionInfo.
inline constexpr StoreKind kPngRawPhotoshopStore{"png-raw-photoshop"};

// The row of PNG files in the table of kinds: the 8-byte PNG signature.
extern const FileFormat kPngFormat;

// A PNG file's resolution lives in its pHYs chunk (X and Y pixels per unit, 4 bytes each, and a
// unit byte: 1 metre, 0 aspect ratio only), which must stand before the first IDAT, in the first
// directory (IFD0) of an eXIf chunk's TIFF-structured block, in XMP packets (tiff:XResolution) of
// text chunks keyed "XML:com.adobe.xmp", and in the raw profiles that exiv2 and ImageMagick
// write into text chunks keyed "Raw profile type exif", "APP1" or "xmp" (hex EXIF or XMP).
//
// The chunk walk (src/formats/png, shared with the check of PNG images embedded in BMP files and
// icons) reads one 8-byte header (length, type) per chunk and seeks past the data of every chunk
// it does not need, so IDAT data is never read; the chunks it reads (IHDR, pHYs, eXIf, the text
// chunks of those keywords) have their CRC checked. A file with more than png::kMaxPngChunks
// chunks is refused; one that ends before IEND raises TruncatedFileError.
//
// Setting the resolution writes pHYs in unit 1 (a unit-0 pHYs becomes unit 1) with
// round-half-even(dpi * PelsPerMeterPerInch) pixels per metre, the one constant of the project,
// and recomputes the chunk's CRC; a file without pHYs gets one inserted right before its first
// IDAT. An eXIf chunk's IFD0 values are rewritten in place as the TIFF module writes them, and the
// chunk's CRC follows. Each XMP packet's values are rewritten as text as in a JPEG's XMP
// (stores/xmp), and each raw profile's EXIF or XMP alike, its hex digits rewritten in the same
// lines; a compressed text is inflated and deflated anew, and the chunk is written whole with its
// new length and CRC. An output chunk beyond what the walk reads is refused while planning.
// Nothing else changes.

// The largest eXIf chunk read into memory.
constexpr std::uint32_t kMaxPngExifBytes = 4 * 1024 * 1024;
// The largest XMP iTXt chunk read into memory.
constexpr std::uint32_t kMaxPngXmpBytes = 4 * 1024 * 1024;
// The largest text chunk holding a raw profile read into memory: an EXIF block or XMP packet in
// hex takes twice its bytes and a line break per 36.
constexpr std::uint32_t kMaxPngRawProfileBytes = 16 * 1024 * 1024;

FileStores ReadPngStores(const ByteSource& source);

// Raises RangeError when the target's pixels per metre are 0 or do not fit pHYs' 31 bits.
Plan PlanPngResolution(const ByteSource& source, const TargetResolution& target);

// kPngFormat's walkUpToTheCut reads a file that may be cut short in its image data: one whose walk
// meets the end of the file inside an IDAT or fdAT chunk whose 8-byte header is whole, or right
// after such a chunk, is read up to there and told cut short (FileStores::cutShort,
// Plan::CutShort()); a cut anywhere else (in the signature, a chunk header, IHDR, a store or any
// other chunk) still raises TruncatedFileError.

}  // namespace bmpdpi::stores
