#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/PlannedCopy.h"
#include "files/RegularFile.h"
#include "files/TemporaryNames.h"
#include "resolution/ResolutionFields.h"

namespace bmpdpi::cli {

using files::CopyOptions;
using files::kCopyChunkBytes;
using files::kFallbackBufferBytes;
using files::NewFilePermissions;
using files::RemoveTemporaryFilesNow;
using files::SourceFile;
using files::UniqueFd;

// The first min(Size(), kHeaderPrefixBytes) bytes of source: every header a picture's
// description needs. Raises FileError naming the file when it cannot be read.
std::vector<std::uint8_t> HeaderPrefix(const SourceFile& source);

// Writes source to target with both resolution fields set to fields and every other byte as it
// is, by the plan of the bytes that change (WritePlannedCopy): replaced whole or not at all.
// The source must have resolution fields (RangeError otherwise, before any file is created).
void WriteCopyWithResolution(const SourceFile& source, const std::string& target,
                             ResolutionFields fields, const CopyOptions& options = {});

}  // namespace bmpdpi::cli
