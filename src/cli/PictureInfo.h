#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>

#include "formats/bmp/BmpFormat.h"
#include "formats/emf/EmfFormat.h"
#include "formats/fields/ResolutionFields.h"

namespace bmpdpi::cli {

// How many leading bytes of a file the tool reads to tell its kind and header: enough for the
// largest BMP header with its mask words and for the EMF header record (emf::LooksLikeEmf).
constexpr std::size_t kHeaderPrefixBytes = bmp::kMaxHeaderPrefixBytes;
static_assert(kHeaderPrefixBytes >= emf::kMinHeaderRecordSize);

enum class PictureKind { kBitmap, kIcon, kCursor, kMetafile, kEnhancedMetafile };

// What the first bytes of a file say about it.
struct PictureDescription {
    PictureKind kind = PictureKind::kBitmap;
    std::optional<bmp::BmpInfo> bitmap;          // for kBitmap only
    std::optional<ResolutionFields> resolution;  // when the file has resolution fields
};

// Tells the kind from the content (not the name) and, for a BMP, checks its headers against the
// file's size. Raises MalformedFileError for a file that is none of the known kinds or whose
// header breaks its format, UnsupportedFormatError for a valid one this program does not handle.
PictureDescription DescribePicture(std::span<const std::uint8_t> prefix, std::uint64_t fileSize);

// "BMP", "icon", "cursor", "Windows metafile", "enhanced metafile".
const char* KindName(PictureKind kind);
// The short form used in JSON: "bmp", "ico", "cur", "wmf", "emf".
const char* KindKey(PictureKind kind);

// The name of a compression value of a BMP header, such as "BI_RGB" for 0; OS/2 2.x headers
// (64 bytes and the short forms of it) give 3 and 4 other meanings.
std::string CompressionName(std::uint32_t infoHeaderSize, std::uint32_t compression);

// The lines `info` prints for one file, each ending in a newline.
std::string FormatInfoText(const std::string& fileName, const PictureDescription& description);

// The fields of a description in `info --json`: the BMP header's ("headerSize", "headerName",
// "width", "height", "topDown", "bitsPerPixel", "compression", "compressionName") and
// "resolution", both fields in pixels per metre and dpi, or null.
nlohmann::json PictureJson(const PictureDescription& description);

// Pixels per metre as dots per inch with two decimals, such as "72.01" for 2835.
std::string DpiWithTwoDecimals(std::int32_t pelsPerMeter);

}  // namespace bmpdpi::cli
