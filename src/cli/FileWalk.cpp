/*
 * Turns the command's names into a stream of files, walking folders depth first with a stack of
 * its own instead of recursion. Next serves the folder on top of the stack and takes another
 * command name only once the stack is empty. Enter reads a folder's names and pushes it; Entry
 * sorts out one name and calls Enter for a subfolder. An empty result from these helpers means a
 * folder was pushed, so Next simply goes round again. walking_ holds the identities of the folders
 * on the stack, which is how loops are caught.
 */
#include "cli/FileWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "files/PlannedCopy.h"

namespace bmpdpi::cli {

namespace {

namespace fs = std::filesystem;

// folder / name as std::filesystem::path joins a name read from a folder (never empty, never
// absolute), without splitting folder into its parts again for every file.
std::string Joined(const std::string& folder, const std::string& name) {
    // Entries directly in a named folder have an empty below, so their output name is "a.bmp" and
    // not the absolute "/a.bmp".
    if (folder.empty()) {
        return name;
    }
    std::string joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined.append(folder);
    if (folder.back() != '/') {
        joined.push_back('/');
    }
    joined.append(name);
    return joined;
}

InputFile Refused(std::string path, std::string reason) {
    InputFile file;
    file.path = std::move(path);
    file.foundInWalk = true;
    file.refusal = std::move(reason);
    return file;
}

InputFile Skipped(std::string path, std::string reason) {
    InputFile file;
    file.path = std::move(path);
    file.foundInWalk = true;
    file.quietSkip = std::move(reason);
    return file;
}

}  // namespace

InputStream::InputStream(const std::vector<std::string>& names, bool recursive, bool followSymlinks,
                         std::optional<std::size_t> standardInputIndex)
    : names_(names),
      recursive_(recursive),
      followSymlinks_(followSymlinks),
      standardInputIndex_(standardInputIndex) {}

void InputStream::PassOverFolder(FileIdentity identity, std::string reason) {
    // Holds one folder: a second call replaces the first.
    passedOver_.emplace(identity, std::move(reason));
}

std::optional<InputFile> InputStream::Next() {
    while (true) {
        if (folders_.empty()) {
            if (nextName_ >= names_.size()) {
                return std::nullopt;
            }
            // Advanced before the name is handled, so during a folder's whole walk nextName_ - 1
            // is the index of the name it was found below.
            const std::size_t index = nextName_++;
            if (auto file = Named(names_[index], index)) {
                file->nameIndex = index;
                return file;
            }
            continue;
        }
        Folder& folder = folders_.back();
        if (folder.next >= folder.names.size()) {
            // Only folders still on the stack count as a loop; once left, the same folder may be
            // walked again through another name. The erase comes first because pop_back destroys
            // what folder refers to.
            walking_.erase(folder.identity);
            folders_.pop_back();
            continue;
        }
        // The name is copied and next advanced before Entry runs: Entry may push onto folders_,
        // which can leave folder dangling.
        const std::string name = folder.names[folder.next++];
        if (auto file = Entry(folder, name)) {
            file->nameIndex = nextName_ - 1;
            return file;
        }
    }
}

std::optional<InputFile> InputStream::Named(const std::string& name, std::size_t index) {
    InputFile file;
    file.path = name;
    // An empty standardInputIndex_ equals no index, so "-" is then an ordinary name.
    if (index == standardInputIndex_) {
        file.standardInput = true;
        return file;
    }
    std::error_code error;
    // Any error counts as not a folder, so a missing name passes through as a plain file without a
    // refusal.
    if (fs::is_directory(name, error)) {
        if (recursive_) {
            return Enter(name, {}, 0);
        }
        file.refusal = "it is a folder; -r works on the files in it.";
        return file;
    }
    file.outputName = fs::path(name).filename().string();
    return file;
}

// Starts walking folder: nothing when its names were read, else the line that says why not.
std::optional<InputFile> InputStream::Enter(const std::string& folder, const std::string& below,
                                            unsigned depth) {
    // stat follows links, so a link to a folder gets its target's identity and is recognised as
    // that folder.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return Refused(folder, std::string("it cannot be read: ") + std::strerror(errno) + ".");
    }
    const FileIdentity identity{status.st_dev, status.st_ino};
    if (walking_.contains(identity)) {
        return Skipped(folder, "a link back to a folder already being walked");
    }
    if (passedOver_ && passedOver_->first == identity) {
        return Skipped(folder, passedOver_->second);
    }
    // A named folder has depth 0, so one at depth 256 is still walked and one at 257 is refused.
    if (depth > kMaxWalkDepth) {
        return Refused(folder, "it lies more than " + std::to_string(kMaxWalkDepth) +
                                   " folders deep; it is not walked.");
    }
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    std::vector<std::string> names;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        names.push_back(entries->path().filename().string());
    }
    // An error partway ends the loop too; the names read so far are dropped and the folder is
    // refused as a whole.
    if (error) {
        return Refused(folder, "the folder cannot be read: " + error.message() + ".");
    }
    // Directory order is unspecified; sorting by bytes makes runs repeatable, with "B" before "a".
    std::sort(names.begin(), names.end());
    walking_.insert(identity);
    folders_.push_back(Folder{.path = folder,
                              .below = below,
                              .depth = depth,
                              .identity = identity,
                              .names = std::move(names),
                              .next = 0});
    return std::nullopt;
}

// One entry of a folder being walked: a file, or the line that says why it is not one; nothing
// for a folder, whose walk starts.
std::optional<InputFile> InputStream::Entry(const Folder& folder, const std::string& name) {
    std::string path = Joined(folder.path, name);
    if (files::IsTemporaryName(name)) {
        return Skipped(std::move(path),
                       "a temporary file of bmpdpi-cli (a copy being written, or left by a run "
                       "that was killed)");
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return Refused(std::move(path),
                       std::string("it cannot be read: ") + std::strerror(errno) + ".");
    }
    if (S_ISLNK(status.st_mode)) {
        if (!followSymlinks_) {
            return Skipped(std::move(path), "a symbolic link (-L follows them)");
        }
        // Overwrites the link's status with its target's, so the tests below judge the target.
        if (::stat(path.c_str(), &status) != 0) {
            return Skipped(std::move(path), "a symbolic link to nothing");
        }
    }
    if (S_ISDIR(status.st_mode)) {
        // Copied out first: entering the folder may move the one being walked.
        const std::string below = Joined(folder.below, name);
        return Enter(path, below, folder.depth + 1);
    }
    if (!S_ISREG(status.st_mode)) {
        return Skipped(std::move(path), "not a regular file");
    }
    InputFile file;
    file.path = std::move(path);
    // With "pics" named, pics/a/x.bmp has below "a" and gets the output name "a/x.bmp".
    file.outputName = Joined(folder.below, name);
    file.foundInWalk = true;
    file.walkedIdentity = FileIdentity{status.st_dev, status.st_ino};
    file.walkedSize = static_cast<std::uint64_t>(status.st_size);
    file.walkedLinks = status.st_nlink;
    return file;
}

}  // namespace bmpdpi::cli
