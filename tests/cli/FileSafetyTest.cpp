// What around the command could harm a user's files: closed standard streams, special files as
// outputs, long names, sparse inputs. Each case runs the command as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "NodeIdentity.h"
#include "SpawnedCommand.h"

namespace bmpdpi::cli {
namespace {

using bmpdpi::test::IdentityOf;
using bmpdpi::test::NodeIdentity;
using test::CommandWords;
using test::Contains;
using test::MakeBmp24;
using test::ReadFileBytes;
using test::RunInProcess;
using test::Spawn;
using test::SpawnActions;
using test::WithFields;

// Runs the built program with the given standard streams closed and the others on /dev/null, and
// returns its exit status (-1 when a signal killed it).
int RunWithStreamsClosed(const std::vector<std::string>& arguments,
                         const std::vector<int>& closedStreams) {
    SpawnActions actions;
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (std::find(closedStreams.begin(), closedStreams.end(), stream) != closedStreams.end()) {
            actions.Close(stream);
        } else {
            actions.Open(stream, "/dev/null", O_RDWR);
        }
    }
    const pid_t pid = Spawn(CommandWords(arguments), actions);
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Started with standard output closed, the program reopens it on /dev/null, so that the picture
// opened first does not get descriptor 1 and the report is never written into it. A report that
// then cannot be written is a write error, as coreutils programs make it: the status is 1 and
// standard error says so; a run with nothing to report succeeds, and the files are worked on.
TEST(FileSafetyTest, AClosedStandardOutputIsReopenedOnDevNullAndAReportOnItIsAWriteError) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> original = MakeBmp24(5, 5, 3780, 3780);
    const std::string input = folder.Write("in.bmp", original);
    EXPECT_EQ(RunWithStreamsClosed({"info", input}, {STDOUT_FILENO}), kExitSomeFileFailed);
    EXPECT_EQ(RunWithStreamsClosed({"info", input}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}),
              kExitSomeFileFailed);
    EXPECT_EQ(RunWithStreamsClosed({"--help"}, {STDOUT_FILENO}), kExitSomeFileFailed);
    EXPECT_EQ(ReadFileBytes(input), original);

    // The copy is written all the same; with --quiet there is nothing to report.
    for (const bool quiet : {false, true}) {
        const std::string output = folder.Path("out.bmp");
        std::vector<std::string> arguments = {"set", "--dpi", "72", "-o", output, input};
        if (quiet) {
            arguments.insert(arguments.begin() + 1, "--quiet");
        }
        SpawnActions actions;
        actions.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
            .Close(STDOUT_FILENO)
            .Open(STDERR_FILENO, folder.Path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        const pid_t pid = Spawn(CommandWords(arguments), actions);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), quiet ? kExitSuccess : kExitSomeFileFailed) << quiet;
        const std::vector<std::uint8_t> said = ReadFileBytes(folder.Path("err.txt"));
        EXPECT_EQ(Contains(std::string(said.begin(), said.end()),
                           "bmpdpi-cli: cannot write to standard output"),
                  !quiet)
            << quiet;
        EXPECT_EQ(ReadFileBytes(output), WithFields(original, 2835, 2835)) << quiet;
        EXPECT_EQ(ReadFileBytes(input), original);
        std::filesystem::remove(output);
    }
}

// With a standard stream closed, the first file opened would get its descriptor and the reports
// would be written into the picture (the original lost with --in-place). Many runs, because
// which file gets it depends on the timing of the two workers.
TEST(FileSafetyTest, ReportsNeverLandInAPictureWhenStandardStreamsAreClosed) {
    const test::TempFolder folder;
    constexpr int kFiles = 30;
    constexpr int kRunsPerStreams = 8;
    std::vector<std::vector<std::uint8_t>> originals;
    std::vector<std::string> files;
    for (int index = 0; index < kFiles; ++index) {
        originals.push_back(MakeBmp24(20 + index, 10, 3780, 3780));
        files.push_back(folder.Write("f" + std::to_string(100 + index) + ".bmp", originals.back()));
    }
    // A file that fails, so that standard error has something to say too.
    files.push_back(folder.Write("broken.bmp", {'B', 'M'}));
    const std::vector<std::vector<int>> closedStreams = {
        {STDOUT_FILENO, STDERR_FILENO},
        {STDOUT_FILENO},
        {STDERR_FILENO},
        {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    int run = 0;
    for (const std::vector<int>& closed : closedStreams) {
        for (int repeat = 0; repeat < kRunsPerStreams; ++repeat, ++run) {
            // Changing value each run, so that every run rewrites every file.
            const std::uint32_t pelsPerMetre = run % 2 == 0 ? 2835 : 3780;
            std::vector<std::string> arguments = {"set",    "--ppm", std::to_string(pelsPerMetre),
                                                  "--jobs", "2",     "--in-place"};
            arguments.insert(arguments.end(), files.begin(), files.end());
            ASSERT_EQ(RunWithStreamsClosed(arguments, closed), 1) << "run " << run;
            for (int index = 0; index < kFiles; ++index) {
                ASSERT_EQ(ReadFileBytes(files[static_cast<std::size_t>(index)]),
                          WithFields(originals[static_cast<std::size_t>(index)], pelsPerMetre,
                                     pelsPerMetre))
                    << "run " << run << ", " << files[static_cast<std::size_t>(index)];
            }
        }
    }
    EXPECT_EQ(folder.Names().size(), files.size()) << "no temporary file is left behind";
}

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A batch that replaces earlier outputs makes a temporary name for each just before its rename;
// a signal in the middle of it must leave none of them.
TEST(FileSafetyTest, ASignalInTheMiddleOfABatchLeavesNoTemporaryFile) {
    const test::TempFolder folder;
    std::filesystem::create_directory(folder.Path("out"));
    const std::vector<std::uint8_t> bytes = MakeBmp24(600, 500, 3780, 3780);
    constexpr int kFiles = 40;
    std::vector<std::string> inputs;
    for (int index = 0; index < kFiles; ++index) {
        const std::string name = "f" + std::to_string(100 + index) + ".bmp";
        inputs.push_back(folder.Write(name, bytes));
        folder.Write("out/" + name, bytes);
    }
    const std::string firstOutput = folder.Path("out/f100.bmp");
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        const ino_t before = InodeOf(firstOutput);
        std::vector<std::string> arguments = {
            "set", "--dpi", "72", "--jobs", "4", "--output-dir", folder.Path("out")};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        SpawnActions actions;
        actions.Open(STDOUT_FILENO, "/dev/null", O_WRONLY)
            .Open(STDERR_FILENO, "/dev/null", O_WRONLY);
        const pid_t pid = Spawn(CommandWords(arguments), actions);
        ASSERT_GT(pid, 0);
        // Until the first output has been replaced: the batch is under way.
        int status = 0;
        bool ended = false;
        while (InodeOf(firstOutput) == before) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
        }
        if (!ended) {
            ::kill(pid, signalNumber);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == signalNumber
                                        : WEXITSTATUS(status) == kExitSuccess);
        for (const std::string& name : folder.Names("out")) {
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
            EXPECT_EQ(ReadFileBytes(folder.Path("out/" + name)).size(), bytes.size()) << name;
        }
        EXPECT_EQ(folder.Names("out").size(), std::size_t{kFiles});
    }
}

// An existing output that is not a regular file is refused, never written into (a device could
// be a disk) nor renamed over (it could be the system's /dev/null).
TEST(FileSafetyTest, ANamedPipeOrADeviceAsTheOutputIsRefusedAndStaysWhatItWas) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> bytes = MakeBmp24(5, 5, 3780, 3780);
    const std::string input = folder.Write("in.bmp", bytes);
    std::filesystem::create_directory(folder.Path("out"));
    ASSERT_EQ(::mkfifo(folder.Path("fifo.bmp").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(folder.Path("out/in.bmp").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string node;
        std::string kind;
    };
    std::vector<Case> cases = {
        {{"set", "--dpi", "72", "-o", folder.Path("fifo.bmp"), input},
         folder.Path("fifo.bmp"),
         "a named pipe"},
        {{"set", "--dpi", "72", "--output-dir", folder.Path("out"), input},
         folder.Path("out/in.bmp"),
         "a named pipe"},
    };
    // A character device with the numbers of /dev/null: creating one needs root, as in CI.
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    if (::mknod(folder.Path("null.bmp").c_str(), S_IFCHR | 0666, null.st_rdev) == 0) {
        cases.push_back({{"set", "--dpi", "72", "-o", folder.Path("null.bmp"), input},
                         folder.Path("null.bmp"),
                         "a character device"});
    } else {
        std::cout << "not checked: a character device as the output (mknod: "
                  << std::strerror(errno) << ")\n";
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.node);
        const NodeIdentity before = IdentityOf(test.node);
        const auto result = RunInProcess(test.arguments);
        EXPECT_EQ(result.status, kExitSomeFileFailed);
        EXPECT_TRUE(Contains(result.err, "Cannot write \"" + test.node +
                                             "\": it is not a regular file but " + test.kind))
            << result.err;
        EXPECT_EQ(IdentityOf(test.node), before);
    }
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"fifo.bmp", "in.bmp", "null.bmp", "out"}));
    EXPECT_EQ(folder.Names("out"), std::vector<std::string>{"in.bmp"});
    EXPECT_EQ(ReadFileBytes(input), bytes);
}

// "-o /dev/stdout" with standard output on a pipe: the path leads through /proc/self/fd/1 to
// the pipe. A link of our own stands in for the system's /dev/stdout.
TEST(FileSafetyTest, AnOutputThatLeadsToStandardOutputOnAPipeIsRefusedAndTheLinkStays) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> bytes = MakeBmp24(5, 5, 3780, 3780);
    const std::string input = folder.Write("in.bmp", bytes);
    const std::string link = folder.Path("stdout.bmp");
    std::filesystem::create_symlink("/proc/self/fd/1", link);
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    SpawnActions actions;
    actions.Duplicate(pipeFds[1], STDOUT_FILENO).Open(STDERR_FILENO, "/dev/null", O_WRONLY);
    const pid_t pid = Spawn(CommandWords({"set", "--dpi", "72", "-o", link, input}), actions);
    ASSERT_GT(pid, 0);
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitSomeFileFailed);
    EXPECT_EQ(out, "") << "nothing reaches the pipe";
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "/proc/self/fd/1");
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.bmp", "stdout.bmp"}));
}

TEST(FileSafetyTest, AFileWithANameOfUpToNameMaxBytesIsSetInPlaceAndCopied) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> bytes = MakeBmp24(5, 5, 3780, 3780);
    for (const std::size_t length : {std::size_t{250}, std::size_t{NAME_MAX}}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".bmp";
        const std::string copyName = std::string(length - 4, 'c') + ".bmp";
        const std::string input = folder.Write(name, bytes);
        const auto inPlace = RunInProcess({"set", "--dpi", "72", "--in-place", input});
        EXPECT_EQ(inPlace.status, kExitSuccess) << inPlace.err;
        EXPECT_EQ(ReadFileBytes(input), WithFields(bytes, 2835, 2835));
        const auto copy = RunInProcess({"set", "--dpi", "96", "-o", folder.Path(copyName), input});
        EXPECT_EQ(copy.status, kExitSuccess) << copy.err;
        EXPECT_EQ(ReadFileBytes(folder.Path(copyName)), WithFields(bytes, 3780, 3780));
        EXPECT_EQ(folder.Names(), (std::vector<std::string>{copyName, name}));
        std::filesystem::remove(input);
        std::filesystem::remove(folder.Path(copyName));
    }
}

std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    constexpr std::uint64_t kStatBlockBytes = 512;
    return static_cast<std::uint64_t>(status.st_blocks) * kStatBlockBytes;
}

// The whole file in one read (the byte-by-byte reader of the other tests is slow for 12 MB).
std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(file) << path;
    return bytes;
}

// A 2000 x 2000 24-bit BMP whose pixels are a hole: 12 MB long, a few kilobytes on the disk.
TEST(FileSafetyTest, ASparseBitmapStaysSparseInPlaceAndAsACopy) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> header = MakeBmp24(1, 1, 3780, 3780);
    constexpr std::int32_t kSide = 2000;
    std::vector<std::uint8_t> bytes(header.begin(), header.begin() + 54);
    const std::uint64_t size = 54 + std::uint64_t{kSide} * kSide * 3;
    test::PutU32(bytes, 2, static_cast<std::uint32_t>(size));
    test::PutU32(bytes, 18, kSide);
    test::PutU32(bytes, 22, kSide);
    test::PutU32(bytes, 34, static_cast<std::uint32_t>(size - 54));
    const std::string input = folder.Write("sparse.bmp", bytes);
    std::filesystem::resize_file(input, size);
    if (AllocatedBytes(input) > size / 2) {
        GTEST_SKIP() << "the file system of " << input << " keeps no holes";
    }
    const std::string output = folder.Path("out.bmp");
    const auto copy = RunInProcess({"set", "--dpi", "72", "-o", output, input});
    const auto inPlace = RunInProcess({"set", "--dpi", "300", "--in-place", input});
    EXPECT_EQ(copy.status, kExitSuccess) << copy.err;
    EXPECT_EQ(inPlace.status, kExitSuccess) << inPlace.err;
    for (const auto& [path, pelsPerMetre] :
         {std::pair{output, std::uint32_t{2835}}, std::pair{input, std::uint32_t{11811}}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(std::filesystem::file_size(path), size);
        EXPECT_LT(AllocatedBytes(path), std::uint64_t{1} << 20);
        std::vector<std::uint8_t> expected = WithFields(bytes, pelsPerMetre, pelsPerMetre);
        expected.resize(static_cast<std::size_t>(size));
        EXPECT_TRUE(ReadWholeFile(path) == expected);
    }
}

// -p keeps both times to the nanosecond, as cp -p does. Reading the input moves its access time
// where the file system updates it on reads (relatime: when it is older than the modification
// time, as here), so the times must be the ones seen when the input was opened.
TEST(FileSafetyTest, PreserveTimesKeepsTheAccessTimeAsTheInputHadItBeforeTheRun) {
    const test::TempFolder folder;
    const std::string input = folder.Write("in.bmp", MakeBmp24(5, 5, 3780, 3780));
    const struct timespec past[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    const std::string copy = folder.Path("copy.bmp");
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"set", "--dpi", "72", "-p", "-o", copy, input}, copy},
        {{"set", "--dpi", "300", "-p", "--in-place", input}, input},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.output);
        ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), past, 0), 0);
        const auto result = RunInProcess(test.arguments);
        ASSERT_EQ(result.status, kExitSuccess) << result.err;
        struct stat status {};
        ASSERT_EQ(::stat(test.output.c_str(), &status), 0);
        EXPECT_EQ(status.st_atim.tv_sec, past[0].tv_sec);
        EXPECT_EQ(status.st_atim.tv_nsec, past[0].tv_nsec);
        EXPECT_EQ(status.st_mtim.tv_sec, past[1].tv_sec);
        EXPECT_EQ(status.st_mtim.tv_nsec, past[1].tv_nsec);
    }
}

// While a -r run writes into out, another process swaps out (or a folder below it) for a
// symbolic link to the inputs. The swap is made from the copy hook of the first file, so that it
// happens, every run, after the plan and before the second file's copy is written.
TEST(FileSafetyTest, AnOutputFolderSwappedForALinkToTheInputsNeverSendsACopyOverAnInput) {
    struct Case {
        const char* what;
        std::string swapped;  // below the test folder
        std::string linkedTo;
        std::string written;  // where the second copy must be, below the test folder
        int status;
    };
    const Case cases[] = {
        {"the output folder", "out", "in", "out.real/sub/b.bmp", kExitSuccess},
        {"a folder below it", "out/sub", "in/sub", "", kExitSomeFileFailed},
    };
    const std::vector<std::uint8_t> bytes = MakeBmp24(5, 5, 3780, 3780);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const test::TempFolder folder;
        std::filesystem::create_directories(folder.Path("in/sub"));
        std::filesystem::create_directories(folder.Path("out/sub"));
        const std::string first = folder.Write("in/sub/a.bmp", bytes);
        const std::string second = folder.Write("in/sub/b.bmp", bytes);
        RunEnvironment environment;
        bool swapped = false;
        environment.onCopyProgress = [&](const std::string& source, std::uint64_t) {
            if (source == first && !swapped) {
                swapped = true;
                std::filesystem::rename(folder.Path(test.swapped),
                                        folder.Path(test.swapped + ".real"));
                std::filesystem::create_directory_symlink(folder.Path(test.linkedTo),
                                                          folder.Path(test.swapped));
            }
        };
        const auto result = RunInProcess({"set", "-r", "--jobs", "1", "--dpi", "72", "--output-dir",
                                          folder.Path("out"), folder.Path("in")},
                                         environment);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(result.status, test.status) << result.err;
        EXPECT_EQ(ReadFileBytes(first), bytes);
        EXPECT_EQ(ReadFileBytes(second), bytes);
        EXPECT_EQ(folder.Names("in/sub"), (std::vector<std::string>{"a.bmp", "b.bmp"}));
        if (!std::string(test.written).empty()) {
            EXPECT_EQ(ReadFileBytes(folder.Path(test.written)), WithFields(bytes, 2835, 2835));
        } else {
            EXPECT_TRUE(Contains(result.err, "b.bmp: Cannot write into \"" +
                                                 folder.Path("out/sub") + "\": it is not a folder"))
                << result.err;
        }
    }
}

// --output-dir makes the folder with its parents, as mkdir -p: 0777 less the umask; "-o DIR/"
// is the same.
TEST(FileSafetyTest, AMissingOutputFolderIsMadeWithItsParentsAndOWithASlashIsTheSame) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> bytes = MakeBmp24(5, 5, 3780, 3780);
    std::filesystem::create_directories(folder.Path("in/sub"));
    const std::string first = folder.Write("in/a.bmp", bytes);
    const std::string second = folder.Write("in/sub/b.bmp", bytes);
    const mode_t umaskBefore = ::umask(027);
    struct Case {
        std::vector<std::string> arguments;
        std::string made;  // the first folder that did not exist, below the test folder
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {{"--output-dir", folder.Path("x/y/z"), first, second},
         "x",
         {"x/y/z/a.bmp", "x/y/z/b.bmp"}},
        {{"-o", folder.Path("o/p") + "/", first, second}, "o", {"o/p/a.bmp", "o/p/b.bmp"}},
        {{"-r", "-o", folder.Path("r") + "//", folder.Path("in")}, "r", {"r/a.bmp", "r/sub/b.bmp"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.made);
        std::vector<std::string> arguments = {"set", "--dpi", "72"};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        const auto result = RunInProcess(arguments);
        EXPECT_EQ(result.status, kExitSuccess) << result.err;
        for (const std::string& written : test.written) {
            EXPECT_EQ(ReadFileBytes(folder.Path(written)), WithFields(bytes, 2835, 2835));
        }
        for (std::filesystem::path made =
                 std::filesystem::path(folder.Path(test.written[0])).parent_path();
             made.string().size() >= folder.Path(test.made).size(); made = made.parent_path()) {
            struct stat status {};
            ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
            EXPECT_EQ(status.st_mode & 07777, 0750u) << made;
        }
    }
    ::umask(umaskBefore);
    const auto dryRun = RunInProcess(
        {"set", "-n", "--dpi", "72", "--output-dir", folder.Path("never/made"), first});
    EXPECT_EQ(dryRun.status, kExitSuccess) << dryRun.err;
    EXPECT_FALSE(std::filesystem::exists(folder.Path("never")));
}

// What a run killed by SIGKILL between linking its copy under a temporary name and renaming it
// leaves: a whole copy, here a valid picture. Walks pass over it (-v says so) and never take it
// as an input; the next set that writes into its folder removes it, as nobody holds it locked.
TEST(FileSafetyTest, ATemporaryFileLeftByAKilledRunIsNoInputAndTheNextSetRemovesIt) {
    const test::TempFolder folder;
    std::filesystem::create_directory(folder.Path("in"));
    const std::vector<std::uint8_t> bytes = MakeBmp24(5, 5, 3780, 3780);
    const std::string input = folder.Write("in/a.bmp", bytes);
    const std::string stale = folder.Write("in/.a.bmp.bmpdpi.0123456789abcdef.tmp", bytes);
    const auto info = RunInProcess({"info", "-r", "-v", folder.Path("in")});
    EXPECT_EQ(info.status, kExitSuccess) << info.err;
    EXPECT_TRUE(Contains(info.out, stale + ": skipped: a temporary file of bmpdpi-cli"))
        << info.out;
    EXPECT_FALSE(Contains(info.out, stale + ": BMP")) << info.out;
    EXPECT_EQ(ReadFileBytes(stale), bytes);

    const auto set = RunInProcess({"set", "-r", "--dpi", "72", "--in-place", folder.Path("in")});
    EXPECT_EQ(set.status, kExitSuccess) << set.err;
    EXPECT_FALSE(Contains(set.out, stale)) << set.out;
    EXPECT_EQ(folder.Names("in"), std::vector<std::string>{"a.bmp"});
    EXPECT_EQ(ReadFileBytes(input), WithFields(bytes, 2835, 2835));
}

}  // namespace
}  // namespace bmpdpi::cli
