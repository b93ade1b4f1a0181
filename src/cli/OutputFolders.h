#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/CommandLine.h"
#include "cli/FileWalk.h"
#include "files/OutputFolder.h"
#include "files/PlannedCopy.h"
#include "files/RegularFile.h"
#include "files/StaleTemporaryFiles.h"
#include "stores/core/Plan.h"

namespace bmpdpi::cli {

// Where the copies of one `set` run go. The --output-dir folder is opened (made, with its
// parents, when missing) once, before any file is planned, and every copy is written through
// that descriptor: a folder swapped for a symbolic link meanwhile cannot send a copy elsewhere,
// and the folders of a walked tree below it are opened one name at a time without following
// links.
class SetTargets {
  public:
    // Opens the output folder of command when it has one (with dryRun, only when it exists:
    // a dry run makes nothing). Raises FileError naming the folder when it cannot be opened or
    // made, or is not a folder.
    explicit SetTargets(const CommandLine& command);

    // Writes the copy of input: below the output folder at input.outputName, else to
    // writeTarget (the --output file or the input itself). shownTarget names it in messages.
    void Write(const files::SourceFile& source, const InputFile& input,
               const std::string& writeTarget, const std::string& shownTarget,
               const stores::Plan& plan, const files::CopyOptions& options) const;

    // Starts the copy of input to where Write would write it, before its plan is known
    // (files::StartAdvanceCopy); null when none is started. Below the output folder only for a
    // copy in the folder itself: no folder is made for a file that may yet be refused.
    std::unique_ptr<files::AdvanceCopy> StartAdvanceCopy(const files::SourceFile& source,
                                                         const InputFile& input,
                                                         const std::string& writeTarget,
                                                         const std::string& shownTarget,
                                                         const files::CopyOptions& options,
                                                         std::uint64_t minBytes) const;

    // The output folder's identity, when the run has one and it exists.
    std::optional<FileIdentity> FolderIdentity() const;

  private:
    std::optional<files::OutputFolder> outputFolder_;
    // Each folder written into is cleared of stale temporary files once per run.
    mutable files::SweptFolders sweptFolders_;
};

}  // namespace bmpdpi::cli
