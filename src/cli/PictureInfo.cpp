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

void AppendResolutionLine(std::string& text, const char* label, std::int32_t pelsPerMeter) {
    text += "  ";
    text += label;
    text += std::to_string(pelsPerMeter) + " px/m = " + DpiWithTwoDecimals(pelsPerMeter) +
            " dpi (shown as " + std::to_string(DpiFromPelsPerMeter(pelsPerMeter)) + ")\n";
}

nlohmann::json JsonResolution(std::int32_t pelsPerMeter) {
    return {{"pixelsPerMetre", pelsPerMeter},
            {"dpi", std::round(static_cast<double>(pelsPerMeter) /
                               static_cast<double>(PelsPerMeterPerInch) * 100) /
                        100},
            {"shownDpi", DpiFromPelsPerMeter(pelsPerMeter)}};
}

}  // namespace

PictureDescription DescribeBitmap(std::span<const std::uint8_t> prefix, std::uint64_t fileSize) {
    PictureDescription description;
    description.bitmap = bmp::ParseHeaders(
        prefix.first(std::min(prefix.size(), bmp::kMaxHeaderPrefixBytes)), fileSize);
    description.resolution = ReadResolutionFields(prefix);
    return description;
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

std::string FormatInfoText(const std::string& fileName, std::string_view kindName,
                           const PictureDescription& description) {
    std::string text = fileName + ": " + std::string(kindName);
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
