#include "stores/bmp/BmpStores.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "formats/bmp/BmpFormat.h"
#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "stores/bmp/BmpFaults.h"

namespace bmpdpi::stores {

namespace {

// What the headers say, checked against the file as the window checks them.
struct BmpHead {
    std::vector<std::uint8_t> prefix;  // the first min(size, kMaxHeaderPrefixBytes) bytes
    bmp::BmpInfo info;
    std::optional<ResolutionFields> fields;
    std::string cutShort;  // read up to a cut in the pixel array: the sentence that says so
};

// A file size past any a BMP's 32-bit offsets reach, at which a file whose headers and pixel
// array would fit is read as if it went on.
constexpr std::uint64_t kLongerThanAnyBmp = std::uint64_t{1} << 40;

// Whether a file the headers' checks refused would pass them if it were longer: it ends inside
// its information header, or before the end of the pixel array its headers describe (an
// uncompressed one; a compressed one runs to the end of any file).
bool IsCutShort(const std::vector<std::uint8_t>& prefix, std::uint64_t fileSize) {
    if (fileSize < bmp::kFileHeaderSize + 4) {
        return true;
    }
    const std::uint32_t headerSize = bytes::U32(prefix, bmp::kFileHeaderSize);
    if (headerSize <= bmp::kMaxInfoHeaderSize && fileSize < bmp::kFileHeaderSize + headerSize) {
        return true;
    }
    std::vector<std::uint8_t> longer = prefix;
    longer.resize(bmp::kMaxHeaderPrefixBytes, 0);
    try {
        bmp::ParseHeaders(longer, kLongerThanAnyBmp);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// The headers of a file cut short in its pixel array: its file and information headers whole,
// and the file at least as long as the offset of its pixel array, read as if the file went on;
// nothing for a file cut anywhere else.
std::optional<bmp::BmpInfo> HeadersBeforeACutPixelArray(const std::vector<std::uint8_t>& prefix,
                                                        std::uint64_t fileSize) {
    if (fileSize < bmp::kFileHeaderSize + 4) {
        return std::nullopt;
    }
    const std::uint32_t headerSize = bytes::U32(prefix, bmp::kInfoHeaderSizeOffset);
    if (headerSize > bmp::kMaxInfoHeaderSize || fileSize < bmp::kFileHeaderSize + headerSize) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> longer = prefix;
    longer.resize(bmp::kMaxHeaderPrefixBytes, 0);
    try {
        const bmp::BmpInfo info = bmp::ParseHeaders(longer, kLongerThanAnyBmp);
        if (fileSize < info.pixelDataOffset) {
            return std::nullopt;
        }
        return info;
    } catch (const Error&) {
        return std::nullopt;
    }
}

BmpHead ReadHead(const ByteSource& source, CutShortFiles cut) {
    BmpHead head;
    head.prefix = source.ReadVector(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                           source.Size(), bmp::kMaxHeaderPrefixBytes)));
    try {
        head.info = bmp::ParseHeaders(head.prefix, source.Size());
    } catch (const MalformedFileError& error) {
        if (!IsCutShort(head.prefix, source.Size())) {
            throw;
        }
        const std::string start = "The BMP file \"" + source.Name() + "\" is cut short: ";
        const auto info = cut == CutShortFiles::kReadUpToTheCut
                              ? HeadersBeforeACutPixelArray(head.prefix, source.Size())
                              : std::nullopt;
        if (!info) {
            // The header parser's sentence names the format itself, not the file.
            ThrowFault(kBmpFaults, BmpFault::kCutShort, source.Name(), {.detail = error.what()});
        }
        head.info = *info;
        head.cutShort = start + "it ends after " + std::to_string(source.Size()) +
                        " bytes, inside its pixel array, which its headers say ends after " +
                        std::to_string(info->pixelDataOffset + info->pixelDataSize) + " bytes.";
    }
    head.fields = ReadResolutionFields(head.prefix);
    return head;
}

std::string FieldsText(ResolutionFields fields) {
    return std::to_string(fields.xPelsPerMeter) + " x " + std::to_string(fields.yPelsPerMeter) +
           " px/m";
}

std::int32_t PelsPerMeterFor(double dpi) {
    return PelsPerMeterFromFractionalDpi(static_cast<long double>(dpi));
}

FileStores BmpStoresOf(const ByteSource&, const BmpHead& head) {
    FileStores stores;
    stores.kind = &kBmpFormat;
    stores.cutShort = head.cutShort;
    stores.pixelWidth = static_cast<std::uint32_t>(head.info.width);
    stores.pixelHeight = static_cast<std::uint32_t>(head.info.height);
    if (head.fields) {
        stores.stores.push_back(
            ResolutionStore{.kind = kBmpHeaderStore,
                            .offset = kXPelsPerMeterOffset,
                            .page = 0,
                            .x = static_cast<double>(head.fields->xPelsPerMeter),
                            .y = static_cast<double>(head.fields->yPelsPerMeter),
                            .rawText = FieldsText(*head.fields),
                            .step = 1,
                            .pixelWidth = std::nullopt,
                            .pixelHeight = std::nullopt,
                            .unit = ResolutionUnit::kMetre,
                            .ownPixelSize = false});
    }
    // A BMP has one place for its resolution, and every reader that reports one takes it there.
    stores.readerChoices.push_back(
        ReaderChoice{.readers = "all readers (Qt, Pillow, ImageMagick, vips, exiftool)",
                     .storeIndex = head.fields ? std::optional<std::size_t>(0) : std::nullopt,
                     .seenDpi = std::nullopt,
                     .seenCause = {}});
    return stores;
}

Plan PlanBmpFor(const ByteSource& source, const BmpHead& head, const TargetResolution& target) {
    if (!head.fields) {
        ThrowFault(kBmpFaults, BmpFault::kNoResolutionFields, source.Name(),
                   {.detail = bmp::HeaderName(head.info.infoHeaderSize),
                    .value = head.info.infoHeaderSize});
    }
    const ResolutionFields wanted{PelsPerMeterFor(target.xDpi), PelsPerMeterFor(target.yDpi)};
    Plan plan;
    plan.SetCutShort(head.cutShort);
    if (wanted.xPelsPerMeter == head.fields->xPelsPerMeter &&
        wanted.yPelsPerMeter == head.fields->yPelsPerMeter) {
        return plan;
    }
    std::vector<std::uint8_t> prefix = head.prefix;
    WriteResolutionFields(prefix, wanted);
    const auto first = prefix.begin() + static_cast<std::ptrdiff_t>(kXPelsPerMeterOffset);
    plan.Replace(kXPelsPerMeterOffset,
                 std::vector<std::uint8_t>(first, first + 2 * kResolutionFieldSize));
    return plan;
}

bool StartsLikeBmp(std::span<const std::uint8_t> prefix) {
    return prefix.size() >= sizeof bmp::kBmpSignature &&
           std::equal(std::begin(bmp::kBmpSignature), std::end(bmp::kBmpSignature), prefix.begin());
}

constexpr std::string_view kBmpExtensions[] = {"bmp", "dib"};

// The headers, then an embedded JPEG or PNG image's, as the window checks them on load.
void CheckBmpAsTheWindowDoes(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                             const bmp::ReadFileAt& read) {
    const bmp::BmpInfo info =
        bmp::ParseHeaders(head.first(std::min(head.size(), bmp::kMaxHeaderPrefixBytes)), fileSize);
    bmp::CheckEmbeddedImageHeader(info, read);
}

}  // namespace

FileStores ReadBmpStores(const ByteSource& source) {
    return BmpStoresOf(source, ReadHead(source, CutShortFiles::kRefused));
}

Plan PlanBmpResolution(const ByteSource& source, const TargetResolution& target) {
    return PlanBmpFor(source, ReadHead(source, CutShortFiles::kRefused), target);
}

namespace {

// Reading and planning derive from one walk of the file.
using BmpRow = LayoutRow<BmpHead, WalkTakingCuts<BmpHead, ReadHead, CutShortFiles::kRefused>,
                         BmpStoresOf, PlanBmpFor>;
using BmpCutRow =
    LayoutRow<BmpHead, WalkTakingCuts<BmpHead, ReadHead, CutShortFiles::kReadUpToTheCut>,
              BmpStoresOf, PlanBmpFor>;

}  // namespace

const FileFormat kBmpFormat{.name = "BMP",
                            .key = "bmp",
                            .startsLike = StartsLikeBmp,
                            .extensions = kBmpExtensions,
                            .walk = BmpRow::Walk,
                            .readStores = BmpRow::Stores,
                            .planResolution = BmpRow::PlanFor,
                            .walkUpToTheCut = BmpCutRow::Walk,
                            .checkAsTheWindowDoes = CheckBmpAsTheWindowDoes};

}  // namespace bmpdpi::stores
