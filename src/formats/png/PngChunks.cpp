/*
 * Walks a PNG file from its signature to IEND, reading the 8-byte header of each chunk and the
 * data of IHDR alone. WalkChunks drives the walk: ReadChunkHeader proves that a chunk lies whole
 * in the file, then the chunk goes to ReadHeaderChunk or to the caller's visitor, and its End() is
 * the next offset. When a cut in the image data is to be tolerated, CutInImageData looks at each
 * position after IHDR first, because ReadChunkHeader would throw there. Faults leave through
 * Throw, worded by their row in kPngFaults.
 */
#include "formats/png/PngChunks.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/png/PngFaults.h"

namespace bmpdpi::png {

namespace {

[[noreturn]] void Throw(const std::string& subject, PngFault fault, FaultValues values = {}) {
    ThrowFaultFor(kPngFaults, fault, subject, std::move(values));
}

// A fault found in a chunk: {offset} and {detail} are the chunk's.
[[noreturn]] void ThrowIn(const std::string& subject, PngFault fault, const Chunk& chunk,
                          std::uint64_t value = 0, std::uint64_t limit = 0) {
    Throw(subject, fault,
          {.offset = chunk.offset, .detail = TypeName(chunk.type), .value = value, .limit = limit});
}

// Compared by ASCII range, so the answer does not depend on the locale as isalpha's would. Upper
// and lower case pass in any mix.
bool IsChunkTypeByte(std::uint8_t byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

void CheckSignature(const FileBytes& file, const std::string& subject) {
    std::array<std::uint8_t, sizeof kPngSignature> signature{};
    if (!file.Contains(0, signature.size())) {
        Throw(subject, PngFault::kShorterThanSignature);
    }
    file.Read(0, signature);
    if (!StartsWithPngSignature(signature)) {
        Throw(subject, PngFault::kNoSignature);
    }
}

// The chunk whose header is at offset, checked to lie wholly inside the file.
Chunk ReadChunkHeader(const FileBytes& file, const std::string& subject, std::uint64_t offset) {
    // Also met when nothing follows the signature: an 8-byte file fails here at offset 8, as one
    // without IEND rather than one without IHDR.
    if (!file.Contains(offset, kChunkHeaderSize)) {
        Throw(subject, PngFault::kNoIend, {.offset = offset});
    }
    std::array<std::uint8_t, kChunkHeaderSize> header{};
    file.Read(offset, header);
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = bytes::U32BigEndian(header, 0);
    std::copy(header.begin() + kChunkTypeOffset, header.end(), chunk.type.begin());
    // The type is tested before the length, so stray bytes are told as no chunk instead of by
    // whatever length they happen to spell.
    for (const std::uint8_t byte : chunk.type) {
        if (!IsChunkTypeByte(byte)) {
            Throw(subject, PngFault::kNotAChunk, {.offset = offset});
        }
    }
    if (chunk.length > kMaxChunkLength) {
        ThrowIn(subject, PngFault::kChunkLengthPastLimit, chunk, chunk.length);
    }
    if (!file.Contains(chunk.DataOffset(), std::uint64_t{chunk.length} + kChunkCrcSize)) {
        ThrowIn(subject, PngFault::kChunkPastEnd, chunk, chunk.length);
    }
    return chunk;
}

// Type, then length, then data: the length test keeps the read at 13 bytes and makes the offsets 0
// and 4 below valid. A width or height of 0 is not refused here.
void ReadHeaderChunk(const FileBytes& file, const std::string& subject, const Chunk& chunk,
                     ChunkLayout& layout) {
    if (!SameType(chunk.type, kIhdr)) {
        Throw(subject, PngFault::kNoIhdr, {.offset = chunk.offset});
    }
    if (chunk.length != kIhdrLength) {
        ThrowIn(subject, PngFault::kIhdrMalformed, chunk, chunk.length, kIhdrLength);
    }
    const std::vector<std::uint8_t> ihdr = ReadCheckedChunkData(file, subject, chunk);
    layout.width = bytes::U32BigEndian(ihdr, 0);
    layout.height = bytes::U32BigEndian(ihdr, 4);
}

// fdAT counts for judging a cut, but it never sets firstIdatOffset.
bool IsImageData(const ChunkType& type) {
    return SameType(type, kIdat) || SameType(type, kFdat);
}

// Where a walk that has reached offset meets a cut in the image data: the file ends right after
// an IDAT or fdAT chunk (afterImageData), or the chunk at offset is one whose 8-byte header is
// whole and whose data or CRC runs past the end. Then the sentence that says so, the cut chunk
// counted in layout; nothing where the chunk at offset lies whole in the file, or the cut is
// elsewhere (the walk then refuses it).
std::optional<std::string> CutInImageData(const FileBytes& file, const std::string& subject,
                                          std::uint64_t offset, bool afterImageData,
                                          ChunkLayout& layout) {
    const std::string start = subject + " is cut short: ";
    if (offset == file.Size() && afterImageData) {
        return start + "it ends at offset " + std::to_string(offset) +
               ", after image data, without its IEND chunk.";
    }
    // A header of 1 to 7 bytes names no chunk for certain; ReadChunkHeader then raises kNoIend.
    if (!file.Contains(offset, kChunkHeaderSize)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, kChunkHeaderSize> header{};
    file.Read(offset, header);
    ChunkType type{};
    std::copy(header.begin() + kChunkTypeOffset, header.end(), type.begin());
    const std::uint32_t length = bytes::U32BigEndian(header, 0);
    // An IDAT at offset 33 with a length of 8192 needs the file to reach 41 + 8192 + 4 = 8237
    // bytes; in a file of 1000 it is the cut. A length past the limit is left for ReadChunkHeader
    // to refuse.
    if (!IsImageData(type) || length > kMaxChunkLength ||
        file.Contains(offset + kChunkHeaderSize, std::uint64_t{length} + kChunkCrcSize)) {
        return std::nullopt;
    }
    // The visitor is never called for the cut chunk, so its offset is recorded here; without it,
    // WalkChunks would report a file cut in its first IDAT as having none.
    if (SameType(type, kIdat) && layout.firstIdatOffset == 0) {
        layout.firstIdatOffset = offset;
    }
    // WalkChunks leaves its loop by break, which skips the loop's own increment.
    ++layout.chunkCount;
    return start + "its " + TypeName(type) + " chunk at offset " + std::to_string(offset) +
           ", of " + std::to_string(length) + " bytes, runs past the end of the file (" +
           std::to_string(file.Size()) + " bytes).";
}

}  // namespace

std::string TypeName(const ChunkType& type) {
    return std::string(type.begin(), type.end());
}

// The CRC runs on from the type into the data, as if the two were one block; the length field is
// not part of it.
std::uint32_t ChunkCrc(const ChunkType& type, std::span<const std::uint8_t> data) {
    uLong crc = crc32(0L, type.data(), static_cast<uInt>(type.size()));
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    return static_cast<std::uint32_t>(crc);
}

bool StartsWithPngSignature(std::span<const std::uint8_t> prefix) {
    return prefix.size() >= sizeof kPngSignature &&
           std::equal(std::begin(kPngSignature), std::end(kPngSignature), prefix.begin());
}

std::vector<std::uint8_t> ReadCheckedChunkData(const FileBytes& file, const std::string& subject,
                                               const Chunk& chunk) {
    // The buffer holds type, data and CRC: for IHDR 4 + 13 + 4 = 21 bytes, with the CRC at index
    // 17. It is as large as the chunk says, so a caller should bound the length first, as
    // ReadHeaderChunk does.
    std::vector<std::uint8_t> typeDataCrc(sizeof(ChunkType) + chunk.length + kChunkCrcSize);
    file.Read(chunk.offset + kChunkTypeOffset, typeDataCrc);
    const std::span<const std::uint8_t> data(typeDataCrc.data() + sizeof(ChunkType), chunk.length);
    const std::uint32_t storedCrc =
        bytes::U32BigEndian(typeDataCrc, sizeof(ChunkType) + chunk.length);
    if (ChunkCrc(chunk.type, data) != storedCrc) {
        ThrowIn(subject, PngFault::kCrcMismatch, chunk);
    }
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

ChunkLayout WalkChunks(const FileBytes& file, const std::string& subject, const ChunkVisitor& visit,
                       bool readUpToACutInImageData) {
    CheckSignature(file, subject);
    ChunkLayout layout;
    std::uint64_t offset = sizeof kPngSignature;
    bool afterImageData = false;
    for (;; ++layout.chunkCount) {
        // Tested before a chunk is read: a file whose IEND is chunk 1,000,000 passes, and one that
        // needs another chunk is refused.
        if (layout.chunkCount == kMaxPngChunks) {
            Throw(subject, PngFault::kTooManyChunks, {.offset = offset, .limit = kMaxPngChunks});
        }
        // Not asked before the first chunk, so a file cut in or before IHDR still raises.
        if (readUpToACutInImageData && layout.chunkCount > 0) {
            if (std::optional<std::string> sentence =
                    CutInImageData(file, subject, offset, afterImageData, layout)) {
                layout.cutShort = std::move(*sentence);
                break;
            }
        }
        const Chunk chunk = ReadChunkHeader(file, subject, offset);
        afterImageData = IsImageData(chunk.type);
        if (layout.chunkCount == 0) {
            ReadHeaderChunk(file, subject, chunk, layout);
        } else if (SameType(chunk.type, kIend)) {
            ++layout.chunkCount;
            layout.end = chunk.End();
            break;
        } else if (SameType(chunk.type, kIhdr)) {
            ThrowIn(subject, PngFault::kIhdrRepeated, chunk);
        } else {
            if (SameType(chunk.type, kIdat) && layout.firstIdatOffset == 0) {
                layout.firstIdatOffset = chunk.offset;
            }
            visit(chunk, layout);
        }
        // An IHDR at offset 8 ends at 8 + 8 + 13 + 4 = 33, where the next header must start.
        offset = chunk.End();
    }
    // Holds for a tolerated cut too: a file cut in an fdAT before any IDAT is refused.
    if (layout.firstIdatOffset == 0) {
        Throw(subject, PngFault::kNoIdat, {.offset = offset});
    }
    return layout;
}

}  // namespace bmpdpi::png
