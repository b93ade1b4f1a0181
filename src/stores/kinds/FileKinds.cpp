/*
 * Routes work on a file to the module of its kind through one table of FileFormat rows, whose
 * function pointers do the format's own work. A kind is found by signature or by file name; the
 * walk then gives a layout, from which both the stores and the plan are derived. The overloads
 * without a layout make that walk themselves. PlanResolution adds a rule of its own for files read
 * only up to a cut.
 */
#include "stores/kinds/FileKinds.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "formats/core/Errors.h"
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
    // Clipped so that a caller passing a longer buffer gets the same answer as one passing just
    // the recognition bytes.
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
    // Dropping the folders first keeps a dot in one of them from counting: "scans.v2/page" has no
    // extension.
    const std::size_t slash = fileName.find_last_of('/');
    const std::string_view base =
        slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    // A dot at the start marks a hidden file, so ".png" names no kind.
    if (dot == std::string_view::npos || dot == 0) {
        return nullptr;
    }
    std::string extension(base.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only the name's extension is lowered, so the rows must list theirs in lower case. Where two
    // rows share an extension, the earlier one wins.
    for (const FileFormat* format : kFileFormats) {
        if (std::find(format->extensions.begin(), format->extensions.end(), extension) !=
            format->extensions.end()) {
            return format;
        }
    }
    return nullptr;
}

std::shared_ptr<const FileLayout> WalkFile(const ByteSource& source, const FileFormat& kind,
                                           CutShortFiles cut) {
    RequireResolution(kind);
    // A kind without this function gets the ordinary walk, even when the caller asked to read up
    // to a cut.
    if (cut == CutShortFiles::kReadUpToTheCut && kind.walkUpToTheCut != nullptr) {
        return kind.walkUpToTheCut(source);
    }
    return kind.walk(source);
}

FileStores ReadStores(const ByteSource& source, const FileFormat& kind, const FileLayout& layout) {
    RequireResolution(kind);
    return kind.readStores(source, layout);
}

Plan PlanResolution(const ByteSource& source, const FileFormat& kind, const FileLayout& layout,
                    const TargetResolution& target) {
    RequireResolution(kind);
    Plan plan = kind.planResolution(source, layout, target);
    // An empty sentence means the file was read whole, and then edits at its end are allowed.
    if (plan.CutShort().empty()) {
        return plan;
    }
    for (const Edit& edit : plan.Edits()) {
        // In a cut file of 1000 bytes an edit at offset 999 passes and one at 1000 raises. One
        // such edit refuses the whole plan.
        if (edit.offset >= source.Size()) {
            throw TruncatedFileError(
                plan.CutShort() +
                " Setting its resolution would add bytes at its end, where its missing picture "
                "data belongs; a file cut short is written only where its stores lie.");
        }
    }
    return plan;
}

FileStores ReadStores(const ByteSource& source, const FileFormat& kind, CutShortFiles cut) {
    // The temporary shared_ptr keeps the layout alive until the inner ReadStores has returned.
    return ReadStores(source, kind, *WalkFile(source, kind, cut));
}

std::shared_ptr<const FileLayout> WalkFileKeepingFaultyParts(const ByteSource& source,
                                                             const FileFormat& kind) {
    RequireResolution(kind);
    return kind.walkKeepingFaultyParts != nullptr ? kind.walkKeepingFaultyParts(source)
                                                  : kind.walk(source);
}

FileStores ReadStoresKeepingFaultyParts(const ByteSource& source, const FileFormat& kind) {
    return ReadStores(source, kind, *WalkFileKeepingFaultyParts(source, kind));
}

Plan PlanResolution(const ByteSource& source, const FileFormat& kind,
                    const TargetResolution& target, CutShortFiles cut) {
    return PlanResolution(source, kind, *WalkFile(source, kind, cut), target);
}

}  // namespace bmpdpi::stores
