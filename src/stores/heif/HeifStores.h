#pragma once

#include <cstddef>
#include <cstdint>

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

// HEIF and AVIF files (ISO/IEC 23008-12 over the ISO base media file format) hold their pictures
// and metadata as items: the file-level "meta" box lists them ("iinf": each item's id and type),
// says where their bytes lie ("iloc": extents in the file, or in the "idat" box) and how they
// relate. A HEIF file has no resolution field of its own: the stores are the "Exif" item's IFD0
// (after its 4-byte offset to the TIFF header) and an XMP item (type "mime", content type
// application/rdf+xml).
//
// Setting the resolution rewrites both in place: the EXIF values, and the XMP text within its
// padding. Nothing moves, so no extent of the picture data changes. A file without an EXIF item
// is refused: adding one means growing "meta" (new "iinf", "iloc" and "iref" entries) and so
// moving the picture data and rewriting every extent that points at it, and of the readers
// measured here only exiftool reads a HEIF file's resolution, from EXIF. Items in several
// extents, in other files or built from other items are refused too.
namespace bmpdpi::stores {

inline constexpr StoreKind kHeifExifStore{"heif-exif"};  // the Exif item, IFD0
inline constexpr StoreKind kHeifXmpStore{"heif-xmp"};    // the XMP (mime) item

// The row of HEIF and AVIF files in the table of kinds: a file type box naming a HEIF brand.
extern const FileFormat kHeifFormat;

// Boxes visited in one walk (top level, "meta" and "iinf").
constexpr std::size_t kMaxHeifBoxes = 100'000;
// Items listed by "iinf" and "iloc": a picture of grid tiles has one item a tile.
constexpr std::size_t kMaxHeifItems = 65'536;
// Extents located by "iloc": an extent of 0-byte offset and length fields costs the box
// nothing, so their count is bounded on its own.
constexpr std::size_t kMaxHeifExtents = std::size_t{1} << 20;
// The largest "iloc" box read into memory.
constexpr std::uint32_t kMaxHeifItemLocationBytes = 4 * 1024 * 1024;
// The largest EXIF or XMP item read into memory.
constexpr std::uint32_t kMaxHeifMetadataBytes = 4 * 1024 * 1024;

FileStores ReadHeifStores(const ByteSource& source);
Plan PlanHeifResolution(const ByteSource& source, const TargetResolution& target);

}  // namespace bmpdpi::stores
