/*
 * Tests the writing of a BMP copy with new resolution fields, from an opened SourceFile through
 * the plan made by stores::PlanResolution to files::WritePlannedCopy, which carries the plan out
 * on the target. The tests run on real files in a temporary folder, then compare the target's
 * bytes with an expected copy built in memory, and often the folder's listing too, so that a
 * leftover temporary file shows up. CopyOptions::onProgress is their way into a running copy: from
 * it they throw, resize the source, read permissions or run the signal clean-up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "files/PlannedCopy.h"
#include "files/RegularFile.h"
#include "files/TemporaryNames.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "stores/bmp/BmpStores.h"
#include "stores/core/ByteSource.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::cli {
namespace {

using files::CopyOptions;
using files::kCopyChunkBytes;
using files::NewFilePermissions;
using files::RemoveTemporaryFilesNow;
using files::SourceFile;
using test::MakeBmp24;
using test::ReadFileBytes;
using test::WithFields;

// A copy of source with the BMP fields set, as `set` writes it: the BMP store's plan written by
// the planned-copy writer.
void WriteCopyWithResolution(const SourceFile& source, const std::string& target,
                             ResolutionFields fields, const CopyOptions& options = {}) {
    // Callers give pixels per metre but the plan takes dots per inch, so a value must survive the
    // trip there and back: 2835 becomes 2835 * 0.0254 = 72.009 dpi and has to land in the file as
    // 2835 again. The plan is built as an argument of WritePlannedCopy, so if planning throws, the
    // writer never starts.
    const stores::DescriptorSource bytes(source.Descriptor(), source.Size(), source.Path());
    stores::TargetResolution resolution;
    resolution.xDpi = *stores::ToDotsPerInch(fields.xPelsPerMeter, stores::ResolutionUnit::kMetre);
    resolution.yDpi = *stores::ToDotsPerInch(fields.yPelsPerMeter, stores::ResolutionUnit::kMetre);
    files::WritePlannedCopy(source, target,
                            stores::PlanResolution(bytes, stores::kBmpFormat, resolution), options);
}

// A type of its own lets EXPECT_THROW tell the exception thrown by the test's callback from the
// errors the copy raises itself.
struct SimulatedWriteFailure : std::runtime_error {
    SimulatedWriteFailure() : std::runtime_error("simulated write failure") {}
};

class BmpCopyTest : public testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each one starts with an empty
    // folder and its listing holds only what that test made.
    test::TempFolder folder_;
    // Over 1 MB, so that a small chunk size makes many copy steps, and the read/write loop needs
    // more than one buffer.
    const std::vector<std::uint8_t> big_ = MakeBmp24(700, 600, 3780, 3780);
};

// Runs four combinations, each copy method with a small and the default chunk. The file has 54 +
// 2100 * 600 = 1260054 bytes, which takes at least 308 steps of 4096. The y value 0x00010B13 has
// 2835 (0x0B13) in its low half, so a write of only 16 bits would be noticed.
TEST_F(BmpCopyTest, CopiesEveryByteButTheFieldsByKernelCopyAndByReadWriteLoop) {
    const std::string source = folder_.Write("in.bmp", big_);
    for (const bool kernelCopy : {true, false}) {
        for (const std::size_t chunk : {std::size_t{4096}, kCopyChunkBytes}) {
            const std::string target = folder_.Path("out.bmp");
            CopyOptions options;
            options.kernelCopy = kernelCopy;
            options.chunkBytes = chunk;
            // Starts at 0 for each copy, so the first report must already be above 0, later ones
            // must rise strictly, and the last must equal the file's size.
            std::uint64_t lastProgress = 0;
            options.onProgress = [&](std::uint64_t written) {
                EXPECT_GT(written, lastProgress);
                lastProgress = written;
            };
            WriteCopyWithResolution(SourceFile(source), target, {2835, 0x00010B13}, options);
            EXPECT_EQ(ReadFileBytes(target), WithFields(big_, 2835, 0x00010B13))
                << kernelCopy << " " << chunk;
            EXPECT_EQ(lastProgress, big_.size());
        }
    }
    // Later rounds replace the out.bmp of the round before, so after four copies there is still
    // just one target beside the source.
    EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
}

// The file is 54 bytes of headers and one row of 3 bytes padded to 4. WithFields overwrites only
// bytes 38 to 45, so the comparison also fails if the copy is padded or cut.
TEST_F(BmpCopyTest, ACopyOfAFileShorterThanTheHeaderPrefixKeepsItsLength) {
    const std::vector<std::uint8_t> tiny = MakeBmp24(1, 1, 100, 200);  // 58 bytes
    const std::string source = folder_.Write("tiny.bmp", tiny);
    WriteCopyWithResolution(SourceFile(source), folder_.Path("out.bmp"), {7, 8});
    EXPECT_EQ(ReadFileBytes(folder_.Path("out.bmp")), WithFields(tiny, 7, 8));
}

TEST_F(BmpCopyTest, AWriteThatFailsHalfWayLeavesTheOldTargetWholeAndNoTemporaryFile) {
    const std::string source = folder_.Write("in.bmp", big_);
    const std::vector<std::uint8_t> old = MakeBmp24(3, 3, 1, 1);
    const std::string target = folder_.Write("target.bmp", old);
    for (const bool kernelCopy : {true, false}) {
        CopyOptions options;
        options.kernelCopy = kernelCopy;
        options.chunkBytes = 65536;
        options.onProgress = [](std::uint64_t written) {
            // With full chunks of 65536 the fourth report is 262144 and the fifth 327680, so the
            // exception comes on the fifth, with about a quarter of the file written.
            if (written > 300000) {
                throw SimulatedWriteFailure();
            }
        };
        EXPECT_THROW(WriteCopyWithResolution(SourceFile(source), target, {2835, 2835}, options),
                     SimulatedWriteFailure);
        // The old target differs from the source in size and content, so a target that was
        // truncated or partly overwritten can't pass for it.
        EXPECT_EQ(ReadFileBytes(target), old);
        EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"in.bmp", "target.bmp"}));
    }
}

// The source is written anew in each round because the round before resized it. 100000 bytes is
// less than what has been copied when the resize happens, and 2000000 is more than the original
// 1260054.
TEST_F(BmpCopyTest, ASourceThatShrinksOrGrowsWhileCopiedIsAFileErrorAndNothingIsReplaced) {
    for (const std::uintmax_t newSize : {std::uintmax_t{100000}, std::uintmax_t{2000000}}) {
        const std::string source = folder_.Write("in.bmp", big_);
        const std::vector<std::uint8_t> old = MakeBmp24(3, 3, 1, 1);
        const std::string target = folder_.Write("target.bmp", old);
        CopyOptions options;
        options.chunkBytes = 65536;
        options.onProgress = [&](std::uint64_t written) {
            // The size comparison makes the resize happen once: afterwards the size no longer
            // equals big_.size(). Waiting for more than one chunk ensures that the copy is under
            // way.
            if (written > 65536 && std::filesystem::file_size(source) == big_.size()) {
                std::filesystem::resize_file(source, newSize);
            }
        };
        try {
            WriteCopyWithResolution(SourceFile(source), target, {2835, 2835}, options);
            FAIL() << "copied a file that changed";
        } catch (const FileError& error) {
            EXPECT_NE(std::string(error.what()).find("in.bmp"), std::string::npos) << error.what();
        }
        EXPECT_EQ(ReadFileBytes(target), old);
        EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"in.bmp", "target.bmp"}));
    }
}

// A core header file is 14 + 12 + 8 = 34 bytes long, so it ends before offset 38, where the x
// field would be. The listing shows that neither a target nor a temporary file was made.
TEST_F(BmpCopyTest, ASourceWithoutResolutionFieldsIsRefusedBeforeAnythingIsCreated) {
    const std::string source = folder_.Write("core.bmp", test::MakeCoreBmp());
    EXPECT_THROW(WriteCopyWithResolution(SourceFile(source), folder_.Path("out.bmp"), {1, 1}),
                 UnsupportedFormatError);
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{"core.bmp"});
}

// Source and target are the same path here, so the expected bytes come from big_ in memory, not
// from the file that was replaced.
TEST_F(BmpCopyTest, ReplacingTheSourceKeepsItsPermissions) {
    const std::string source = folder_.Write("in.bmp", big_);
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    CopyOptions options;
    options.replacingSource = true;
    WriteCopyWithResolution(SourceFile(source), source, {2835, 2835}, options);
    struct stat status {};
    ASSERT_EQ(::stat(source.c_str(), &status), 0);
    // The mask 07777 drops the file type bits from st_mode and keeps the permission bits with
    // set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileBytes(source), WithFields(big_, 2835, 2835));
}

// Sets the process's umask for one scope.
class ScopedUmask {
  public:
    // umask() sets the new mask and returns the previous one in a single call. The mask belongs to
    // the whole process, so it also affects files made by other threads during the scope.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    // A copy would restore the old mask a second time, perhaps after another scope had set its
    // own.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

// Uses EXPECT because ASSERT macros work only in functions returning void. If stat fails, the
// zeroed status gives 0 and the test is already marked as failed.
mode_t PermissionsOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The new-file cases follow 0666 & ~umask, for example 0666 & ~027 = 0640, and the source's own
// permissions play no part. The in-place cases expect the source's permissions unchanged, even
// 0604 under umask 077.
TEST_F(BmpCopyTest, TheCopyIsTheOwnersAloneUntilCompleteThenGetsItsFinalPermissions) {
    struct Case {
        const char* what;
        bool replacingSource;
        mode_t sourcePermissions;
        mode_t umask;
        mode_t finalPermissions;
    };
    const Case cases[] = {
        {"a new file: 0666 less the umask", false, 0640, 022, 0644},
        {"a new file under another umask", false, 0604, 027, 0640},
        {"a new file under an umask that leaves everything", false, 0600, 0, 0666},
        {"in place: the old file's, whatever the umask", true, 0604, 077, 0604},
        {"in place, others allowed to write", true, 0666, 022, 0666},
    };
    for (const Case& test : cases) {
        const ScopedUmask umask(test.umask);
        const std::string source = folder_.Write("in.bmp", big_);
        // chmod is not subject to the umask, so the source gets exactly the permissions of the
        // case.
        ASSERT_EQ(::chmod(source.c_str(), test.sourcePermissions), 0);
        const std::string target = test.replacingSource ? source : folder_.Path("out.bmp");
        CopyOptions options;
        options.replacingSource = test.replacingSource;
        options.chunkBytes = 65536;
        // A named temporary file, so that it can be looked at while it is written.
        options.unnamedTemporaryFile = false;
        std::vector<mode_t> whileWriting;
        // Names() lists hidden files as well, which matters because the temporary file's name
        // begins with a dot.
        options.onProgress = [&](std::uint64_t) {
            for (const std::string& name : folder_.Names()) {
                if (name.ends_with(".tmp")) {
                    whileWriting.push_back(PermissionsOf(folder_.Path(name)));
                }
            }
        };
        WriteCopyWithResolution(SourceFile(source), target, {2835, 2835}, options);
        // Without this check the loop below would pass with nothing looked at if no temporary file
        // had been seen.
        ASSERT_FALSE(whileWriting.empty()) << test.what;
        for (const mode_t permissions : whileWriting) {
            EXPECT_EQ(permissions, 0600u) << test.what;
        }
        EXPECT_EQ(PermissionsOf(target), test.finalPermissions) << test.what;
        EXPECT_EQ(ReadFileBytes(target), WithFields(big_, 2835, 2835)) << test.what;
        // The next new-file case must not find a target already there. For the in-place cases
        // there is no out.bmp, and remove then just returns false.
        std::filesystem::remove(folder_.Path("out.bmp"));
    }
}

// The expected value comes from the system itself: open() with mode 0666 under the same umask, for
// example 0664 under 002. O_EXCL ensures that the file is really new, since an existing one would
// keep its old permissions.
TEST_F(BmpCopyTest, NewFilePermissionsAreWhatOpenGivesANewFile) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
        const ScopedUmask umask(mask);
        const std::string path = folder_.Path("made-by-open");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(NewFilePermissions(), PermissionsOf(path)) << std::oct << mask;
        std::filesystem::remove(path);
    }
}

// Covers a path that doesn't exist and a folder. A folder can be opened for reading on POSIX
// systems, so a successful open alone doesn't prove a regular file.
TEST_F(BmpCopyTest, OpeningWhatIsNoRegularFileRaisesAFileErrorNamingIt) {
    for (const std::string& path : {folder_.Path("missing.bmp"), folder_.Root()}) {
        try {
            SourceFile file(path);
            FAIL() << path;
        } catch (const FileError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}

TEST_F(BmpCopyTest, TheSignalCleanUpRemovesTheTemporaryFileBeingWritten) {
    const std::string source = folder_.Write("in.bmp", big_);
    CopyOptions options;
    options.chunkBytes = 65536;
    // Where the file system has no unnamed files; an unnamed one has nothing to remove.
    options.unnamedTemporaryFile = false;
    std::vector<std::string> namesWhileCopying;
    std::vector<std::string> namesAfterCleanUp;
    options.onProgress = [&](std::uint64_t written) {
        // The empty list makes this run once, at the first report above one chunk, so the listings
        // before and after the clean-up belong to the same moment of the copy.
        if (written > 65536 && namesWhileCopying.empty()) {
            namesWhileCopying = folder_.Names();
            RemoveTemporaryFilesNow();
            namesAfterCleanUp = folder_.Names();
        }
    };
    // The copy goes on into the removed file's descriptor; the rename then finds no file.
    EXPECT_THROW(
        WriteCopyWithResolution(SourceFile(source), folder_.Path("out.bmp"), {1, 1}, options),
        FileError);
    // Two names are expected, the source and the temporary file, which lies in the target's folder
    // and sorts first because of its leading dot. rfind with position 0 tests for a prefix, so the
    // rest of the name is left open.
    ASSERT_EQ(namesWhileCopying.size(), 2u);
    EXPECT_EQ(namesWhileCopying[0].rfind(".out.bmp.bmpdpi.", 0), 0u) << namesWhileCopying[0];
    EXPECT_EQ(namesAfterCleanUp, std::vector<std::string>{"in.bmp"});
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{"in.bmp"});
}

// The source is valid, so the missing parent folder of the target is the only cause left for the
// error.
TEST_F(BmpCopyTest, ATargetInAMissingFolderIsAFileError) {
    const std::string source = folder_.Write("in.bmp", big_);
    EXPECT_THROW(
        WriteCopyWithResolution(SourceFile(source), folder_.Path("nowhere/out.bmp"), {1, 1}),
        FileError);
}

}  // namespace
}  // namespace bmpdpi::cli
