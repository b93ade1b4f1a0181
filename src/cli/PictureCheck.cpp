#include "cli/PictureCheck.h"

#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "formats/emf/EmfFormat.h"
#include "formats/icon/IconFormat.h"
#include "formats/wmf/WmfFormat.h"

namespace bmpdpi::cli {

namespace {

std::vector<std::uint8_t> ReadWhole(const char* what, std::uint64_t fileSize,
                                    std::uint64_t maxBytes, const bmp::ReadFileAt& read) {
    if (fileSize > maxBytes) {
        throw UnsupportedFormatError(
            std::string("The ") + what + " is too large: " + std::to_string(fileSize) +
            " bytes, more than the " + std::to_string(maxBytes) + " supported.");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fileSize));
    if (read(0, bytes.data(), bytes.size()) != bytes.size()) {
        throw MalformedFileError(std::string("The ") + what +
                                 " ended while it was being read: it is shorter than its size.");
    }
    return bytes;
}

// The directory and every image's header, then the image the window draws: decoded as the window
// decodes it on load when it is stored as a BMP; when it is a PNG, its chunks checked as the
// window checks them before Qt's reader decodes it.
void CheckIcon(const std::vector<std::uint8_t>& bytes) {
    const ico::IconDirectory directory = ico::ParseIconFile(bytes);
    const ico::IconEntry& drawn = directory.entries[ico::BestEntryIndex(directory)];
    if (drawn.encoding == ico::EntryEncoding::Dib) {
        ico::DecodeDibEntry(bytes, drawn);
    } else {
        bmp::CheckPngChunks(std::span(bytes).subspan(drawn.offset, drawn.size),
                            static_cast<std::uint32_t>(drawn.width),
                            static_cast<std::uint32_t>(drawn.height), "The icon's PNG image");
    }
}

}  // namespace

void CheckPicture(const PictureDescription& description, std::uint64_t fileSize,
                  const bmp::ReadFileAt& read) {
    switch (description.kind) {
        case PictureKind::kBitmap:
            if (description.bitmap) {
                bmp::CheckEmbeddedImageHeader(*description.bitmap, read);
            }
            return;
        case PictureKind::kIcon:
        case PictureKind::kCursor:
            CheckIcon(ReadWhole("icon", fileSize, ico::kMaxIconFileBytes, read));
            return;
        case PictureKind::kMetafile:
            wmf::ParseWmf(ReadWhole("metafile", fileSize, wmf::kMaxFileBytes, read));
            return;
        case PictureKind::kEnhancedMetafile:
            emf::ParseEmf(ReadWhole("metafile", fileSize, emf::kMaxFileBytes, read));
            return;
    }
}

}  // namespace bmpdpi::cli
