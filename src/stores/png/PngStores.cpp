#include "stores/png/PngStores.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "formats/png/PngChunks.h"
#include "stores/core/FaultyParts.h"
#include "stores/photoshop/ImageResources.h"
#include "stores/photoshop/ResolutionInfo.h"
#include "stores/png/PngFaults.h"
#include "stores/png/PngText.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

// The chunk structure (lengths, types, CRCs, IHDR, IDAT, IEND) is walked by src/formats/png.
using bmpdpi::png::Chunk;
using bmpdpi::png::ChunkType;
using bmpdpi::png::kChunkCrcSize;
using bmpdpi::png::kChunkHeaderSize;
using bmpdpi::png::kChunkTypeOffset;
using bmpdpi::png::kMaxChunkLength;
using bmpdpi::png::kMaxPngChunks;
using bmpdpi::png::TypeName;

constexpr ChunkType kPhys{'p', 'H', 'Y', 's'};
constexpr ChunkType kExif{'e', 'X', 'I', 'f'};
// The once-proposed chunk for compressed EXIF, which exiftool still reads.
constexpr ChunkType kZxif{'z', 'x', 'I', 'f'};
constexpr ChunkType kItxt{'i', 'T', 'X', 't'};
constexpr ChunkType kZtxt{'z', 'T', 'X', 't'};
constexpr ChunkType kText{'t', 'E', 'X', 't'};

// iTXt data: keyword, NUL, compression flag (1), compression method (1), language tag, NUL,
// translated keyword, NUL, then the text; XMP's keyword is "XML:com.adobe.xmp".
constexpr std::string_view kXmpKeyword{"XML:com.adobe.xmp\0", 18};
constexpr std::size_t kItxtFlagsSize = 2;

// pHYs data: pixels per unit X (4), Y (4), unit specifier (1).
constexpr std::uint32_t kPhysLength = 9;
constexpr std::uint8_t kPhysUnitMetre = 1;
constexpr std::size_t kPhysUnitOffset = 8;

// A chunk the walk read, with its data.
struct ReadChunk {
    Chunk chunk;
    std::vector<std::uint8_t> data;
};

// The text chunks that hold a resolution store: the XMP packet of an iTXt chunk keyed
// "XML:com.adobe.xmp", and the raw profiles of tEXt, zTXt or iTXt chunks keyed "Raw profile type
// exif", "Raw profile type APP1" (an EXIF block or an XMP packet), "Raw profile type xmp" or
// "Raw profile type 8bim" (Photoshop image resources).
enum class TextKind { kXmp, kRawExif, kRawApp1, kRawXmp, kRaw8bim };

struct TextStore {
    TextKind kind = TextKind::kXmp;  // kRawApp1 is told apart as kRawExif or kRawXmp
    ReadChunk read;
    std::size_t textOffset = 0;  // in read.data: where the text, or its zlib stream, begins
    bool compressed = false;
    std::vector<std::uint8_t> text;  // inflated
    std::optional<png::RawProfile> raw;
    std::size_t payloadOffset = 0;          // in raw->bytes: past an APP1 identifier
    bool exifIdentifier = false;            // the EXIF block follows "Exif\0\0"
    TextKind keywordKind = TextKind::kXmp;  // what the keyword named
    // ImageMagick 6.9 takes a raw XMP profile of a tEXt or zTXt chunk keyed "Raw profile type
    // xmp" for its XMP, a later one replacing it, and counts the resolution it read in the unit
    // of its tiff:ResolutionUnit element (xmp::ImageMagickUnitElement): that unit, if any.
    bool imageMagickXmp = false;
    std::optional<ResolutionUnit> imageMagickXmpUnit;

    // The XMP packet or EXIF block.
    std::span<const std::uint8_t> Payload() const {
        return raw ? std::span<const std::uint8_t>(raw->bytes).subspan(payloadOffset)
                   : std::span<const std::uint8_t>(text);
    }
};

struct PngLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<ReadChunk> phys;
    std::optional<ReadChunk> exif;
    std::vector<TextStore> texts;  // in file order
    std::uint64_t firstIdatOffset = 0;
    std::size_t chunkCount = 0;  // IEND included
    std::string cutShort;        // read up to a cut in the image data: where it is cut
    // Walked keeping the faults of ancillary chunks (for info and check): those found.
    bool keepsFaultyParts = false;
    std::vector<FaultyPart> faultyParts;
};

using bmpdpi::png::ChunkCrc;

using png::PngFault;

[[noreturn]] void Throw(const ByteSource& source, PngFault fault, FaultValues values = {}) {
    ThrowFault(png::kPngFaults, fault, source.Name(), std::move(values));
}

// A fault found in a chunk of the file fileName: {offset} and {detail} are the chunk's.
[[noreturn]] void ThrowIn(std::string_view fileName, PngFault fault, const Chunk& chunk,
                          FaultValues values = {}) {
    values.offset = chunk.offset;
    values.detail = TypeName(chunk.type);
    ThrowFault(png::kPngFaults, fault, fileName, std::move(values));
}

[[noreturn]] void ThrowIn(const ByteSource& source, PngFault fault, const Chunk& chunk,
                          std::uint64_t value = 0, std::uint64_t limit = 0) {
    ThrowIn(source.Name(), fault, chunk, {.value = value, .limit = limit});
}

std::string Subject(const ByteSource& source) {
    return "The PNG file \"" + source.Name() + "\"";
}

// Reads a chunk's type, data and CRC in one read, checks the CRC and returns the data.
ReadChunk ReadCheckedChunk(const ByteSource& source, const Chunk& chunk) {
    std::vector<std::uint8_t> typeDataCrc = source.ReadVector(
        chunk.offset + kChunkTypeOffset, sizeof(ChunkType) + chunk.length + kChunkCrcSize);
    const std::span<const std::uint8_t> data(typeDataCrc.data() + sizeof(ChunkType), chunk.length);
    const std::uint32_t storedCrc =
        bytes::U32BigEndian(typeDataCrc, sizeof(ChunkType) + chunk.length);
    if (ChunkCrc(chunk.type, data) != storedCrc) {
        ThrowIn(source, PngFault::kCrcMismatch, chunk);
    }
    return ReadChunk{chunk, std::vector<std::uint8_t>(data.begin(), data.end())};
}

// What a text chunk holds in front of its text: its keyword and, by type, the compression byte
// (zTXt) or the compression flag and method, language tag and translated keyword (iTXt).
struct TextHead {
    std::size_t textOffset = 0;  // in the chunk's data
    bool compressed = false;
};

png::ChunkPlace PlaceOf(const ByteSource& source, const Chunk& chunk) {
    return png::ChunkPlace{source.Name(), TypeName(chunk.type), chunk.offset};
}

// Raises for the compression methods no reader knows (only 0, deflate, is defined).
void CheckCompressionMethod(const ByteSource& source, const Chunk& chunk, std::uint8_t method) {
    if (method != 0) {
        ThrowIn(source, PngFault::kTextCompressionMethod, chunk, method);
    }
}

TextHead ReadTextHead(const ByteSource& source, const ReadChunk& text, std::size_t keywordSize) {
    const std::vector<std::uint8_t>& data = text.data;
    TextHead head{keywordSize, false};
    if (text.chunk.type == kText) {
        return head;
    }
    const std::size_t flagsSize = text.chunk.type == kZtxt ? 1 : kItxtFlagsSize;
    if (data.size() < keywordSize + flagsSize) {
        ThrowIn(source, PngFault::kTextHeaderCut, text.chunk);
    }
    if (text.chunk.type == kZtxt) {
        CheckCompressionMethod(source, text.chunk, data[keywordSize]);
        return TextHead{keywordSize + 1, true};
    }
    if (data[keywordSize] > 1) {
        ThrowIn(source, PngFault::kItxtCompressionFlag, text.chunk);
    }
    head.compressed = data[keywordSize] == 1;
    if (head.compressed) {
        CheckCompressionMethod(source, text.chunk, data[keywordSize + 1]);
    }
    std::size_t at = keywordSize + kItxtFlagsSize;
    for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
        const auto nul = std::find(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), 0);
        if (nul == data.end()) {
            ThrowIn(source, PngFault::kItxtFieldsUnended, text.chunk);
        }
        at = static_cast<std::size_t>(nul - data.begin()) + 1;
    }
    head.textOffset = at;
    return head;
}

// The keywords of the text chunks that hold a resolution, in any of the three text chunks
// (exiftool and exiv2 read an XMP packet from tEXt too).
struct TextKeyword {
    std::string_view keyword;  // with its NUL
    TextKind kind;
};
constexpr std::array kTextKeywords{
    TextKeyword{kXmpKeyword, TextKind::kXmp},
    TextKeyword{std::string_view("Raw profile type exif\0", 22), TextKind::kRawExif},
    TextKeyword{std::string_view("Raw profile type APP1\0", 22), TextKind::kRawApp1},
    TextKeyword{std::string_view("Raw profile type xmp\0", 21), TextKind::kRawXmp},
    TextKeyword{std::string_view("Raw profile type 8bim\0", 22), TextKind::kRaw8bim},
};
constexpr std::size_t kLongestTextKeyword = 22;

std::optional<TextKeyword> StoreKeyword(const ByteSource& source, const Chunk& chunk) {
    if (chunk.type != kItxt && chunk.type != kZtxt && chunk.type != kText) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> keyword = source.ReadVector(
        chunk.DataOffset(), std::min<std::size_t>(chunk.length, kLongestTextKeyword));
    for (const TextKeyword& known : kTextKeywords) {
        if (keyword.size() >= known.keyword.size() &&
            std::equal(known.keyword.begin(), known.keyword.end(), keyword.begin())) {
            return known;
        }
    }
    return std::nullopt;
}

// A keyword up to its NUL, at most PNG's 79 bytes and the NUL.
std::string KeywordOf(const ByteSource& source, const Chunk& chunk) {
    constexpr std::size_t kLongestPngKeyword = 80;
    const std::vector<std::uint8_t> bytes = source.ReadVector(
        chunk.DataOffset(), std::min<std::size_t>(chunk.length, kLongestPngKeyword));
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The APP1 identifiers a raw profile may hold before its EXIF block or XMP packet.
constexpr std::string_view kExifIdentifier{"Exif\0\0", 6};
constexpr std::string_view kXmpIdentifier{"http://ns.adobe.com/xap/1.0/\0", 29};

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Which store a raw profile's bytes make: an EXIF block after "Exif\0\0" or bare (as ImageMagick
// writes a profile named exif), an XMP packet after its APP1 identifier or bare (named xmp).
// Nothing for an APP1 profile holding something else, which records no resolution.
std::optional<TextKind> RawPayload(TextStore& text, TextKind named) {
    if (named == TextKind::kRaw8bim) {
        return TextKind::kRaw8bim;
    }
    const std::vector<std::uint8_t>& bytes = text.raw->bytes;
    const bool tiffHeader = StartsWith(bytes, std::string_view("II*\0", 4)) ||
                            StartsWith(bytes, std::string_view("MM\0*", 4));
    if (named != TextKind::kRawXmp && StartsWith(bytes, kExifIdentifier)) {
        text.payloadOffset = kExifIdentifier.size();
        text.exifIdentifier = true;
        return TextKind::kRawExif;
    }
    if (named == TextKind::kRawApp1 && StartsWith(bytes, kXmpIdentifier)) {
        text.payloadOffset = kXmpIdentifier.size();
        return TextKind::kRawXmp;
    }
    if (named == TextKind::kRawExif || (named == TextKind::kRawApp1 && tiffHeader)) {
        return TextKind::kRawExif;
    }
    if (named == TextKind::kRawXmp) {
        return TextKind::kRawXmp;
    }
    return std::nullopt;
}

// A text chunk keyed as a store: read whole (its CRC checked), inflated, and a raw profile's hex
// decoded. Nothing for a raw APP1 profile that holds neither EXIF nor XMP.
std::optional<TextStore> ReadTextStore(const ByteSource& source, const Chunk& chunk,
                                       const TextKeyword& keyword) {
    const std::uint32_t limit =
        keyword.kind == TextKind::kXmp ? kMaxPngXmpBytes : kMaxPngRawProfileBytes;
    if (chunk.length > limit) {
        Throw(source, PngFault::kTextTooLarge,
              {chunk.offset,
               TypeName(chunk.type) + " chunk keyed \"" +
                   std::string(keyword.keyword.substr(0, keyword.keyword.size() - 1)) + "\"",
               chunk.length, limit});
    }
    TextStore text;
    text.kind = keyword.kind;
    text.keywordKind = keyword.kind;
    text.read = ReadCheckedChunk(source, chunk);
    const TextHead head = ReadTextHead(source, text.read, keyword.keyword.size());
    text.textOffset = head.textOffset;
    text.compressed = head.compressed;
    const std::span<const std::uint8_t> stored =
        std::span<const std::uint8_t>(text.read.data).subspan(head.textOffset);
    text.text = head.compressed ? png::InflateBounded(stored, png::kMaxPngInflatedTextBytes,
                                                      PlaceOf(source, chunk))
                                : std::vector<std::uint8_t>(stored.begin(), stored.end());
    if (keyword.kind == TextKind::kXmp) {
        return text;
    }
    text.raw =
        png::ReadRawProfile(text.text, png::kMaxPngInflatedTextBytes / 2, PlaceOf(source, chunk));
    const std::optional<TextKind> payload = RawPayload(text, keyword.kind);
    if (!payload) {
        return std::nullopt;
    }
    text.kind = *payload;
    if (text.kind == TextKind::kRawXmp && keyword.kind == TextKind::kRawXmp &&
        chunk.type != kItxt) {
        text.imageMagickXmp = true;
        text.imageMagickXmpUnit =
            xmp::ImageMagickUnitElement(xmp::FindXmpResolution(text.Payload()));
    }
    return text;
}

bool IsTextChunk(const ChunkType& type) {
    return type == kItxt || type == kZtxt || type == kText;
}

// A raw "iptc" profile, whose Photoshop resources may hold a ResolutionInfo.
constexpr std::string_view kIptcKeyword{"Raw profile type iptc\0", 22};

// Whether keyword, up to its NUL, is a store's, in any letter case.
bool IsStoreKeywordInAnyCase(std::string_view keyword) {
    return std::any_of(
        std::begin(kTextKeywords), std::end(kTextKeywords), [&](const TextKeyword& known) {
            return SameIgnoringCase(keyword, known.keyword.substr(0, known.keyword.size() - 1));
        });
}

// Raises where a text chunk no store was read from still gives a reader a resolution: ImageMagick
// takes the profile name after "Raw profile type " in any case ("Raw profile type EXIF"),
// exiftool a keyword whose first letter is lower case ("raw profile type exif") and a raw
// "iptc" profile's Photoshop resources, of which ResolutionInfo (resource 0x03ED) is one.
void CheckOtherTextChunk(const ByteSource& source, const Chunk& chunk) {
    if (!IsTextChunk(chunk.type)) {
        return;
    }
    const std::string keyword = KeywordOf(source, chunk);
    if (IsStoreKeywordInAnyCase(keyword)) {
        ThrowIn(source, PngFault::kTextKeywordOtherCase, chunk);
    }
    if (!SameIgnoringCase(keyword, kIptcKeyword.substr(0, kIptcKeyword.size() - 1))) {
        return;
    }
    const std::optional<TextStore> iptc =
        ReadTextStore(source, chunk, TextKeyword{kIptcKeyword, TextKind::kRaw8bim});
    constexpr std::string_view kResolutionInfoHead{"8BIM\x03\xED", 6};
    if (!iptc || !iptc->raw) {
        return;
    }
    const std::vector<std::uint8_t>& bytes = iptc->raw->bytes;
    if (std::search(bytes.begin(), bytes.end(), kResolutionInfoHead.begin(),
                    kResolutionInfoHead.end(), [](std::uint8_t a, char b) {
                        return a == static_cast<std::uint8_t>(b);
                    }) != bytes.end()) {
        ThrowIn(source, PngFault::kIptcProfileResolution, chunk);
    }
}

// Reads what an ancillary chunk gives the layout: pHYs, eXIf, a text chunk holding a store.
void ReadAncillaryChunk(const ByteSource& source, const Chunk& chunk,
                        const bmpdpi::png::ChunkLayout& soFar, PngLayout& layout) {
    if (chunk.type == kPhys) {
        if (soFar.firstIdatOffset != 0) {
            ThrowIn(source, PngFault::kPhysAfterIdat, chunk);
        }
        if (layout.phys) {
            ThrowIn(source, PngFault::kPhysRepeated, chunk);
        }
        if (chunk.length != kPhysLength) {
            ThrowIn(source, PngFault::kPhysLength, chunk, chunk.length, kPhysLength);
        }
        layout.phys = ReadCheckedChunk(source, chunk);
    } else if (chunk.type == kExif) {
        if (layout.exif) {
            ThrowIn(source, PngFault::kExifRepeated, chunk);
        }
        if (chunk.length > kMaxPngExifBytes) {
            ThrowIn(source, PngFault::kExifTooLarge, chunk, chunk.length, kMaxPngExifBytes);
        }
        layout.exif = ReadCheckedChunk(source, chunk);
    } else if (chunk.type == kZxif) {
        ThrowIn(source, PngFault::kZxifChunk, chunk);
    } else if (const std::optional<TextKeyword> keyword = StoreKeyword(source, chunk)) {
        // Every one: exiftool -a lists each XMP packet and raw profile.
        if (std::optional<TextStore> text = ReadTextStore(source, chunk, *keyword)) {
            layout.texts.push_back(std::move(*text));
        }
    } else {
        CheckOtherTextChunk(source, chunk);
    }
}

// Whether a chunk is one a reader may take a resolution from: pHYs, eXIf, zxIf, or a text chunk
// keyed as a store, or as a raw "iptc" profile, in any letter case.
bool MayHoldResolution(const ByteSource& source, const Chunk& chunk) {
    if (chunk.type == kPhys || chunk.type == kExif || chunk.type == kZxif) {
        return true;
    }
    if (!IsTextChunk(chunk.type)) {
        return false;
    }
    const std::string keyword = KeywordOf(source, chunk);
    return IsStoreKeywordInAnyCase(keyword) ||
           SameIgnoringCase(keyword, kIptcKeyword.substr(0, kIptcKeyword.size() - 1));
}

// Raises for a chunk after IEND that may hold a resolution. exiftool 12.57 reads on past IEND
// ("Trailer data after PNG IEND chunk", a minor warning) as it reads before it, while each
// 8-byte header gives a length up to 2^31 - 1 whose data and CRC lie in the file, and takes pHYs,
// eXIf and text chunks there; libpng's readers stop at IEND.
void RefuseStoresAfterIend(const ByteSource& source, std::uint64_t iendEnd) {
    std::uint64_t offset = iendEnd;
    for (std::size_t count = 0; iendEnd != 0 && source.Contains(offset, kChunkHeaderSize);
         ++count) {
        if (count == kMaxPngChunks) {
            ThrowFault(png::kPngFaults, PngFault::kTooManyChunks, source.Name(),
                       {.offset = offset, .limit = kMaxPngChunks});
        }
        std::array<std::uint8_t, kChunkHeaderSize> header{};
        source.ReadExact(offset, header);
        Chunk chunk;
        chunk.offset = offset;
        chunk.length = bytes::U32BigEndian(header, 0);
        std::copy(header.begin() + kChunkTypeOffset, header.end(), chunk.type.begin());
        if (chunk.length > kMaxChunkLength ||
            !source.Contains(chunk.DataOffset(), std::uint64_t{chunk.length} + kChunkCrcSize)) {
            return;
        }
        if (MayHoldResolution(source, chunk)) {
            ThrowIn(source, PngFault::kStoreAfterIend, chunk);
        }
        offset = chunk.End();
    }
}

// Walks the chunks from the signature to IEND, reading the data only of IHDR, pHYs, eXIf and
// the text chunks that hold a store; with kReadUpToTheCut, up to a cut in the image data. With
// faultyParts, the fault of an ancillary chunk is kept there and the walk goes on: every chunk
// header is checked by the walk, so the chunks after it are found as before.
PngLayout ReadLayout(const ByteSource& source, CutShortFiles cut,
                     std::vector<FaultyPart>* faultyParts = nullptr) {
    PngLayout layout;
    const bmpdpi::png::ChunkLayout chunks = bmpdpi::png::WalkChunks(
        source, Subject(source),
        [&](const Chunk& chunk, const bmpdpi::png::ChunkLayout& soFar) {
            if (!bmpdpi::png::SameType(chunk.type, bmpdpi::png::kIdat)) {
                ReadPart(faultyParts, chunk.offset,
                         [&] { ReadAncillaryChunk(source, chunk, soFar, layout); });
            }
        },
        cut == CutShortFiles::kReadUpToTheCut);
    RefuseStoresAfterIend(source, chunks.end);
    layout.cutShort = chunks.cutShort;
    layout.width = chunks.width;
    layout.height = chunks.height;
    layout.firstIdatOffset = chunks.firstIdatOffset;
    layout.chunkCount = chunks.chunkCount;
    if (faultyParts != nullptr) {
        layout.keepsFaultyParts = true;
        layout.faultyParts = *faultyParts;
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

// The whole chunk old written anew with data, its new length and CRC.
void ReplaceChunk(const Chunk& old, const std::vector<std::uint8_t>& data, Plan& plan) {
    std::vector<std::uint8_t> chunk(kChunkHeaderSize + data.size() + kChunkCrcSize);
    bytes::WriteU32BigEndian(chunk, 0, static_cast<std::uint32_t>(data.size()));
    std::copy(old.type.begin(), old.type.end(), chunk.begin() + kChunkTypeOffset);
    std::copy(data.begin(), data.end(), chunk.begin() + kChunkHeaderSize);
    bytes::WriteU32BigEndian(chunk, kChunkHeaderSize + data.size(), ChunkCrc(old.type, data));
    plan.Add(Edit{old.offset, old.End() - old.offset, std::move(chunk)});
}

// One entry a completed IFD0 gains: its tag and 12 bytes, with the value offset of a rational
// filled in once the rationals' place is known.
struct NewEntry {
    std::uint16_t tag = 0;
    std::array<std::uint8_t, 12> bytes{};
    std::optional<std::uint64_t> rationalFrom;  // where in the block the rational to copy lies
};

std::vector<NewEntry> MissingEntries(const tiff::Ifd0Resolution& found, bool addUnit) {
    const tiff::DirectoryResolution& fields = found.fields;
    std::vector<NewEntry> missing;
    const auto rational = [&](std::uint16_t tag, const tiff::RationalField& copyOf) {
        NewEntry entry;
        entry.tag = tag;
        tiff::Store16(std::span(entry.bytes).subspan(0, 2), tag, found.order);
        tiff::Store16(std::span(entry.bytes).subspan(2, 2), tiff::kTypeRational, found.order);
        tiff::Store32(std::span(entry.bytes).subspan(4, 4), 1, found.order);
        entry.rationalFrom = copyOf.valueOffset;
        missing.push_back(entry);
    };
    if (!fields.x && fields.y) {
        rational(tiff::kTagXResolution, *fields.y);
    }
    if (!fields.y && fields.x) {
        rational(tiff::kTagYResolution, *fields.x);
    }
    if (addUnit && !fields.unit && (fields.x || fields.y)) {
        NewEntry entry;
        entry.tag = tiff::kTagResolutionUnit;
        tiff::Store16(std::span(entry.bytes).subspan(0, 2), tiff::kTagResolutionUnit, found.order);
        tiff::Store16(std::span(entry.bytes).subspan(2, 2), 3, found.order);  // SHORT
        tiff::Store32(std::span(entry.bytes).subspan(4, 4), 1, found.order);
        tiff::Store16(std::span(entry.bytes).subspan(8, 2), tiff::kUnitInch, found.order);
        missing.push_back(entry);
    }
    return missing;
}

// block with its IFD0 given the resolution entries it lacks: XResolution or YResolution where it
// has the other alone (a copy of it), and ResolutionUnit (inch, which its absence means) when
// addUnit. IFD0 is written anew at the block's end with the entries in tag order, the header
// pointing to it, and every other byte stays where it was, so every offset in the block holds.
// block itself when nothing lacks.
std::vector<std::uint8_t> CompletedExifBlock(std::span<const std::uint8_t> block,
                                             const tiff::Ifd0Resolution& found, bool addUnit,
                                             const std::string& fileName, const Chunk& chunk) {
    std::vector<std::uint8_t> completed(block.begin(), block.end());
    std::vector<NewEntry> missing = MissingEntries(found, addUnit);
    if (missing.empty() || !found.ifd0Offset) {
        return completed;
    }
    const tiff::ByteOrder order = found.order;
    const MemorySource source(block, fileName);
    const tiff::TiffLayout layout = tiff::ReadTiffHeader(source, "EXIF block of");
    const std::uint64_t ifd0 = *found.ifd0Offset;
    const std::uint16_t count = tiff::Load16(block.subspan(ifd0, 2), order);
    const std::size_t newCount = count + missing.size();
    if (layout.bigTiff || newCount > tiff::kMaxEntriesPerIfd ||
        !source.Contains(ifd0, layout.IfdSize(count))) {
        ThrowIn(fileName, PngFault::kExifBlockNotCompletable, chunk);
    }
    const std::size_t newIfd = (completed.size() + 1) / 2 * 2;  // a word boundary
    std::size_t rational = newIfd + static_cast<std::size_t>(layout.IfdSize(newCount));
    for (NewEntry& entry : missing) {
        if (entry.rationalFrom) {
            tiff::Store32(std::span(entry.bytes).subspan(8, 4),
                          static_cast<std::uint32_t>(rational), order);
            rational += 8;
        }
    }
    completed.resize(rational, 0);
    tiff::Store16(std::span(completed).subspan(newIfd, 2), static_cast<std::uint16_t>(newCount),
                  order);
    std::size_t at = newIfd + 2;
    std::size_t next = 0;  // of missing
    const auto put = [&](std::span<const std::uint8_t> entry) {
        std::copy(entry.begin(), entry.end(), completed.begin() + static_cast<std::ptrdiff_t>(at));
        at += entry.size();
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> entry = block.subspan(ifd0 + 2 + 12 * i, 12);
        while (next < missing.size() && missing[next].tag < tiff::Load16(entry, order)) {
            put(missing[next++].bytes);
        }
        put(entry);
    }
    while (next < missing.size()) {
        put(missing[next++].bytes);
    }
    put(block.subspan(ifd0 + 2 + std::uint64_t{12} * count, 4));  // the next directory's offset
    std::size_t value = newIfd + static_cast<std::size_t>(layout.IfdSize(newCount));
    for (const NewEntry& entry : missing) {
        if (entry.rationalFrom) {
            const std::span<const std::uint8_t> from = block.subspan(*entry.rationalFrom, 8);
            std::copy(from.begin(), from.end(),
                      completed.begin() + static_cast<std::ptrdiff_t>(value));
            value += 8;
        }
    }
    tiff::Store32(std::span(completed).subspan(layout.FirstIfdLinkOffset(), 4),
                  static_cast<std::uint32_t>(newIfd), order);
    return completed;
}

// The EXIF block with IFD0 completed and holding the target's values.
std::vector<std::uint8_t> SetExifBlock(std::span<const std::uint8_t> block,
                                       const TargetResolution& target, bool addUnit,
                                       const std::string& fileName, const Chunk& chunk) {
    const MemorySource source(block, fileName);
    const std::vector<std::uint8_t> completed =
        CompletedExifBlock(block, tiff::ReadIfd0Resolution(source), addUnit, fileName, chunk);
    const MemorySource completedSource(completed, fileName);
    Plan blockPlan;
    tiff::PlanIfd0Resolution(completedSource, 0, target, blockPlan);
    return ApplyPlan(completed, blockPlan);
}

// The eXIf block's IFD0 rewritten in place, then the chunk's CRC over the rewritten data.
void PlanExif(const ByteSource& source, const ReadChunk& exif, const TargetResolution& target,
              Plan& plan) {
    const MemorySource block(exif.data, source.Name());
    if (const tiff::Ifd0Resolution found = tiff::ReadIfd0Resolution(block);
        found.fields.x.has_value() != found.fields.y.has_value()) {
        const std::vector<std::uint8_t> data =
            SetExifBlock(exif.data, target, false, source.Name(), exif.chunk);
        if (data.size() > kMaxPngExifBytes) {
            ThrowIn(source, PngFault::kExifWouldGrowPastLimit, exif.chunk, data.size(),
                    kMaxPngExifBytes);
        }
        ReplaceChunk(exif.chunk, data, plan);
        return;
    }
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

// "the zTXt chunk at offset 33 of the PNG file "a.png"", for the messages about a text chunk's
// raw profile.
std::string TextChunkName(const ByteSource& source, const TextStore& text) {
    return "the " + TypeName(text.read.chunk.type) + " chunk at offset " +
           std::to_string(text.read.chunk.offset) + " of the PNG file \"" + source.Name() + "\"";
}

// The image resources of a raw 8bim profile, as one block at the profile's first byte.
photoshop::ResourceBlock RawPhotoshopBlock(const ByteSource& source, const TextStore& text) {
    photoshop::ResourceBlock block("The PNG file \"" + source.Name() + "\"",
                                   "its raw profile in " + TextChunkName(source, text));
    block.Append(text.Payload(), 0);
    return block;
}

// The ResolutionInfo of a raw 8bim profile. ImageMagick reads the last of a profile, exiftool
// the first, so a profile with several is refused rather than reported as one of them.
std::optional<ResolutionStore> RawPhotoshopStore(const ByteSource& source, const TextStore& text) {
    const photoshop::ResourceBlock block = RawPhotoshopBlock(source, text);
    const std::vector<photoshop::ResolutionInfo> infos = photoshop::FindResolutionInfos(block);
    if (infos.empty()) {
        return std::nullopt;
    }
    if (infos.size() > 1) {
        ThrowIn(source, PngFault::kRawProfileSeveralResolutionInfos, text.read.chunk, infos.size());
    }
    ResolutionStore store =
        photoshop::ResolutionInfoStore(infos.front(), block, kPngRawPhotoshopStore);
    store.offset = text.read.chunk.offset;  // the chunk's: the resources are hex inside it
    return store;
}

std::optional<ResolutionStore> TextResolutionStore(const ByteSource& source,
                                                   const TextStore& text) {
    const std::uint64_t offset = text.read.chunk.offset;
    if (text.kind == TextKind::kRaw8bim) {
        return RawPhotoshopStore(source, text);
    }
    if (text.kind == TextKind::kRawExif) {
        const MemorySource block(text.Payload(), source.Name());
        std::optional<ResolutionStore> store =
            tiff::Ifd0StoreOrPartial(tiff::ReadIfd0Resolution(block), kPngRawExifStore, 0);
        if (store) {
            store->offset = offset;  // the chunk's: the block's bytes are hex inside it
        }
        return store;
    }
    const xmp::XmpResolution found = xmp::FindXmpResolution(text.Payload());
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    const StoreKind kind = text.kind == TextKind::kXmp ? kPngXmpStore : kPngRawXmpStore;
    std::optional<ResolutionStore> store = xmp::XmpResolutionStore(found, kind, offset);
    if (!store) {
        ThrowIn(source, PngFault::kXmpValueNotNumber, text.read.chunk);
    }
    return store;
}

// exiftool lists every later value of an XMP packet too (a second rdf:Description's): each is a
// store of its own, as in a JPEG, so that check weighs it; set writes them all.
std::vector<ResolutionStore> LaterXmpStores(const TextStore& text, const ResolutionStore& first) {
    if (text.kind != TextKind::kXmp && text.kind != TextKind::kRawXmp) {
        return {};
    }
    return xmp::XmpLaterValueStores(xmp::FindXmpResolution(text.Payload()), first.kind,
                                    first.offset);
}

// The payload (XMP packet or EXIF block) with the target's values; the same bytes when it holds
// them already or holds no resolution.
std::vector<std::uint8_t> NewPayload(const ByteSource& source, const TextStore& text,
                                     const TargetResolution& target, bool xmpPerCentimetre) {
    const std::span<const std::uint8_t> payload = text.Payload();
    Plan payloadPlan;
    if (text.kind == TextKind::kRawExif) {
        // ImageMagick reads a raw profile's values without ResolutionUnit in pHYs' unit.
        return SetExifBlock(payload, target, true, source.Name(), text.read.chunk);
    }
    if (text.kind == TextKind::kRaw8bim) {
        if (RawPhotoshopStore(source, text)) {
            const photoshop::ResourceBlock block = RawPhotoshopBlock(source, text);
            photoshop::PlanResolutionInfo(block, *photoshop::FindResolutionInfo(block), target,
                                          "PNG", payloadPlan);
        }
        return ApplyPlan(payload, payloadPlan);
    }
    const xmp::XmpResolution found = xmp::FindXmpResolution(payload);
    if (TextResolutionStore(source, text) || found.HasUnit()) {
        for (Edit& edit : xmp::PlanXmpInUnit(payload, found, target, xmpPerCentimetre).edits) {
            payloadPlan.Add(std::move(edit));
        }
    }
    return ApplyPlan(payload, payloadPlan);
}

// The text a chunk holds after the payload becomes newPayload: a raw profile's hex digits
// rewritten in place when the bytes keep their count, else written anew in the same layout.
std::vector<std::uint8_t> NewText(const ByteSource& source, const TextStore& text,
                                  const std::vector<std::uint8_t>& newPayload) {
    if (!text.raw) {
        return newPayload;
    }
    std::vector<std::uint8_t> bytes(
        text.raw->bytes.begin(),
        text.raw->bytes.begin() + static_cast<std::ptrdiff_t>(text.payloadOffset));
    bytes.insert(bytes.end(), newPayload.begin(), newPayload.end());
    if (bytes.size() == text.raw->bytes.size()) {
        return png::RewriteRawProfileDigits(text.text, bytes, text.raw->upperCase);
    }
    if (png::WriteRawProfile(*text.raw, text.raw->bytes) != text.text) {
        ThrowIn(source, PngFault::kRawProfileLayout, text.read.chunk);
    }
    return png::WriteRawProfile(*text.raw, bytes);
}

// Refuses an output chunk that the reader would refuse, so that every file set writes reads.
void CheckOutputTextChunk(const ByteSource& source, const TextStore& text, std::size_t dataSize,
                          std::size_t textSize) {
    const std::uint32_t limit =
        text.kind == TextKind::kXmp ? kMaxPngXmpBytes : kMaxPngRawProfileBytes;
    if (dataSize > limit || (text.compressed && textSize > png::kMaxPngInflatedTextBytes)) {
        ThrowIn(source.Name(), PngFault::kTextWouldGrowPastLimit, text.read.chunk,
                {.value = dataSize,
                 .limit = limit,
                 .otherValue = textSize,
                 .otherLimit = png::kMaxPngInflatedTextBytes});
    }
}

// The text chunk with the target's values: its text rewritten, deflated anew when it was
// compressed, and written whole with its new length and CRC in place of the old chunk.
void PlanTextStore(const ByteSource& source, const TextStore& text, const TargetResolution& target,
                   bool xmpPerCentimetre, Plan& plan) {
    const std::vector<std::uint8_t> newPayload = NewPayload(source, text, target, xmpPerCentimetre);
    if (std::equal(newPayload.begin(), newPayload.end(), text.Payload().begin(),
                   text.Payload().end())) {
        return;
    }
    const std::vector<std::uint8_t> newText = NewText(source, text, newPayload);
    std::vector<std::uint8_t> data(
        text.read.data.begin(),
        text.read.data.begin() + static_cast<std::ptrdiff_t>(text.textOffset));
    if (text.compressed) {
        const std::vector<std::uint8_t> deflated = png::DeflateAnew(newText);
        data.insert(data.end(), deflated.begin(), deflated.end());
    } else {
        data.insert(data.end(), newText.begin(), newText.end());
    }
    CheckOutputTextChunk(source, text, data.size(), newText.size());
    ReplaceChunk(text.read.chunk, data, plan);
}

// Where each reader finds a resolution, as indexes into the file's stores.
struct StoreIndexes {
    std::optional<std::size_t> phys;
    std::optional<std::size_t> exif;
    // The eXIf store vips reads: one before the first IDAT (it reads no chunk after) whose IFD0
    // has both XResolution and YResolution (with one alone it keeps pHYs, else its default).
    std::optional<std::size_t> vipsExif;
    // The last raw EXIF profile in a tEXt or zTXt chunk keyed "Raw profile type exif" whose
    // block follows "Exif\0\0": ImageMagick reads each, the last one's values staying.
    std::optional<std::size_t> magickRawExif;
    // That profile lacks ResolutionUnit and pHYs gives no unit: ImageMagick sees no resolution.
    bool magickSeesNone = false;
    // The last raw 8bim profile's ResolutionInfo, which ImageMagick reads over pHYs (a raw EXIF
    // profile over it, wherever each lies).
    std::optional<std::size_t> magickRawPhotoshop;
    // The first store exiftool reports as XResolution: eXIf, a raw EXIF profile or an XMP packet.
    std::optional<std::size_t> firstExifOrXmp;
    // The unit of the last raw XMP profile ImageMagick reads (TextStore::imageMagickXmpUnit), and
    // whether that 8bim profile's ResolutionInfo shows per centimetre (ImageMagick divides it
    // by 2.54 before it takes that unit).
    std::optional<ResolutionUnit> magickXmpUnit;
    bool magickRawPhotoshopPerCentimetre = false;
};

// What ImageMagick shows where the last raw XMP profile it reads has a unit element: the values
// it read before (of a raw 8bim profile, else pHYs' per centimetre or as they are for unit 0,
// else its 72) counted in that unit; unit 1 shows none. A raw EXIF profile it reads is counted
// in the unit where it has none (in StoreIndexes::magickRawExif), in its own else.
void AddImageMagickXmpUnitChoice(FileStores& fileStores, const StoreIndexes& indexes,
                                 ResolutionUnit unit) {
    constexpr double kImageMagickDefaultDensity = 72;
    if (unit == ResolutionUnit::kNone) {
        AddReaderChoice(fileStores, "ImageMagick", std::nullopt);
        return;
    }
    const std::optional<std::size_t> source =
        indexes.magickRawPhotoshop ? indexes.magickRawPhotoshop : indexes.phys;
    double x = kImageMagickDefaultDensity;
    double y = kImageMagickDefaultDensity;
    if (source) {
        const ResolutionStore& store = fileStores.stores[*source];
        const double inchesPerCentimetre = *ToDotsPerInch(1, ResolutionUnit::kCentimetre);
        double read = 1;  // ImageMagick's numbers per the store's
        if (store.unit == ResolutionUnit::kMetre) {
            read = *ToDotsPerInch(1, ResolutionUnit::kMetre) / inchesPerCentimetre;
        } else if (indexes.magickRawPhotoshop && indexes.magickRawPhotoshopPerCentimetre) {
            read = 1 / inchesPerCentimetre;
        }
        x = store.x * read;
        y = store.y * read;
    }
    const std::pair<double, double> seen{*ToDotsPerInch(x, unit), *ToDotsPerInch(y, unit)};
    if (source) {
        const ResolutionStore& store = fileStores.stores[*source];
        const std::optional<double> storeX = ToDotsPerInch(store.x, store.unit);
        const std::optional<double> storeY = ToDotsPerInch(store.y, store.unit);
        if (storeX && storeY && std::abs(*storeX - seen.first) <= 1e-9 * *storeX &&
            std::abs(*storeY - seen.second) <= 1e-9 * *storeY) {
            AddReaderChoice(fileStores, "ImageMagick", source);
            return;
        }
    }
    AddReaderReading(fileStores, "ImageMagick", source, seen,
                     std::string("a raw XMP profile's tiff:ResolutionUnit element per ") +
                         (unit == ResolutionUnit::kCentimetre ? "centimetre" : "inch") +
                         (source ? "" : " without a resolution to count in it"));
}

void AddReaderChoices(FileStores& fileStores, const StoreIndexes& indexes) {
    std::optional<std::size_t> physInMetres;
    if (indexes.phys && fileStores.stores[*indexes.phys].unit == ResolutionUnit::kMetre) {
        physInMetres = indexes.phys;
    }
    // Found by running the readers on files with each combination (tests/stores check it):
    // Qt and Pillow take pHYs in metres only; ImageMagick takes a raw EXIF profile it
    // recognises, else pHYs in either unit, and ignores eXIf; vips takes eXIf first (see
    // vipsExif) and ignores the text chunks; exiftool's XResolution is the first of eXIf, raw EXIF
    // and XMP in the file (it shows pHYs as PixelsPerUnitX).
    AddReaderChoice(fileStores, "Qt", physInMetres);
    AddReaderChoice(fileStores, "Pillow", physInMetres);
    if (indexes.magickXmpUnit && !indexes.magickRawExif && !indexes.magickSeesNone) {
        AddImageMagickXmpUnitChoice(fileStores, indexes, *indexes.magickXmpUnit);
    } else {
        AddReaderChoice(fileStores, "ImageMagick",
                        indexes.magickSeesNone       ? std::nullopt
                        : indexes.magickRawExif      ? indexes.magickRawExif
                        : indexes.magickRawPhotoshop ? indexes.magickRawPhotoshop
                                                     : indexes.phys);
    }
    AddReaderChoice(fileStores, "vips", indexes.vipsExif ? indexes.vipsExif : indexes.phys);
    AddReaderChoice(fileStores, "exiftool",
                    indexes.firstExifOrXmp ? indexes.firstExifOrXmp : indexes.phys);
    // Not run here: Photoshop reads a PNG's resolution from pHYs.
    AddReaderChoice(fileStores, "Photoshop", indexes.phys);
}

// ImageMagick reads a raw EXIF profile from a tEXt or zTXt chunk keyed "Raw profile type exif"
// whose block follows "Exif\0\0", and no other.
bool ImageMagickReads(const TextStore& text) {
    return text.kind == TextKind::kRawExif && text.keywordKind == TextKind::kRawExif &&
           text.exifIdentifier && text.read.chunk.type != kItxt;
}

// The eXIf chunk's store, added by add(store, chunkOffset); vips reads it only before the image
// data and with both rationals.
template <typename Add>
void AddExifChunkStore(const ByteSource& source, const ReadChunk& exif, const PngLayout& layout,
                       StoreIndexes& indexes, Add&& add) {
    const MemorySource block(exif.data, source.Name());
    const tiff::Ifd0Resolution found = tiff::ReadIfd0Resolution(block);
    if (auto store = tiff::Ifd0StoreOrPartial(found, kPngExifStore, exif.chunk.DataOffset())) {
        indexes.exif = add(std::move(*store), exif.chunk.offset);
        if (found.HasResolution() && exif.chunk.offset < layout.firstIdatOffset) {
            indexes.vipsExif = indexes.exif;
        }
    }
}

// A raw EXIF profile's store without ResolutionUnit as ImageMagick sees it, per centimetre (the
// unit of pHYs in metres, or of its XMP unit element, fromXmp).
ResolutionStore PerCentimetreAsImageMagickSees(ResolutionStore store, bool fromXmp) {
    store.unit = ResolutionUnit::kCentimetre;
    store.rawText += fromXmp ? ", which ImageMagick counts per centimetre as the raw XMP "
                               "profile's tiff:ResolutionUnit element says"
                             : ", which ImageMagick counts per centimetre as pHYs does";
    return store;
}

// The unit ImageMagick counts a raw EXIF profile's values without ResolutionUnit in: an XMP unit
// element's, else pHYs' (per centimetre for metres, none otherwise).
ResolutionUnit ImageMagickUnitOfRawExif(const FileStores& fileStores, const StoreIndexes& indexes) {
    const bool physInMetres =
        indexes.phys && fileStores.stores[*indexes.phys].unit == ResolutionUnit::kMetre;
    return indexes.magickXmpUnit.value_or(physInMetres ? ResolutionUnit::kCentimetre
                                                       : ResolutionUnit::kNone);
}

bool HasResolutionUnit(const ByteSource& source, const TextStore& rawExif) {
    return tiff::ReadIfd0Resolution(MemorySource(rawExif.Payload(), source.Name()))
        .fields.unit.has_value();
}

// The unit element of the last raw XMP profile ImageMagick reads, which replaces the others.
std::optional<ResolutionUnit> LastImageMagickXmpUnit(const PngLayout& layout) {
    std::optional<ResolutionUnit> unit;
    for (const TextStore& text : layout.texts) {
        if (text.imageMagickXmp) {
            unit = text.imageMagickXmpUnit;
        }
    }
    return unit;
}

FileStores PngStoresOf(const ByteSource& source, const PngLayout& layout) {
    // A layout walked keeping faulty parts keeps those of the stores read from it too.
    std::vector<FaultyPart> partFaults = layout.faultyParts;
    std::vector<FaultyPart>* const faultyParts = layout.keepsFaultyParts ? &partFaults : nullptr;
    FileStores fileStores;
    fileStores.kind = &kPngFormat;
    fileStores.cutShort = layout.cutShort;
    fileStores.pixelWidth = layout.width;
    fileStores.pixelHeight = layout.height;
    StoreIndexes indexes;
    // exiftool's XResolution comes from the first of eXIf, raw EXIF and XMP in the file.
    std::uint64_t firstExifOrXmpOffset = 0;
    const auto add = [&](ResolutionStore store, std::uint64_t chunkOffset) {
        const std::size_t index = fileStores.stores.size();
        if (store.kind != kPngPhysStore &&
            (!indexes.firstExifOrXmp || chunkOffset < firstExifOrXmpOffset)) {
            indexes.firstExifOrXmp = index;
            firstExifOrXmpOffset = chunkOffset;
        }
        fileStores.stores.push_back(std::move(store));
        return index;
    };
    if (layout.phys) {
        indexes.phys = add(PhysStore(*layout.phys), layout.phys->chunk.offset);
    }
    if (layout.exif) {
        ReadPart(faultyParts, layout.exif->chunk.offset,
                 [&] { AddExifChunkStore(source, *layout.exif, layout, indexes, add); });
    }
    indexes.magickXmpUnit = LastImageMagickXmpUnit(layout);
    const ResolutionUnit magickUnit = ImageMagickUnitOfRawExif(fileStores, indexes);
    const auto addTextStore = [&](const TextStore& text) {
        std::optional<ResolutionStore> store = TextResolutionStore(source, text);
        if (!store) {
            return;
        }
        const bool magick = ImageMagickReads(text);
        // Without ResolutionUnit ImageMagick keeps the unit pHYs gave it: per centimetre for
        // pHYs in metres, none otherwise; exiftool and exiv2 count per inch. The store is then
        // listed twice, once as each sees it, so that the two disagree until set adds the unit.
        const bool unitless = magick && !HasResolutionUnit(source, text);
        std::optional<ResolutionStore> asMagickSees;
        if (unitless && magickUnit == ResolutionUnit::kCentimetre) {
            asMagickSees =
                PerCentimetreAsImageMagickSees(*store, indexes.magickXmpUnit.has_value());
        }
        std::vector<ResolutionStore> later = LaterXmpStores(text, *store);
        const std::size_t index = add(std::move(*store), text.read.chunk.offset);
        for (ResolutionStore& each : later) {
            add(std::move(each), text.read.chunk.offset);
        }
        if (text.kind == TextKind::kRaw8bim) {
            indexes.magickRawPhotoshop = index;
            indexes.magickRawPhotoshopPerCentimetre =
                photoshop::FindResolutionInfo(RawPhotoshopBlock(source, text))->horizontalUnit ==
                photoshop::kDisplayUnitCentimetre;
        }
        if (magick) {
            const bool countedPerInch = unitless && magickUnit == ResolutionUnit::kInch;
            indexes.magickRawExif = !unitless || countedPerInch ? std::optional<std::size_t>(index)
                                    : asMagickSees
                                        ? std::optional<std::size_t>(
                                              add(std::move(*asMagickSees), text.read.chunk.offset))
                                        : std::nullopt;
            indexes.magickSeesNone = unitless && !countedPerInch && !asMagickSees;
        }
    };
    for (const TextStore& text : layout.texts) {
        ReadPart(faultyParts, text.read.chunk.offset, [&] { addTextStore(text); });
    }
    // In file order, those of the walk and of the stores' data together.
    std::stable_sort(partFaults.begin(), partFaults.end(),
                     [](const FaultyPart& a, const FaultyPart& b) { return a.offset < b.offset; });
    fileStores.faultyParts = std::move(partFaults);
    AddReaderChoices(fileStores, indexes);
    return fileStores;
}

Plan PlanPngFor(const ByteSource& source, const PngLayout& layout, const TargetResolution& target) {
    const std::vector<std::uint8_t> physData = PhysData(target);
    Plan plan;
    plan.SetCutShort(layout.cutShort);
    if (!layout.phys) {
        if (layout.chunkCount >= kMaxPngChunks) {
            Throw(source, PngFault::kNoRoomForPhys,
                  {.offset = layout.firstIdatOffset,
                   .value = layout.chunkCount,
                   .limit = kMaxPngChunks});
        }
        plan.Insert(layout.firstIdatOffset, PhysChunk(physData));
    } else if (layout.phys->data != physData) {
        std::vector<std::uint8_t> dataAndCrc = physData;
        AppendCrc(dataAndCrc, kPhys, physData);
        plan.Replace(layout.phys->chunk.DataOffset(), std::move(dataAndCrc));
    }
    if (layout.exif) {
        PlanExif(source, *layout.exif, target, plan);
    }
    // ImageMagick counts the values it reads (of a raw EXIF profile it reads, which gets its
    // ResolutionUnit; else of a raw 8bim profile, as set per inch or per centimetre; else of
    // pHYs, per centimetre) in the unit of the raw XMP profile it reads: a packet with a unit
    // element it reads gets the unit that matches them, the others per inch.
    bool magickReadsRawExif = false;
    bool magickReadsPhotoshop = false;
    for (const TextStore& text : layout.texts) {
        if (TextResolutionStore(source, text)) {  // refuses what the report refuses
            magickReadsRawExif = magickReadsRawExif || ImageMagickReads(text);
            magickReadsPhotoshop = magickReadsPhotoshop || text.kind == TextKind::kRaw8bim;
        }
    }
    const bool magickXmpPerCentimetre =
        !magickReadsRawExif && (!magickReadsPhotoshop || target.preferCentimetre);
    for (const TextStore& text : layout.texts) {
        PlanTextStore(source, text, target,
                      text.imageMagickXmpUnit.has_value() && magickXmpPerCentimetre, plan);
    }
    return plan;
}

bool StartsLikePng(std::span<const std::uint8_t> prefix) {
    return bmpdpi::png::StartsWithPngSignature(prefix);
}

constexpr std::string_view kPngExtensions[] = {"png"};

}  // namespace

FileStores ReadPngStores(const ByteSource& source) {
    return PngStoresOf(source, ReadLayout(source, CutShortFiles::kRefused));
}

Plan PlanPngResolution(const ByteSource& source, const TargetResolution& target) {
    return PlanPngFor(source, ReadLayout(source, CutShortFiles::kRefused), target);
}

namespace {

// Reading and planning derive from one walk of the file.
PngLayout WalkPng(const ByteSource& source) {
    return ReadLayout(source, CutShortFiles::kRefused);
}

PngLayout WalkPngUpToTheCut(const ByteSource& source) {
    return ReadLayout(source, CutShortFiles::kReadUpToTheCut);
}

using PngRow = LayoutRow<PngLayout, WalkPng, PngStoresOf, PlanPngFor>;
PngLayout WalkPngKeepingFaultyParts(const ByteSource& source) {
    std::vector<FaultyPart> faultyParts;
    return ReadLayout(source, CutShortFiles::kRefused, &faultyParts);
}

using PngCutRow = LayoutRow<PngLayout, WalkPngUpToTheCut, PngStoresOf, PlanPngFor>;
using PngKeepingRow = LayoutRow<PngLayout, WalkPngKeepingFaultyParts, PngStoresOf, PlanPngFor>;

}  // namespace

const FileFormat kPngFormat{.name = "PNG",
                            .key = "png",
                            .startsLike = StartsLikePng,
                            .extensions = kPngExtensions,
                            .walk = PngRow::Walk,
                            .readStores = PngRow::Stores,
                            .planResolution = PngRow::PlanFor,
                            .walkUpToTheCut = PngCutRow::Walk,
                            .walkKeepingFaultyParts = PngKeepingRow::Walk};

}  // namespace bmpdpi::stores
