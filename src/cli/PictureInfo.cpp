/*
 * Turns the first bytes of a file into a description, and that description into text or JSON.
 * DescribePicture settles the kind first and parses headers and resolution fields for a BMP alone,
 * so other kinds leave both optionals empty. The two formatters read nothing from the file: they
 * go by which optionals are set. Resolutions are kept in pixels per metre and converted to dpi
 * when they are put out.
 */
#include "cli/PictureInfo.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/emf/EmfFormat.h"
#include "formats/icon/IconFormat.h"
#include "formats/wmf/WmfFormat.h"

namespace bmpdpi::cli {

namespace {

// The first match wins. Each test checks the length of prefix before it reads from it, so a short
// or empty prefix falls through to the next one and at last gives nothing.
std::optional<PictureKind> KindFromContent(std::span<const std::uint8_t> prefix) {
    if (prefix.size() >= sizeof bmp::kBmpSignature && prefix[0] == bmp::kBmpSignature[0] &&
        prefix[1] == bmp::kBmpSignature[1]) {
        return PictureKind::kBitmap;
    }
    // An icon directory starts with three 16-bit words: a reserved zero, the type and the number
    // of images. So little marks it that a count of zero is refused too, and any other type goes
    // on to the metafile tests.
    if (prefix.size() >= ico::kIconDirSize && bytes::U16(prefix, 0) == 0 &&
        bytes::U16(prefix, 4) > 0) {
        if (bytes::U16(prefix, 2) == ico::kTypeIcon) {
            return PictureKind::kIcon;
        }
        if (bytes::U16(prefix, 2) == ico::kTypeCursor) {
            return PictureKind::kCursor;
        }
    }
    // In the order the window tries them.
    if (emf::LooksLikeEmf(prefix)) {
        return PictureKind::kEnhancedMetafile;
    }
    if (wmf::LooksLikeWmf(prefix)) {
        return PictureKind::kMetafile;
    }
    return std::nullopt;
}

// The label brings its own colon and padding, so that the numbers of both lines start in the same
// column.
void AppendResolutionLine(std::string& text, const char* label, std::int32_t pelsPerMeter) {
    text += "  ";
    text += label;
    text += std::to_string(pelsPerMeter) + " px/m = " + DpiWithTwoDecimals(pelsPerMeter) +
            " dpi (shown as " + std::to_string(DpiFromPelsPerMeter(pelsPerMeter)) + ")\n";
}

// The dpi value is rounded to two decimals but stays a number: 2835 gives about 72.009, times 100
// and rounded 7201, so 72.01. The nested braces become a JSON object because each inner pair
// starts with a string.
nlohmann::json JsonResolution(std::int32_t pelsPerMeter) {
    return {{"pixelsPerMetre", pelsPerMeter},
            {"dpi", std::round(static_cast<double>(pelsPerMeter) /
                               static_cast<double>(PelsPerMeterPerInch) * 100) /
                        100},
            {"shownDpi", DpiFromPelsPerMeter(pelsPerMeter)}};
}

}  // namespace

PictureDescription DescribePicture(std::span<const std::uint8_t> prefix, std::uint64_t fileSize) {
    const std::optional<PictureKind> kind = KindFromContent(prefix);
    if (!kind) {
        throw MalformedFileError(
            "not a picture this program knows: it starts like no BMP, PNG, JPEG, TIFF, icon, "
            "cursor, Windows metafile or enhanced metafile (or is cut short before it can "
            "tell).");
    }
    PictureDescription description;
    description.kind = *kind;
    if (*kind != PictureKind::kBitmap) {
        return description;
    }
    // The span may be shorter than the limit, and first() must not be asked for more than it
    // holds. ParseHeaders comes before the resolution fields are read, so a header it refuses by
    // throwing never yields a description.
    description.bitmap = bmp::ParseHeaders(
        prefix.first(std::min(prefix.size(), bmp::kMaxHeaderPrefixBytes)), fileSize);
    description.resolution = ReadResolutionFields(prefix);
    return description;
}

const char* KindName(PictureKind kind) {
    switch (kind) {
        case PictureKind::kBitmap:
            return "BMP";
        case PictureKind::kIcon:
            return "icon";
        case PictureKind::kCursor:
            return "cursor";
        case PictureKind::kMetafile:
            return "Windows metafile";
        case PictureKind::kEnhancedMetafile:
            return "enhanced metafile";
    }
    // Reached only by a value that is none of the enumerators, as each of them returns above.
    return "unknown";
}

const char* KindKey(PictureKind kind) {
    switch (kind) {
        case PictureKind::kBitmap:
            return "bmp";
        case PictureKind::kIcon:
            return "ico";
        case PictureKind::kCursor:
            return "cur";
        case PictureKind::kMetafile:
            return "wmf";
        case PictureKind::kEnhancedMetafile:
            return "emf";
    }
    return "unknown";
}

std::string CompressionName(std::uint32_t infoHeaderSize, std::uint32_t compression) {
    // Has to come before the table: 3 is "Huffman 1D" under such a header but "BI_BITFIELDS" under
    // others. Values other than these two use the common names, so 1 is "BI_RLE8" either way.
    if (bmp::IsOs2V2HeaderSize(infoHeaderSize)) {
        if (compression == bmp::kCompressionOs2Huffman) {
            return "Huffman 1D";
        }
        if (compression == bmp::kCompressionOs2Rle24) {
            return "RLE24";
        }
    }
    // The position in the table is the compression value itself, so the order must not change; 7
    // and above are unknown.
    constexpr std::array<const char*, 7> kNames = {
        "BI_RGB", "BI_RLE8", "BI_RLE4", "BI_BITFIELDS", "BI_JPEG", "BI_PNG", "BI_ALPHABITFIELDS"};
    if (compression < kNames.size()) {
        return kNames[compression];
    }
    return "unknown";
}

// The largest 32-bit value gives eight digits before the point, so 32 characters leave ample room,
// sign included. The L in the format must go with the long double operand.
std::string DpiWithTwoDecimals(std::int32_t pelsPerMeter) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.2Lf",
                  static_cast<long double>(pelsPerMeter) / PelsPerMeterPerInch);
    return buffer.data();
}

// An icon gives two lines, "a.ico: icon" and "  no resolution fields"; a BMP adds its header's
// details to the first line.
std::string FormatInfoText(const std::string& fileName, const PictureDescription& description) {
    std::string text = fileName + ": " + KindName(description.kind);
    if (const auto& bitmap = description.bitmap) {
        text += ", " + std::string(bmp::HeaderName(bitmap->infoHeaderSize)) + " (" +
                std::to_string(bitmap->infoHeaderSize) + " bytes), " +
                std::to_string(bitmap->width) + " x " + std::to_string(bitmap->height) +
                (bitmap->topDown ? " top-down" : "") + ", " + std::to_string(bitmap->bitsPerPixel) +
                " bits per pixel, compression " + std::to_string(bitmap->compression) + " (" +
                CompressionName(bitmap->infoHeaderSize, bitmap->compression) + ")";
    }
    text += "\n";
    if (const auto& resolution = description.resolution) {
        AppendResolutionLine(text, "horizontal: ", resolution->xPelsPerMeter);
        AppendResolutionLine(text, "vertical:   ", resolution->yPelsPerMeter);
    } else {
        text += "  no resolution fields\n";
    }
    return text;
}

// The kind is not among the keys, and the header keys are left out when there is no bitmap. The
// "resolution" key is present in either case, so a reader can test it for null.
nlohmann::json PictureJson(const PictureDescription& description) {
    nlohmann::json json = nlohmann::json::object();
    if (const auto& bitmap = description.bitmap) {
        json["headerSize"] = bitmap->infoHeaderSize;
        json["headerName"] = bmp::HeaderName(bitmap->infoHeaderSize);
        json["width"] = bitmap->width;
        json["height"] = bitmap->height;
        json["topDown"] = bitmap->topDown;
        json["bitsPerPixel"] = bitmap->bitsPerPixel;
        json["compression"] = bitmap->compression;
        json["compressionName"] = CompressionName(bitmap->infoHeaderSize, bitmap->compression);
    }
    if (const auto& resolution = description.resolution) {
        json["resolution"] = {{"horizontal", JsonResolution(resolution->xPelsPerMeter)},
                              {"vertical", JsonResolution(resolution->yPelsPerMeter)}};
    } else {
        json["resolution"] = nullptr;
    }
    return json;
}

}  // namespace bmpdpi::cli
