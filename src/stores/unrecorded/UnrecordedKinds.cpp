#include "stores/unrecorded/UnrecordedKinds.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bmp/EmbeddedImageHeader.h"
#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/emf/EmfFormat.h"
#include "formats/icon/IconFormat.h"
#include "formats/wmf/WmfFormat.h"

namespace bmpdpi::stores {

namespace {

static_assert(emf::kMinHeaderRecordSize <= kRecognitionBytes,
              "the EMF header record must fit in the bytes a file is recognised by");

bool StartsLikeIconDirectory(std::span<const std::uint8_t> prefix, std::uint16_t type) {
    // ICONDIR: idReserved (2 bytes, 0), idType (2), idCount (2, at least one image).
    return prefix.size() >= ico::kIconDirSize && bytes::U16(prefix, 0) == 0 &&
           bytes::U16(prefix, 2) == type && bytes::U16(prefix, 4) > 0;
}

bool StartsLikeIcon(std::span<const std::uint8_t> prefix) {
    return StartsLikeIconDirectory(prefix, ico::kTypeIcon);
}

bool StartsLikeCursor(std::span<const std::uint8_t> prefix) {
    return StartsLikeIconDirectory(prefix, ico::kTypeCursor);
}

bool StartsLikeGif(std::span<const std::uint8_t> prefix) {
    // The 6-byte header: "GIF" and the version "87a" or "89a".
    constexpr std::string_view kVersions[] = {"GIF87a", "GIF89a"};
    return std::any_of(std::begin(kVersions), std::end(kVersions), [&](std::string_view magic) {
        return prefix.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), prefix.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    });
}

bool StartsLikeJpeg2000Codestream(std::span<const std::uint8_t> prefix) {
    // The SOC marker (FF 4F) and the SIZ marker (FF 51) that must follow it.
    constexpr std::uint8_t kStart[] = {0xFF, 0x4F, 0xFF, 0x51};
    return prefix.size() >= sizeof kStart &&
           std::equal(std::begin(kStart), std::end(kStart), prefix.begin());
}

// The whole file, for the kinds the window reads whole, up to their format's limit.
std::vector<std::uint8_t> ReadWhole(const char* what, std::uint64_t fileSize,
                                    std::uint64_t maxBytes, const bmp::ReadFileAt& read) {
    if (fileSize > maxBytes) {
        throw UnsupportedFormatError(
            std::string("The ") + what + " is too large: " + std::to_string(fileSize) +
            " bytes, more than the " + std::to_string(maxBytes) + " supported.");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fileSize));
    if (read(0, bytes.data(), bytes.size()) != bytes.size()) {
        throw MalformedFileError(std::string("The ") + what +
                                 " ended while it was being read: it is shorter than its size.");
    }
    return bytes;
}

// The directory and every image's header, then the image the window draws: decoded as the window
// decodes it on load when it is stored as a BMP; when it is a PNG, its chunks checked as the
// window checks them before Qt's reader decodes it.
void CheckIconAsTheWindowDoes(std::span<const std::uint8_t>, std::uint64_t fileSize,
                              const bmp::ReadFileAt& read) {
    const std::vector<std::uint8_t> bytes =
        ReadWhole("icon", fileSize, ico::kMaxIconFileBytes, read);
    const ico::IconDirectory directory = ico::ParseIconFile(bytes);
    const ico::IconEntry& drawn = directory.entries[ico::BestEntryIndex(directory)];
    if (drawn.encoding == ico::EntryEncoding::Dib) {
        ico::DecodeDibEntry(bytes, drawn);
    } else {
        bmp::CheckPngChunks(std::span(bytes).subspan(drawn.offset, drawn.size),
                            static_cast<std::uint32_t>(drawn.width),
                            static_cast<std::uint32_t>(drawn.height), "The icon's PNG image");
    }
}

// Every record, as the window walks them before it plays them.
void CheckMetafileAsTheWindowDoes(std::span<const std::uint8_t>, std::uint64_t fileSize,
                                  const bmp::ReadFileAt& read) {
    wmf::ParseWmf(ReadWhole("metafile", fileSize, wmf::kMaxFileBytes, read));
}

void CheckEnhancedMetafileAsTheWindowDoes(std::span<const std::uint8_t>, std::uint64_t fileSize,
                                          const bmp::ReadFileAt& read) {
    emf::ParseEmf(ReadWhole("metafile", fileSize, emf::kMaxFileBytes, read));
}

constexpr std::string_view kIconExtensions[] = {"ico"};
constexpr std::string_view kCursorExtensions[] = {"cur"};
constexpr std::string_view kEnhancedMetafileExtensions[] = {"emf"};
constexpr std::string_view kMetafileExtensions[] = {"wmf"};
constexpr std::string_view kGifExtensions[] = {"gif"};
constexpr std::string_view kJpeg2000CodestreamExtensions[] = {"j2k", "j2c", "jpc"};

}  // namespace

const FileFormat kIconFormat{.name = "icon",
                             .key = "ico",
                             .startsLike = StartsLikeIcon,
                             .extensions = kIconExtensions,
                             .checkAsTheWindowDoes = CheckIconAsTheWindowDoes};
const FileFormat kCursorFormat{.name = "cursor",
                               .key = "cur",
                               .startsLike = StartsLikeCursor,
                               .extensions = kCursorExtensions,
                               .checkAsTheWindowDoes = CheckIconAsTheWindowDoes};
const FileFormat kEnhancedMetafileFormat{
    .name = "enhanced metafile",
    .key = "emf",
    .startsLike = emf::LooksLikeEmf,
    .extensions = kEnhancedMetafileExtensions,
    .checkAsTheWindowDoes = CheckEnhancedMetafileAsTheWindowDoes};
const FileFormat kMetafileFormat{.name = "Windows metafile",
                                 .key = "wmf",
                                 .startsLike = wmf::LooksLikeWmf,
                                 .extensions = kMetafileExtensions,
                                 .checkAsTheWindowDoes = CheckMetafileAsTheWindowDoes};
const FileFormat kGifFormat{
    .name = "GIF", .key = "gif", .startsLike = StartsLikeGif, .extensions = kGifExtensions};

const FileFormat kJpeg2000CodestreamFormat{.name = "JPEG 2000 codestream",
                                           .key = "j2k",
                                           .startsLike = StartsLikeJpeg2000Codestream,
                                           .extensions = kJpeg2000CodestreamExtensions};

}  // namespace bmpdpi::stores
