#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// How many leading bytes DetectFileKind needs at most.
constexpr std::size_t kKindSignatureBytes = 8;

// The kind a file's first bytes announce (BMP "BM", the PNG signature, a JPEG SOI followed by a
// marker, a TIFF or BigTIFF header in either byte order), or nothing. The format modules then
// check everything else.
std::optional<FileKind> DetectFileKind(std::span<const std::uint8_t> prefix);

// Every resolution store of a file of the given kind. Raises MalformedFileError for a file that
// breaks its format, UnsupportedFormatError for a valid one the library cannot handle.
FileStores ReadStores(const ByteSource& source, FileKind kind);

// The edits that give every store of the file the target resolution (adding the store readers
// look at first where it is missing). Raises as ReadStores does, and RangeError for a target a
// store cannot hold.
Plan PlanResolution(const ByteSource& source, FileKind kind, const TargetResolution& target);

}  // namespace bmpdpi::stores
