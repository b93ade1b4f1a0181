/*
 * Describes six image kinds that can be recognised but get no functions for walking, reading or
 * planning a resolution, unlike the WebP row, which sets all three. Each row pairs a name, a key
 * and extensions with a predicate over a file's first bytes. The predicates defined here check the
 * prefix's length before they read it, so a short or empty file is simply no match. The two
 * metafile predicates come from their own format modules.
 */
#include "stores/unrecorded/UnrecordedKinds.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "formats/core/ByteReader.h"
#include "formats/emf/EmfFormat.h"
#include "formats/icon/IconFormat.h"
#include "formats/wmf/WmfFormat.h"

namespace bmpdpi::stores {

namespace {

// Checked at compile time: shrinking the recognised prefix below a whole EMF header record stops
// the build, rather than leaving the EMF predicate with too few bytes.
static_assert(emf::kMinHeaderRecordSize <= kRecognitionBytes,
              "the EMF header record must fit in the bytes a file is recognised by");

// The length test must stay first, since the reads reach byte 5 of the prefix. The bytes 00 00 01
// 00 02 00 give reserved 0, type 1 and count 2, so they match when type is 1; a count of 0 never
// matches.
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
        // This three-iterator std::equal has no end for the prefix, so the size test is what keeps
        // it from reading past a short one.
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

constexpr std::string_view kIconExtensions[] = {"ico"};
constexpr std::string_view kCursorExtensions[] = {"cur"};
constexpr std::string_view kEnhancedMetafileExtensions[] = {"emf"};
constexpr std::string_view kMetafileExtensions[] = {"wmf"};
constexpr std::string_view kGifExtensions[] = {"gif"};
constexpr std::string_view kJpeg2000CodestreamExtensions[] = {"j2k", "j2c", "jpc"};

}  // namespace

// A const object at namespace scope has internal linkage by default; the extern declarations in
// the included header are what let other source files link to these rows.
const FileFormat kIconFormat{.name = "icon",
                             .key = "ico",
                             .startsLike = StartsLikeIcon,
                             .extensions = kIconExtensions,
                             .windowOpens = true};
const FileFormat kCursorFormat{.name = "cursor",
                               .key = "cur",
                               .startsLike = StartsLikeCursor,
                               .extensions = kCursorExtensions,
                               .windowOpens = true};
const FileFormat kEnhancedMetafileFormat{.name = "enhanced metafile",
                                         .key = "emf",
                                         .startsLike = emf::LooksLikeEmf,
                                         .extensions = kEnhancedMetafileExtensions,
                                         .windowOpens = true};
const FileFormat kMetafileFormat{.name = "Windows metafile",
                                 .key = "wmf",
                                 .startsLike = wmf::LooksLikeWmf,
                                 .extensions = kMetafileExtensions,
                                 .windowOpens = true};
// windowOpens is not named here, so it keeps the default FileFormat gives it, as in the codestream
// row below.
const FileFormat kGifFormat{
    .name = "GIF", .key = "gif", .startsLike = StartsLikeGif, .extensions = kGifExtensions};

const FileFormat kJpeg2000CodestreamFormat{.name = "JPEG 2000 codestream",
                                           .key = "j2k",
                                           .startsLike = StartsLikeJpeg2000Codestream,
                                           .extensions = kJpeg2000CodestreamExtensions};

}  // namespace bmpdpi::stores
