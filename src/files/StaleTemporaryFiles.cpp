#include "files/StaleTemporaryFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/PlannedCopy.h"
#include "files/UniqueFd.h"

namespace bmpdpi::files {

namespace {

constexpr mode_t kPermissionBits = 07777;

std::vector<std::string> TemporaryNamesIn(int folderFd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor: a new one for the same folder.
    const int listFd =
        AboveStandardStreams(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listFd < 0) {
        return names;
    }
    DIR* folder = ::fdopendir(listFd);
    if (folder == nullptr) {
        ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(folder)) {
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
            IsTemporaryName(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(folder);
    return names;
}

bool SameFile(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void RemoveIfStale(int folderFd, const std::string& name) {
    struct stat named {};
    if (::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode)) {
        return;
    }
    // O_NONBLOCK and O_NOCTTY: should the name become something else than a regular file
    // meanwhile, opening it neither waits nor takes a terminal.
    const UniqueFd fd(AboveStandardStreams(::openat(
        folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
    struct stat opened {};
    if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        (opened.st_mode & kPermissionBits) == 0 || !SameFile(opened, named)) {
        return;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        return;  // a live run owns it (EWOULDBLOCK), or the file system has no locks
    }
    // Still the file that was locked: the name was not given to another meanwhile.
    struct stat again {};
    if (::fstatat(folderFd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(again, opened)) {
        ::unlinkat(folderFd, name.c_str(), 0);
    }
}

}  // namespace

void RemoveStaleTemporaryFiles(int folderFd) {
    for (const std::string& name : TemporaryNamesIn(folderFd)) {
        RemoveIfStale(folderFd, name);
    }
}

void SweptFolders::SweepOnce(int folderFd) {
    struct stat folder {};
    if (::fstat(folderFd, &folder) != 0) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        if (!swept_.emplace(folder.st_dev, folder.st_ino).second) {
            return;
        }
    }
    RemoveStaleTemporaryFiles(folderFd);
}

}  // namespace bmpdpi::files
