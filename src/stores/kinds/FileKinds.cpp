#include "stores/kinds/FileKinds.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "platform/bmp/BmpFormat.h"
#include "stores/bmp/BmpStores.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/png/PngStores.h"
#include "stores/tiff/TiffStores.h"
#include "stores/tiff/TiffStructure.h"

namespace bmpdpi::stores {

namespace {

template <std::size_t N>
bool StartsWith(std::span<const std::uint8_t> prefix, const std::uint8_t (&magic)[N]) {
    return prefix.size() >= N && std::equal(std::begin(magic), std::end(magic), prefix.begin());
}

// Only a value outside the enumeration gets here: a caller's bug, not a file's fault.
[[noreturn]] void ThrowUnknownKind() {
    throw std::logic_error("Unknown file kind.");
}

}  // namespace

std::optional<FileKind> DetectFileKind(std::span<const std::uint8_t> prefix) {
    if (StartsWith(prefix, bmp::kPngSignature)) {
        return FileKind::kPng;
    }
    if (StartsWith(prefix, bmp::kJpegSignature)) {
        return FileKind::kJpeg;
    }
    if (tiff::LooksLikeTiff(prefix)) {
        return FileKind::kTiff;
    }
    if (StartsWith(prefix, bmp::kBmpSignature)) {
        return FileKind::kBmp;
    }
    return std::nullopt;
}

FileStores ReadStores(const ByteSource& source, FileKind kind) {
    switch (kind) {
        case FileKind::kBmp:
            return ReadBmpStores(source);
        case FileKind::kTiff:
            return ReadTiffStores(source);
        case FileKind::kPng:
            return ReadPngStores(source);
        case FileKind::kJpeg:
            return ReadJpegStores(source);
    }
    ThrowUnknownKind();
}

Plan PlanResolution(const ByteSource& source, FileKind kind, const TargetResolution& target) {
    switch (kind) {
        case FileKind::kBmp:
            return PlanBmpResolution(source, target);
        case FileKind::kTiff:
            return PlanTiffResolution(source, target);
        case FileKind::kPng:
            return PlanPngResolution(source, target);
        case FileKind::kJpeg:
            return PlanJpegResolution(source, target);
    }
    ThrowUnknownKind();
}

}  // namespace bmpdpi::stores
