#pragma once

#include <cstddef>
#include <cstdint>

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

// A WebP file is a RIFF container: "RIFF", a 32-bit little-endian size of what follows, "WEBP",
// then chunks of a four-character type, a 32-bit little-endian payload size and the payload,
// padded to an even length. A simple file holds one bitstream chunk ("VP8 " lossy or "VP8L"
// lossless); an extended one starts with a "VP8X" chunk (flags, canvas size) and may carry an
// "EXIF" chunk (a TIFF-structured block) and an "XMP " chunk (an XMP packet).
//
// WebP has no resolution field of its own: the only stores are EXIF IFD0's XResolution,
// YResolution and ResolutionUnit and the XMP packet's tiff: properties. Of the readers measured
// here only exiftool and exiv2 report them; Pillow, ImageMagick, vips and Qt find none.
//
// Setting the resolution rewrites the EXIF values in place and the XMP values as text (the chunk
// growing when its padding runs short, its size field and padding byte following). A file
// without an EXIF chunk gets one holding IFD0's three tags, before the XMP chunk or at the end;
// a simple file becomes an extended one with a VP8X chunk whose canvas is the bitstream's size
// and whose flags name the EXIF chunk. The RIFF size follows; the bitstream stays byte for byte.
namespace bmpdpi::stores {

inline constexpr StoreKind kWebpExifStore{"webp-exif"};  // "EXIF" chunk, IFD0
inline constexpr StoreKind kWebpXmpStore{"webp-xmp"};    // "XMP " chunk

// The row of WebP files in the table of kinds: "RIFF", any size, "WEBP".
extern const FileFormat kWebpFormat;

// The most chunks the walk visits: an animation holds one ANMF chunk a frame.
constexpr std::size_t kMaxWebpChunks = 100'000;
// The largest EXIF or XMP chunk read into memory.
constexpr std::uint32_t kMaxWebpMetadataBytes = 4 * 1024 * 1024;

FileStores ReadWebpStores(const ByteSource& source);
Plan PlanWebpResolution(const ByteSource& source, const TargetResolution& target);

}  // namespace bmpdpi::stores
