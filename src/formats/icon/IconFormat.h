#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/bmp/BmpFormat.h"
#include "formats/dib/Dib.h"
#include "formats/png/PngChunks.h"

namespace bmpdpi::ico {

// ICONDIR: idReserved (2, zero), idType (2: 1 icon, 2 cursor), idCount (2); then idCount
// ICONDIRENTRY records of 16 bytes: bWidth, bHeight (1 each, 0 meaning 256), bColorCount,
// bReserved, wPlanes (2), wBitCount (2), dwBytesInRes (4), dwImageOffset (4).
constexpr std::size_t kIconDirSize = 6;
constexpr std::size_t kIconDirEntrySize = 16;
constexpr std::uint16_t kTypeIcon = 1;
constexpr std::uint16_t kTypeCursor = 2;

// The whole file is held in memory to be checked and drawn; real icons are a few hundred
// kilobytes.
constexpr std::uint64_t kMaxIconFileBytes = std::uint64_t{64} << 20;
// Real icons hold a few dozen images at most; the directory of a larger count is refused.
constexpr std::size_t kMaxIconEntries = 512;
// Icons go up to 256 x 256 pixels; some hold larger PNG images, none beyond this.
constexpr std::int32_t kMaxIconSidePixels = 4096;
constexpr std::uint64_t kMaxIconPixels =
    static_cast<std::uint64_t>(kMaxIconSidePixels) * kMaxIconSidePixels;

// The eight bytes that begin every PNG file, and the IHDR chunk after them.
constexpr std::size_t kPngSignatureSize = sizeof png::kPngSignature;
constexpr std::size_t kPngHeaderEnd = 33;  // signature, IHDR length/type/13 data bytes/CRC

enum class EntryEncoding { Dib, Png };

struct IconEntry {
    std::uint32_t offset = 0;  // of the image in the file
    std::uint32_t size = 0;    // bytes of the image
    EntryEncoding encoding = EntryEncoding::Dib;
    // From the image's own header (the directory's bytes may disagree and lose to it).
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bitsPerPixel = 0;  // for PNG: bits per pixel of its colour type and depth
};

struct IconDirectory {
    std::uint16_t type = kTypeIcon;
    std::vector<IconEntry> entries;
};

// Checks the directory and every entry: reserved and type fields, the count, each image inside
// the file and behind the directory, each image's own header. Raises MalformedFileError or
// UnsupportedFormatError with a message naming the entry.
IconDirectory ParseIconFile(std::span<const std::uint8_t> file);

// The entry drawn: the largest (by width x height), then the one with the most bits per pixel,
// then the first in the directory.
std::size_t BestEntryIndex(const IconDirectory& directory);

// Decodes a BMP-stored entry: its XOR image through the bitmap code and its AND mask, where a
// set mask bit makes the pixel transparent. 32-bit images that carry alpha use it instead of the
// mask. Rows top first, 0xAARRGGBB not premultiplied.
dib::DibPixels DecodeDibEntry(std::span<const std::uint8_t> file, const IconEntry& entry);

}  // namespace bmpdpi::ico
