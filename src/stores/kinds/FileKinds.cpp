#include "stores/kinds/FileKinds.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "stores/bmp/BmpStores.h"
#include "stores/heif/HeifStores.h"
#include "stores/jp2/Jp2Stores.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/png/PngStores.h"
#include "stores/psd/PsdStores.h"
#include "stores/tiff/TiffStores.h"
#include "stores/unrecorded/UnrecordedKinds.h"
#include "stores/webp/WebpStores.h"

namespace bmpdpi::stores {

namespace {

// Signatures do not overlap except a metafile's, which the window tries enhanced first.
constexpr const FileFormat* kFileFormats[] = {
    &kPngFormat,
    &kJpegFormat,
    &kTiffFormat,
    &kBmpFormat,
    &kWebpFormat,
    &kPsdFormat,
    &kJp2Format,
    &kHeifFormat,
    &kIconFormat,
    &kCursorFormat,
    &kGifFormat,
    &kJpeg2000CodestreamFormat,
    &kEnhancedMetafileFormat,
    &kMetafileFormat,
};

// Only a caller's bug gets here: the kind was not checked with RecordsResolution().
void RequireResolution(const FileFormat& kind) {
    if (!kind.RecordsResolution()) {
        throw std::logic_error("A " + std::string(kind.name) + " file records no resolution.");
    }
}

}  // namespace

std::span<const FileFormat* const> FileFormats() {
    return kFileFormats;
}

const FileFormat* DetectFileKind(std::span<const std::uint8_t> prefix) {
    const std::span<const std::uint8_t> head =
        prefix.first(std::min(prefix.size(), kRecognitionBytes));
    for (const FileFormat* format : kFileFormats) {
        if (format->startsLike(head)) {
            return format;
        }
    }
    return nullptr;
}

const FileFormat* KindNamedBy(std::string_view fileName) {
    const std::size_t slash = fileName.find_last_of('/');
    const std::string_view base =
        slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) {
        return nullptr;
    }
    std::string extension(base.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const FileFormat* format : kFileFormats) {
        if (std::find(format->extensions.begin(), format->extensions.end(), extension) !=
            format->extensions.end()) {
            return format;
        }
    }
    return nullptr;
}

FileStores ReadStores(const ByteSource& source, const FileFormat& kind) {
    RequireResolution(kind);
    return kind.readStores(source);
}

FileStores ReadStoresKeepingFaultyParts(const ByteSource& source, const FileFormat& kind) {
    RequireResolution(kind);
    return kind.readStoresKeepingFaultyParts ? kind.readStoresKeepingFaultyParts(source)
                                             : kind.readStores(source);
}

Plan PlanResolution(const ByteSource& source, const FileFormat& kind,
                    const TargetResolution& target) {
    RequireResolution(kind);
    return kind.planResolution(source, target);
}

}  // namespace bmpdpi::stores
