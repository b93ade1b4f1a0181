/*
 * Checks the copying code by writing files into a fresh temporary folder and comparing each result
 * with stores::ApplyPlan run on the same bytes in memory. Plans come from a shared list of cases,
 * and the tests cross them with the CopyOptions switches for kernel copying, unnamed temporary
 * files and chunk size. The callbacks onProgress and onStep let a test look at the folder, the
 * target or the source while a copy is under way. The AdvanceCopy tests first call
 * StartAdvanceCopy, which copies on a thread before the plan is known, then pass the result to
 * WritePlannedCopy through options.advanceCopy. Folder listings show that no temporary file stays
 * behind.
 */
#include "files/PlannedCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "NodeIdentity.h"
#include "formats/core/Errors.h"
#include "stores/core/Plan.h"

namespace bmpdpi::files {
namespace {

using bmpdpi::test::IdentityOf;
using bmpdpi::test::NodeIdentity;
using test::PatternBytes;
using test::ReadFileBytes;
using test::TempFolder;

// Each call site picks its own fill value, so inserted bytes differ from case to case when a
// comparison fails.
std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t value) {
    return std::vector<std::uint8_t>(count, value);
}

// An edit is written as offset in the source, number of bytes removed there, and bytes put in
// their place. Either of the last two may be empty: {0, 0, ten bytes} only inserts, {900000, 4099,
// {}} only removes.
struct PlanCase {
    const char* what;
    std::vector<stores::Edit> edits;
};

// Over 1 MB, so that a small chunk size makes many copy steps, and the read/write loop needs
// more than one buffer.
constexpr std::size_t kSourceBytes = 1536 * 1024 + 7;

// Edits a few dozen bytes apart, as a TIFF of many pages has them, so that the writes of their
// gaps and bytes are gathered: more than a megabyte's worth of them, removals and insertions
// among them, then gaps on either side of one page.
std::vector<stores::Edit> CloseEdits() {
    std::vector<stores::Edit> edits;
    // The first loop moves on 77 bytes for each edit, so it covers 100 to 1155100. With the second
    // loop the last edit ends at 1171532, inside the 1572871 bytes of the source, so a tail
    // without edits is left to copy.
    std::uint64_t at = 100;
    for (std::size_t i = 0; i < 15000; ++i) {
        const std::uint64_t removed = i % 7 == 3 ? 5 : 8;
        // The remainders mix the kinds of edit. For i = 0, 8 bytes replace 8; for i = 1, 13
        // replace 8; for i = 3, 8 replace 5; for i = 5, 8 are inserted and none removed. At most 8
        // bytes are removed in a stride of 77, so edits cannot overlap.
        edits.push_back({at, i % 11 == 5 ? 0 : removed, Bytes(i % 5 == 1 ? 13 : 8, 0xD1)});
        at += 77;
    }
    // From the second gap on, at stands right behind the previous edit, so 4096, 4097, 1, 0 and
    // 4095 are the exact numbers of source bytes between two edits. With 0 the edits touch and
    // nothing lies between them to copy.
    for (const std::uint64_t gap : {4095u, 4096u, 4097u, 1u, 0u, 4095u}) {
        at += gap;
        edits.push_back({at, 8, Bytes(8, 0xD2)});
        at += 8;
    }
    return edits;
}

// The cases cover unchanged, longer and shorter output, and edits at both ends of the source. In
// the case that inserts, replaces and removes, what follows moves by +777, then +783, then -3316,
// so the output has 1569555 bytes. Replacing the whole file leaves no source byte to copy.
std::vector<PlanCase> PlanCases() {
    return {
        {"edits close together", CloseEdits()},
        {"nothing changes", {}},
        {"the resolution fields", {{38, 8, Bytes(8, 0x13)}}},
        {"an insertion at the start", {{0, 0, Bytes(10, 0xA1)}}},
        {"an insertion at the end", {{kSourceBytes, 0, Bytes(5, 0xA2)}}},
        {"insert, replace and remove, shifting what follows",
         {{1000, 0, Bytes(777, 0xB1)}, {500001, 3, Bytes(9, 0xB2)}, {900000, 4099, {}}}},
        {"the whole file replaced", {{0, kSourceBytes, Bytes(100, 0xC1)}}},
    };
}

stores::Plan PlanOf(const PlanCase& test) {
    stores::Plan plan;
    // The edits go in as listed, and all lists here ascend by offset without overlap. Keep that
    // order when adding a case.
    for (const stores::Edit& edit : test.edits) {
        plan.Add(edit);
    }
    return plan;
}

// Seven plans, two ways of copying, two kinds of temporary file and two chunk sizes make 56
// copies. All of them must give the same bytes, so a difference between two ways shows up as a
// failure of the one named in the trace.
TEST(PlannedCopyTest, EveryPlanIsWrittenAsApplyPlanSaysByEveryWayOfCopying) {
    const TempFolder folder;
    const std::vector<std::uint8_t> source = PatternBytes(kSourceBytes);
    const std::string input = folder.Write("in.bmp", source);
    for (const PlanCase& test : PlanCases()) {
        const stores::Plan plan = PlanOf(test);
        for (const bool kernelCopy : {true, false}) {
            for (const bool unnamed : {true, false}) {
                for (const std::size_t chunk : {std::size_t{4096}, kCopyChunkBytes}) {
                    SCOPED_TRACE(std::string(test.what) + " kernel " + std::to_string(kernelCopy) +
                                 " unnamed " + std::to_string(unnamed) + " chunk " +
                                 std::to_string(chunk));
                    // The target is not removed between rounds. Only the first round creates it;
                    // the later ones replace what the round before has left, often a file of
                    // another length.
                    const std::string target = folder.Path("out.bmp");
                    CopyOptions options;
                    options.kernelCopy = kernelCopy;
                    options.unnamedTemporaryFile = unnamed;
                    options.chunkBytes = chunk;
                    std::uint64_t lastProgress = 0;
                    // Progress is the total written so far, not the size of a step. It must rise
                    // with each call, so a repeated total or a first report of 0 fails.
                    options.onProgress = [&](std::uint64_t written) {
                        EXPECT_GT(written, lastProgress);
                        lastProgress = written;
                    };
                    WritePlannedCopy(SourceFile(input), target, plan, options);
                    EXPECT_EQ(ReadFileBytes(target), stores::ApplyPlan(source, plan));
                    // The last report must be the size of the output, not of the source: 100 for
                    // the plan that replaces the whole file.
                    EXPECT_EQ(lastProgress, plan.OutputSize(source.size()));
                    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
                }
            }
        }
    }
}

TEST(PlannedCopyTest, AnEditPastTheEndOfTheSourceIsAPlannersBugAndCreatesNothing) {
    const TempFolder folder;
    const std::string input = folder.Write("in.bmp", PatternBytes(100));
    stores::Plan plan;
    // The source has the offsets 0 to 99, and three bytes from 98 on would replace 98, 99 and 100.
    // The edit starts inside the file and only its end lies outside, so checking the offset alone
    // would miss it.
    plan.Replace(98, Bytes(3, 0));
    EXPECT_THROW(WritePlannedCopy(SourceFile(input), folder.Path("out.bmp"), plan),
                 std::logic_error);
    // The listing shows that the plan is refused without leaving a target or a temporary file.
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"in.bmp"});
}

TEST(PlannedCopyTest, AnUnnamedCopyHasNoNameBesideTheTargetWhileItIsWritten) {
    const TempFolder folder;
    const std::string input = folder.Write("in.bmp", PatternBytes(kSourceBytes));
    for (const bool existing : {false, true}) {
        if (existing) {
            folder.Write("out.bmp", Bytes(3, 1));
        }
        // Taken after the old target is written, so the listing holds out.bmp in the second round
        // but not in the first. In both rounds it must stay the same until the copy is complete.
        const std::vector<std::string> before = folder.Names();
        // unnamedTemporaryFile is not set here, so the test relies on its default. A named
        // temporary file would show up as an extra name in the callback.
        CopyOptions options;
        options.chunkBytes = 65536;
        int steps = 0;
        options.onProgress = [&](std::uint64_t) {
            ++steps;
            EXPECT_EQ(folder.Names(), before);
        };
        WritePlannedCopy(SourceFile(input), folder.Path("out.bmp"), stores::Plan(), options);
        // The check of the names sits inside the callback. Without this line the test would pass
        // even if the callback were not called at all.
        EXPECT_GT(steps, 0);
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
    }
}

// The file's bytes on the disk, holes not counted.
std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // st_blocks counts units of 512 bytes whatever block size the file system itself uses, so
    // st_blksize must not be used here.
    constexpr std::uint64_t kStatBlockBytes = 512;
    return static_cast<std::uint64_t>(status.st_blocks) * kStatBlockBytes;
}

// A file of size bytes that holds data only in the given pieces (offset, bytes); holes
// elsewhere.
std::string WriteSparse(
    const TempFolder& folder, const std::string& name, std::uint64_t size,
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& pieces) {
    const std::string path = folder.Path(name);
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.Valid());
    // Growing an empty file by ftruncate allocates no data where the file system supports holes.
    // The pieces written afterwards take up blocks only around their own offsets. A piece that
    // ends beyond size would make the file longer.
    EXPECT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(size)), 0);
    for (const auto& [offset, bytes] : pieces) {
        WriteAll(fd.Get(), bytes.data(), bytes.size(), offset, path);
    }
    return path;
}

TEST(PlannedCopyTest, HolesOfASparseSourceStayHolesWhereverThePlanMovesThem) {
    const TempFolder folder;
    constexpr std::uint64_t kMiB = 1 << 20;
    constexpr std::uint64_t kSize = 12 * kMiB;
    const std::vector<std::uint8_t> head = PatternBytes(64 * 1024);
    // The odd length and the start at 5 MiB + 3 keep both ends of this piece off block bounds, so
    // the copy has to handle holes that begin and end in the middle of a block of the output.
    const std::vector<std::uint8_t> middle = PatternBytes(256 * 1024 + 5);
    const std::string input =
        WriteSparse(folder, "sparse.bmp", kSize, {{0, head}, {5 * kMiB + 3, middle}});
    // The data is about 320 KiB of 12 MiB. If half the size or more is allocated, the holes were
    // filled when the source was made, and the copy could not be judged by its allocation.
    if (AllocatedBytes(input) >= kSize / 2) {
        GTEST_SKIP() << "the file system of " << input << " keeps no holes";
    }
    // This is 65536 + 262149 = 327685 bytes. The limit below adds six times 64 KiB, two ends for
    // each of three pieces (head, middle and edit), and comes to 720901. A copy that filled the
    // holes would need about 12 MiB.
    const std::uint64_t dataBytes = head.size() + middle.size();
    // Holes read as zeros, so this vector holds the full 12 MiB and serves ApplyPlan like any
    // other source.
    const std::vector<std::uint8_t> source = ReadFileBytes(input);
    const std::vector<PlanCase> cases = {
        {"a replacement in the head", {{38, 8, Bytes(8, 0x13)}}},
        {"an insertion that shifts the holes off block bounds", {{10, 0, Bytes(3, 0xA1)}}},
        {"a replacement inside a hole", {{9 * kMiB, 100, Bytes(100, 0xB1)}}},
        {"bytes appended after the last hole", {{kSize, 0, Bytes(7, 0xC1)}}},
    };
    for (const PlanCase& test : cases) {
        const stores::Plan plan = PlanOf(test);
        for (const bool kernelCopy : {true, false}) {
            SCOPED_TRACE(std::string(test.what) + " kernel " + std::to_string(kernelCopy));
            const std::string target = folder.Path("out.bmp");
            CopyOptions options;
            options.kernelCopy = kernelCopy;
            WritePlannedCopy(SourceFile(input), target, plan, options);
            EXPECT_EQ(ReadFileBytes(target), stores::ApplyPlan(source, plan));
            // Each piece of data may spill into one more block at each of its ends.
            EXPECT_LE(AllocatedBytes(target), dataBytes + 6 * 64 * 1024) << AllocatedBytes(target);
        }
    }
}

TEST(PlannedCopyTest, OnlyAFileThatHasFewerBytesOnDiskThanItsSizeIsLookedAtForHoles) {
    const TempFolder folder;
    // The first file is written in full. The second is 16 MiB long with 10 bytes of data, so the
    // second expectation needs a file system that keeps holes.
    EXPECT_FALSE(SourceFile(folder.Write("full.bmp", PatternBytes(100000))).MayHaveHoles());
    EXPECT_TRUE(SourceFile(WriteSparse(folder, "sparse.bmp", 1 << 24, {{0, PatternBytes(10)}}))
                    .MayHaveHoles());
}

TEST(PlannedCopyTest, AReplacedFileIsFlushedBeforeItsRenameAndItsFolderAfterANewFileIsNot) {
    using enum CopyStep;
    // steps is the exact sequence expected, so an extra or missing flush fails as well as a wrong
    // order. An unnamed file still needs a temporary name when the target exists: a link cannot
    // take a name in use, but a rename can replace it. The name then comes after the flush,
    // whereas a named temporary file has it from the start.
    struct Case {
        const char* what;
        bool targetExists;
        bool replacingSource;
        bool unnamed;
        std::vector<CopyStep> steps;
    };
    const Case cases[] = {
        {"a new file, unnamed until linked", false, false, true, {kTargetNamed}},
        {"a new file, named", false, false, false, {kTemporaryNameCreated, kTargetNamed}},
        {"an existing file, unnamed",
         true,
         false,
         true,
         {kFileFlushed, kTemporaryNameCreated, kTargetNamed, kFolderFlushed}},
        {"an existing file, named",
         true,
         false,
         false,
         {kTemporaryNameCreated, kFileFlushed, kTargetNamed, kFolderFlushed}},
        {"the source itself",
         true,
         true,
         true,
         {kFileFlushed, kTemporaryNameCreated, kTargetNamed, kFolderFlushed}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // A new folder for each case, so that out.bmp exists only where the case asks for it. A
        // target left by the case before would turn a new file into a replaced one.
        const TempFolder folder;
        // The bytes are kept in memory because the last case writes over the input, which could
        // then no longer serve as the reference for ApplyPlan.
        const std::vector<std::uint8_t> source = PatternBytes(100000);
        const std::string input = folder.Write("in.bmp", source);
        const std::string target = test.replacingSource ? input : folder.Path("out.bmp");
        if (test.targetExists && !test.replacingSource) {
            folder.Write("out.bmp", Bytes(10, 0));
        }
        CopyOptions options;
        options.replacingSource = test.replacingSource;
        options.unnamedTemporaryFile = test.unnamed;
        std::vector<CopyStep> steps;
        options.onStep = [&](CopyStep step) { steps.push_back(step); };
        stores::Plan plan;
        plan.Replace(38, Bytes(8, 0x42));
        WritePlannedCopy(SourceFile(input), target, plan, options);
        EXPECT_EQ(steps, test.steps);
        EXPECT_EQ(ReadFileBytes(target), stores::ApplyPlan(source, plan));
    }
}

// -p must never show a copy under its final name with times of its own, not even between the
// rename and a later utimensat: the times are on the file before it gets its name.
TEST(PlannedCopyTest, KeptTimesAreOnTheCopyBeforeItHasItsName) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
        const TempFolder folder;
        const std::string input = folder.Write("in.bmp", PatternBytes(5000));
        // The first entry is the access time, the second the modification time, which is the one
        // compared. Its nanoseconds end in 321, so a copy that kept only microseconds would show
        // 987654000 and fail.
        const struct timespec old[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
        ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), old, 0), 0);
        const std::string target = folder.Path("out.bmp");
        CopyOptions options;
        options.unnamedTemporaryFile = unnamed;
        options.preserveTimes = true;
        std::optional<struct timespec> modifiedWhenNamed;
        // The time is read inside the step, at the moment the name appears. A stat after
        // WritePlannedCopy has returned could not tell times set before naming from times set
        // later.
        options.onStep = [&](CopyStep step) {
            struct stat status {};
            if (step == CopyStep::kTargetNamed && ::stat(target.c_str(), &status) == 0) {
                modifiedWhenNamed = status.st_mtim;
            }
        };
        stores::Plan plan;
        plan.Replace(38, Bytes(8, 0x42));
        WritePlannedCopy(SourceFile(input), target, plan, options);
        // Empty if the step was not reported or the target could not be found under its name at
        // that step. The comparisons below need a value, so the test stops here.
        ASSERT_TRUE(modifiedWhenNamed.has_value());
        EXPECT_EQ(modifiedWhenNamed->tv_sec, old[1].tv_sec);
        EXPECT_EQ(modifiedWhenNamed->tv_nsec, old[1].tv_nsec);
    }
}

TEST(PlannedCopyTest, AnExistingTargetThatIsNoRegularFileIsRefusedAndLeftAsItIs) {
    const TempFolder folder;
    const std::string input = folder.Write("in.bmp", PatternBytes(5000));
    struct Case {
        std::string name;
        std::string kind;
    };
    std::vector<Case> cases;
    ASSERT_EQ(::mkfifo(folder.Path("fifo.bmp").c_str(), 0600), 0);
    cases.push_back({"fifo.bmp", "a named pipe"});
    // The link itself is no pipe. The case shows that the target is judged by what the link leads
    // to, and that the link is not replaced by a regular file either.
    std::filesystem::create_symlink(folder.Path("fifo.bmp"), folder.Path("link-to-fifo.bmp"));
    cases.push_back({"link-to-fifo.bmp", "a named pipe"});
    std::filesystem::create_directory(folder.Path("folder.bmp"));
    cases.push_back({"folder.bmp", "a folder"});
    {
        // bind creates the node in the folder, and closing the descriptor at the end of this block
        // does not remove it. The later checks therefore find a socket that nobody listens on.
        const UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = folder.Path("socket.bmp");
        // sun_path is a short fixed array. Strictly less leaves room for the terminating zero that
        // the memcpy below copies along, so a long temporary folder path fails here instead of
        // writing past the array.
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(
            ::bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        cases.push_back({"socket.bmp", "a socket"});
    }
    // A character device with the numbers of /dev/null: creating one needs root, as in CI.
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    // The device numbers are taken from the real /dev/null. Where the node cannot be made, the
    // case is left out with a message and the other cases still run.
    if (::mknod(folder.Path("null.bmp").c_str(), S_IFCHR | 0666, null.st_rdev) == 0) {
        cases.push_back({"null.bmp", "a character device"});
    } else {
        std::cout << "not checked: a character device as the target (mknod: "
                  << std::strerror(errno) << ")\n";
    }
    // Taken once all the nodes exist. Each refusal must leave exactly this listing, with no
    // temporary file added and no node gone.
    const std::vector<std::string> names = folder.Names();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string target = folder.Path(test.name);
        const NodeIdentity before = IdentityOf(target);
        for (const bool unnamed : {true, false}) {
            CopyOptions options;
            options.unnamedTemporaryFile = unnamed;
            try {
                // The plan is empty and the source is good, so the target is the only reason left
                // to refuse.
                WritePlannedCopy(SourceFile(input), target, stores::Plan(), options);
                ADD_FAILURE() << "written";
            } catch (const FileError& error) {
                EXPECT_EQ(std::string(error.what()),
                          "Cannot write \"" + target + "\": it is not a regular file but " +
                              test.kind + ", which is never written into or replaced.");
            }
            EXPECT_EQ(IdentityOf(target), before);
            EXPECT_EQ(folder.Names(), names);
        }
    }
}

TEST(PlannedCopyTest, ANameUpToNameMaxIsWrittenAndTheTemporaryNameFitsNameMax) {
    const TempFolder folder;
    const std::vector<std::uint8_t> source = PatternBytes(70000);
    std::string accented;
    // Two bytes at a time up to 250 bytes, which is 125 characters. The name is too long to be
    // kept whole in a temporary name and so has to be cut.
    while (accented.size() + 2 <= 250) {
        accented += "\xC3\xA9";  // é, two bytes in UTF-8
    }
    // A temporary name adds 29 bytes: a dot in front and 28 bytes behind. With a NAME_MAX of 255
    // this leaves 226 for the name, so 227 is the first length that must be cut. NAME_MAX itself
    // is the longest name a target can have.
    const std::vector<std::string> names = {std::string(227, 'a'), std::string(250, 'b'),
                                            std::string(NAME_MAX, 'c'), accented};
    for (const std::string& name : names) {
        for (const bool unnamed : {true, false}) {
            for (const bool existing : {false, true}) {
                SCOPED_TRACE(std::to_string(name.size()) + " bytes, unnamed " +
                             std::to_string(unnamed) + " existing " + std::to_string(existing));
                const std::string input = folder.Write("in.bmp", source);
                const std::string target = folder.Path(name);
                if (existing) {
                    folder.Write(name, Bytes(3, 0));
                }
                CopyOptions options;
                options.unnamedTemporaryFile = unnamed;
                stores::Plan plan;
                plan.Replace(38, Bytes(8, 0x42));
                WritePlannedCopy(SourceFile(input), target, plan, options);
                EXPECT_EQ(ReadFileBytes(target), stores::ApplyPlan(source, plan));
                std::vector<std::string> expected = {"in.bmp", name};
                // The names of a, b and c come before in.bmp, the accented one after it, since its
                // first byte is 0xC3. Sorting spares the test from knowing which.
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(folder.Names(), expected);
                // Removed so that the next round starts without a target unless existing asks for
                // one.
                std::filesystem::remove(target);
            }
        }
        const std::string temporary = TemporaryNameFor(name, 0x0123456789ABCDEF);
        EXPECT_LE(temporary.size(), std::size_t{NAME_MAX});
        EXPECT_TRUE(temporary.ends_with(".bmpdpi.0123456789abcdef.tmp")) << temporary;
        // Takes off the leading dot and the 28 bytes at the end. What is left must be the
        // beginning of the target's name.
        const std::string kept =
            temporary.substr(1, temporary.size() - 1 - std::strlen(".bmpdpi.0123456789abcdef.tmp"));
        EXPECT_TRUE(name.starts_with(kept));
        // In UTF-8 the bytes after the first of a character have the form 10xxxxxx. If the name
        // was cut, the first byte dropped must not be one of them: 0xA9 & 0xC0 is 0x80 and would
        // mean a cut inside é, while 0xC3 & 0xC0 is 0xC0 and starts a new character.
        EXPECT_TRUE(kept.size() == name.size() ||
                    (static_cast<unsigned char>(name[kept.size()]) & 0xC0) != 0x80)
            << "cut inside a character";
    }
    // A short name is kept whole, and the number is padded to 16 lower-case hexadecimal digits, so
    // the part added has the same length for small and large numbers.
    EXPECT_EQ(TemporaryNameFor("in.bmp", 0xFF), ".in.bmp.bmpdpi.00000000000000ff.tmp");
}

// Descriptors 1 and 2 closed for one scope, as a program started with ">&- 2>&-" has them.
class StandardOutputAndErrorClosed {
  public:
    // The copies are made before the streams are closed, and at 10 or above, so they do not take
    // up the low numbers that the test wants free.
    StandardOutputAndErrorClosed()
        : savedOut_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10)),
          savedErr_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10)) {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    }
    // The body runs before the members are destroyed, so the saved descriptors are still open when
    // dup2 puts them back on 1 and 2.
    ~StandardOutputAndErrorClosed() {
        ::dup2(savedOut_.Get(), STDOUT_FILENO);
        ::dup2(savedErr_.Get(), STDERR_FILENO);
    }
    // One object closes the streams and puts them back. A copy would restore them a second time,
    // at the end of another scope.
    StandardOutputAndErrorClosed(const StandardOutputAndErrorClosed&) = delete;
    StandardOutputAndErrorClosed& operator=(const StandardOutputAndErrorClosed&) = delete;

  private:
    UniqueFd savedOut_;
    UniqueFd savedErr_;
};

// open returns the lowest free descriptor. With 1 and 2 closed, a file opened by the copy could
// become standard output, and a report printed meanwhile would land in the picture.
TEST(PlannedCopyTest, WithStandardStreamsClosedNoFileGetsTheirDescriptorsSoReportsMissIt) {
    const TempFolder folder;
    const std::vector<std::uint8_t> source = PatternBytes(300000);
    const std::string input = folder.Write("in.bmp", source);
    const std::string report = "in.bmp: 72 x 72 dpi\n";
    for (const bool unnamed : {true, false}) {
        bool reportsLanded = false;
        {
            // Opened first, so that the folder and the copy are the first files opened with the
            // streams closed, as in a worker that starts its second file.
            const SourceFile opened(input);
            // Declared after opened and so destroyed before it. The streams are back at the end of
            // this block, and the expectations stand behind it because a failure has to be
            // printed.
            const StandardOutputAndErrorClosed closed;
            CopyOptions options;
            options.unnamedTemporaryFile = unnamed;
            options.chunkBytes = 65536;
            // What the thread that prints reports does meanwhile.
            options.onProgress = [&](std::uint64_t) {
                // Both writes should fail because nothing is open there. After one has succeeded,
                // the short circuit stops further writes, and the flag keeps the result until it
                // can be reported.
                for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
                    reportsLanded =
                        reportsLanded || ::write(stream, report.data(), report.size()) > 0;
                }
            };
            WritePlannedCopy(opened, folder.Path("out.bmp"), stores::Plan(), options);
        }
        EXPECT_FALSE(reportsLanded);
        EXPECT_EQ(ReadFileBytes(folder.Path("out.bmp")), source);
    }
}

TEST(AdvanceCopyTest, EveryPlanIsWrittenOverAnAdvanceCopyAsWithoutOne) {
    const TempFolder folder;
    const std::vector<std::uint8_t> source = PatternBytes(kSourceBytes);
    const std::string input = folder.Write("in.bmp", source);
    for (const PlanCase& test : PlanCases()) {
        const stores::Plan plan = PlanOf(test);
        for (const bool kernelCopy : {true, false}) {
            for (const bool unnamed : {true, false}) {
                SCOPED_TRACE(std::string(test.what) + " kernel " + std::to_string(kernelCopy) +
                             " unnamed " + std::to_string(unnamed));
                const std::string target = folder.Path("out.bmp");
                // StartAdvanceCopy returns null when the target exists, so the file of the round
                // before has to go first.
                std::filesystem::remove(target);
                CopyOptions options;
                options.kernelCopy = kernelCopy;
                options.unnamedTemporaryFile = unnamed;
                options.chunkBytes = 4096;
                const SourceFile opened(input);
                // The last argument is the smallest source size for which a copy is started ahead.
                // 0 starts one whatever the size.
                std::unique_ptr<AdvanceCopy> advance = StartAdvanceCopy(opened, target, options, 0);
                ASSERT_NE(advance, nullptr);
                std::uint64_t lastProgress = 0;
                // Set after the start, for the call that writes the plan. Its reports must rise
                // and end at the full output size here too, although bytes may already have been
                // copied ahead.
                options.onProgress = [&](std::uint64_t written) {
                    EXPECT_GT(written, lastProgress);
                    lastProgress = written;
                };
                options.advanceCopy = advance.get();
                WritePlannedCopy(opened, target, plan, options);
                EXPECT_EQ(ReadFileBytes(target), stores::ApplyPlan(source, plan));
                EXPECT_EQ(lastProgress, plan.OutputSize(source.size()));
                EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
                // WritePlannedCopy has used up the advance copy. A second use is a mistake of the
                // caller and throws instead of writing the target again.
                EXPECT_THROW(advance->Finish(plan, options), std::logic_error) << "used once";
            }
        }
    }
}

// The names in folder that are temporary files of a copy.
std::size_t TemporaryNames(const TempFolder& folder) {
    const std::vector<std::string> names = folder.Names();
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), IsTemporaryName));
}

// Abandoned (the file is refused or faulty) or written over anew for a plan that inserts, the
// copy made ahead stops and leaves no temporary file.
TEST(AdvanceCopyTest, AnAdvanceCopyStopsAndLeavesNoTemporaryFileWhateverBecomesOfIt) {
    const TempFolder folder;
    const std::string input = folder.Write("in.bmp", PatternBytes(kSourceBytes));
    const std::string target = folder.Path("out.bmp");
    stores::Plan inserting;
    // Inserts 21 bytes at 54 and removes none, so all source bytes from 54 on belong 21 further
    // along than in a plain copy of the source.
    inserting.Add({54, 0, Bytes(21, 0xE1)});
    enum class Ending { kDestroyed, kAbandoned, kPlanThatInserts };
    for (const Ending ending : {Ending::kDestroyed, Ending::kAbandoned, Ending::kPlanThatInserts}) {
        SCOPED_TRACE(static_cast<int>(ending));
        std::filesystem::remove(target);
        CopyOptions options;
        // Named, so that the temporary file can be seen; steps of a page, so that the copy is
        // still under way when it is abandoned.
        options.unnamedTemporaryFile = false;
        options.chunkBytes = 4096;
        // Atomic because the copy's thread counts while the test's thread reads.
        std::atomic<int> steps{0};
        options.onProgress = [&](std::uint64_t) { ++steps; };
        const SourceFile opened(input);
        std::unique_ptr<AdvanceCopy> advance = StartAdvanceCopy(opened, target, options, 0);
        ASSERT_NE(advance, nullptr);
        // The temporary file is there as soon as StartAdvanceCopy returns. This also shows that
        // TemporaryNames can see it, without which the 0 expected below would prove nothing.
        EXPECT_EQ(TemporaryNames(folder), 1u);
        if (ending == Ending::kAbandoned) {
            advance->Abandon();
        } else if (ending == Ending::kPlanThatInserts) {
            // Separate options without a callback, so that steps counts the copy made ahead and
            // not the writing of the plan. The pointer does not own the copy, so advance must
            // outlive the call.
            CopyOptions writing;
            writing.advanceCopy = advance.get();
            WritePlannedCopy(opened, target, inserting, writing);
            EXPECT_EQ(ReadFileBytes(target),
                      stores::ApplyPlan(PatternBytes(kSourceBytes), inserting));
        } else {
            advance.reset();
        }
        EXPECT_EQ(TemporaryNames(folder), 0u);
        // Read before the folder is listed and compared after it. A thread still copying pages
        // would have that time to raise the count.
        const int stepsAfter = steps.load();
        const std::vector<std::string> expected =
            ending == Ending::kPlanThatInserts ? std::vector<std::string>{"in.bmp", "out.bmp"}
                                               : std::vector<std::string>{"in.bmp"};
        EXPECT_EQ(folder.Names(), expected);
        EXPECT_EQ(steps.load(), stepsAfter) << "the copy's thread has stopped";
    }
}

TEST(AdvanceCopyTest, ASourceThatChangesSizeDuringAnAdvanceCopyIsCaughtAndNothingIsLeft) {
    const TempFolder folder;
    const std::string target = folder.Path("out.bmp");
    stores::Plan sameSize;
    // Eight bytes replace eight, so the plan moves nothing and itself gives no reason to drop what
    // was copied ahead. The error has to come from the changed source.
    sameSize.Replace(38, Bytes(8, 0x13));
    struct Case {
        const char* what;
        std::uint64_t newSize;
        const char* said;
    };
    const Case cases[] = {
        {"cut in half", kSourceBytes / 2, "became shorter while it was being copied"},
        {"grown", kSourceBytes + 100, "changed its size while it was being copied"},
    };
    for (const Case& test : cases) {
        for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(std::string(test.what) + " unnamed " + std::to_string(unnamed));
            // Written anew in each round, since the round before has left the file cut or grown.
            const std::string input = folder.Write("in.bmp", PatternBytes(kSourceBytes));
            CopyOptions options;
            options.unnamedTemporaryFile = unnamed;
            options.chunkBytes = 4096;
            // On the copy's thread, after its first step: another program changes the file.
            std::atomic<bool> changed{false};
            options.onProgress = [&](std::uint64_t) {
                // exchange returns the old value, so the file is resized on the first report and
                // not again.
                if (!changed.exchange(true)) {
                    std::filesystem::resize_file(input, test.newSize);
                }
            };
            const SourceFile opened(input);
            // The callback holds references to changed, input and test. advance is declared after
            // changed and options and so is destroyed first, also when the test leaves early.
            std::unique_ptr<AdvanceCopy> advance = StartAdvanceCopy(opened, target, options, 0);
            ASSERT_NE(advance, nullptr);
            CopyOptions writing;
            writing.advanceCopy = advance.get();
            try {
                WritePlannedCopy(opened, target, sameSize, writing);
                ADD_FAILURE() << "the change was not seen";
            } catch (const FileError& error) {
                EXPECT_NE(std::string(error.what()).find(test.said), std::string::npos)
                    << error.what();
            }
            // Without this the test could not tell a change that went unnoticed from one that was
            // not made.
            EXPECT_TRUE(changed.load());
            EXPECT_EQ(folder.Names(), std::vector<std::string>{"in.bmp"});
        }
    }
}

TEST(AdvanceCopyTest, NoAdvanceCopyIsStartedWhereItCannotPayOrTheTargetExists) {
    const TempFolder folder;
    const std::string input = folder.Write("in.bmp", PatternBytes(kSourceBytes));
    const SourceFile opened(input);
    CopyOptions options;
    // The size limit is inclusive: a source one byte below it gets no advance copy, a source of
    // exactly that size does.
    EXPECT_EQ(StartAdvanceCopy(opened, folder.Path("out.bmp"), options, kSourceBytes + 1), nullptr);
    // The pointer returned is a temporary and is destroyed at the end of this statement, which
    // ends the copy. out.bmp must therefore be missing from the last listing.
    EXPECT_NE(StartAdvanceCopy(opened, folder.Path("out.bmp"), options, kSourceBytes), nullptr);
    EXPECT_EQ(StartAdvanceCopy(opened, input, options, 0), nullptr) << "the source itself";
    folder.Write("old.bmp", Bytes(3, 1));
    EXPECT_EQ(StartAdvanceCopy(opened, folder.Path("old.bmp"), options, 0), nullptr);
    std::filesystem::create_directory(folder.Path("sub"));
    EXPECT_EQ(StartAdvanceCopy(opened, folder.Path("sub"), options, 0), nullptr);
    // A missing folder gives null here, not an exception.
    EXPECT_EQ(StartAdvanceCopy(opened, folder.Path("missing/out.bmp"), options, 0), nullptr);
    // new.bmp does not exist and its folder does, so the flag alone is the reason for the null
    // below.
    options.replacingSource = true;
    EXPECT_EQ(StartAdvanceCopy(opened, folder.Path("new.bmp"), options, 0), nullptr);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "old.bmp", "sub"}));
}

}  // namespace
}  // namespace bmpdpi::files
