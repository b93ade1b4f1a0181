#include "cli/FileWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "files/PlannedCopy.h"

namespace bmpdpi::cli {

namespace {

namespace fs = std::filesystem;

using FolderIdentity = std::pair<dev_t, ino_t>;

class Walker {
  public:
    Walker(bool followSymlinks, std::vector<InputFile>& files)
        : followSymlinks_(followSymlinks), files_(files) {}

    void Walk(const fs::path& folder, const fs::path& below, unsigned depth) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0) {
            Refuse(folder, std::string("it cannot be read: ") + std::strerror(errno) + ".");
            return;
        }
        const FolderIdentity identity{status.st_dev, status.st_ino};
        if (!walking_.insert(identity).second) {
            Skip(folder, "a link back to a folder already being walked");
            return;
        }
        if (depth > kMaxWalkDepth) {
            Refuse(folder, "it lies more than " + std::to_string(kMaxWalkDepth) +
                               " folders deep; it is not walked.");
        } else {
            WalkEntries(folder, below, depth);
        }
        walking_.erase(identity);
    }

  private:
    void WalkEntries(const fs::path& folder, const fs::path& below, unsigned depth) {
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        std::vector<fs::path> names;
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            names.push_back(entries->path().filename());
        }
        if (error) {
            Refuse(folder, "the folder cannot be read: " + error.message() + ".");
            return;
        }
        std::sort(names.begin(), names.end());
        for (const fs::path& name : names) {
            const fs::path path = folder / name;
            if (files::IsTemporaryName(name.string())) {
                Skip(path,
                     "a temporary file of bmpdpi-cli (a copy being written, or left by a "
                     "run that was killed)");
                continue;
            }
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) {
                Refuse(path, std::string("it cannot be read: ") + std::strerror(errno) + ".");
                continue;
            }
            if (S_ISLNK(status.st_mode)) {
                if (!followSymlinks_) {
                    Skip(path, "a symbolic link (-L follows them)");
                    continue;
                }
                if (::stat(path.c_str(), &status) != 0) {
                    Skip(path, "a symbolic link to nothing");
                    continue;
                }
            }
            if (S_ISDIR(status.st_mode)) {
                Walk(path, below / name, depth + 1);
            } else if (S_ISREG(status.st_mode)) {
                files_.push_back(InputFile{.path = path.string(),
                                           .outputName = (below / name).string(),
                                           .foundInWalk = true,
                                           .refusal = {},
                                           .quietSkip = {}});
            } else {
                Skip(path, "not a regular file");
            }
        }
    }

    void Refuse(const fs::path& path, std::string reason) {
        files_.push_back(InputFile{.path = path.string(),
                                   .outputName = {},
                                   .foundInWalk = true,
                                   .refusal = std::move(reason),
                                   .quietSkip = {}});
    }

    void Skip(const fs::path& path, std::string reason) {
        files_.push_back(InputFile{.path = path.string(),
                                   .outputName = {},
                                   .foundInWalk = true,
                                   .refusal = {},
                                   .quietSkip = std::move(reason)});
    }

    bool followSymlinks_;
    std::vector<InputFile>& files_;
    std::set<FolderIdentity> walking_;
};

}  // namespace

std::vector<InputFile> ExpandInputs(const std::vector<std::string>& names, bool recursive,
                                    bool followSymlinks) {
    std::vector<InputFile> files;
    for (const std::string& name : names) {
        std::error_code error;
        if (fs::is_directory(name, error)) {
            if (recursive) {
                Walker(followSymlinks, files).Walk(name, {}, 0);
            } else {
                files.push_back(InputFile{.path = name,
                                          .outputName = {},
                                          .foundInWalk = false,
                                          .refusal = "it is a folder; -r works on the files in it.",
                                          .quietSkip = {}});
            }
            continue;
        }
        files.push_back(InputFile{.path = name,
                                  .outputName = fs::path(name).filename().string(),
                                  .foundInWalk = false,
                                  .refusal = {},
                                  .quietSkip = {}});
    }
    return files;
}

}  // namespace bmpdpi::cli
