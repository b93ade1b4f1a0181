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
// format (TruncatedFileError for one cut short, unless cut says to read a cut in the picture data
// up to it and the kind can), UnsupportedFormatError for a valid one the library cannot handle.
std::shared_ptr<const FileLayout> WalkFile(const ByteSource& source, const FileFormat& kind,
                                           CutShortFiles cut = CutShortFiles::kRefused);

// Every resolution store of the file, from the layout WalkFile gave for this source and kind.
// Raises as WalkFile does.
FileStores ReadStores(const ByteSource& source, const FileFormat& kind, const FileLayout& layout);

// As WalkFile and ReadStores, listing the faults of parts the rest does not depend on in
// FileStores::faultyParts where the kind can go on past them (FileFormat::walkKeepingFaultyParts),
// and walking as WalkFile elsewhere. Such a layout is for reports: a plan is made from WalkFile's.
std::shared_ptr<const FileLayout> WalkFileKeepingFaultyParts(const ByteSource& source,
                                                             const FileFormat& kind);
FileStores ReadStoresKeepingFaultyParts(const ByteSource& source, const FileFormat& kind);

// The edits that give every store of the file the target resolution (adding the store readers
// look at first where it is missing), from the same layout. Raises as WalkFile does, and
// RangeError for a target a store cannot hold. For a file read up to a cut, a plan that would add
// bytes at the file's end (where its missing picture data belongs: a TIFF directory written
// anew) raises TruncatedFileError: nothing is appended to a file cut short.
Plan PlanResolution(const ByteSource& source, const FileFormat& kind, const FileLayout& layout,
                    const TargetResolution& target);

// The same, each with a walk of its own.
FileStores ReadStores(const ByteSource& source, const FileFormat& kind,
                      CutShortFiles cut = CutShortFiles::kRefused);
Plan PlanResolution(const ByteSource& source, const FileFormat& kind,
                    const TargetResolution& target, CutShortFiles cut = CutShortFiles::kRefused);

}  // namespace bmpdpi::stores
