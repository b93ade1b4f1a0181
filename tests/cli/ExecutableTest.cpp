// Runs the built program as a shell would, to check what only the real process shows: its exit
// status, which stream gets what, and that it needs no Qt libraries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "SpawnedCommand.h"

namespace bmpdpi::cli {
namespace {

using test::MakeBmp24;
using test::ReadFileBytes;
using test::Spawn;
using test::SpawnActions;
using test::WithFields;

// What a finished run left behind. RunShell passes on -1 as the status when a signal killed the
// process; no real exit status can be -1.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts the program with no shell between, so arguments need no quoting. An empty workingFolder
// leaves the child in the test's own folder. The checks are EXPECT because ASSERT cannot stand in
// a function that returns a value.
ProcessResult RunProgramProcess(const std::vector<std::string>& arguments,
                                const std::string& workingFolder = {}) {
    QStringList list;
    for (const std::string& argument : arguments) {
        list << QString::fromStdString(argument);
    }
    QProcess process;
    if (!workingFolder.empty()) {
        process.setWorkingDirectory(QString::fromStdString(workingFolder));
    }
    process.start(QStringLiteral(BMPDPI_CLI_EXECUTABLE), list);
    // While waiting, QProcess takes in what the child writes to both pipes, so a long output
    // cannot fill a pipe and stall the child.
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

// How a process ended: its exit status, or the signal that killed it.
struct Ending {
    int exitStatus = -1;
    int signal = 0;
};

// Runs the program with the given file descriptors as its standard output and error, and no
// other open descriptor of this process's choosing; argv[0] is the program unless shellScript is
// given, which then runs with the program and the arguments as "$0" "$@".
Ending SpawnProgram(const std::vector<std::string>& arguments, int outFd, int errFd,
                    const std::string& shellScript = {}) {
    // With a script the words are /bin/sh -c script program arguments, and sh numbers the words
    // after the script from $0: {"info", "a.bmp"} gives $1 = info and $2 = a.bmp.
    std::vector<std::string> words;
    if (!shellScript.empty()) {
        words = {"/bin/sh", "-c", shellScript};
    }
    words.emplace_back(BMPDPI_CLI_EXECUTABLE);
    words.insert(words.end(), arguments.begin(), arguments.end());
    SpawnActions actions;
    actions.Duplicate(outFd, STDOUT_FILENO).Duplicate(errFd, STDERR_FILENO);
    const pid_t pid = Spawn(std::move(words), actions);
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // waitpid without WUNTRACED returns for a child that has ended, either by a signal or by
    // exiting, so once this test is false WEXITSTATUS is valid.
    if (WIFSIGNALED(status)) {
        return {.exitStatus = -1, .signal = WTERMSIG(status)};
    }
    return {.exitStatus = WEXITSTATUS(status), .signal = 0};
}

// The write end of a pipe whose read end is already closed: every write to it fails with EPIPE
// (and raises SIGPIPE).
class ClosedPipe {
  public:
    // The read end is closed at once: while one is open anywhere, writes to the pipe can succeed.
    ClosedPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        ::close(fds_[0]);
    }
    ~ClosedPipe() { ::close(fds_[1]); }
    // A copy would close the same descriptor number a second time, perhaps after the number had
    // been given to another file.
    ClosedPipe(const ClosedPipe&) = delete;
    ClosedPipe& operator=(const ClosedPipe&) = delete;
    int WriteEnd() const { return fds_[1]; }

  private:
    int fds_[2] = {-1, -1};
};

class NullDevice {
  public:
    // O_CLOEXEC keeps this descriptor itself out of the child; the copies that dup2 puts on 1 and
    // 2 do not carry the flag and stay open there.
    NullDevice() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~NullDevice() { ::close(fd_); }
    NullDevice(const NullDevice&) = delete;
    NullDevice& operator=(const NullDevice&) = delete;
    int Fd() const { return fd_; }

  private:
    int fd_;
};

TEST(ExecutableTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
    const ProcessResult help = RunProgramProcess({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind from position 0 can match nowhere but at the start, so this means "starts with".
    EXPECT_EQ(help.out.rfind("Usage: bmpdpi-cli", 0), 0u);
    EXPECT_EQ(help.err, "");
    const ProcessResult version = RunProgramProcess({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("bmpdpi-cli ", 0), 0u);
}

TEST(ExecutableTest, WrongUsageExitsWithTwoAndAHintOnStandardError) {
    // The first element spells out its type because the type of the list is deduced from it. The
    // cases are no command at all, a set that does not say where to write, and an unknown option.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"set", "--dpi", "72", "a.bmp"}, {"info", "--bogus", "a"}}) {
        const ProcessResult result = RunProgramProcess(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Try \"bmpdpi-cli --help\""), std::string::npos) << result.err;
    }
}

// The test folder is the working folder, so a stray output would show in the listing at the end.
// Among the cases are an option without its value, an abbreviated option, a value given to a flag
// and standard input named twice.
TEST(ExecutableTest, UsageErrorsOfEveryKindExitWithTwoAndWriteNothing) {
    const test::TempFolder folder;
    const std::string input = folder.Write("t.bmp", MakeBmp24(2, 2, 3780, 3780));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"set", "--dpi", "72", "t.bmp", "-o"},
          {"set", "-nx", "--dpi", "72", "--in-place", "t.bmp"},
          {"set", "--d", "72", "--in-place", "t.bmp"},
          {"set", "--dpi", "72", "--in-place=yes", "t.bmp"},
          {"set", "--dpi", "72x", "--in-place", "t.bmp"},
          {"check", "t.bmp"},
          {"info", "-", "-"},
          {"frobnicate", "t.bmp"}}) {
        const ProcessResult result = RunProgramProcess(arguments, folder.Root());
        // arguments[1] labels the failing case, so each case needs at least two words.
        EXPECT_EQ(result.status, 2) << arguments[1] << result.err;
        EXPECT_EQ(result.out, "") << arguments[1];
        EXPECT_NE(result.err.find("Try \"bmpdpi-cli --help\""), std::string::npos) << result.err;
    }
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"t.bmp"});
}

TEST(ExecutableTest, AnOptionsValueThatLooksLikeAnOptionNamesAFile) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> bytes = MakeBmp24(2, 2, 3780, 3780);
    folder.Write("t.bmp", bytes);
    const ProcessResult set =
        RunProgramProcess({"set", "--dpi", "72", "-o", "-h", "t.bmp"}, folder.Root());
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out.find("Usage"), std::string::npos) << "no help";
    // 72 dpi is 72 / 0.0254 = 2834.6 pixels per metre, rounded to 2835. The input has 3780, about
    // 96 dpi, so an unchanged copy would not match.
    EXPECT_EQ(ReadFileBytes(folder.Path("-h")), WithFields(bytes, 2835, 2835));
    // After "--" a lone "-" is a file name, not standard input. RunProgramProcess writes nothing
    // to the child's standard input, so the picture can come from this file alone.
    folder.Write("-", bytes);
    const ProcessResult info = RunProgramProcess({"info", "--json", "--", "-"}, folder.Root());
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.rfind("{", 0), 0u) << info.out;
    EXPECT_NE(info.out.find("\"file\":\"-\""), std::string::npos) << info.out;
}

TEST(ExecutableTest, CheckExitsWithZeroOnlyWhenEveryFilePasses) {
    const test::TempFolder folder;
    const std::string high = folder.Write("high.bmp", MakeBmp24(2, 2, 11811, 11811));
    const std::string low = folder.Write("low.bmp", MakeBmp24(2, 2, 2835, 2835));
    // 11811 pixels per metre is 11811 x 0.0254 = 299.9994 dpi, just under the limit, and still has
    // to pass: check allows for the rounding to whole pixels per metre. The 2835 of the other file
    // is 72.009 dpi and fails.
    EXPECT_EQ(RunProgramProcess({"check", "--min-dpi", "300", high}).status, 0);
    const ProcessResult failed = RunProgramProcess({"check", "--min-dpi", "300", high, low});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find(low + ": fails: "), std::string::npos) << failed.out;
    EXPECT_EQ(failed.err, "bmpdpi-cli: 1 passed, 1 failed\n");
}

TEST(ExecutableTest, SetExitsWithZeroWhenAllSucceedAndOneWhenAnyFails) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> bytes = MakeBmp24(5, 5, 3780, 3780);
    const std::string input = folder.Write("in.bmp", bytes);
    const std::string output = folder.Path("out.bmp");
    const ProcessResult ok = RunProgramProcess({"set", "--dpi", "72", "-o", output, input});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "") << "no progress bar when standard error is not a terminal";
    EXPECT_EQ(ReadFileBytes(output), WithFields(bytes, 2835, 2835));

    const std::string broken = folder.Write("broken.bmp", {'B', 'M'});
    const ProcessResult failed =
        RunProgramProcess({"set", "--dpi", "72", "--output-dir", folder.Path(""), broken, input});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("bmpdpi-cli: " + broken + ": skipped"), std::string::npos);
}

// The default action of SIGPIPE would kill the program at its first report to the closed pipe. A
// normal exit with the twelve copies whole shows that the failed write is taken as an error and
// the pictures are finished all the same.
TEST(ExecutableTest, AClosedPipeOnOutputOrErrorFailsTheRunWithoutKillingItOrLeavingTemporaryFiles) {
    const test::TempFolder folder;
    std::filesystem::create_directory(folder.Path("out"));
    const std::vector<std::uint8_t> bytes = MakeBmp24(700, 600, 3780, 3780);
    std::vector<std::string> arguments = {
        "set", "--dpi", "72", "--output-dir", folder.Path("out"), "--jobs", "4"};
    std::vector<std::string> outputNames;
    // The numbers 100 to 111 have equal length, so the order of creation is also the sorted order
    // the listing is compared with.
    for (int index = 0; index < 12; ++index) {
        // Appended rather than joined with +: GCC 12 at -O3 takes operator+ on a temporary for an
        // overlapping copy (-Wrestrict, GCC bug 105651).
        const std::string name =
            std::string("f").append(std::to_string(100 + index)).append(".bmp");
        arguments.push_back(folder.Write(name, bytes));
        outputNames.push_back(name);
    }
    // A file that fails, so that standard error has something to say too.
    arguments.push_back(folder.Write("broken.bmp", {'B', 'M'}));
    struct ClosedStreams {
        bool out;
        bool err;
    };
    for (const ClosedStreams closed : {ClosedStreams{true, false}, {false, true}, {true, true}}) {
        const ClosedPipe pipe;
        const NullDevice null;
        const Ending ending = SpawnProgram(arguments, closed.out ? pipe.WriteEnd() : null.Fd(),
                                           closed.err ? pipe.WriteEnd() : null.Fd());
        EXPECT_EQ(ending.signal, 0) << closed.out << closed.err;
        EXPECT_EQ(ending.exitStatus, 1) << closed.out << closed.err;
        EXPECT_EQ(folder.Names("out"), outputNames) << "no temporary file is left behind";
        for (const std::string& name : outputNames) {
            EXPECT_EQ(ReadFileBytes(folder.Path("out/" + name)), WithFields(bytes, 2835, 2835));
            std::filesystem::remove(folder.Path("out/" + name));
        }
    }
}

// A write beyond the limit raises SIGXFSZ, whose default action kills the process; here the run
// has to lose big.bmp and nothing else.
TEST(ExecutableTest, ACopyBeyondTheFileSizeLimitFailsAloneWithoutKillingTheRun) {
    const test::TempFolder folder;
    std::filesystem::create_directory(folder.Path("out"));
    const std::vector<std::uint8_t> small = MakeBmp24(5, 5, 3780, 3780);
    const std::string before = folder.Write("a.bmp", small);
    const std::string big = folder.Write("big.bmp", MakeBmp24(700, 600, 3780, 3780));
    // Named after the big file and run with one job, so its copy shows that the run went on past
    // the failure. It has 54 + 5 x 16 = 134 bytes, the big one 1,260,054.
    const std::string after = folder.Write("c.bmp", small);
    const NullDevice null;
    // 64 blocks of 512 or 1024 bytes, whichever the shell counts in: far below the big file.
    const Ending ending = SpawnProgram({"set", "--dpi", "72", "--jobs", "1", "--output-dir",
                                        folder.Path("out"), before, big, after},
                                       null.Fd(), null.Fd(), "ulimit -f 64 && exec \"$0\" \"$@\"");
    // The exec in the script turns the shell into the program, so this is the program's own
    // ending. Had it been a child of the shell, its death would show as an exit status above 128.
    EXPECT_EQ(ending.signal, 0);
    EXPECT_EQ(ending.exitStatus, 1);
    EXPECT_EQ(folder.Names("out"), (std::vector<std::string>{"a.bmp", "c.bmp"}));
    EXPECT_EQ(ReadFileBytes(folder.Path("out/c.bmp")), WithFields(small, 2835, 2835));
}

// Runs script with sh in folder, "$0" being the program; its status, and what it wrote to the
// files out.txt and err.txt there, unless it sends them elsewhere.
ProcessResult RunShell(const test::TempFolder& folder, const std::string& script) {
    const std::string quotedFolder = "'" + folder.Root() + "'";
    // O_TRUNC clears what an earlier script left, since a test may call this several times on the
    // same folder.
    const int out = ::open(folder.Path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(folder.Path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // && binds more loosely than |, so a whole pipeline in script depends on the cd. The status of
    // a pipeline is that of its last command.
    const Ending ending = SpawnProgram({}, out, err, "cd " + quotedFolder + " && " + script);
    ::close(out);
    ::close(err);
    const std::vector<std::uint8_t> outBytes = ReadFileBytes(folder.Path("out.txt"));
    const std::vector<std::uint8_t> errBytes = ReadFileBytes(folder.Path("err.txt"));
    return {ending.exitStatus, std::string(outBytes.begin(), outBytes.end()),
            std::string(errBytes.begin(), errBytes.end())};
}

// "-" reads standard input, -o - writes standard output, in every combination of pipes and
// files, and the picture written is byte for byte what set writes to a named file; a TIFF read
// from a pipe is spooled, since its stores lie anywhere in the file.
TEST(ExecutableTest, StandardInputAndOutputGiveTheBytesOfTheFilePath) {
    const test::TempFolder folder;
    folder.Write("in.bmp", MakeBmp24(700, 600, 3780, 3780));
    for (const char* data :
         {"png/pillow-dpi300.png", "jpeg/exiftool-exif.jpg", "cli/tiff-pages-300-150.tif"}) {
        const std::string name = "in" + std::filesystem::path(data).extension().string();
        folder.Write(name, ReadFileBytes(test::TestDataPath(data)));
    }
    for (const std::string name : {"in.bmp", "in.png", "in.jpg", "in.tif"}) {
        const ProcessResult reference =
            RunProgramProcess({"set", "--dpi", "72.5", "-o", "ref", name}, folder.Root());
        ASSERT_EQ(reference.status, 0) << reference.err;
        const std::vector<std::uint8_t> expected = ReadFileBytes(folder.Path("ref"));
        // If set had changed nothing, a plain copy of the input would pass the comparisons below.
        ASSERT_NE(expected, ReadFileBytes(folder.Path(name)));
        const std::string set = "\"$0\" set --dpi 72.5 ";
        // In order: pipe to pipe, file to pipe, named file to file, pipe to named file. In "-o -
        // -" the first dash is the output and the second the input. RunShell reads err.txt back.
        for (const std::string& script :
             {"cat " + name + " | " + set + "-o - - 2>err.txt | cat > result",
              set + "-o - - < " + name + " 2>err.txt | cat > result",
              set + "-o - " + name + " > result 2>err.txt",
              "cat " + name + " | " + set + "-o result - 2>err.txt"}) {
            // A result left by the script before could otherwise pass for this one's.
            std::filesystem::remove(folder.Path("result"));
            const ProcessResult result = RunShell(folder, script);
            // Where the script ends in cat this is cat's status, and the comparison of bytes tells
            // whether the program did its work.
            EXPECT_EQ(result.status, 0) << script << "\n" << result.err;
            EXPECT_EQ(ReadFileBytes(folder.Path("result")), expected) << script;
            const std::string said = result.out + result.err;
            // A store of whole pixels per metre turns 72.5 / 0.0254 = 2854.3 into 2854, which
            // reads back as 72.4916 and prints as 72.49. A store that can hold 72.5 itself prints
            // 72.50.
            EXPECT_TRUE(said.find("72.50 x 72.50 dpi") != std::string::npos ||
                        said.find("72.49 x 72.49 dpi") != std::string::npos)
                << script << "\n"
                << result.err;
        }
        const ProcessResult named = RunProgramProcess({"info", "--json", name}, folder.Root());
        const ProcessResult piped = RunShell(folder, "cat " + name + " | \"$0\" info --json -");
        EXPECT_EQ(piped.status, 0) << piped.err;
        std::string expectedJson = named.out;
        // The piped run reports "-" as its file, so the first mention of the name is swapped
        // before the two texts are compared whole.
        expectedJson.replace(expectedJson.find(name), name.size(), "-");
        EXPECT_EQ(piped.out, expectedJson);
    }
}

// --files-from reads names one a line, or with -0 each ending in a NUL byte, from a file or
// from standard input, so that find -print0 can hand over any name.
TEST(ExecutableTest, FilesFromTakesNamesWithSpacesAndNewlines) {
    const test::TempFolder folder;
    const std::vector<std::uint8_t> bytes = MakeBmp24(3, 2, 3780, 3780);
    for (const char* name : {"a b.bmp", "new\nline.bmp", "-"}) {
        folder.Write(name, bytes);
    }
    std::filesystem::create_directory(folder.Path("out"));
    // The doubled backslashes leave the escapes to printf, which makes \000 the NUL that ends each
    // name and \n the newline inside one.
    const ProcessResult nul = RunShell(
        folder,
        "printf 'a b.bmp\\000new\\nline.bmp\\000-\\000' | \"$0\" set --dpi 72 --files-from - "
        "-0 --output-dir out");
    EXPECT_EQ(nul.status, 0) << nul.err;
    EXPECT_EQ(folder.Names("out"), (std::vector<std::string>{"-", "a b.bmp", "new\nline.bmp"}));
    for (const char* name : {"a b.bmp", "new\nline.bmp", "-"}) {
        EXPECT_EQ(ReadFileBytes(folder.Path(std::string("out/") + name)),
                  WithFields(bytes, 2835, 2835))
            << name;
    }
    // Uses the long spellings of both options on the copies made above. Their 2835 pixels per
    // metre are 72.009 dpi, so they pass at 72.
    const ProcessResult found = RunShell(
        folder, "find out -type f -print0 | \"$0\" check --min-dpi 72 --files-from=- --null");
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("'out/new'$'\\n''line.bmp': passes"), std::string::npos) << found.out;
    const ProcessResult lines = RunShell(
        folder, "printf 'a b.bmp\\n\\nmissing.bmp\\n' > list && \"$0\" info --files-from list");
    EXPECT_EQ(lines.status, 1) << lines.err;
    EXPECT_EQ(lines.out.rfind("'a b.bmp': BMP", 0), 0u) << lines.out;
    EXPECT_NE(lines.err.find("bmpdpi-cli: missing.bmp: "), std::string::npos) << lines.err;
    const ProcessResult none =
        RunShell(folder, "printf '' | \"$0\" check --min-dpi 72 --files-from -");
    // A list without names is not wrong usage: check has nothing to fail and ends with 0.
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

TEST(ExecutableTest, InfoNeedsNoQtLibraries) {
    // The command is plain C++ and POSIX; "ldd" would show a Qt library linked in by mistake.
    QProcess ldd;
    ldd.start("ldd", {QStringLiteral(BMPDPI_CLI_EXECUTABLE)});
    // ASSERT, because a missing ldd would give an empty output, which contains no libQt6 either.
    ASSERT_TRUE(ldd.waitForFinished(30000));
    EXPECT_FALSE(ldd.readAllStandardOutput().contains("libQt6")) << "linked against Qt";
}

}  // namespace
}  // namespace bmpdpi::cli
