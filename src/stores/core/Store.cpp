#include "stores/core/Store.h"

#include <cstdio>

#include "resolution/ResolutionFields.h"

namespace bmpdpi::stores {

std::optional<double> ToDotsPerInch(double value, ResolutionUnit unit) {
    switch (unit) {
        case ResolutionUnit::kNone:
            return std::nullopt;
        case ResolutionUnit::kInch:
            return value;
        case ResolutionUnit::kCentimetre:
            return value * 100.0 / static_cast<double>(PelsPerMeterPerInch);
        case ResolutionUnit::kMetre:
            return value / static_cast<double>(PelsPerMeterPerInch);
    }
    return std::nullopt;
}

void AddReaderChoice(FileStores& fileStores, const std::string& readers,
                     std::optional<std::size_t> storeIndex) {
    for (ReaderChoice& choice : fileStores.readerChoices) {
        if (choice.storeIndex == storeIndex) {
            choice.readers += ", " + readers;
            return;
        }
    }
    fileStores.readerChoices.push_back(ReaderChoice{readers, storeIndex});
}

std::string DpiForMessage(double dotsPerInch) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", dotsPerInch);
    std::string result(text);
    if (result.find('.') != std::string::npos) {
        result.erase(result.find_last_not_of('0') + 1);
        if (result.back() == '.') {
            result.pop_back();
        }
    }
    return result;
}

const char* FileKindName(FileKind kind) {
    switch (kind) {
        case FileKind::kBmp:
            return "BMP";
        case FileKind::kPng:
            return "PNG";
        case FileKind::kJpeg:
            return "JPEG";
        case FileKind::kTiff:
            return "TIFF";
    }
    return "?";
}

const char* FileKindKey(FileKind kind) {
    switch (kind) {
        case FileKind::kBmp:
            return "bmp";
        case FileKind::kPng:
            return "png";
        case FileKind::kJpeg:
            return "jpeg";
        case FileKind::kTiff:
            return "tiff";
    }
    return "?";
}

const char* StoreKindKey(StoreKind kind) {
    switch (kind) {
        case StoreKind::kBmpHeader:
            return "bmp-header";
        case StoreKind::kPngPhys:
            return "png-phys";
        case StoreKind::kPngExif:
            return "png-exif";
        case StoreKind::kPngXmp:
            return "png-xmp";
        case StoreKind::kPngRawExif:
            return "png-raw-exif";
        case StoreKind::kPngRawXmp:
            return "png-raw-xmp";
        case StoreKind::kJfif:
            return "jfif";
        case StoreKind::kExif:
            return "exif";
        case StoreKind::kXmp:
            return "xmp";
        case StoreKind::kPhotoshop:
            return "photoshop";
        case StoreKind::kTiffPage:
            return "tiff-page";
    }
    return "?";
}

const char* UnitKey(ResolutionUnit unit) {
    switch (unit) {
        case ResolutionUnit::kNone:
            return "none";
        case ResolutionUnit::kInch:
            return "inch";
        case ResolutionUnit::kCentimetre:
            return "cm";
        case ResolutionUnit::kMetre:
            return "m";
    }
    return "?";
}

}  // namespace bmpdpi::stores
