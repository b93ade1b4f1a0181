#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/CommandLine.h"
#include "files/InPlacePatch.h"
#include "files/PlannedCopy.h"
#include "stores/core/Plan.h"

namespace bmpdpi::cli {

// What one `set` holds over its input while it works on it: an exclusive lock when it writes
// the file in place (and, before anything else, the file put back whole after an interrupted
// patch), a shared one when it copies it elsewhere (refused while a patch is pending).
class SetInputGuard {
  public:
    SetInputGuard(const CommandLine& command, const std::string& input,
                  const std::string& writeTarget);

    // "" or what was done before the run could start, for its report line.
    const std::string& RecoveryNote() const { return recoveryNote_; }
    // The lock when it is a reader's, held on the input's own name, else nullptr: a run in place
    // locks the name it writes, and the putting back of an interrupted patch may have changed
    // the file's status since.
    const files::FileLock* InputLock() const { return lockedInput_ ? &lock_ : nullptr; }

  private:
    files::FileLock lock_;
    bool lockedInput_ = false;
    std::string recoveryNote_;
};

// Writes edits to writeTarget as the command asks: into the file itself with --in-place=patch
// when the plan moves no byte, else by writeCopy (the planned copy). Returns "" or, for a patch
// that had to replace the file instead, why.
std::string WriteSetResult(const CommandLine& command, const files::SourceFile& source,
                           const std::string& writeTarget, const stores::Plan& edits,
                           const files::CopyOptions& options,
                           const std::function<void()>& writeCopy);

}  // namespace bmpdpi::cli
