#include "stores/kinds/FileKinds.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "platform/bmp/BmpFormat.h"
#include "platform/core/Errors.h"
#include "stores/bmp/BmpStores.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/png/PngStores.h"
#include "stores/tiff/TiffStores.h"

namespace bmpdpi::stores {

namespace {

template <std::size_t N>
bool StartsWith(std::span<const std::uint8_t> prefix, const std::array<std::uint8_t, N>& magic) {
    return prefix.size() >= N && std::equal(magic.begin(), magic.end(), prefix.begin());
}
template <std::size_t N>
bool StartsWith(std::span<const std::uint8_t> prefix, const std::uint8_t (&magic)[N]) {
    return prefix.size() >= N && std::equal(std::begin(magic), std::end(magic), prefix.begin());
}

// TIFF byte order and version 42 (classic) or 43 (BigTIFF), offset 0, 4 bytes.
constexpr std::array<std::uint8_t, 4> kTiffLittle{'I', 'I', 42, 0};
constexpr std::array<std::uint8_t, 4> kTiffBig{'M', 'M', 0, 42};
constexpr std::array<std::uint8_t, 4> kBigTiffLittle{'I', 'I', 43, 0};
constexpr std::array<std::uint8_t, 4> kBigTiffBig{'M', 'M', 0, 43};

[[noreturn]] void ThrowNotYetHandled(const ByteSource& source, FileKind kind) {
    throw UnsupportedFormatError("The file \"" + source.Name() + "\" is a " + FileKindName(kind) +
                                 " file, whose resolution this program cannot handle yet.");
}

}  // namespace

std::optional<FileKind> DetectFileKind(std::span<const std::uint8_t> prefix) {
    if (StartsWith(prefix, bmp::kPngSignature)) {
        return FileKind::kPng;
    }
    if (StartsWith(prefix, bmp::kJpegSignature)) {
        return FileKind::kJpeg;
    }
    if (StartsWith(prefix, kTiffLittle) || StartsWith(prefix, kTiffBig) ||
        StartsWith(prefix, kBigTiffLittle) || StartsWith(prefix, kBigTiffBig)) {
        return FileKind::kTiff;
    }
    if (StartsWith(prefix, bmp::kBmpSignature)) {
        return FileKind::kBmp;
    }
    return std::nullopt;
}

// Each format module adds its case here as it lands.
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
    ThrowNotYetHandled(source, kind);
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
    ThrowNotYetHandled(source, kind);
}

}  // namespace bmpdpi::stores
