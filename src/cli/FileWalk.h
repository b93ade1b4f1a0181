#pragma once

#include <string>
#include <vector>

namespace bmpdpi::cli {

// Folders deeper than this below a folder named on the command line are not walked: a deeper
// tree is a loop of bind mounts or a hostile one.
constexpr unsigned kMaxWalkDepth = 256;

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
};

// The files of the command in order: each named file as it is (a symbolic link named is
// followed), and with recursive each named folder's files, walked in name order, depth first.
// Symbolic links met inside folders are skipped unless followSymlinks, which follows them but
// never into a folder already being walked (a loop). Only regular files are taken from folders,
// never the temporary files of copies (files::IsTemporaryName), which are passed over quietly.
std::vector<InputFile> ExpandInputs(const std::vector<std::string>& names, bool recursive,
                                    bool followSymlinks);

}  // namespace bmpdpi::cli
