#include "stores/webp/WebpStores.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "stores/core/EvenPadding.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/NewExifBlock.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/webp/WebpFaults.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

using FourCc = std::array<std::uint8_t, 4>;

constexpr FourCc kRiff{'R', 'I', 'F', 'F'};
constexpr FourCc kWebp{'W', 'E', 'B', 'P'};
constexpr FourCc kVp8{'V', 'P', '8', ' '};
constexpr FourCc kVp8l{'V', 'P', '8', 'L'};
constexpr FourCc kVp8x{'V', 'P', '8', 'X'};
constexpr FourCc kExif{'E', 'X', 'I', 'F'};
constexpr FourCc kXmp{'X', 'M', 'P', ' '};
// XMP as Adobe Bridge names its chunk, which exiftool reads as XMP and libwebp skips.
constexpr FourCc kBridgeXmp{'_', 'P', 'M', 'X'};
constexpr FourCc kList{'L', 'I', 'S', 'T'};
// A LIST chunk's payload starts with its list type (4 bytes).
constexpr std::uint64_t kListTypeSize = 4;

// "RIFF" (4 bytes), the size of the rest (4, little-endian), "WEBP" (4).
constexpr std::uint64_t kRiffHeaderSize = 12;
constexpr std::uint64_t kRiffSizeOffset = 4;
constexpr std::uint64_t kRiffSizeBase = 8;  // the bytes the RIFF size does not count
constexpr std::uint64_t kMaxRiffSize = 0xFFFFFFFFu;
// A chunk: type (4 bytes), payload size (4, little-endian), payload, a zero byte when odd.
constexpr std::uint64_t kChunkHeaderSize = 8;
// VP8X payload: flags (1 byte), reserved (3), canvas width - 1 (3), canvas height - 1 (3).
constexpr std::uint32_t kVp8xPayloadSize = 10;
constexpr std::uint8_t kVp8xAlphaFlag = 0x10;
constexpr std::uint8_t kVp8xExifFlag = 0x08;
// VP8 key frame: a 3-byte frame tag, the start code 9D 01 2A, then 14-bit width and height
// (2 bytes each, little-endian, the top 2 bits a scale).
constexpr std::size_t kVp8HeaderBytes = 10;
constexpr std::uint8_t kVp8StartCode[] = {0x9D, 0x01, 0x2A};
// VP8L: the signature byte 0x2F, then 14 bits width - 1, 14 bits height - 1, 1 bit alpha used.
constexpr std::size_t kVp8lHeaderBytes = 5;
constexpr std::uint8_t kVp8lSignature = 0x2F;
constexpr std::uint32_t kFourteenBits = 0x3FFF;
// Some writers start the EXIF payload with JPEG's APP1 identifier; readers skip it.
constexpr std::uint8_t kExifIdentifier[] = {'E', 'x', 'i', 'f', 0, 0};

struct Chunk {
    FourCc type{};
    std::uint64_t offset = 0;  // of the chunk header
    std::uint32_t size = 0;    // of the payload

    std::uint64_t DataOffset() const { return offset + kChunkHeaderSize; }
    std::uint64_t End() const { return DataOffset() + size + EvenPadding(size); }
};

struct WebpLayout {
    std::uint32_t riffSize = 0;
    std::size_t chunkCount = 0;
    Chunk first;
    std::optional<Chunk> exif;
    std::optional<Chunk> xmp;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;

    std::uint64_t RiffEnd() const { return kRiffSizeBase + riffSize; }
    bool Extended() const { return first.type == kVp8x; }
};

using webp::WebpFault;

[[noreturn]] void Throw(const ByteSource& source, WebpFault fault, FaultValues values = {}) {
    ThrowFault(webp::kWebpFaults, fault, source.Name(), std::move(values));
}

std::string TypeText(const FourCc& type) {
    std::string text;
    for (std::uint8_t byte : type) {
        text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    return "\"" + text + "\"";
}

std::uint32_t U24(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) |
           static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16;
}

void ReadRiffHeader(const ByteSource& source, WebpLayout& layout) {
    if (source.Size() < kRiffHeaderSize) {
        Throw(source, WebpFault::kShorterThanHeader);
    }
    std::array<std::uint8_t, kRiffHeaderSize> header{};
    source.ReadExact(0, header);
    if (!std::equal(kRiff.begin(), kRiff.end(), header.begin()) ||
        !std::equal(kWebp.begin(), kWebp.end(), header.begin() + 8)) {
        Throw(source, WebpFault::kNoSignature);
    }
    layout.riffSize = bytes::U32(header, kRiffSizeOffset);
    if (layout.RiffEnd() > source.Size()) {
        Throw(source, WebpFault::kRiffPastEnd, {.value = layout.RiffEnd(), .limit = source.Size()});
    }
    if (layout.riffSize % 2 != 0 || layout.RiffEnd() < kRiffHeaderSize + kChunkHeaderSize) {
        Throw(source, WebpFault::kRiffSizeOdd,
              {.offset = kRiffSizeOffset, .value = layout.riffSize});
    }
}

// Canvas size and alpha from the first chunk: the VP8X canvas, else the bitstream's own header.
void ReadPictureSize(const ByteSource& source, WebpLayout& layout) {
    const Chunk& first = layout.first;
    if (first.type == kVp8x) {
        if (first.size < kVp8xPayloadSize) {
            Throw(source, WebpFault::kVp8xLength, {.offset = first.offset, .value = first.size});
        }
        std::array<std::uint8_t, kVp8xPayloadSize> payload{};
        source.ReadExact(first.DataOffset(), payload);
        layout.width = U24(payload, 4) + 1;
        layout.height = U24(payload, 7) + 1;
        layout.alpha = (payload[0] & kVp8xAlphaFlag) != 0;
    } else if (first.type == kVp8) {
        std::array<std::uint8_t, kVp8HeaderBytes> header{};
        if (first.size < header.size()) {
            Throw(source, WebpFault::kVp8Short, {.offset = first.offset});
        }
        source.ReadExact(first.DataOffset(), header);
        if (!std::equal(std::begin(kVp8StartCode), std::end(kVp8StartCode), header.begin() + 3)) {
            Throw(source, WebpFault::kVp8NoStartCode, {.offset = first.offset});
        }
        layout.width = bytes::U16(header, 6) & kFourteenBits;
        layout.height = bytes::U16(header, 8) & kFourteenBits;
    } else if (first.type == kVp8l) {
        std::array<std::uint8_t, kVp8lHeaderBytes> header{};
        if (first.size < header.size()) {
            Throw(source, WebpFault::kVp8lShort, {.offset = first.offset});
        }
        source.ReadExact(first.DataOffset(), header);
        if (header[0] != kVp8lSignature) {
            Throw(source, WebpFault::kVp8lNoSignature, {.offset = first.offset});
        }
        const std::uint32_t bits = bytes::U32(header, 1);
        layout.width = (bits & kFourteenBits) + 1;
        layout.height = ((bits >> 14) & kFourteenBits) + 1;
        layout.alpha = ((bits >> 28) & 1) != 0;
    } else {
        Throw(source, WebpFault::kNoBitstreamFirst,
              {.offset = first.offset, .detail = TypeText(first.type)});
    }
}

void NoteMetadataChunk(const ByteSource& source, const Chunk& chunk, std::optional<Chunk>& slot,
                       const char* name) {
    if (slot) {
        Throw(source, WebpFault::kMetadataRepeated, {.offset = chunk.offset, .detail = name});
    }
    if (chunk.size > kMaxWebpMetadataBytes) {
        Throw(source, WebpFault::kMetadataTooLarge,
              {.offset = chunk.offset,
               .detail = name,
               .value = chunk.size,
               .limit = kMaxWebpMetadataBytes});
    }
    slot = chunk;
}

// A "_PMX" chunk that holds the TIFF namespace, where exiftool would find a resolution.
void RefuseBridgeXmp(const ByteSource& source, const Chunk& chunk) {
    constexpr std::string_view kTiffNamespace = "ns.adobe.com/tiff/1.0";
    if (chunk.size > kMaxWebpMetadataBytes) {
        Throw(source, WebpFault::kMetadataTooLarge,
              {.offset = chunk.offset,
               .detail = "\"_PMX\"",
               .value = chunk.size,
               .limit = kMaxWebpMetadataBytes});
    }
    const std::vector<std::uint8_t> payload = source.ReadVector(chunk.DataOffset(), chunk.size);
    if (std::search(payload.begin(), payload.end(), kTiffNamespace.begin(), kTiffNamespace.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) !=
        payload.end()) {
        Throw(source, WebpFault::kBridgeXmpChunk, {.offset = chunk.offset});
    }
}

// Bytes after the RIFF list, which libwebp never reads: exiftool walks them as chunks to the end
// of the file (stepping into a "RIFF" header's list, and past a "LIST" type), and takes EXIF and
// XMP from any that lies whole in the file. Such a chunk is refused; other bytes are left as they
// are.
void RefuseMetadataAfterRiff(const ByteSource& source, const WebpLayout& layout) {
    std::uint64_t offset = layout.RiffEnd();
    std::size_t chunks = layout.chunkCount;
    while (source.Contains(offset, kChunkHeaderSize)) {
        if (++chunks > kMaxWebpChunks) {
            Throw(source, WebpFault::kTooManyChunks, {.offset = offset, .limit = kMaxWebpChunks});
        }
        std::array<std::uint8_t, kChunkHeaderSize> header{};
        source.ReadExact(offset, header);
        FourCc type{};
        std::copy_n(header.begin(), type.size(), type.begin());
        const std::uint32_t size = bytes::U32(header, 4);
        // exiftool reads a chunk's payload only when it is all there.
        const bool whole = source.Contains(offset + kChunkHeaderSize, size);
        if (whole && (type == kExif || type == kXmp || type == kBridgeXmp)) {
            Throw(source, WebpFault::kMetadataAfterRiff,
                  {.offset = offset, .detail = TypeText(type)});
        }
        if (type == kRiff) {
            offset += kChunkHeaderSize + kListTypeSize;
            continue;
        }
        const std::uint64_t listType = type == kList ? kListTypeSize : 0;
        offset += kChunkHeaderSize + std::max<std::uint64_t>(size, listType) + EvenPadding(size);
    }
}

// One 8-byte header a chunk, payloads skipped: the bitstream is never read beyond its header.
WebpLayout ReadLayout(const ByteSource& source) {
    WebpLayout layout;
    ReadRiffHeader(source, layout);
    std::uint64_t offset = kRiffHeaderSize;
    while (offset < layout.RiffEnd()) {
        if (layout.RiffEnd() - offset < kChunkHeaderSize) {
            Throw(source, WebpFault::kChunkHeaderPastList, {.offset = offset});
        }
        if (++layout.chunkCount > kMaxWebpChunks) {
            Throw(source, WebpFault::kTooManyChunks, {.offset = offset, .limit = kMaxWebpChunks});
        }
        std::array<std::uint8_t, kChunkHeaderSize> header{};
        source.ReadExact(offset, header);
        Chunk chunk;
        std::copy_n(header.begin(), 4, chunk.type.begin());
        chunk.offset = offset;
        chunk.size = bytes::U32(header, 4);
        if (chunk.End() > layout.RiffEnd()) {
            Throw(source, WebpFault::kChunkPastList,
                  {.offset = offset, .detail = TypeText(chunk.type), .value = chunk.size});
        }
        if (offset == kRiffHeaderSize) {
            layout.first = chunk;
        } else if (chunk.type == kExif) {
            NoteMetadataChunk(source, chunk, layout.exif, "EXIF");
        } else if (chunk.type == kXmp) {
            NoteMetadataChunk(source, chunk, layout.xmp, "XMP");
        } else if (chunk.type == kBridgeXmp) {
            RefuseBridgeXmp(source, chunk);
        }
        offset = chunk.End();
    }
    RefuseMetadataAfterRiff(source, layout);
    ReadPictureSize(source, layout);
    return layout;
}

// Where the EXIF chunk's TIFF block starts, past an APP1 identifier some writers put first.
std::uint64_t ExifBlockOffset(const ByteSource& source, const Chunk& exif) {
    if (exif.size >= sizeof kExifIdentifier) {
        std::array<std::uint8_t, sizeof kExifIdentifier> start{};
        source.ReadExact(exif.DataOffset(), start);
        if (std::equal(start.begin(), start.end(), std::begin(kExifIdentifier))) {
            return exif.DataOffset() + sizeof kExifIdentifier;
        }
    }
    return exif.DataOffset();
}

std::vector<std::uint8_t> ExifBlock(const ByteSource& source, const Chunk& exif) {
    const std::uint64_t start = ExifBlockOffset(source, exif);
    return source.ReadVector(start,
                             static_cast<std::size_t>(exif.DataOffset() + exif.size - start));
}

std::optional<ResolutionStore> ExifStore(const ByteSource& source, const Chunk& exif) {
    const std::vector<std::uint8_t> block = ExifBlock(source, exif);
    const MemorySource blockSource(block, source.Name());
    return tiff::Ifd0StoreOrPartial(tiff::ReadIfd0Resolution(blockSource), kWebpExifStore,
                                    ExifBlockOffset(source, exif));
}

std::optional<ResolutionStore> XmpStore(const ByteSource& source, const Chunk& xmp,
                                        std::span<const std::uint8_t> packet) {
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    std::optional<ResolutionStore> store =
        xmp::XmpResolutionStore(found, kWebpXmpStore, xmp.offset);
    if (!store) {
        Throw(source, WebpFault::kXmpValueNotNumber, {.offset = xmp.offset});
    }
    return store;
}

std::vector<std::uint8_t> ChunkBytes(const FourCc& type, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> chunk(kChunkHeaderSize + payload.size() + payload.size() % 2, 0);
    std::copy(type.begin(), type.end(), chunk.begin());
    bytes::WriteU32(chunk, 4, static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), chunk.begin() + kChunkHeaderSize);
    return chunk;
}

std::vector<std::uint8_t> Vp8xChunk(const WebpLayout& layout) {
    std::array<std::uint8_t, kVp8xPayloadSize> payload{};
    payload[0] = static_cast<std::uint8_t>(kVp8xExifFlag | (layout.alpha ? kVp8xAlphaFlag : 0));
    const auto writeU24 = [&payload](std::size_t at, std::uint32_t value) {
        payload[at] = static_cast<std::uint8_t>(value);
        payload[at + 1] = static_cast<std::uint8_t>(value >> 8);
        payload[at + 2] = static_cast<std::uint8_t>(value >> 16);
    };
    writeU24(4, layout.width - 1);
    writeU24(7, layout.height - 1);
    return ChunkBytes(kVp8x, payload);
}

// What a plan does to the RIFF list beyond its edits: bytes and chunks it adds.
struct Growth {
    std::uint64_t bytes = 0;
    std::size_t chunks = 0;
};

// The existing EXIF chunk's IFD0 rewritten in place, or a new EXIF chunk (and, in a simple
// file, the VP8X chunk that announces it).
void PlanExif(const ByteSource& source, const WebpLayout& layout, const TargetResolution& target,
              Plan& plan, Growth& growth) {
    if (layout.exif) {
        const std::vector<std::uint8_t> block = ExifBlock(source, *layout.exif);
        const MemorySource blockSource(block, source.Name());
        const tiff::Ifd0Resolution found = tiff::PlanIfd0Resolution(
            blockSource, ExifBlockOffset(source, *layout.exif), target, plan);
        // An IFD0 with one rational alone has it set: exiftool and exiv2 show that one.
        if (!found.fields.x && !found.fields.y) {
            Throw(source, WebpFault::kExifWithoutResolution, {.offset = layout.exif->offset});
        }
        tiff::RequireOneRationalHoldsTheTarget(found, target, source.Name());
        return;
    }
    const std::vector<std::uint8_t> exif = ChunkBytes(kExif, tiff::NewExifResolutionBlock(target));
    // The container's order puts EXIF before XMP; without XMP it goes last.
    plan.Insert(layout.xmp ? layout.xmp->offset : layout.RiffEnd(), exif);
    growth.bytes += exif.size();
    ++growth.chunks;
    if (layout.Extended()) {
        std::array<std::uint8_t, 1> flags{};
        source.ReadExact(layout.first.DataOffset(), flags);
        plan.Replace(layout.first.DataOffset(),
                     {static_cast<std::uint8_t>(flags[0] | kVp8xExifFlag)});
    } else {
        const std::vector<std::uint8_t> vp8x = Vp8xChunk(layout);
        plan.Insert(kRiffHeaderSize, vp8x);
        growth.bytes += vp8x.size();
        ++growth.chunks;
    }
}

// The XMP values rewritten as text, per inch as in a JPEG's XMP; a packet that grows changes
// the chunk's size field and, when its parity changes, its padding byte.
void PlanXmp(const ByteSource& source, const Chunk& xmp, const TargetResolution& target, Plan& plan,
             Growth& growth) {
    const std::vector<std::uint8_t> packet = source.ReadVector(xmp.DataOffset(), xmp.size);
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!XmpStore(source, xmp, packet)) {
        return;
    }
    xmp::XmpEdits edits = xmp::PlanXmpForTarget(packet, found, target);
    if (edits.edits.empty()) {
        return;
    }
    const std::uint64_t newSize = xmp.size + edits.growthBytes;
    if (newSize > kMaxWebpMetadataBytes) {
        Throw(source, WebpFault::kXmpWouldGrowPastLimit,
              {.offset = xmp.offset, .limit = kMaxWebpMetadataBytes});
    }
    FollowEvenPadding(edits.edits, xmp.size, newSize);
    for (const Edit& edit : edits.edits) {
        plan.Add(Edit{xmp.DataOffset() + edit.offset, edit.removedLength, edit.bytes});
    }
    if (newSize != xmp.size) {
        std::vector<std::uint8_t> size(4);
        bytes::WriteU32(size, 0, static_cast<std::uint32_t>(newSize));
        plan.Replace(xmp.offset + 4, std::move(size));
    }
    growth.bytes += newSize + EvenPadding(newSize) - xmp.size - EvenPadding(xmp.size);
}

void AddReaderChoices(FileStores& fileStores, std::optional<std::size_t> exifIndex,
                      std::optional<std::size_t> xmpIndex) {
    // Measured on Debian 12: Pillow, ImageMagick and vips report no resolution for a WebP file
    // whatever its EXIF and XMP say; exiftool's XResolution and exiv2's Exif.Image.XResolution
    // are EXIF's, else exiftool's is XMP's.
    AddReaderChoice(fileStores, "Pillow", std::nullopt);
    AddReaderChoice(fileStores, "ImageMagick", std::nullopt);
    AddReaderChoice(fileStores, "vips", std::nullopt);
    AddReaderChoice(fileStores, "exiftool", exifIndex ? exifIndex : xmpIndex);
    AddReaderChoice(fileStores, "exiv2", exifIndex);
}

bool StartsLikeWebp(std::span<const std::uint8_t> prefix) {
    return prefix.size() >= kRiffHeaderSize &&
           std::equal(kRiff.begin(), kRiff.end(), prefix.begin()) &&
           std::equal(kWebp.begin(), kWebp.end(), prefix.begin() + 8);
}

constexpr std::string_view kWebpExtensions[] = {"webp"};

FileStores WebpStoresOf(const ByteSource& source, const WebpLayout& layout) {
    FileStores fileStores;
    fileStores.kind = &kWebpFormat;
    fileStores.pixelWidth = layout.width;
    fileStores.pixelHeight = layout.height;
    std::optional<std::size_t> exifIndex;
    std::optional<std::size_t> xmpIndex;
    // Stores in file order: EXIF comes before XMP in the container's layout, but need not.
    std::vector<std::pair<std::uint64_t, ResolutionStore>> found;
    if (layout.exif) {
        if (auto store = ExifStore(source, *layout.exif)) {
            found.emplace_back(layout.exif->offset, *store);
        }
    }
    if (layout.xmp) {
        const std::vector<std::uint8_t> packet =
            source.ReadVector(layout.xmp->DataOffset(), layout.xmp->size);
        if (auto store = XmpStore(source, *layout.xmp, packet)) {
            found.emplace_back(layout.xmp->offset, *store);
            // exiftool lists a later value (a second rdf:Description's) too: a store of its own.
            for (ResolutionStore& later : xmp::XmpLaterValueStores(xmp::FindXmpResolution(packet),
                                                                   store->kind, store->offset)) {
                found.emplace_back(layout.xmp->offset, std::move(later));
            }
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [offset, store] : found) {
        std::optional<std::size_t>& index = store.kind == kWebpExifStore ? exifIndex : xmpIndex;
        if (!index) {
            index = fileStores.stores.size();  // a packet's first value, not a later one
        }
        fileStores.stores.push_back(std::move(store));
    }
    AddReaderChoices(fileStores, exifIndex, xmpIndex);
    return fileStores;
}

Plan PlanWebpFor(const ByteSource& source, const WebpLayout& layout,
                 const TargetResolution& target) {
    Plan plan;
    Growth growth;
    PlanExif(source, layout, target, plan, growth);
    if (layout.xmp) {
        PlanXmp(source, *layout.xmp, target, plan, growth);
    }
    // The output must stay within what this program (and RIFF) reads.
    if (layout.chunkCount + growth.chunks > kMaxWebpChunks) {
        Throw(source, WebpFault::kNoRoomForExifChunk, {.limit = kMaxWebpChunks});
    }
    if (growth.bytes != 0) {
        const std::uint64_t newRiffSize = layout.riffSize + growth.bytes;
        if (newRiffSize > kMaxRiffSize) {
            Throw(source, WebpFault::kRiffWouldGrowPastLimit);
        }
        std::vector<std::uint8_t> size(4);
        bytes::WriteU32(size, 0, static_cast<std::uint32_t>(newRiffSize));
        plan.Replace(kRiffSizeOffset, std::move(size));
    }
    return plan;
}

}  // namespace

FileStores ReadWebpStores(const ByteSource& source) {
    return WebpStoresOf(source, ReadLayout(source));
}

Plan PlanWebpResolution(const ByteSource& source, const TargetResolution& target) {
    return PlanWebpFor(source, ReadLayout(source), target);
}

namespace {

// Reading and planning derive from one walk of the file.
using WebpRow = LayoutRow<WebpLayout, ReadLayout, WebpStoresOf, PlanWebpFor>;

}  // namespace

const FileFormat kWebpFormat{.name = "WebP",
                             .key = "webp",
                             .startsLike = StartsLikeWebp,
                             .extensions = kWebpExtensions,
                             .walk = WebpRow::Walk,
                             .readStores = WebpRow::Stores,
                             .planResolution = WebpRow::PlanFor};

}  // namespace bmpdpi::stores
