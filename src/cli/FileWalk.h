#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bmpdpi::cli {

// Folders deeper than this below a folder named on the command line are not walked: a deeper
// tree is a loop of bind mounts or a hostile one.
constexpr unsigned kMaxWalkDepth = 256;

// A file's or folder's identity on its file system: two names of one file share it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// One file the command works on.
struct InputFile {
    std::string path;
    // Where its copy goes below --output-dir: the file's own name, or, for a file found by
    // walking a folder, its path inside that folder.
    std::string outputName;
    // Found by walking a folder rather than named: a file of a kind without resolution stores is
    // then skipped quietly.
    bool foundInWalk = false;
    // Not empty: the file is not worked on and fails, for this reason (a folder named without -r,
    // a folder that cannot be read).
    std::string refusal;
    // Not empty: the walk passed over this entry (a symbolic link not followed, a special file);
    // said only with --verbose.
    std::string quietSkip;
    // The "-" that names standard input.
    bool standardInput = false;
    // The index among the command's names of the one it is or was found below.
    std::size_t nameIndex = 0;
    // For a file found by a walk, what the walk's stat saw: its identity, size in bytes and
    // number of hard links.
    std::optional<FileIdentity> walkedIdentity;
    std::uint64_t walkedSize = 0;
    nlink_t walkedLinks = 0;
};

// The files of the command, one at a time, in order: each named file as it is (a symbolic link
// named is followed), and with recursive each named folder's files, walked in name order, depth
// first. Symbolic links met inside folders are skipped unless followSymlinks, which follows them
// but never into a folder already being walked (a loop). Only regular files are taken from
// folders, never the temporary files of copies (files::IsTemporaryName), which are passed over
// quietly. What it holds is the names of the folders being walked, one folder's at a time per
// level, whatever the number of files.
class InputStream {
  public:
    // names must outlive the stream; standardInputIndex is the index of the "-" that names
    // standard input, if any.
    InputStream(const std::vector<std::string>& names, bool recursive, bool followSymlinks,
                std::optional<std::size_t> standardInputIndex = std::nullopt);

    // A folder met in a walk that is passed over quietly, for reason: the output folder of the
    // run, whose copies are made while the walk goes on.
    void PassOverFolder(FileIdentity identity, std::string reason);

    // The next file; nothing once every one has been given.
    std::optional<InputFile> Next();

  private:
    struct Folder {
        std::string path;
        std::string below;
        unsigned depth = 0;
        FileIdentity identity;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    std::optional<InputFile> Named(const std::string& name, std::size_t index);
    std::optional<InputFile> Enter(const std::string& folder, const std::string& below,
                                   unsigned depth);
    std::optional<InputFile> Entry(const Folder& folder, const std::string& name);

    const std::vector<std::string>& names_;
    bool recursive_;
    bool followSymlinks_;
    std::optional<std::size_t> standardInputIndex_;
    std::size_t nextName_ = 0;
    std::vector<Folder> folders_;
    std::set<FileIdentity> walking_;
    std::optional<std::pair<FileIdentity, std::string>> passedOver_;
};

}  // namespace bmpdpi::cli
