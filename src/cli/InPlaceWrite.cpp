/*
 * Prepares and carries out the writing step of one `set`. SetInputGuard takes the lock and settles
 * what an interrupted patch left behind; WriteSetResult then patches the file where it lies or
 * calls writeCopy. Both return text for the report, empty when there is nothing to add.
 */
#include "cli/InPlaceWrite.h"

#include <sys/stat.h>

namespace bmpdpi::cli {

namespace {

// A dry run in place writes nothing, so it takes a shared lock like a copy to elsewhere.
files::FileLock::Kind LockKindFor(const CommandLine& command) {
    return command.destination == Destination::kInPlace && !command.dryRun
               ? files::FileLock::Kind::kExclusive
               : files::FileLock::Kind::kShared;
}

}  // namespace

// The lock is taken in the initializer list, so recovery in the body already runs under it. An
// in-place dry run locks writeTarget too, and InputLock gives nullptr for it.
SetInputGuard::SetInputGuard(const CommandLine& command, const std::string& input,
                             const std::string& writeTarget)
    : lock_(command.destination == Destination::kInPlace ? writeTarget : input,
            LockKindFor(command)),
      lockedInput_(command.destination != Destination::kInPlace) {
    // A shared lock gives no right to change the file, so a pending patch is refused here instead
    // of undone.
    if (LockKindFor(command) == files::FileLock::Kind::kShared) {
        files::RefuseWhilePatchPending(input);
        return;
    }
    switch (files::RecoverInterruptedPatch(writeTarget)) {
        case files::Recovery::kRolledBack:
            recoveryNote_ = " (an interrupted patch was first undone)";
            break;
        case files::Recovery::kWrittenPatchKept:
            recoveryNote_ =
                " (an interrupted patch had been written whole; its record was first removed)";
            break;
        case files::Recovery::kIncompleteRecordRemoved:
            recoveryNote_ = " (the incomplete record of an interrupted patch was first removed)";
            break;
        case files::Recovery::kNothingPending:
            break;
    }
}

std::string WriteSetResult(const CommandLine& command, const files::SourceFile& source,
                           const std::string& writeTarget, const stores::Plan& edits,
                           const files::CopyOptions& options,
                           const std::function<void()>& writeCopy) {
    // Records what was asked for; the return at the end needs it to tell a patch that fell back to
    // a copy from a plain copy.
    const bool patch = command.destination == Destination::kInPlace &&
                       command.inPlaceMethod == InPlaceMethod::kPatch;
    if (patch && files::PlanKeepsEveryOffset(edits)) {
        struct stat planned {};
        // Asks the open descriptor, not the path, so the status is that of the file the plan was
        // read from even if the name now leads to another.
        if (::fstat(source.Descriptor(), &planned) != 0) {
            files::ThrowFileError("Cannot read", source.Path());
        }
        // The size the plan was made for, not the one the file may have grown to since.
        planned.st_size = static_cast<off_t>(source.Size());
        files::PatchInPlace(writeTarget, planned, edits,
                            files::PatchOptions{.preserveTimes = options.preserveTimes});
        return {};
    }
    writeCopy();
    return patch ? " (replaced whole: a store is added or grows, which moves the bytes after it)"
                 : std::string();
}

}  // namespace bmpdpi::cli
