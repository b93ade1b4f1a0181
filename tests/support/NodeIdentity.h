#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace bmpdpi::test {

// The kind, device number and inode of a file, to see that it is still the node it was (a named
// pipe or device that an output must never replace).
struct NodeIdentity {
    mode_t type = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const NodeIdentity&) const = default;
};

inline NodeIdentity IdentityOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_mode & S_IFMT, status.st_rdev, status.st_ino};
}

}  // namespace bmpdpi::test
