// Copies written through a folder opened once, and targets that turn out to be the source.
#include "files/OutputFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "files/PlannedCopy.h"
#include "formats/core/Errors.h"
#include "stores/core/Plan.h"

namespace bmpdpi::files {
namespace {

using test::PatternBytes;
using test::ReadFileBytes;
using test::TempFolder;

namespace fs = std::filesystem;

stores::Plan SomePlan() {
    stores::Plan plan;
    plan.Replace(38, std::vector<std::uint8_t>(8, 0x42));
    return plan;
}

std::string ErrorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const FileError& error) {
        return error.what();
    }
    return {};
}

// The target reached through a folder link, a file link or a second hard link is the source
// itself: refused, and the source keeps its bytes.
TEST(OutputFolderTest, ATargetThatIsTheSourceIsRefusedUnlessItIsReplacedOnPurpose) {
    const TempFolder folder;
    const std::vector<std::uint8_t> bytes = PatternBytes(5000);
    fs::create_directory(folder.Path("in"));
    const std::string input = folder.Write("in/x.bmp", bytes);
    fs::create_directory_symlink(folder.Path("in"), folder.Path("linked"));
    fs::create_directory(folder.Path("out"));
    fs::create_symlink(input, folder.Path("out/link.bmp"));
    fs::create_hard_link(input, folder.Path("out/hard.bmp"));
    for (const std::string& target :
         {folder.Path("linked/x.bmp"), folder.Path("out/link.bmp"), folder.Path("out/hard.bmp")}) {
        SCOPED_TRACE(target);
        for (const bool unnamed : {true, false}) {
            CopyOptions options;
            options.unnamedTemporaryFile = unnamed;
            const std::string message =
                ErrorOf([&] { WritePlannedCopy(SourceFile(input), target, SomePlan(), options); });
            EXPECT_NE(message.find("it is the input file \"" + input + "\" itself"),
                      std::string::npos)
                << message;
            EXPECT_EQ(ReadFileBytes(input), bytes);
        }
    }
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in", "linked", "out"}));
    CopyOptions inPlace;
    inPlace.replacingSource = true;
    WritePlannedCopy(SourceFile(input), folder.Path("linked/x.bmp"), SomePlan(), inPlace);
    EXPECT_NE(ReadFileBytes(input), bytes);
}

// The name is looked at again right before it is given: a link to the source put there while
// the copy was written (a new file) or after the old file was flushed (replacing one) is refused
// too, and stays.
TEST(OutputFolderTest, ATargetThatBecomesTheSourceDuringTheCopyIsRefusedBeforeItIsNamed) {
    struct Case {
        const char* what;
        bool unnamed;
        bool existing;
        CopyStep swappedAt;
    };
    const Case cases[] = {
        {"a new file, named temporary file", false, false, CopyStep::kTemporaryNameCreated},
        {"replacing a file, named temporary file", false, true, CopyStep::kFileFlushed},
        {"replacing a file, unnamed temporary file", true, true, CopyStep::kTemporaryNameCreated},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempFolder folder;
        const std::vector<std::uint8_t> bytes = PatternBytes(5000);
        const std::string input = folder.Write("in.bmp", bytes);
        const std::string target = folder.Path("out.bmp");
        if (test.existing) {
            folder.Write("out.bmp", {1, 2, 3});
        }
        CopyOptions options;
        options.unnamedTemporaryFile = test.unnamed;
        options.onStep = [&](CopyStep step) {
            if (step == test.swappedAt) {
                fs::create_symlink(input, folder.Path("link"));
                fs::rename(folder.Path("link"), target);
            }
        };
        const std::string message =
            ErrorOf([&] { WritePlannedCopy(SourceFile(input), target, SomePlan(), options); });
        EXPECT_NE(message.find("it is the input file"), std::string::npos) << message;
        EXPECT_EQ(ReadFileBytes(input), bytes);
        EXPECT_TRUE(fs::is_symlink(target));
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
    }
}

// Replacing the source, the target must still be it: after its folder was swapped for a link to
// another holding a file of the same name, or the name was given to another file during the
// copy, that file is left as it is.
TEST(OutputFolderTest, ReplacingTheSourceRefusesATargetThatIsNoLongerIt) {
    for (const bool duringTheCopy : {false, true}) {
        SCOPED_TRACE(duringTheCopy ? "the name given to another file" : "the folder swapped");
        const TempFolder folder;
        fs::create_directory(folder.Path("in"));
        fs::create_directory(folder.Path("other"));
        const std::vector<std::uint8_t> bytes = PatternBytes(5000);
        const std::vector<std::uint8_t> others = PatternBytes(6000);
        const std::string input = folder.Write("in/x.bmp", bytes);
        const std::string other = folder.Write("other/x.bmp", others);
        const SourceFile source(input);
        CopyOptions options;
        options.replacingSource = true;
        if (duringTheCopy) {
            options.onStep = [&](CopyStep step) {
                if (step == CopyStep::kFileFlushed) {
                    fs::rename(other, input);
                }
            };
        } else {
            fs::rename(folder.Path("in"), folder.Path("in.real"));
            fs::create_directory_symlink(folder.Path("other"), folder.Path("in"));
        }
        const std::string message =
            ErrorOf([&] { WritePlannedCopy(source, input, SomePlan(), options); });
        EXPECT_NE(message.find("it is no longer the file that was read"), std::string::npos)
            << message;
        EXPECT_EQ(ReadFileBytes(input), others);
    }
}

TEST(OutputFolderTest, AMissingFolderIsMadeWithItsParentsAndTheOpenedOneIsKept) {
    const TempFolder folder;
    const mode_t umaskBefore = ::umask(022);
    const OutputFolder made(folder.Path("a/b/c/"), true);
    ::umask(umaskBefore);
    for (const char* name : {"a", "a/b", "a/b/c"}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder.Path(name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << name;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << name;
    }
    // Renamed and replaced by a link elsewhere: the copy still goes into the folder opened.
    fs::create_directory(folder.Path("elsewhere"));
    fs::rename(folder.Path("a/b/c"), folder.Path("a/b/kept"));
    fs::create_directory_symlink(folder.Path("elsewhere"), folder.Path("a/b/c"));
    const std::string input = folder.Write("in.bmp", PatternBytes(5000));
    const UniqueFd below = made.OpenBelow("sub/deeper");
    WritePlannedCopyAt(SourceFile(input), below.Get(), "out.bmp", "out.bmp", SomePlan());
    EXPECT_TRUE(fs::is_regular_file(folder.Path("a/b/kept/sub/deeper/out.bmp")));
    EXPECT_TRUE(fs::is_empty(folder.Path("elsewhere")));
}

TEST(OutputFolderTest, AFolderBelowThatIsALinkOrAFileIsRefused) {
    const TempFolder folder;
    fs::create_directory(folder.Path("out"));
    fs::create_directory(folder.Path("elsewhere"));
    fs::create_directory_symlink(folder.Path("elsewhere"), folder.Path("out/link"));
    folder.Write("out/file", PatternBytes(10));
    // A link in the path as it is written is followed: that is the folder the user named.
    const OutputFolder out(folder.Path("out/link/../out"), false);
    for (const char* below : {"link", "link/sub", "file", "file/sub", "../x"}) {
        SCOPED_TRACE(below);
        const std::string message = ErrorOf([&] { out.OpenBelow(below); });
        EXPECT_NE(message.find("Cannot write into"), std::string::npos) << message;
    }
    EXPECT_TRUE(fs::is_empty(folder.Path("elsewhere")));
    EXPECT_NE(ErrorOf([&] { OutputFolder(folder.Path("out/file"), true); }).find("not a folder"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { OutputFolder(folder.Path("missing"), false); }).find("Cannot write"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(folder.Path("missing")));
}

}  // namespace
}  // namespace bmpdpi::files
