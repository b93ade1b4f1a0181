#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// The one table of kinds: every kind of file the program recognises, in the order their
// signatures are tried. A new kind is a folder defining its FileFormat row and a line here.
std::span<const FileFormat* const> FileFormats();

// The kind whose signature the file's first bytes (up to kRecognitionBytes) carry, or nullptr.
const FileFormat* DetectFileKind(std::span<const std::uint8_t> prefix);

// The kind commonly saved under the file name's extension (any case), or nullptr.
const FileFormat* KindNamedBy(std::string_view fileName);

// The walk of a file of the given kind, which must record a resolution: the one layout its
// stores and its plan are derived from. Raises MalformedFileError for a file that breaks its
// format, UnsupportedFormatError for a valid one the library cannot handle.
std::shared_ptr<const FileLayout> WalkFile(const ByteSource& source, const FileFormat& kind);

// Every resolution store of the file, from the layout WalkFile gave for this source and kind.
// Raises as WalkFile does.
FileStores ReadStores(const ByteSource& source, const FileFormat& kind, const FileLayout& layout);

// The edits that give every store of the file the target resolution (adding the store readers
// look at first where it is missing), from the same layout. Raises as WalkFile does, and
// RangeError for a target a store cannot hold.
Plan PlanResolution(const ByteSource& source, const FileFormat& kind, const FileLayout& layout,
                    const TargetResolution& target);

// The same, each with a walk of its own.
FileStores ReadStores(const ByteSource& source, const FileFormat& kind);
Plan PlanResolution(const ByteSource& source, const FileFormat& kind,
                    const TargetResolution& target);

}  // namespace bmpdpi::stores
