#include "stores/png/PngStores.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bmp/BmpFormat.h"
#include "platform/core/ByteReader.h"
#include "platform/core/Errors.h"
#include "resolution/ResolutionFields.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

using ChunkType = std::array<std::uint8_t, 4>;

// Each chunk: length (4 bytes, big-endian, at most 2^31 - 1), type (4 bytes), data, then a CRC
// (4 bytes) over type and data.
constexpr std::uint64_t kChunkHeaderSize = 8;
constexpr std::uint64_t kChunkCrcSize = 4;
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr std::size_t kChunkTypeOffset = 4;

constexpr ChunkType kIhdr{'I', 'H', 'D', 'R'};
constexpr ChunkType kIdat{'I', 'D', 'A', 'T'};
constexpr ChunkType kIend{'I', 'E', 'N', 'D'};
constexpr ChunkType kPhys{'p', 'H', 'Y', 's'};
constexpr ChunkType kExif{'e', 'X', 'I', 'f'};
constexpr ChunkType kItxt{'i', 'T', 'X', 't'};

// iTXt data: keyword, NUL, compression flag (1), compression method (1), language tag, NUL,
// translated keyword, NUL, then the text; XMP's keyword is "XML:com.adobe.xmp".
constexpr std::string_view kXmpKeyword{"XML:com.adobe.xmp\0", 18};
constexpr std::size_t kItxtFlagsSize = 2;

// IHDR data: width (4), height (4), then five one-byte fields.
constexpr std::uint32_t kIhdrLength = 13;
// pHYs data: pixels per unit X (4), Y (4), unit specifier (1).
constexpr std::uint32_t kPhysLength = 9;
constexpr std::uint8_t kPhysUnitMetre = 1;
constexpr std::size_t kPhysUnitOffset = 8;

struct Chunk {
    std::uint64_t offset = 0;  // of the length field
    std::uint32_t length = 0;
    ChunkType type{};

    std::uint64_t DataOffset() const { return offset + kChunkHeaderSize; }
    std::uint64_t End() const { return DataOffset() + length + kChunkCrcSize; }
};

// A chunk the walk read, with its data.
struct ReadChunk {
    Chunk chunk;
    std::vector<std::uint8_t> data;
};

struct PngLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<ReadChunk> phys;
    std::optional<ReadChunk> exif;
    std::optional<ReadChunk> xmp;
    std::size_t xmpPacketOffset = 0;  // in xmp's data
    std::uint64_t firstIdatOffset = 0;
};

std::string TypeName(const ChunkType& type) {
    return std::string(type.begin(), type.end());
}

[[noreturn]] void ThrowMalformed(const ByteSource& source, const std::string& fault) {
    throw MalformedFileError("The PNG file \"" + source.Name() + "\" " + fault);
}

std::uint32_t ChunkCrc(const ChunkType& type, std::span<const std::uint8_t> data) {
    uLong crc = crc32(0L, type.data(), static_cast<uInt>(type.size()));
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    return static_cast<std::uint32_t>(crc);
}

bool IsChunkTypeByte(std::uint8_t byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

// Reads a chunk's type, data and CRC in one read, checks the CRC and returns the data.
ReadChunk ReadCheckedChunk(const ByteSource& source, const Chunk& chunk) {
    std::vector<std::uint8_t> typeDataCrc = source.ReadVector(
        chunk.offset + kChunkTypeOffset, sizeof(ChunkType) + chunk.length + kChunkCrcSize);
    const std::span<const std::uint8_t> data(typeDataCrc.data() + sizeof(ChunkType), chunk.length);
    const std::uint32_t storedCrc =
        bytes::U32BigEndian(typeDataCrc, sizeof(ChunkType) + chunk.length);
    if (ChunkCrc(chunk.type, data) != storedCrc) {
        ThrowMalformed(source, "is damaged: the CRC of its " + TypeName(chunk.type) +
                                   " chunk at offset " + std::to_string(chunk.offset) +
                                   " does not match its bytes.");
    }
    return ReadChunk{chunk, std::vector<std::uint8_t>(data.begin(), data.end())};
}

void CheckSignature(const ByteSource& source) {
    std::array<std::uint8_t, sizeof bmp::kPngSignature> signature{};
    if (!source.Contains(0, signature.size())) {
        ThrowMalformed(source, "is shorter than the PNG signature.");
    }
    source.ReadExact(0, signature);
    if (!std::equal(signature.begin(), signature.end(), std::begin(bmp::kPngSignature))) {
        ThrowMalformed(source, "does not start with the PNG signature.");
    }
}

bool IsXmpChunk(const ByteSource& source, const Chunk& chunk) {
    if (chunk.type != kItxt || chunk.length < kXmpKeyword.size()) {
        return false;
    }
    const std::vector<std::uint8_t> keyword =
        source.ReadVector(chunk.DataOffset(), kXmpKeyword.size());
    return std::equal(keyword.begin(), keyword.end(), kXmpKeyword.begin());
}

// Where the packet starts in an XMP iTXt chunk's data; nothing for compressed text, which
// readers show but which cannot be rewritten in place.
std::optional<std::size_t> XmpPacketOffset(const ByteSource& source, const ReadChunk& xmp) {
    const std::vector<std::uint8_t>& data = xmp.data;
    std::size_t at = kXmpKeyword.size();
    if (data.size() < at + kItxtFlagsSize) {
        ThrowMalformed(source, "has an XMP iTXt chunk at offset " +
                                   std::to_string(xmp.chunk.offset) + " that ends in its header.");
    }
    const bool compressed = data[at] != 0;
    at += kItxtFlagsSize;
    for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
        const auto nul = std::find(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), 0);
        if (nul == data.end()) {
            ThrowMalformed(source, "has an XMP iTXt chunk at offset " +
                                       std::to_string(xmp.chunk.offset) +
                                       " whose language tag or translated keyword has no end.");
        }
        at = static_cast<std::size_t>(nul - data.begin()) + 1;
    }
    if (compressed) {
        return std::nullopt;
    }
    return at;
}

// Walks the chunks from the signature to IEND, reading the data only of IHDR, pHYs, eXIf and
// the first XMP iTXt chunk.
PngLayout ReadLayout(const ByteSource& source) {
    CheckSignature(source);
    PngLayout layout;
    bool seenIhdr = false;
    bool seenIdat = false;
    std::uint64_t offset = sizeof bmp::kPngSignature;
    for (std::size_t count = 0;; ++count) {
        if (count == kMaxPngChunks) {
            throw UnsupportedFormatError("The PNG file \"" + source.Name() + "\" has more than " +
                                         std::to_string(kMaxPngChunks) +
                                         " chunks, more than this program reads.");
        }
        if (!source.Contains(offset, kChunkHeaderSize)) {
            ThrowMalformed(source,
                           "ends at offset " + std::to_string(offset) + " without its IEND chunk.");
        }
        std::array<std::uint8_t, kChunkHeaderSize> header{};
        source.ReadExact(offset, header);
        Chunk chunk;
        chunk.offset = offset;
        chunk.length = bytes::U32BigEndian(header, 0);
        std::copy(header.begin() + kChunkTypeOffset, header.end(), chunk.type.begin());
        for (const std::uint8_t byte : chunk.type) {
            if (!IsChunkTypeByte(byte)) {
                ThrowMalformed(source, "holds something that is not a chunk at offset " +
                                           std::to_string(offset) + ".");
            }
        }
        if (chunk.length > kMaxChunkLength ||
            !source.Contains(chunk.DataOffset(), std::uint64_t{chunk.length} + kChunkCrcSize)) {
            const bool vowel =
                std::string_view("AEIOUaeiou").find(static_cast<char>(chunk.type[0])) !=
                std::string_view::npos;
            ThrowMalformed(
                source, std::string(vowel ? "has an " : "has a ") + TypeName(chunk.type) +
                            " chunk at offset " + std::to_string(offset) + " whose length of " +
                            std::to_string(chunk.length) + " bytes runs past the end of the file.");
        }
        if (!seenIhdr && chunk.type != kIhdr) {
            ThrowMalformed(source, "does not begin with an IHDR chunk.");
        }
        if (chunk.type == kIhdr) {
            if (seenIhdr || chunk.length != kIhdrLength) {
                ThrowMalformed(
                    source, "has a malformed IHDR chunk at offset " + std::to_string(offset) + ".");
            }
            const ReadChunk ihdr = ReadCheckedChunk(source, chunk);
            layout.width = bytes::U32BigEndian(ihdr.data, 0);
            layout.height = bytes::U32BigEndian(ihdr.data, 4);
            seenIhdr = true;
        } else if (chunk.type == kIdat) {
            if (!seenIdat) {
                layout.firstIdatOffset = offset;
                seenIdat = true;
            }
        } else if (chunk.type == kPhys) {
            if (seenIdat || layout.phys || chunk.length != kPhysLength) {
                ThrowMalformed(source, "has a misplaced or malformed pHYs chunk at offset " +
                                           std::to_string(offset) +
                                           " (it must come once, before the image data, with 9 "
                                           "bytes).");
            }
            layout.phys = ReadCheckedChunk(source, chunk);
        } else if (chunk.type == kExif) {
            if (layout.exif) {
                ThrowMalformed(source,
                               "has a second eXIf chunk at offset " + std::to_string(offset) + ".");
            }
            if (chunk.length > kMaxPngExifBytes) {
                throw UnsupportedFormatError(
                    "The PNG file \"" + source.Name() + "\" has an eXIf chunk of " +
                    std::to_string(chunk.length) + " bytes, more than the " +
                    std::to_string(kMaxPngExifBytes) + " this program reads.");
            }
            layout.exif = ReadCheckedChunk(source, chunk);
        } else if (!layout.xmp && IsXmpChunk(source, chunk)) {
            if (chunk.length > kMaxPngXmpBytes) {
                throw UnsupportedFormatError(
                    "The PNG file \"" + source.Name() + "\" has an XMP chunk of " +
                    std::to_string(chunk.length) + " bytes, more than the " +
                    std::to_string(kMaxPngXmpBytes) + " this program reads.");
            }
            ReadChunk xmp = ReadCheckedChunk(source, chunk);
            if (const std::optional<std::size_t> packetOffset = XmpPacketOffset(source, xmp)) {
                layout.xmp = std::move(xmp);
                layout.xmpPacketOffset = *packetOffset;
            }
        } else if (chunk.type == kIend) {
            break;
        }
        offset = chunk.End();
    }
    if (!seenIdat) {
        ThrowMalformed(source, "has no IDAT chunk: it holds no image.");
    }
    return layout;
}

ResolutionStore PhysStore(const ReadChunk& phys) {
    ResolutionStore store;
    store.kind = kPngPhysStore;
    store.offset = phys.chunk.offset;
    const std::uint32_t x = bytes::U32BigEndian(phys.data, 0);
    const std::uint32_t y = bytes::U32BigEndian(phys.data, 4);
    const std::uint8_t unit = phys.data[kPhysUnitOffset];
    store.x = x;
    store.y = y;
    store.step = 1;  // whole pixels per unit
    if (unit == kPhysUnitMetre) {
        store.unit = ResolutionUnit::kMetre;
        store.rawText = std::to_string(x) + " x " + std::to_string(y) + " px/m";
    } else {
        store.unit = ResolutionUnit::kNone;
        store.rawText = std::to_string(x) + ":" + std::to_string(y) + " aspect (unit " +
                        std::to_string(unit) + ")";
    }
    return store;
}

std::uint32_t PixelsPerMetre(double dotsPerInch) {
    if (!std::isfinite(dotsPerInch) || dotsPerInch <= 0) {
        throw RangeError("A resolution must be a number of dots per inch above 0.");
    }
    // nearbyint rounds in the default mode, to nearest with halves to even.
    const long double pixelsPerMetre =
        std::nearbyint(static_cast<long double>(dotsPerInch) * PelsPerMeterPerInch);
    if (pixelsPerMetre < 1 || pixelsPerMetre > kMaxChunkLength) {
        throw RangeError("A PNG file cannot hold a resolution of " + DpiForMessage(dotsPerInch) +
                         " dots per inch: its pHYs chunk counts whole pixels per metre, from 1 "
                         "to 2147483647.");
    }
    return static_cast<std::uint32_t>(pixelsPerMetre);
}

std::vector<std::uint8_t> PhysData(const TargetResolution& target) {
    std::vector<std::uint8_t> data(kPhysLength);
    bytes::WriteU32BigEndian(data, 0, PixelsPerMetre(target.xDpi));
    bytes::WriteU32BigEndian(data, 4, PixelsPerMetre(target.yDpi));
    data[kPhysUnitOffset] = kPhysUnitMetre;
    return data;
}

void AppendCrc(std::vector<std::uint8_t>& bytes, const ChunkType& type,
               std::span<const std::uint8_t> data) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kChunkCrcSize);
    bytes::WriteU32BigEndian(bytes, at, ChunkCrc(type, data));
}

// A whole pHYs chunk: length, type, data, CRC.
std::vector<std::uint8_t> PhysChunk(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk(kChunkHeaderSize + kPhysLength + kChunkCrcSize);
    bytes::WriteU32BigEndian(chunk, 0, kPhysLength);
    std::copy(kPhys.begin(), kPhys.end(), chunk.begin() + kChunkTypeOffset);
    std::copy(data.begin(), data.end(), chunk.begin() + kChunkHeaderSize);
    bytes::WriteU32BigEndian(chunk, kChunkHeaderSize + kPhysLength, ChunkCrc(kPhys, data));
    return chunk;
}

// The eXIf block's IFD0 rewritten in place, then the chunk's CRC over the rewritten data.
void PlanExif(const ByteSource& source, const ReadChunk& exif, const TargetResolution& target,
              Plan& plan) {
    const MemorySource block(exif.data, source.Name());
    Plan blockPlan;
    tiff::PlanIfd0Resolution(block, 0, target, blockPlan);
    if (blockPlan.Empty()) {
        return;
    }
    const std::vector<std::uint8_t> newData = ApplyPlan(exif.data, blockPlan);
    if (newData.size() != exif.data.size()) {
        throw std::logic_error("An eXIf rewrite changed the chunk's size.");
    }
    for (const Edit& edit : blockPlan.Edits()) {
        plan.Add(Edit{exif.chunk.DataOffset() + edit.offset, edit.removedLength, edit.bytes});
    }
    std::vector<std::uint8_t> crc(kChunkCrcSize);
    bytes::WriteU32BigEndian(crc, 0, ChunkCrc(kExif, newData));
    plan.Replace(exif.chunk.DataOffset() + exif.chunk.length, std::move(crc));
}

std::span<const std::uint8_t> XmpPacketOf(const PngLayout& layout) {
    return std::span<const std::uint8_t>(layout.xmp->data).subspan(layout.xmpPacketOffset);
}

std::optional<ResolutionStore> XmpStore(const ByteSource& source, const PngLayout& layout,
                                        const xmp::XmpResolution& found) {
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    std::optional<ResolutionStore> store =
        xmp::XmpResolutionStore(found, kPngXmpStore, layout.xmp->chunk.offset);
    if (!store) {
        ThrowMalformed(source,
                       "has an XMP tiff:XResolution or tiff:YResolution that is not a "
                       "number in its iTXt chunk at offset " +
                           std::to_string(layout.xmp->chunk.offset) + ".");
    }
    return store;
}

// The XMP packet's values rewritten as text (per inch, as in a JPEG's XMP); a packet whose
// padding cannot hold longer text makes the chunk longer. Its length field and CRC follow.
void PlanXmp(const ByteSource& source, const PngLayout& layout, const TargetResolution& target,
             Plan& plan) {
    const std::span<const std::uint8_t> packet = XmpPacketOf(layout);
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!XmpStore(source, layout, found)) {
        return;
    }
    const tiff::ResolutionValues values = tiff::ValuesForTarget(target, false);
    const auto rational = [](tiff::Rational value) {
        return std::to_string(value.numerator) + "/" + std::to_string(value.denominator);
    };
    const xmp::XmpEdits edits = xmp::PlanXmpResolution(
        packet, found, rational(values.x), rational(values.y), std::to_string(values.unit));
    if (edits.edits.empty()) {
        return;
    }
    const ReadChunk& xmp = *layout.xmp;
    Plan dataPlan;
    for (const Edit& edit : edits.edits) {
        dataPlan.Add(Edit{layout.xmpPacketOffset + edit.offset, edit.removedLength, edit.bytes});
        plan.Add(Edit{xmp.chunk.DataOffset() + layout.xmpPacketOffset + edit.offset,
                      edit.removedLength, edit.bytes});
    }
    const std::vector<std::uint8_t> newData = ApplyPlan(xmp.data, dataPlan);
    if (newData.size() > kMaxChunkLength) {
        throw UnsupportedFormatError("The PNG file \"" + source.Name() +
                                     "\" has an XMP chunk too long to grow.");
    }
    if (newData.size() != xmp.data.size()) {
        std::vector<std::uint8_t> length(sizeof(std::uint32_t));
        bytes::WriteU32BigEndian(length, 0, static_cast<std::uint32_t>(newData.size()));
        plan.Replace(xmp.chunk.offset, std::move(length));
    }
    std::vector<std::uint8_t> crc(kChunkCrcSize);
    bytes::WriteU32BigEndian(crc, 0, ChunkCrc(kItxt, newData));
    plan.Replace(xmp.chunk.DataOffset() + xmp.chunk.length, std::move(crc));
}

void AddReaderChoices(FileStores& fileStores, std::optional<std::size_t> physIndex,
                      std::optional<std::size_t> exifIndex, std::optional<std::size_t> xmpIndex) {
    std::optional<std::size_t> physInMetres;
    if (physIndex && fileStores.stores[*physIndex].unit == ResolutionUnit::kMetre) {
        physInMetres = physIndex;
    }
    // Found by running the readers on files with each combination (tests/stores check it):
    // Qt and Pillow take pHYs in metres only; ImageMagick takes pHYs in either unit and
    // ignores eXIf; vips takes eXIf first; exiftool's XResolution is eXIf's, else XMP's (it shows
    // pHYs as PixelsPerUnitX).
    AddReaderChoice(fileStores, "Qt", physInMetres);
    AddReaderChoice(fileStores, "Pillow", physInMetres);
    AddReaderChoice(fileStores, "ImageMagick", physIndex);
    AddReaderChoice(fileStores, "vips", exifIndex ? exifIndex : physIndex);
    AddReaderChoice(fileStores, "exiftool",
                    exifIndex  ? exifIndex
                    : xmpIndex ? xmpIndex
                               : physIndex);
    // Not run here: Photoshop reads a PNG's resolution from pHYs.
    AddReaderChoice(fileStores, "Photoshop", physIndex);
}

}  // namespace

FileStores ReadPngStores(const ByteSource& source) {
    const PngLayout layout = ReadLayout(source);
    FileStores fileStores;
    fileStores.kind = &kPngFormat;
    fileStores.pixelWidth = layout.width;
    fileStores.pixelHeight = layout.height;
    std::optional<std::size_t> physIndex;
    std::optional<std::size_t> exifIndex;
    if (layout.phys) {
        physIndex = fileStores.stores.size();
        fileStores.stores.push_back(PhysStore(*layout.phys));
    }
    if (layout.exif) {
        const MemorySource block(layout.exif->data, source.Name());
        if (auto store = tiff::Ifd0ResolutionStore(tiff::ReadIfd0Resolution(block), kPngExifStore,
                                                   layout.exif->chunk.DataOffset())) {
            exifIndex = fileStores.stores.size();
            fileStores.stores.push_back(std::move(*store));
        }
    }
    std::optional<std::size_t> xmpIndex;
    if (layout.xmp) {
        if (auto store = XmpStore(source, layout, xmp::FindXmpResolution(XmpPacketOf(layout)))) {
            xmpIndex = fileStores.stores.size();
            fileStores.stores.push_back(std::move(*store));
        }
    }
    AddReaderChoices(fileStores, physIndex, exifIndex, xmpIndex);
    return fileStores;
}

Plan PlanPngResolution(const ByteSource& source, const TargetResolution& target) {
    const PngLayout layout = ReadLayout(source);
    const std::vector<std::uint8_t> physData = PhysData(target);
    Plan plan;
    if (!layout.phys) {
        plan.Insert(layout.firstIdatOffset, PhysChunk(physData));
    } else if (layout.phys->data != physData) {
        std::vector<std::uint8_t> dataAndCrc = physData;
        AppendCrc(dataAndCrc, kPhys, physData);
        plan.Replace(layout.phys->chunk.DataOffset(), std::move(dataAndCrc));
    }
    if (layout.exif) {
        PlanExif(source, *layout.exif, target, plan);
    }
    if (layout.xmp) {
        PlanXmp(source, layout, target, plan);
    }
    return plan;
}

namespace {

bool StartsLikePng(std::span<const std::uint8_t> prefix) {
    return prefix.size() >= sizeof bmp::kPngSignature &&
           std::equal(std::begin(bmp::kPngSignature), std::end(bmp::kPngSignature), prefix.begin());
}

constexpr std::string_view kPngExtensions[] = {"png"};

}  // namespace

const FileFormat kPngFormat{.name = "PNG",
                            .key = "png",
                            .startsLike = StartsLikePng,
                            .extensions = kPngExtensions,
                            .readStores = ReadPngStores,
                            .planResolution = PlanPngResolution};

}  // namespace bmpdpi::stores
