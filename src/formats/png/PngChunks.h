#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/core/FileBytes.h"

// The chunk walk of a PNG file, the one both the command's resolution stores (src/stores/png)
// and the check of a PNG image embedded in a BMP or an icon (src/formats/bmp) use, so that the
// two accept and refuse the same files. Its rules are libpng's for the file's structure:
// - the 8-byte signature, then chunks of a 4-byte big-endian data length (at most 2^31 - 1), a
//   4-byte type of ASCII letters, the data and a 4-byte CRC over type and data;
// - IHDR first, once, with 13 bytes whose CRC matches (a critical chunk: libpng refuses a
//   damaged one);
// - at least one IDAT, and IEND: a file that ends before IEND is cut short (libpng's
//   png_read_end, which Qt calls, fails at the end of the data);
// - every chunk wholly inside the file.
// Bytes after IEND are not read. The data of other chunks is not read here (their CRCs are the
// caller's to check when it reads them: IDAT's are libpng's while decoding).
namespace bmpdpi::png {

inline constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

using ChunkType = std::array<std::uint8_t, 4>;

// Whether two chunk types are the same, compared as one 4-byte word: std::array's == calls
// memcmp, which at one call a chunk header cost a walk of 200,000 chunks 5 % of its time.
inline bool SameType(const ChunkType& a, const ChunkType& b) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::memcpy(&first, a.data(), sizeof first);
    std::memcpy(&second, b.data(), sizeof second);
    return first == second;
}

inline constexpr ChunkType kIhdr{'I', 'H', 'D', 'R'};
inline constexpr ChunkType kIdat{'I', 'D', 'A', 'T'};
inline constexpr ChunkType kIend{'I', 'E', 'N', 'D'};
inline constexpr ChunkType kFdat{'f', 'd', 'A', 'T'};  // an animated PNG's frame data

// Each chunk: length (4 bytes, big-endian, at most 2^31 - 1), type (4 bytes), data, then a CRC
// (4 bytes) over type and data.
inline constexpr std::uint64_t kChunkHeaderSize = 8;
inline constexpr std::uint64_t kChunkCrcSize = 4;
inline constexpr std::size_t kChunkTypeOffset = 4;
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;
// IHDR data: width (4), height (4), then five one-byte fields.
inline constexpr std::uint32_t kIhdrLength = 13;

// The most chunks the walk visits, IEND included: a 100 MB file of 8 KiB IDATs has about 12 800.
constexpr std::size_t kMaxPngChunks = 1'000'000;

struct Chunk {
    std::uint64_t offset = 0;  // of the length field
    std::uint32_t length = 0;
    ChunkType type{};

    std::uint64_t DataOffset() const { return offset + kChunkHeaderSize; }
    std::uint64_t End() const { return DataOffset() + length + kChunkCrcSize; }
};

// What the walk found.
struct ChunkLayout {
    std::uint32_t width = 0;  // IHDR's
    std::uint32_t height = 0;
    std::uint64_t firstIdatOffset = 0;  // 0 until an IDAT is seen
    std::size_t chunkCount = 0;         // IEND included
    std::uint64_t end = 0;              // past IEND's CRC; 0 when read up to a cut
    std::string cutShort;  // read up to a cut in the image data: the sentence that says so
};

std::string TypeName(const ChunkType& type);

// The CRC of a chunk of that type holding data.
std::uint32_t ChunkCrc(const ChunkType& type, std::span<const std::uint8_t> data);

// Whether the file's first bytes are the PNG signature.
bool StartsWithPngSignature(std::span<const std::uint8_t> prefix);

// Reads a chunk's type, data and CRC in one read, checks the CRC and returns the data. subject
// names the image at the start of each message ("The PNG file \"a.png\""). Raises
// MalformedFileError for a CRC that does not match.
std::vector<std::uint8_t> ReadCheckedChunkData(const FileBytes& file, const std::string& subject,
                                               const Chunk& chunk);

// Called for each chunk between IHDR and IEND, IDATs included, in file order, with the layout
// found so far (firstIdatOffset is that of the chunk itself when it is the first IDAT).
using ChunkVisitor = std::function<void(const Chunk& chunk, const ChunkLayout& soFar)>;

// Walks the chunks from the signature to IEND by the rules above, reading one 8-byte header per
// chunk and IHDR's data. Raises TruncatedFileError for a file cut short, MalformedFileError for
// a broken structure and UnsupportedFormatError past kMaxPngChunks; each message starts with
// subject. With readUpToACutInImageData, a walk that meets the end of the file inside an IDAT or
// fdAT chunk whose 8-byte header is whole, or right after such a chunk, stops there and says so
// in cutShort; a cut anywhere else still raises.
ChunkLayout WalkChunks(const FileBytes& file, const std::string& subject, const ChunkVisitor& visit,
                       bool readUpToACutInImageData = false);

}  // namespace bmpdpi::png
