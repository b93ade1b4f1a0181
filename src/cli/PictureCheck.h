#pragma once

#include <cstdint>

#include "cli/PictureInfo.h"
#include "formats/bmp/EmbeddedImageHeader.h"

namespace bmpdpi::cli {

// Checks the rest of a described file as the window checks it when it opens the file, with the
// formats' own checks and limits: a BMP's embedded JPEG or PNG image
// (bmp::CheckEmbeddedImageHeader), an icon's or cursor's directory and every image it lists
// (ico::ParseIconFile) and the image drawn (ico::DecodeDibEntry when BMP-stored; when
// PNG-stored, its chunks by bmp::CheckPngChunks, since the command decodes no PNG), every record
// of a metafile (wmf::ParseWmf, emf::ParseEmf). Icons and
// metafiles are read whole, up to their formats' limits. Raises MalformedFileError or
// UnsupportedFormatError, as the window would.
void CheckPicture(const PictureDescription& description, std::uint64_t fileSize,
                  const bmp::ReadFileAt& read);

}  // namespace bmpdpi::cli
