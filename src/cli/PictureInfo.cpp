#include "cli/PictureInfo.h"

#include <array>
#include <cstdio>

#include "platform/core/Errors.h"

namespace bmpdpi::cli {

namespace {

std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(ReadU16(bytes, offset)) |
           static_cast<std::uint32_t>(ReadU16(bytes, offset + 2)) << 16;
}

// ICONDIR: reserved word 0, type word (1 icon, 2 cursor), image count word.
constexpr std::size_t kIconDirSize = 6;
constexpr std::uint16_t kIconType = 1;
constexpr std::uint16_t kCursorType = 2;
// Placeable metafile header key, and the standard METAHEADER: type word (1 memory, 2 disk),
// header size word counted in 16-bit words (always 9), version word (0x0100 or 0x0300).
constexpr std::uint32_t kPlaceableMetafileKey = 0x9AC6CDD7;
constexpr std::size_t kMetaHeaderSize = 18;
constexpr std::uint16_t kMetaHeaderSizeInWords = 9;
// ENHMETAHEADER: record type 1 (EMR_HEADER) at 0, signature " EMF" at offset 40.
constexpr std::size_t kEnhancedMetafileSignatureOffset = 40;
constexpr std::uint32_t kEnhancedMetafileSignature = 0x464D4520;
constexpr std::uint32_t kEmrHeader = 1;
constexpr std::size_t kEnhancedMetafileMinimalBytes = kEnhancedMetafileSignatureOffset + 4;

// OS/2 2.x information headers are 64 bytes, or any even size from 16 up that cuts it short;
// 40, 52 and 56 are the Windows headers of those sizes.
bool IsOs2Header(std::uint32_t infoHeaderSize) {
    return infoHeaderSize == 16 || infoHeaderSize == 64 ||
           (infoHeaderSize > 16 && infoHeaderSize < 64 && infoHeaderSize % 2 == 0 &&
            infoHeaderSize != 40 && infoHeaderSize != 52 && infoHeaderSize != 56);
}

std::optional<PictureKind> KindFromContent(std::span<const std::uint8_t> prefix) {
    if (prefix.size() >= 2 && prefix[0] == 'B' && prefix[1] == 'M') {
        return PictureKind::kBitmap;
    }
    if (prefix.size() >= kIconDirSize && ReadU16(prefix, 0) == 0 && ReadU16(prefix, 4) > 0) {
        if (ReadU16(prefix, 2) == kIconType) {
            return PictureKind::kIcon;
        }
        if (ReadU16(prefix, 2) == kCursorType) {
            return PictureKind::kCursor;
        }
    }
    if (prefix.size() >= 4 && ReadU32(prefix, 0) == kPlaceableMetafileKey) {
        return PictureKind::kMetafile;
    }
    if (prefix.size() >= kMetaHeaderSize && (ReadU16(prefix, 0) == 1 || ReadU16(prefix, 0) == 2) &&
        ReadU16(prefix, 2) == kMetaHeaderSizeInWords &&
        (ReadU16(prefix, 4) == 0x0100 || ReadU16(prefix, 4) == 0x0300)) {
        return PictureKind::kMetafile;
    }
    if (prefix.size() >= kEnhancedMetafileMinimalBytes && ReadU32(prefix, 0) == kEmrHeader &&
        ReadU32(prefix, kEnhancedMetafileSignatureOffset) == kEnhancedMetafileSignature) {
        return PictureKind::kEnhancedMetafile;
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
    if (IsOs2Header(infoHeaderSize)) {
        if (compression == 3) {
            return "Huffman 1D";
        }
        if (compression == 4) {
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
