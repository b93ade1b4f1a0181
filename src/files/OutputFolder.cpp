#include "files/OutputFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/RegularFile.h"
#include "formats/core/Errors.h"

namespace bmpdpi::files {

namespace {

namespace fs = std::filesystem;

// mkdir applies the umask: 0777 less the umask, as for any new folder.
constexpr mode_t kNewFolderRequestedPermissions = S_IRWXU | S_IRWXG | S_IRWXO;

enum class Links { kFollowed, kRefused };

int OpenFolderAt(int parentFd, const std::string& name, Links links) {
    const int noFollow = links == Links::kRefused ? O_NOFOLLOW : 0;
    return AboveStandardStreams(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
}

[[noreturn]] void ThrowFolderError(const std::string& folder, int error, Links links) {
    if (links == Links::kRefused && (error == ELOOP || error == ENOTDIR)) {
        throw FileError("Cannot write into " + Quoted(folder) +
                        ": it is not a folder (a symbolic link is not followed here).");
    }
    if (error == ENOTDIR) {
        throw FileError("Cannot write into " + Quoted(folder) + ": it is not a folder.");
    }
    errno = error;
    ThrowFileError("Cannot write into", folder);
}

// The folder name inside parentFd, made when missing. A folder made here is opened without
// following a link even where links are followed: a link found there now was put in its place.
UniqueFd OpenOrMakeFolderAt(int parentFd, const std::string& name, const std::string& shown,
                            Links links) {
    UniqueFd fd(OpenFolderAt(parentFd, name, links));
    if (!fd.Valid() && errno == ENOENT) {
        // EEXIST: made meanwhile by another worker or run, which is as good.
        if (::mkdirat(parentFd, name.c_str(), kNewFolderRequestedPermissions) != 0 &&
            errno != EEXIST) {
            ThrowFolderError(shown, errno, Links::kFollowed);
        }
        links = Links::kRefused;
        fd = UniqueFd(OpenFolderAt(parentFd, name, links));
    }
    if (!fd.Valid()) {
        ThrowFolderError(shown, errno, links);
    }
    return fd;
}

}  // namespace

OutputFolder::OutputFolder(const std::string& path, bool create) : path_(path) {
    fd_ = UniqueFd(OpenFolderAt(AT_FDCWD, path, Links::kFollowed));
    if (fd_.Valid() || errno != ENOENT || !create) {
        if (!fd_.Valid()) {
            ThrowFolderError(path, errno, Links::kFollowed);
        }
        return;
    }
    const fs::path written(path);
    fs::path shown = written.root_path();
    UniqueFd current(OpenFolderAt(AT_FDCWD, written.is_absolute() ? "/" : ".", Links::kFollowed));
    if (!current.Valid()) {
        ThrowFolderError(written.is_absolute() ? "/" : ".", errno, Links::kFollowed);
    }
    for (const fs::path& component : written.relative_path()) {
        // A trailing slash ends the path with an empty name.
        if (component.empty()) {
            continue;
        }
        shown /= component;
        current =
            OpenOrMakeFolderAt(current.Get(), component.string(), shown.string(), Links::kFollowed);
    }
    fd_ = std::move(current);
}

UniqueFd OutputFolder::OpenBelow(const fs::path& relativeFolder) const {
    UniqueFd current(AboveStandardStreams(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0)));
    if (!current.Valid()) {
        ThrowFileError("Cannot write into", path_);
    }
    fs::path shown(path_);
    for (const fs::path& component : relativeFolder) {
        if (component.empty() || component == ".") {
            continue;
        }
        shown /= component;
        if (component == "..") {
            throw FileError("Cannot write into " + Quoted(shown.string()) +
                            ": it leads out of the output folder.");
        }
        current =
            OpenOrMakeFolderAt(current.Get(), component.string(), shown.string(), Links::kRefused);
    }
    return current;
}

}  // namespace bmpdpi::files
