/*
 * Checks how a source file is opened: OpenRegularFile refuses whatever is not a regular file with
 * an exact message, and otherwise returns a descriptor together with the file's status. SourceFile
 * is checked for its size and for reads at an offset. AboveStandardStreams is checked by closing
 * standard input for a moment, so that the next open gets descriptor 0.
 */
#include "files/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FilesTestSupport.h"
#include "formats/core/Errors.h"

namespace bmpdpi::files {
namespace {

using test::TempFolder;

TEST(RegularFileTest, WhatIsNoRegularFileIsRefusedAtOnceSayingWhatItIs) {
    const TempFolder folder;
    const std::string pipe = folder.Path("pipe.bmp");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string link = folder.Path("zero.bmp");
    // Reading /dev/zero would not come to an end. The refusal has to follow the link and judge the
    // device, while the message names the link's path.
    std::filesystem::create_symlink("/dev/zero", link);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        // A named pipe without a writer would block an ordinary open here.
        {pipe, "Cannot open \"" + pipe +
                   "\": it is not a regular file. It is a named pipe, which is never read as a "
                   "picture."},
        {link, "Cannot open \"" + link +
                   "\": it is not a regular file. It is a character device, which is never read "
                   "as a picture."},
        {folder.Path(""), "Cannot open \"" + folder.Path("") + "\": it is a folder, not a file."},
        {folder.Path("missing.bmp"),
         "Cannot open \"" + folder.Path("missing.bmp") + "\": No such file or directory."},
    };
    // The message is compared in full, so the kind of node and the path both have to be right.
    // Nothing may be opened, not even the folder itself, which Path("") stands for.
    for (const Case& test : cases) {
        struct stat status {};
        try {
            OpenRegularFile(test.path, status);
            ADD_FAILURE() << "opened " << test.path;
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), test.message);
        }
    }
}

TEST(RegularFileTest, ARegularFileIsOpenedBlockingWithItsStatus) {
    const TempFolder folder;
    const std::string path = folder.Write("in.bmp", test::PatternBytes(1234));
    struct stat status {};
    const UniqueFd fd = OpenRegularFile(path, status);
    EXPECT_EQ(status.st_size, 1234);
    // The descriptor handed out must not carry O_NONBLOCK, whatever the open itself needed to get
    // past a pipe without a writer.
    EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    const SourceFile source(path);
    EXPECT_EQ(source.Size(), 1234u);
    std::uint8_t bytes[2000];
    // 2000 bytes are asked for at offset 1000 of 1234. The read stops at the end of the file and
    // returns the 234 that are there.
    EXPECT_EQ(source.ReadAt(1000, bytes, sizeof bytes), 234u);
}

TEST(RegularFileTest, ADescriptorOfAStandardStreamIsMovedAboveThemAndTheStreamStaysClosed) {
    // Kept at 10 or above, so that the copy does not itself take one of the low descriptors under
    // test.
    const UniqueFd savedInput(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10));
    ::close(STDIN_FILENO);
    // open returns the lowest free descriptor, which is 0 now that standard input is closed.
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int moved = AboveStandardStreams(opened);
    // Noted while the stream is still closed. The expectations wait until standard input is
    // restored.
    const bool inputClosed = ::fcntl(STDIN_FILENO, F_GETFD) == -1;
    ::dup2(savedInput.Get(), STDIN_FILENO);
    ::close(moved);
    EXPECT_EQ(opened, STDIN_FILENO);
    EXPECT_GE(moved, 3);
    EXPECT_TRUE(inputClosed);
    // A failed open's -1 passes through, so a caller can wrap the open directly and check the
    // result once. A number already above 2 comes back unchanged.
    EXPECT_EQ(AboveStandardStreams(-1), -1);
    EXPECT_EQ(AboveStandardStreams(7), 7);
}

}  // namespace
}  // namespace bmpdpi::files
