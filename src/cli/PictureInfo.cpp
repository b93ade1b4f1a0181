#include "cli/PictureInfo.h"

#include <array>
#include <cstdio>

#include "platform/core/ByteReader.h"
#include "platform/core/Errors.h"
#include "platform/emf/EmfFormat.h"
#include "platform/icon/IconFormat.h"
#include "platform/wmf/WmfFormat.h"

namespace bmpdpi::cli {

namespace {

std::optional<PictureKind> KindFromContent(std::span<const std::uint8_t> prefix) {
    if (prefix.size() >= sizeof bmp::kBmpSignature && prefix[0] == bmp::kBmpSignature[0] &&
        prefix[1] == bmp::kBmpSignature[1]) {
        return PictureKind::kBitmap;
    }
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

void AppendResolutionLine(std::string& text, const char* label, std::int32_t pelsPerMeter) {
    text += "  ";
    text += label;
    text += std::to_string(pelsPerMeter) + " px/m = " + DpiWithTwoDecimals(pelsPerMeter) +
            " dpi (shown as " + std::to_string(DpiFromPelsPerMeter(pelsPerMeter)) + ")\n";
}

std::string JsonResolution(std::int32_t pelsPerMeter) {
    return "{\"pixelsPerMetre\":" + std::to_string(pelsPerMeter) +
           ",\"dpi\":" + DpiWithTwoDecimals(pelsPerMeter) +
           ",\"shownDpi\":" + std::to_string(DpiFromPelsPerMeter(pelsPerMeter)) + "}";
}

}  // namespace

PictureDescription DescribePicture(std::span<const std::uint8_t> prefix, std::uint64_t fileSize) {
    const std::optional<PictureKind> kind = KindFromContent(prefix);
    if (!kind) {
        throw MalformedFileError(
            "not a picture this program knows: it starts like no BMP, icon, cursor, Windows "
            "metafile or enhanced metafile.");
    }
    PictureDescription description;
    description.kind = *kind;
    if (*kind != PictureKind::kBitmap) {
        return description;
    }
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
    if (bmp::IsOs2V2HeaderSize(infoHeaderSize)) {
        if (compression == bmp::kCompressionOs2Huffman) {
            return "Huffman 1D";
        }
        if (compression == bmp::kCompressionOs2Rle24) {
            return "RLE24";
        }
    }
    constexpr std::array<const char*, 7> kNames = {
        "BI_RGB", "BI_RLE8", "BI_RLE4", "BI_BITFIELDS", "BI_JPEG", "BI_PNG", "BI_ALPHABITFIELDS"};
    if (compression < kNames.size()) {
        return kNames[compression];
    }
    return "unknown";
}

std::string DpiWithTwoDecimals(std::int32_t pelsPerMeter) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.2Lf",
                  static_cast<long double>(pelsPerMeter) / PelsPerMeterPerInch);
    return buffer.data();
}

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

std::string FormatInfoJson(const std::string& fileName, const PictureDescription& description) {
    std::string json =
        "{\"file\":" + JsonString(fileName) + ",\"kind\":\"" + KindKey(description.kind) + "\"";
    if (const auto& bitmap = description.bitmap) {
        json += ",\"headerSize\":" + std::to_string(bitmap->infoHeaderSize) +
                ",\"headerName\":" + JsonString(bmp::HeaderName(bitmap->infoHeaderSize)) +
                ",\"width\":" + std::to_string(bitmap->width) +
                ",\"height\":" + std::to_string(bitmap->height) +
                ",\"topDown\":" + (bitmap->topDown ? "true" : "false") +
                ",\"bitsPerPixel\":" + std::to_string(bitmap->bitsPerPixel) +
                ",\"compression\":" + std::to_string(bitmap->compression) +
                ",\"compressionName\":" +
                JsonString(CompressionName(bitmap->infoHeaderSize, bitmap->compression));
    }
    if (const auto& resolution = description.resolution) {
        json += ",\"resolution\":{\"horizontal\":" + JsonResolution(resolution->xPelsPerMeter) +
                ",\"vertical\":" + JsonResolution(resolution->yPelsPerMeter) + "}";
    } else {
        json += ",\"resolution\":null";
    }
    return json + "}\n";
}

std::string FormatErrorJson(const std::string& fileName, const std::string& errorKind,
                            const std::string& message) {
    return "{\"file\":" + JsonString(fileName) + ",\"error\":" + JsonString(errorKind) +
           ",\"message\":" + JsonString(message) + "}\n";
}

std::string JsonString(std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string json = "\"";
    std::size_t index = 0;
    while (index < text.size()) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte == '"' || byte == '\\') {
            json += '\\';
            json += static_cast<char>(byte);
            ++index;
        } else if (byte < 0x20) {
            std::array<char, 8> escape{};
            std::snprintf(escape.data(), escape.size(), "\\u%04x", byte);
            json += escape.data();
            ++index;
        } else if (byte < 0x80) {
            json += static_cast<char>(byte);
            ++index;
        } else {
            // A well-formed UTF-8 sequence of 2 to 4 bytes, without overlong forms or surrogates.
            std::size_t length = 0;
            std::uint32_t codePoint = 0;
            if (byte >= 0xC2 && byte <= 0xDF) {
                length = 2;
                codePoint = byte & 0x1Fu;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                length = 3;
                codePoint = byte & 0x0Fu;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                length = 4;
                codePoint = byte & 0x07u;
            }
            bool valid = length != 0 && index + length <= text.size();
            for (std::size_t next = 1; valid && next < length; ++next) {
                const auto continuation = static_cast<unsigned char>(text[index + next]);
                valid = (continuation & 0xC0u) == 0x80u;
                codePoint = codePoint << 6 | (continuation & 0x3Fu);
            }
            constexpr std::array<std::uint32_t, 5> kSmallestForLength = {0, 0, 0x80, 0x800,
                                                                         0x10000};
            valid = valid && codePoint >= kSmallestForLength[length] && codePoint <= 0x10FFFF &&
                    (codePoint < 0xD800 || codePoint > 0xDFFF);
            if (valid) {
                json.append(text.substr(index, length));
                index += length;
            } else {
                json += kReplacement;
                ++index;
            }
        }
    }
    return json + "\"";
}

}  // namespace bmpdpi::cli
