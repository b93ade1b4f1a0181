// Temporary files left by runs killed with SIGKILL: recognised, and removed by a later copy into
// the folder only when no live run owns them.
#include "files/StaleTemporaryFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "files/PlannedCopy.h"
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

std::vector<std::string> TemporaryNames(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const std::string& name : folder.Names()) {
        if (IsTemporaryName(name)) {
            names.push_back(name);
        }
    }
    return names;
}

UniqueFd OpenFolder(const TempFolder& folder) {
    return UniqueFd(::open(folder.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(StaleTemporaryFilesTest, TemporaryNamesAreToldFromOtherNames) {
    EXPECT_TRUE(IsTemporaryName(TemporaryNameFor("in.bmp", 0xFF)));
    EXPECT_TRUE(IsTemporaryName(TemporaryNameFor(std::string(NAME_MAX, 'n'), ~0ULL)));
    for (const char* other :
         {"in.bmp", ".in.bmp.bmpdpi.00000000000000FF.tmp", ".in.bmp.bmpdpi.00000000000000f.tmp",
          ".in.bmp.bmpdpi.000000000000000ff.tmp", "in.bmp.bmpdpi.00000000000000ff.tmp",
          ".in.bmp.bmpdpi.00000000000000ff.tmp~", ".in.bmp.bmpdpy.00000000000000ff.tmp",
          ".bmpdpi.00000000000000ff.tmp", ".in.bmp.bmpdpi.00000000000000fg.tmp"}) {
        EXPECT_FALSE(IsTemporaryName(other)) << other;
    }
}

// kill -9 where a copy has a temporary name: between the link of an unnamed copy and its rename
// over the file it replaces, or during a copy into a named temporary file. The next copy into
// the folder removes what was left; the replaced file stays whole throughout.
TEST(StaleTemporaryFilesTest, AKillWhileTheCopyHasATemporaryNameLeavesItForTheNextCopyToRemove) {
    struct Case {
        const char* what;
        bool unnamed;
    };
    const Case cases[] = {{"between linkat and renameat", true},
                          {"during a copy into a named temporary file", false}};
    const std::vector<std::uint8_t> old(1000, 0x77);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempFolder folder;
        const std::string input = folder.Write("in.bmp", PatternBytes(1 << 20));
        const std::string output = folder.Write("out.bmp", old);
        EXPECT_EXIT(
            {
                CopyOptions options;
                options.unnamedTemporaryFile = test.unnamed;
                options.chunkBytes = 65536;
                options.onStep = [&](CopyStep step) {
                    if (test.unnamed && step == CopyStep::kTemporaryNameCreated) {
                        ::raise(SIGKILL);
                    }
                };
                options.onProgress = [&](std::uint64_t written) {
                    if (!test.unnamed && written > 300000) {
                        ::raise(SIGKILL);
                    }
                };
                WritePlannedCopy(SourceFile(input), output, SomePlan(), options);
            },
            testing::KilledBySignal(SIGKILL), "");
        ASSERT_EQ(TemporaryNames(folder).size(), 1u) << "what the kill leaves";
        EXPECT_EQ(ReadFileBytes(output), old);
        WritePlannedCopy(SourceFile(input), folder.Path("other.bmp"), SomePlan());
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "other.bmp", "out.bmp"}));
        EXPECT_EQ(ReadFileBytes(output), old);
    }
}

// A clean-up run while a copy holds its temporary name (another run in the same folder) leaves
// that name alone, and the copy completes.
TEST(StaleTemporaryFilesTest, ALiveCopysTemporaryFileIsNeverRemoved) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed, replacing a file" : "named");
        const TempFolder folder;
        const std::vector<std::uint8_t> source = PatternBytes(5000);
        const std::string input = folder.Write("in.bmp", source);
        const std::string output = folder.Write("out.bmp", {1, 2, 3});
        const UniqueFd folderFd = OpenFolder(folder);
        std::vector<std::string> namesDuringCopy;
        CopyOptions options;
        options.unnamedTemporaryFile = unnamed;
        options.onStep = [&](CopyStep step) {
            if (step == CopyStep::kTemporaryNameCreated) {
                RemoveStaleTemporaryFiles(folderFd.Get());
                namesDuringCopy = TemporaryNames(folder);
            }
        };
        WritePlannedCopy(SourceFile(input), output, SomePlan(), options);
        EXPECT_EQ(namesDuringCopy.size(), 1u);
        EXPECT_EQ(ReadFileBytes(output), stores::ApplyPlan(source, SomePlan()));
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
    }
}

// Only a regular file named so, with permissions, that nobody holds locked, is removed.
TEST(StaleTemporaryFilesTest, OnlyUnlockedRegularTemporaryFilesWithPermissionsAreRemoved) {
    const TempFolder folder;
    const std::string kept = folder.Write("kept.bmp", PatternBytes(100));
    const std::string locked = TemporaryNameFor("locked.bmp", 1);
    const std::string unlocked = TemporaryNameFor("unlocked.bmp", 2);
    const std::string beingMade = TemporaryNameFor("made.bmp", 3);
    const std::string link = TemporaryNameFor("link.bmp", 4);
    const std::string subfolder = TemporaryNameFor("folder.bmp", 5);
    const std::string almost = ".almost.bmp.bmpdpi.0123.tmp";
    for (const std::string& name : {locked, unlocked, beingMade, almost}) {
        folder.Write(name, PatternBytes(100));
    }
    ASSERT_EQ(::chmod(folder.Path(beingMade).c_str(), 0), 0);
    fs::create_symlink(kept, folder.Path(link));
    fs::create_directory(folder.Path(subfolder));
    UniqueFd owner(::open(folder.Path(locked).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(owner.Get(), LOCK_EX), 0);

    const UniqueFd folderFd = OpenFolder(folder);
    RemoveStaleTemporaryFiles(folderFd.Get());
    std::vector<std::string> expected = {almost, beingMade, link, locked, "kept.bmp", subfolder};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.Names(), expected);
    EXPECT_EQ(ReadFileBytes(kept), PatternBytes(100));

    // The owner died: its lock is gone with it.
    owner.Close();
    RemoveStaleTemporaryFiles(folderFd.Get());
    expected.erase(std::find(expected.begin(), expected.end(), locked));
    EXPECT_EQ(folder.Names(), expected);
}

// A run sweeps each folder once, however many copies it writes there.
TEST(StaleTemporaryFilesTest, SweptFoldersSweepsEachFolderOnce) {
    const TempFolder folder;
    const UniqueFd folderFd = OpenFolder(folder);
    SweptFolders swept;
    swept.SweepOnce(folderFd.Get());
    const std::string stale = folder.Write(TemporaryNameFor("a.bmp", 7), PatternBytes(10));
    swept.SweepOnce(folderFd.Get());
    EXPECT_TRUE(fs::exists(stale));
    SweptFolders another;
    another.SweepOnce(folderFd.Get());
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace bmpdpi::files
