#pragma once

#include <filesystem>
#include <string>

#include "files/UniqueFd.h"

namespace bmpdpi::files {

// A folder that copies are written into, opened once and then worked in through its descriptor
// alone: whatever is done to its path meanwhile (it is renamed, or replaced by a symbolic link
// to another folder), the copies land in the folder that was opened.
class OutputFolder {
  public:
    // Opens the folder at path, following symbolic links in path as it is written, the one time
    // it is resolved. With create, a missing folder is made with its missing parents, each with
    // the permissions of a new folder (0777 less the umask, as mkdir -p gives them). Raises
    // FileError naming path when it cannot be opened or made, or is not a folder.
    OutputFolder(const std::string& path, bool create);

    const std::string& Path() const { return path_; }
    int Descriptor() const { return fd_.Get(); }

    // The folder at relativeFolder below this one (empty: this one), each of its names opened
    // without following a symbolic link and made when missing, so that no folder in the tree
    // leads out of it. Raises FileError naming the folder (below Path()) when a name is a
    // symbolic link, not a folder, or cannot be opened or made.
    UniqueFd OpenBelow(const std::filesystem::path& relativeFolder) const;

  private:
    std::string path_;
    UniqueFd fd_;
};

}  // namespace bmpdpi::files
