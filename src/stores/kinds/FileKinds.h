#pragma once

#include <cstdint>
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

// Every resolution store of a file of the given kind, which must record a resolution. Raises
// MalformedFileError for a file that breaks its format, UnsupportedFormatError for a valid one
// the library cannot handle.
FileStores ReadStores(const ByteSource& source, const FileFormat& kind);

// As ReadStores, listing the faults of parts the rest does not depend on in
// FileStores::faultyParts where the kind can go on past them
// (FileFormat::readStoresKeepingFaultyParts), and reading as ReadStores elsewhere.
FileStores ReadStoresKeepingFaultyParts(const ByteSource& source, const FileFormat& kind);

// The edits that give every store of the file the target resolution (adding the store readers
// look at first where it is missing). Raises as ReadStores does, and RangeError for a target a
// store cannot hold.
Plan PlanResolution(const ByteSource& source, const FileFormat& kind,
                    const TargetResolution& target);

}  // namespace bmpdpi::stores
