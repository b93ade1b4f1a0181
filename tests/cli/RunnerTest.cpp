/*
 * Drives the command line program inside the test process: each test writes pictures into a
 * temporary folder, passes an argument list to RunInProcess or RunProgram, and compares the exit
 * status, the two output streams and the bytes left on disk. A RunEnvironment handed along can
 * replace the streams, shrink the copy steps and hook into copying, which lets tests inject write
 * failures, record threads and ask for a progress bar without a real terminal. Within one test the
 * runs often build on each other, so their order matters: a first set writes the file that a later
 * check or second set reads.
 */
#include "cli/Runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"
#include "PngBuilder.h"

namespace bmpdpi::cli {
namespace {

using test::Contains;
using test::MakeBmp24;
using test::ReadFileBytes;
using test::RunInProcess;
using test::WithFields;

// "f100.bmp", "f101.bmp" ... (appended piece by piece: GCC 12 at -O3 warns falsely about + here)
std::string NumberedName(int index) {
    // Adding 100 keeps the number at three digits for indexes 0 to 899, so the names sort
    // alphabetically in numeric order: 0 gives f100.bmp and 23 gives f123.bmp.
    std::string name("f");
    name.append(std::to_string(100 + index));
    name.append(".bmp");
    return name;
}

// Thrown from the onCopyProgress hook to stand for a disk error in the middle of a copy. As a
// std::runtime_error it can be caught as std::exception, and its text is looked for in the
// program's message.
struct SimulatedWriteFailure : std::runtime_error {
    SimulatedWriteFailure() : std::runtime_error("simulated write failure: disk full") {}
};

// Gives each test a fresh folder and two pictures that differ in both size and resolution, so that
// mixing up files shows in the bytes.
class RunnerTest : public testing::Test {
  protected:
    // Runs before each test body, which is why listings of the root folder further down expect the
    // name "out" beside the pictures.
    void SetUp() override { std::filesystem::create_directory(folder_.Path("out")); }

    test::TempFolder folder_;
    // 3780 px/m x 0.0254 is 96.01 dpi, which reports show as 96, so setting 72 dpi has to change
    // this file.
    const std::vector<std::uint8_t> at96_ = MakeBmp24(9, 4, 3780, 3780);
    // 72 / 0.0254 is 2834.6, rounded to 2835 px/m. That is just what set --dpi 72 stores, so this
    // file counts as already right.
    const std::vector<std::uint8_t> at72_ = MakeBmp24(4, 9, 2835, 2835);
};

// One run mixes two good files with four that cannot be set. The second good one stands after the
// bad ones, so a run that stopped at the first failure would be noticed by its missing output.
TEST_F(RunnerTest, BadFilesAreReportedAndSkippedWhileTheOthersAreWritten) {
    const std::string good = folder_.Write("good.bmp", at96_);
    const std::string core = folder_.Write("core.bmp", test::MakeCoreBmp());
    const std::string text = folder_.Write("notes.bmp", {'h', 'e', 'l', 'l', 'o'});
    // A whole icon: a damaged one is refused as the window refuses it.
    const std::string ico = folder_.Write(
        "icon.ico", ReadFileBytes(test::TestDataPath("icon/imagemagick-4bit-32.ico")));
    const std::string missing = folder_.Path("missing.bmp");
    const std::string last = folder_.Write("last.bmp", at72_);

    const auto result = RunInProcess({"set", "--dpi", "72", "--output-dir", folder_.Path("out"),
                                      good, core, text, ico, missing, last});
    EXPECT_EQ(result.status, kExitSomeFileFailed);
    EXPECT_EQ(folder_.Names("out"), (std::vector<std::string>{"good.bmp", "last.bmp"}));
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/good.bmp")), WithFields(at96_, 2835, 2835));
    // Nothing had to change, so the copy equals the input byte for byte; with --output-dir the
    // file is still written there instead of being left out.
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/last.bmp")), at72_);
    EXPECT_TRUE(Contains(result.err, "bmpdpi-cli: " + core +
                                         ": skipped: it has no resolution "
                                         "fields"));
    EXPECT_TRUE(Contains(result.err, "bmpdpi-cli: " + text + ": skipped: not a valid picture"));
    EXPECT_TRUE(Contains(result.err, "bmpdpi-cli: " + ico +
                                         ": skipped: it has no resolution "
                                         "fields (icon)"));
    // A file that cannot be opened gets the open error without the word "skipped", unlike the
    // files that were read and then refused.
    EXPECT_TRUE(Contains(result.err, "bmpdpi-cli: " + missing + ": Cannot open"));
    EXPECT_TRUE(Contains(result.out, good + " -> "));
    EXPECT_TRUE(Contains(result.out, "72 x 72 dpi (2835 x 2835 px/m), was 96 x 96 dpi"));
    EXPECT_TRUE(Contains(result.out, last + " -> " + folder_.Path("out/last.bmp") +
                                         ": already 72 x 72 dpi (2835 x 2835 px/m); copied as it "
                                         "is"));
}

// Eight jobs work on 24 files and may finish out of order, yet the reports must come in argument
// order. The widths 1 to 24 make the outputs differ, which would reveal a picture written under
// another one's name.
TEST_F(RunnerTest, AllFilesSucceedingExitsWithZeroAndReportsInCommandLineOrder) {
    std::vector<std::string> arguments = {
        "set",    "--dpi", "300", "--dpi-y", "150", "--output-dir", folder_.Path("out"),
        "--jobs", "8"};
    for (int index = 0; index < 24; ++index) {
        // The stored resolution runs from 0 to 23 px/m across and is 0 down, so fields that hold
        // zero have to be replaced like the others.
        arguments.push_back(folder_.Write(NumberedName(index), MakeBmp24(index + 1, 3, index, 0)));
    }
    const auto result = RunInProcess(arguments);
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(result.err, "bmpdpi-cli: 24 set\n");
    std::size_t position = 0;
    for (int index = 0; index < 24; ++index) {
        const std::string name = NumberedName(index);
        // The search starts at the previous match, so a report that comes before its predecessor's
        // is not found and the assertion below stops the test.
        const std::size_t found = result.out.find(folder_.Path(name) + " -> ", position);
        ASSERT_NE(found, std::string::npos) << name;
        position = found;
        // 300 / 0.0254 = 11811.02 and 150 / 0.0254 = 5905.51, which round to 11811 and 5906 px/m.
        // --dpi alone would give both axes; --dpi-y replaces the vertical one.
        EXPECT_EQ(ReadFileBytes(folder_.Path("out/" + name)),
                  WithFields(MakeBmp24(index + 1, 3, index, 0), 11811, 5906));
    }
}

TEST_F(RunnerTest, InPlaceReplacesTheFileAndLeavesOneAlreadyThereUntouched) {
    const std::string changed = folder_.Write("changed.bmp", at96_);
    const std::string same = folder_.Write("same.bmp", at72_);
    // Taken before the run, since the inode and the times can tell a file left alone from one
    // rewritten with equal bytes, which a comparison of the content cannot.
    struct stat before {};
    ASSERT_EQ(::stat(same.c_str(), &before), 0);
    const auto result = RunInProcess({"set", "--ppm", "2835", "--in-place", changed, same});
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(ReadFileBytes(changed), WithFields(at96_, 2835, 2835));
    struct stat after {};
    ASSERT_EQ(::stat(same.c_str(), &after), 0);
    // Putting a new file in the old one's place would give the path another inode number, so an
    // equal number means that no replacement happened.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a file already at the resolution is not rewritten";
    // The change time moves with a write to the file or a change of its mode or times, and a
    // program cannot simply set it back. Seconds and nanoseconds both standing still therefore
    // rule out a rewrite of the same inode too.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "not even opened for writing";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(Contains(result.out, same + ": already 72 x 72 dpi (2835 x 2835 px/m); left as "
                                            "it is"));
    // The whole root folder is listed, so a temporary file left beside the two pictures would fail
    // the test.
    EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"changed.bmp", "out", "same.bmp"}));
}

TEST_F(RunnerTest, InPlaceThroughASymbolicLinkReplacesTheFileItPointsTo) {
    const std::string real = folder_.Write("real.bmp", at96_);
    const std::string link = folder_.Path("link.bmp");
    std::filesystem::create_symlink(real, link);
    const auto result = RunInProcess({"set", "--dpi", "72", "--in-place", link});
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    // Renaming a new file onto the path given would turn the link into a plain file and leave
    // real.bmp at 96 dpi. The link has to be resolved first, so link and target are checked
    // separately.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(real), WithFields(at96_, 2835, 2835));
}

TEST_F(RunnerTest, AFailingInPlaceWriteLeavesTheOldFileWholeAndTheOthersGoOn) {
    const std::string failing = folder_.Write("failing.bmp", at96_);
    const std::string fine = folder_.Write("fine.bmp", at96_);
    RunEnvironment environment;
    // With steps of 16 bytes the copy of even a 166-byte picture (54 bytes of headers and four
    // rows of 28) takes several steps, so a failure can strike in the middle of it.
    environment.copyChunkBytes = 16;
    environment.onCopyProgress = [&](const std::string& source, std::uint64_t written) {
        // Matched by path, so the other file copies undisturbed. 60 lies beyond the 54 header
        // bytes: the failure comes after the new resolution fields were copied, which is when a
        // write straight into the old file would already have changed it.
        if (source == failing && written > 60) {
            throw SimulatedWriteFailure();
        }
    };
    const auto result =
        RunInProcess({"set", "--dpi", "72", "--in-place", failing, fine}, environment);
    EXPECT_EQ(result.status, kExitSomeFileFailed);
    EXPECT_EQ(ReadFileBytes(failing), at96_);
    EXPECT_EQ(ReadFileBytes(fine), WithFields(at96_, 2835, 2835));
    EXPECT_TRUE(Contains(result.err, "bmpdpi-cli: " + failing + ": simulated write failure"));
    // Neither the failed attempt nor the finished one may leave a temporary file beside the
    // pictures.
    EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"failing.bmp", "fine.bmp", "out"}));
}

// An output is refused when it is an input under another path, so the files themselves have to be
// compared, not the strings. The cases reach an input by its own name, a hard link, a symbolic
// link, a path with a dot in it, its own folder, and a link waiting in the output folder.
TEST_F(RunnerTest, NeverWritesOverAnInputWithoutInPlace) {
    const std::string input = folder_.Write("in.bmp", at96_);
    const std::string other = folder_.Write("other.bmp", at96_);
    const std::string hardLink = folder_.Path("hard.bmp");
    std::filesystem::create_hard_link(input, hardLink);
    const std::string softLink = folder_.Path("soft.bmp");
    std::filesystem::create_symlink(input, softLink);
    const std::vector<std::vector<std::string>> cases = {
        {"set", "--dpi", "72", "-o", input, input},
        {"set", "--dpi", "72", "-o", hardLink, input},
        {"set", "--dpi", "72", "-o", softLink, input},
        {"set", "--dpi", "72", "-o", folder_.Root() + "/./in.bmp", input},
        {"set", "--dpi", "72", "--output-dir", folder_.Root(), input},
        // out/other.bmp is a link back to the input other.bmp.
        {"set", "--dpi", "72", "--output-dir", folder_.Path("out"), other}};
    // The cases above hold nothing but strings, so the link may be made after them, but it has to
    // exist before the loop comes to the last one.
    std::filesystem::create_symlink(other, folder_.Path("out/other.bmp"));
    for (const auto& arguments : cases) {
        const auto result = RunInProcess(arguments);
        // Element 4 is the output file or folder in each of the cases, which tells them apart in a
        // failure message.
        EXPECT_EQ(result.status, kExitSomeFileFailed) << arguments[4];
        EXPECT_TRUE(Contains(result.err, "never written over without --in-place")) << result.err;
        // Both pictures are compared after each case, because a write through one of the links
        // would land in one of them.
        EXPECT_EQ(ReadFileBytes(input), at96_);
        EXPECT_EQ(ReadFileBytes(other), at96_);
    }
    const auto dryRun = RunInProcess({"set", "--dpi", "72", "-o", input, input, "-n"});
    EXPECT_EQ(dryRun.status, kExitSomeFileFailed) << "the dry run refuses it the same way";
}

// Both inputs lead to out/scan.bmp. The first in the order given claims the name and the second is
// refused with a message naming the first; without such a claim the content would depend on which
// one was written last.
TEST_F(RunnerTest, TwoInputsOfOneNameIntoOneFolderWriteOnlyTheFirst) {
    std::filesystem::create_directory(folder_.Path("a"));
    std::filesystem::create_directory(folder_.Path("b"));
    const std::string first = folder_.Write("a/scan.bmp", at96_);
    const std::string second = folder_.Write("b/scan.bmp", at72_);
    const auto result =
        RunInProcess({"set", "--dpi", "72", "--output-dir", folder_.Path("out"), first, second});
    EXPECT_EQ(result.status, kExitSomeFileFailed);
    // The second input is 4 x 9 pixels instead of 9 x 4, so these bytes could not have come from
    // it.
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/scan.bmp")), WithFields(at96_, 2835, 2835));
    EXPECT_TRUE(Contains(result.err, second + ": skipped: its output"));
    EXPECT_TRUE(Contains(result.err, "is already the output of \"" + first + "\""));
}

// The second mention is refused and counts as a failure, although the file itself ends up set. Two
// passes would leave the same bytes, so it is the status and the message that show it was worked
// on once.
TEST_F(RunnerTest, OneFileNamedTwiceInPlaceIsWorkedOnOnce) {
    const std::string input = folder_.Write("in.bmp", at96_);
    const auto result = RunInProcess({"set", "--dpi", "72", "--in-place", input, input});
    EXPECT_EQ(result.status, kExitSomeFileFailed);
    EXPECT_EQ(ReadFileBytes(input), WithFields(at96_, 2835, 2835));
    EXPECT_TRUE(Contains(result.err, "is the same file as"));
}

// The target exists and holds another picture. That is allowed without --in-place because it is
// not an input of this run, and nothing of its former bytes may remain.
TEST_F(RunnerTest, OutputFileReplacesAnExistingOtherFileWhole) {
    const std::string input = folder_.Write("in.bmp", at96_);
    const std::string target = folder_.Write("existing.bmp", at72_);
    const auto result = RunInProcess({"set", "--dpi", "72", "--output", target, input});
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(ReadFileBytes(target), WithFields(at96_, 2835, 2835));
    EXPECT_EQ(ReadFileBytes(input), at96_);
}

TEST_F(RunnerTest, DryRunSaysWhatWouldChangeAndWritesNothing) {
    const std::string changed = folder_.Write("changed.bmp", at96_);
    const std::string same = folder_.Write("same.bmp", at72_);
    for (const char* destination : {"--in-place", "--output-dir"}) {
        std::vector<std::string> arguments = {"set", "--dpi", "72", "--dry-run", destination};
        // --in-place stands alone, while --output-dir needs its folder next. It is pushed before
        // the pictures, or the first picture would be taken for the folder.
        if (std::string(destination) == "--output-dir") {
            arguments.push_back(folder_.Path("out"));
        }
        arguments.push_back(changed);
        arguments.push_back(same);
        const auto result = RunInProcess(arguments);
        EXPECT_EQ(result.status, kExitSuccess) << result.err;
        EXPECT_TRUE(Contains(result.out,
                             ": would set 72 x 72 dpi (2835 x 2835 px/m), now 96 x 96 "
                             "dpi (3780 x 3780 px/m)"));
        // The wording for a file that is already right depends on the destination: in place
        // nothing would happen to it, while an output folder would still get a copy.
        EXPECT_TRUE(Contains(result.out, ": would " +
                                             std::string(destination == std::string("--in-place")
                                                             ? "leave it as it is"
                                                             : "copy it as it is") +
                                             ", already 72 x 72 dpi"));
        // Checked in both rounds, as the second one relies on the first having left the pictures
        // at their old resolution.
        EXPECT_EQ(ReadFileBytes(changed), at96_);
        EXPECT_TRUE(folder_.Names("out").empty());
    }
}

TEST_F(RunnerTest, QuietPrintsOnlyErrors) {
    const std::string good = folder_.Write("good.bmp", at96_);
    const std::string bad = folder_.Write("bad.bmp", {'x'});
    const auto result =
        RunInProcess({"set", "-q", "--dpi", "72", "--output-dir", folder_.Path("out"), good, bad});
    EXPECT_EQ(result.status, kExitSomeFileFailed);
    // The report on good.bmp is dropped, while the message about the bad file and the exit status
    // stay, so a script that runs quietly still learns of the failure.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(Contains(result.err, bad));
    EXPECT_FALSE(Contains(result.err, good));
    const auto info = RunInProcess({"info", "--quiet", good});
    EXPECT_EQ(info.status, kExitSuccess);
    // Both streams are joined because neither may hold anything: info on a good file has no result
    // but its text, and --quiet suppresses that.
    EXPECT_EQ(info.out + info.err, "");
}

// A missing output folder is made (FileSafetyTest); a file in its place is wrong usage.
TEST_F(RunnerTest, AnOutputFolderThatIsAFileIsWrongUsage) {
    const std::string input = folder_.Write("in.bmp", at96_);
    // The picture itself is given as the folder. kExitUsage instead of kExitSomeFileFailed says
    // that the command line is at fault, not one of the files, and the picture must come through
    // unchanged.
    const auto result = RunInProcess({"set", "--dpi", "72", "--output-dir", input, input});
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_TRUE(Contains(result.err, "the output folder \"" + input + "\" is not a folder"))
        << result.err;
    EXPECT_EQ(ReadFileBytes(input), at96_);
}

TEST_F(RunnerTest, AnOutputFileThatIsAFolderIsWrongUsage) {
    const std::string input = folder_.Write("in.bmp", at96_);
    // -o takes a single file, so a folder there is refused with a pointer to the option meant for
    // folders.
    const auto result = RunInProcess({"set", "--dpi", "72", "-o", folder_.Path("out"), input});
    EXPECT_EQ(result.status, kExitUsage);
    EXPECT_TRUE(Contains(result.err, "is a folder; use --output-dir")) << result.err;
}

TEST_F(RunnerTest, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    const std::string pipe = folder_.Path("pipe.bmp");
    // A plain open of a named pipe for reading blocks until something opens it for writing, and
    // nothing here does. The test would then hang instead of failing.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string good = folder_.Write("good.bmp", at96_);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"info", pipe, good},
          {"set", "--dpi", "72", "--output-dir", folder_.Path("out"), pipe, good}}) {
        const auto result = RunInProcess(arguments);
        EXPECT_EQ(result.status, kExitSomeFileFailed);
        EXPECT_TRUE(Contains(result.err,
                             pipe + ": Cannot open \"" + pipe + "\": it is not a regular file."))
            << result.err;
    }
    // Looked at after both runs: info writes nothing, and set went on to the good file after
    // refusing the pipe.
    EXPECT_EQ(folder_.Names("out"), std::vector<std::string>{"good.bmp"});
}

// Takes the bytes by value, so the caller's vector stays whole for the next case. size may not
// exceed the present length, since resize would then append zeros instead of cutting.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Changes one byte in a copy. offset has to lie inside the data, because operator[] does not check
// it.
std::vector<std::uint8_t> WithByte(std::vector<std::uint8_t> bytes, std::size_t offset,
                                   std::uint8_t value) {
    bytes[offset] = value;
    return bytes;
}

TEST_F(RunnerTest, EmbeddedJpegOrPngDataThatIsNotWhatItsHeaderSaysIsSkippedAsMalformed) {
    const std::vector<std::uint8_t> png = test::EmbeddedPngData();
    const std::vector<std::uint8_t> jpeg = test::JpegHeadersData();
    // In the compression field of a BMP header, 4 and 5 announce an embedded JPEG or PNG stream
    // instead of rows of pixels.
    constexpr std::uint32_t kJpeg = 4;
    constexpr std::uint32_t kPng = 5;
    // A stream, the compression value and width that the BMP header around it claims, and whether
    // the two fit together. The height is 2 in each case and is not varied.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        std::uint32_t compression;
        std::int32_t width;
        bool valid;
    };
    // The cuts follow from the PNG layout. The signature takes 8 bytes and the header chunk 25,
    // which ends at 33, so 20 falls inside that chunk and 40 after it. The end chunk takes 12
    // bytes for its length, type and checksum: cutting 12 removes just that, and cutting 20 also
    // takes the last 8 bytes of the chunk before it.
    const Case cases[] = {
        {"PNG as written", png, kPng, 3, true},
        {"PNG whose signature is broken", WithByte(png, 0, 0x88), kPng, 3, false},
        {"JPEG said to be PNG", jpeg, kPng, 3, false},
        {"PNG cut inside its header chunk", Cut(png, 20), kPng, 3, false},
        {"PNG cut before its image data", Cut(png, 40), kPng, 3, false},
        {"PNG cut inside its image data", Cut(png, png.size() - 20), kPng, 3, false},
        {"PNG without its end chunk", Cut(png, png.size() - 12), kPng, 3, false},
        {"PNG of another width than the BMP header's", png, kPng, 4, false},
        {"JPEG headers as written", jpeg, kJpeg, 3, true},
        {"JPEG without its third signature byte", WithByte(jpeg, 2, 0x00), kJpeg, 3, false},
        {"PNG said to be JPEG", png, kJpeg, 3, false},
        {"JPEG cut inside a segment", Cut(jpeg, 12), kJpeg, 3, false},
        {"JPEG cut before its scan", Cut(jpeg, 35), kJpeg, 3, false},
        {"JPEG of another width than the BMP header's", jpeg, kJpeg, 4, false},
    };
    for (const Case& test : cases) {
        const std::string input = folder_.Write(
            "in.bmp", test::MakeEmbeddedBmp(test.data, test.compression, test.width, 2));
        const auto set =
            RunInProcess({"set", "--dpi", "96", "--output-dir", folder_.Path("out"), input});
        // info reads the same file, as both commands have to judge it alike. With --json its
        // failure is an object on standard output, where set writes a message to standard error.
        const auto info = RunInProcess({"info", "--json", input});
        if (test.valid) {
            EXPECT_EQ(set.status, kExitSuccess) << test.what << set.err;
            EXPECT_EQ(folder_.Names("out"), std::vector<std::string>{"in.bmp"}) << test.what;
            EXPECT_EQ(info.status, kExitSuccess) << test.what << info.err;
        } else {
            EXPECT_EQ(set.status, kExitSomeFileFailed) << test.what;
            EXPECT_TRUE(
                Contains(set.err, input + ": skipped: not a valid picture (malformed file)"))
                << test.what << ": " << set.err;
            EXPECT_EQ(folder_.Names("out"), std::vector<std::string>{}) << test.what;
            EXPECT_TRUE(Contains(info.out, "\"error\":\"malformed\"")) << test.what << info.out;
        }
        // Clears the output before the next case, whose listing would otherwise show an old copy.
        // Removing a name that does not exist is no error, so the refused cases need no branch of
        // their own.
        std::filesystem::remove(folder_.Path("out/in.bmp"));
    }
}

TEST_F(RunnerTest, InfoPrintsEachFileInOrderAsTextOrJson) {
    const std::string first = folder_.Write("first.bmp", at96_);
    // The first two bytes announce a BMP and the file ends two bytes later, so it is reported as a
    // malformed picture.
    const std::string broken = folder_.Write("broken.bmp", {'B', 'M', 1, 2});
    const std::string second = folder_.Write("second.bmp", at72_);
    const auto text = RunInProcess({"info", first, broken, second});
    EXPECT_EQ(text.status, kExitSomeFileFailed);
    EXPECT_LT(text.out.find(first + ": BMP"), text.out.find(second + ": BMP"));
    // 3780 x 0.0254 = 96.012, printed with two decimals and then once more as a whole number.
    EXPECT_TRUE(Contains(text.out, "horizontal: 3780 px/m = 96.01 dpi (shown as 96)"));
    EXPECT_TRUE(Contains(text.err, "bmpdpi-cli: " + broken +
                                       ": not read: not a valid picture "
                                       "(malformed file)"));

    // Run with two workers, to show that the JSON lines keep the argument order as the text does.
    const auto json = RunInProcess({"info", "--json", "-j", "2", first, broken, second});
    EXPECT_EQ(json.status, kExitSomeFileFailed);
    const QStringList lines =
        QString::fromStdString(json.out).split(QLatin1Char(0x0a), Qt::SkipEmptyParts);
    // The broken file has a line as well, so line and argument match by position, and a caller
    // need not guess which file is absent.
    ASSERT_EQ(lines.size(), 3);
    const QStringList files = {QString::fromStdString(first), QString::fromStdString(broken),
                               QString::fromStdString(second)};
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const QJsonObject object = QJsonDocument::fromJson(lines[index].toUtf8()).object();
        EXPECT_EQ(object["file"].toString(), files[index]);
    }
    EXPECT_EQ(QJsonDocument::fromJson(lines[1].toUtf8()).object()["error"].toString(), "malformed");
    // 2835 px/m is 72.009 dpi, which shownDpi gives as the whole number 72.
    EXPECT_EQ(QJsonDocument::fromJson(lines[2].toUtf8())
                  .object()["resolution"]
                  .toObject()["vertical"]
                  .toObject()["shownDpi"]
                  .toInt(),
              72);
}

// A file the check table runs on: bytes written to the folder, or a fixture of tests/data/cli.
struct CheckCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Options placed between "check" and the file. A value may be an element of its own or be
    // joined to its option with an equals sign.
    std::vector<std::string> bounds;
    bool passes;
    // Compared straight after "fails: ", so it has to be the beginning of the reasons. One that
    // ends in a newline also says that no further reason follows. It is empty for a file that
    // passes.
    std::string reason;  // part of the failing line
};

std::vector<std::uint8_t> Fixture(const std::string& name) {
    return ReadFileBytes(test::TestDataPath("cli/" + name));
}

// tiff-300dpi.tif with XResolution and YResolution numerator/denominator: its two rationals,
// 300/1, lie at bytes 278 and 286 (little-endian).
std::vector<std::uint8_t> TiffAt(std::uint32_t numerator, std::uint32_t denominator) {
    std::vector<std::uint8_t> file = Fixture("tiff-300dpi.tif");
    for (const std::size_t offset : {std::size_t{278}, std::size_t{286}}) {
        for (std::size_t byte = 0; byte < 4; ++byte) {
            // Shifts of 0, 8, 16 and 24 take the lowest byte first and the cast drops the rest:
            // 16777217 is 0x01000001 and becomes 01 00 00 01. The denominator stands four bytes
            // after its numerator, so the two rationals fill bytes 278 to 293 and both axes get
            // the same value.
            file[offset + byte] = static_cast<std::uint8_t>(numerator >> (8 * byte));
            file[offset + 4 + byte] = static_cast<std::uint8_t>(denominator >> (8 * byte));
        }
    }
    return file;
}

TEST_F(RunnerTest, CheckPassesAFileOnlyWhenEveryStoreLiesWithinTheBounds) {
    const std::vector<std::uint8_t> icon =
        ReadFileBytes(test::TestDataPath("icon/imagemagick-4bit-32.ico"));
    std::vector<std::uint8_t> cutTiff = Fixture("tiff-300dpi.tif");
    // The resolution values lie at byte 278 and beyond, so 60 bytes leave a file that starts as a
    // TIFF but cannot be followed to its end.
    cutTiff.resize(60);
    std::vector<std::uint8_t> cutBmp = MakeBmp24(4, 4, 11811, 11811);
    // Four bytes short of the 54 that the headers take, so the headers themselves are cut and not
    // just the pixels.
    cutBmp.resize(50);
    const std::vector<std::string> atLeast300 = {"--min-dpi", "300"};
    // JFIF 73 dpi (the nearest it holds) and EXIF 145/2, as set writes 72.5 dpi.
    const std::string jpegIn = folder_.Write("in.jpg", Fixture("jpeg-jfif-72-exif-150.jpg"));
    // The program makes this file itself, so the cases below test that what set writes passes a
    // check at the same value. The status is asserted because the next line reads the result.
    ASSERT_EQ(RunInProcess({"set", "--dpi", "72.5", "-o", folder_.Path("72.5.jpg"), jpegIn}).status,
              kExitSuccess);
    const std::vector<std::uint8_t> jpeg72point5 = ReadFileBytes(folder_.Path("72.5.jpg"));
    // JFIF holds whole numbers, so 72.5 is stored as 73. That passes a maximum of 72.5, which
    // would itself be stored as 73, but not one of 72.4, which would be stored as 72. 1/4294967295
    // dpi is about 2.3e-10, above its minimum of 1e-10, so the Qt limit alone fails it. At the
    // other end 2147483647 x 0.0254 is 54546084.27, so 54546084 dpi is the largest whole value
    // that fits.
    const CheckCase cases[] = {
        // 11811 px/m is 299.9994 dpi: within half a pixel per metre of 300.
        {"BMP at 300 dpi", MakeBmp24(4, 4, 11811, 11811), atLeast300, true, ""},
        {"BMP at 72 dpi", MakeBmp24(4, 4, 2835, 2835), atLeast300, false,
         "bmp-header 72 x 72 dpi is below 300 dpi"},
        {"BMP at 600 dpi",
         MakeBmp24(4, 4, 23622, 23622),
         {"--min-dpi", "300", "--max-dpi", "400"},
         false,
         "bmp-header 600 x 600 dpi is above 400 dpi"},
        {"BMP at 300 x 150 dpi",
         MakeBmp24(4, 4, 11811, 5906),
         {"--min-dpi=200"},
         false,
         "bmp-header 300 x 150 dpi is below 200 dpi"},
        {"BMP at 72.5 dpi under a maximum",
         MakeBmp24(4, 4, 2854, 2854),
         {"--max-dpi", "72.5"},
         true,
         ""},
        {"JPEG set to 72.5 dpi, checked at exactly that",
         jpeg72point5,
         {"--min-dpi", "72.5", "--max-dpi", "72.5"},
         true,
         ""},
        {"JPEG set to 72.5 dpi, under a maximum JFIF could hold",
         jpeg72point5,
         {"--max-dpi", "72.4"},
         false,
         "jfif 73 x 73 dpi is above 72.40 dpi"},
        {"TIFF at 300 dpi", Fixture("tiff-300dpi.tif"), atLeast300, true, ""},
        {"TIFF pages at 300 and 150 dpi",
         Fixture("tiff-pages-300-150.tif"),
         {"--min-dpi", "100"},
         false,
         "the stores disagree: tiff-page 1 300 x 300 dpi, tiff-page 2 150 x 150 dpi"},
        {"TIFF without resolution", Fixture("tiff-no-resolution.tif"), atLeast300, false,
         "it records no resolution (TIFF)"},
        {"TIFF with only an aspect ratio", Fixture("tiff-aspect-only.tif"), atLeast300, false,
         "tiff-page 1 records no resolution, only the pixels' aspect ratio"},
        {"PNG at 300 dpi", Fixture("png-300dpi.png"), atLeast300, true, ""},
        // ImageMagick and exiftool read the raw 8bim profile's ResolutionInfo, not pHYs.
        {"PNG with pHYs 72 dpi and a raw 8bim profile at 300",
         Fixture("png-phys-72-raw-8bim-300.png"),
         {"--min-dpi", "50"},
         false,
         "the stores disagree: png-phys 72 x 72 dpi, png-raw-photoshop 300 x 300 dpi"},
        {"PNG without pHYs", Fixture("png-no-phys.png"), atLeast300, false,
         "it records no resolution (PNG)"},
        {"JPEG with JFIF 72 and EXIF 150 dpi",
         Fixture("jpeg-jfif-72-exif-150.jpg"),
         {"--min-dpi", "50"},
         false,
         "the stores disagree: jfif 72 x 72 dpi, exif 150 x 150 dpi"},
        {"JPEG with JFIF 72 and EXIF 150 dpi, below",
         Fixture("jpeg-jfif-72-exif-150.jpg"),
         {"--min-dpi", "100"},
         false,
         "the stores disagree: jfif 72 x 72 dpi, exif 150 x 150 dpi; jfif 72 x 72 dpi is below "
         "100 dpi\n"},
        // The stores agree at 300 dpi, but two readers show other values: a gate passing them
        // would fail open.
        {"JPEG with EXIF 300 dpi and no ResolutionUnit", Fixture("jpeg-exif-300-no-unit.jpg"),
         atLeast300, false,
         "Pillow reads 72 dpi, its default for an EXIF block without ResolutionUnit\n"},
        {"JPEG with JFIF per cm and EXIF 300 without ResolutionUnit",
         Fixture("jpeg-jfif-cm-exif-300-no-unit.jpg"),
         {"--min-dpi", "299"},
         false,
         "Pillow reads 72 dpi, its default for an EXIF block without ResolutionUnit; ImageMagick "
         "reads 762 dpi, for an EXIF block without ResolutionUnit beside a JFIF per centimetre\n"},
        // Qt keeps whole pixels per metre in an int: it shows a TIFF's value above 2147483647
        // pixels per metre negative, one under half a pixel per metre as its default.
        // 4294967040 is a 32-bit float's: libtiff's readers show it as it is.
        {"TIFF at 4294967040 dpi",
         TiffAt(4294967040u, 1),
         {"--min-dpi", "1"},
         false,
         "tiff-page 1 4294967040 x 4294967040 dpi is above 54546084.27 dpi (2147483647 pixels per "
         "metre), the most Qt's images hold"},
        // libtiff's readers hold 16777217 as a 32-bit float: 16777216.
        {"TIFF at 16777217 dpi",
         TiffAt(16777217, 1),
         {"--min-dpi", "1"},
         false,
         "libtiff (tiffinfo), ImageMagick, vips, Qt read 16777216 dpi, for a resolution libtiff "
         "holds as a 32-bit float"},
        {"TIFF at 2147483647 pixels per metre", TiffAt(54546084, 1), {"--min-dpi", "1"}, true, ""},
        {"TIFF at 1/4294967295 dpi",
         TiffAt(1, 4294967295u),
         {"--min-dpi", "0.0000000001"},
         false,
         "tiff-page 1 0 x 0 dpi is under half a pixel per metre, which Qt takes for none"},
        {"BMP at 2147483647 pixels per metre",
         MakeBmp24(4, 4, 2147483647, 2147483647),
         {"--min-dpi", "1"},
         true,
         ""},
        {"TIFF whose first page has no resolution", Fixture("tiff-pages-none-300.tif"), atLeast300,
         false,
         "Pillow reads 1 dpi, its default for page 1 without XResolution and YResolution; "
         "ImageMagick reads 72 dpi, its default for page 1 without XResolution and YResolution\n"},
        {"TIFF whose second page has no resolution", Fixture("tiff-pages-300-none.tif"), atLeast300,
         false, "ImageMagick reads 72 dpi, for page 2 without XResolution and YResolution\n"},
        {"JPEG whose EXIF has XResolution 300 alone",
         Fixture("jpeg-exif-300-x-alone.jpg"),
         {"--min-dpi", "100"},
         false,
         "ImageMagick reads 300 x 72 dpi, for an EXIF block with XResolution alone\n"},
        {"JPEG whose EXIF holds 300 x 150 dpi",
         Fixture("jpeg-exif-300x150.jpg"),
         {"--min-dpi", "100"},
         false,
         "Pillow reads 300 dpi, for an EXIF block whose YResolution differs from its XResolution "
         "(Pillow takes XResolution for both axes)\n"},
        {"JPEG whose EXIF holds 0 dpi",
         Fixture("jpeg-exif-zero.jpg"),
         {"--max-dpi", "100"},
         false,
         "exif 0 x 0 dpi is no resolution: readers show a default of their own for it\n"},
        {"TIFF pyramid whose SubIFD has XResolution alone",
         Fixture("tiff-subifd-x-alone.tif"),
         {"--min-dpi", "100"},
         false,
         "libtiff (tiffinfo) reads 300 x 0 dpi, for SubIFD 1 of page 1 with XResolution alone\n"},
        {"JPEG with a JFIF aspect ratio only", Fixture("jpeg-aspect-only.jpg"), atLeast300, false,
         "jfif records no resolution, only the pixels' aspect ratio"},
        {"icon", icon, atLeast300, false, "it records no resolution (icon)"},
        // The 6-byte GIF header and a logical screen descriptor: only a pixel aspect ratio.
        {"GIF",
         {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'},
         atLeast300,
         false,
         "it records no resolution (GIF)"},
        {"BMP with a core header", test::MakeCoreBmp(), atLeast300, false,
         "it records no resolution (BMP)"},
        {"cut BMP", cutBmp, atLeast300, false, "not a valid picture (malformed file)"},
        {"cut TIFF", cutTiff, atLeast300, false, "not a valid picture (malformed file)"},
    };
    // Three elements stand before the files, which is why the loop further down starts at index 3
    // and the line count subtracts 3. The size also numbers the copies, so the first one is
    // f103.bmp.
    std::vector<std::string> all = {"check", "--min-dpi", "300"};
    for (const CheckCase& c : cases) {
        // Written over for each case. The ending .bin says nothing about the kind, so it has to be
        // found from the content.
        const std::string file = folder_.Write("check.bin", c.bytes);
        std::vector<std::string> arguments = {"check"};
        arguments.insert(arguments.end(), c.bounds.begin(), c.bounds.end());
        arguments.push_back(file);
        const auto result = RunInProcess(arguments);
        EXPECT_EQ(result.status, c.passes ? kExitSuccess : kExitSomeFileFailed) << c.what;
        // A failed check is a result and goes to standard output. With a single file there is no
        // summary line either, so standard error stays empty in both outcomes.
        EXPECT_EQ(result.err, "") << c.what;
        const std::string expected = c.passes ? file + ": passes, " : file + ": fails: " + c.reason;
        // rfind with position 0 can match at the very start alone, which makes this a test for a
        // prefix: the path comes first, then the verdict, then the reason.
        EXPECT_EQ(result.out.rfind(expected, 0), 0u) << c.what << ": " << result.out;
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << c.what;

        // A minimum of 0 takes the bound out of play, so the verdict may differ from the one
        // above. What has to hold is that the flag, the exit status and an empty list of reasons
        // agree with each other.
        const auto json = RunInProcess({"check", "--json", "--min-dpi", "0", file});
        const QJsonObject object =
            QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
        EXPECT_EQ(object["file"].toString().toStdString(), file) << c.what << json.out;
        EXPECT_EQ(object["pass"].toBool(), json.status == kExitSuccess) << c.what;
        EXPECT_EQ(object["reasons"].toArray().isEmpty(), object["pass"].toBool()) << c.what;
        // Each case is kept under a new name for the joint run below. The .bmp ending is wrong for
        // many of them and must not change the verdict.
        all.push_back(folder_.Write(NumberedName(static_cast<int>(all.size())), c.bytes));
    }
    all.push_back(folder_.Path("missing.bmp"));
    const auto together = RunInProcess(all);
    EXPECT_EQ(together.status, kExitSomeFileFailed);
    // Works on a copy of the arguments with -q put after the files, where options are accepted
    // too. all itself has to stay as it is, because its size is used in the count at the end.
    const auto quiet = RunInProcess([&] {
        std::vector<std::string> arguments = all;
        arguments.push_back("-q");
        return arguments;
    }());
    // One line per file in the order given; --quiet keeps only the failing ones.
    std::size_t position = 0;
    for (std::size_t index = 3; index < all.size(); ++index) {
        const std::size_t found = together.out.find(all[index] + ": ", position);
        ASSERT_NE(found, std::string::npos) << all[index];
        position = found;
        // The 9 characters compared are ": passes,". A path has to appear in the quiet output
        // exactly when its line in the full output does not say that it passes.
        const bool passed = together.out.compare(found + all[index].size(), 9, ": passes,") == 0;
        EXPECT_EQ(Contains(quiet.out, all[index] + ": "), !passed) << all[index];
    }
    // Even a file that cannot be opened gets its verdict on standard output, so a reader of the
    // report does not miss it.
    EXPECT_TRUE(Contains(together.out, folder_.Path("missing.bmp") + ": fails: Cannot open"));
    EXPECT_EQ(std::count(together.out.begin(), together.out.end(), '\n'),
              static_cast<long>(all.size() - 3));
}

TEST_F(RunnerTest, InfoListsEveryStoreAndSaysWhenTheyDisagree) {
    const std::string pages = folder_.Write("pages.tif", Fixture("tiff-pages-300-150.tif"));
    const auto text = RunInProcess({"info", pages});
    // Stores that disagree are no failure for info, which merely shows them, whereas check fails
    // this same fixture.
    EXPECT_EQ(text.status, kExitSuccess) << text.err;
    EXPECT_TRUE(Contains(text.out, pages + ": TIFF, 4 x 4 pixels\n")) << text.out;
    EXPECT_TRUE(Contains(text.out, "tiff-page 1 at byte ")) << text.out;
    // 4 pixels at 300 dpi are 0.0133 in or 0.0339 cm, shown as 0.01 and 0.03. At 150 dpi they are
    // 0.0267 in or 0.0677 cm, shown as 0.03 and 0.07. The centimetres come from the exact size:
    // the rounded 0.03 in x 2.54 would give 0.08.
    EXPECT_TRUE(Contains(text.out, " = 300 x 300 dpi, prints 0.01 x 0.01 in = 0.03 x 0.03 cm\n"))
        << text.out;
    // Each page prints at its own size: the second, 4 x 4 pixels too, at 150 dpi.
    EXPECT_TRUE(Contains(text.out, " = 150 x 150 dpi, prints 0.03 x 0.03 in = 0.07 x 0.07 cm\n"))
        << text.out;
    EXPECT_TRUE(Contains(text.out, "the stores disagree")) << text.out;
    EXPECT_TRUE(Contains(text.out, "follow tiff-page 1")) << text.out;

    const auto json = RunInProcess({"info", "--json", pages});
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
    EXPECT_EQ(object["kind"].toString(), "tiff");
    EXPECT_EQ(object["width"].toInt(), 4);
    EXPECT_FALSE(object["storesAgree"].toBool());
    const QJsonArray stores = object["stores"].toArray();
    ASSERT_EQ(stores.size(), 2);
    EXPECT_EQ(stores[1].toObject()["store"].toString(), "tiff-page");
    // page counts from 0 while the label counts from 1, so the second page has page 1 and the
    // label "tiff-page 2".
    EXPECT_EQ(stores[1].toObject()["page"].toInt(), 1);
    EXPECT_EQ(stores[1].toObject()["unit"].toString(), "inch");
    EXPECT_DOUBLE_EQ(stores[1].toObject()["dpiY"].toDouble(), 150);
    // The JSON gives three decimals where the text gives two: 0.0339 cm becomes 0.034 and 0.0677
    // cm becomes 0.068.
    EXPECT_DOUBLE_EQ(stores[0].toObject()["printSize"].toObject()["widthCm"].toDouble(), 0.034);
    EXPECT_DOUBLE_EQ(stores[1].toObject()["printSize"].toObject()["widthCm"].toDouble(), 0.068);
    EXPECT_EQ(stores[1].toObject()["width"].toInt(), 4);
    EXPECT_EQ(stores[1].toObject()["label"].toString(), "tiff-page 2");
    // store is an index into the stores array. The first entry of readers follows the first page,
    // which the text puts as "follow tiff-page 1".
    EXPECT_EQ(object["readers"].toArray()[0].toObject()["store"].toInt(), 0);

    // 300 pixels at 300 dpi and 150 pixels at 150 dpi are one inch each, so the size comes out
    // square when each axis uses its own resolution.
    const std::string bmp = folder_.Write("a.bmp", MakeBmp24(300, 150, 11811, 5906));
    const auto bmpText = RunInProcess({"info", bmp});
    EXPECT_TRUE(Contains(bmpText.out, "  print size: 1.00 x 1.00 in = 2.54 x 2.54 cm\n"))
        << bmpText.out;
    EXPECT_TRUE(Contains(bmpText.out, "  readers: all readers")) << bmpText.out;

    // A page with XResolution alone is no store, yet Pillow shows it, 1 for the missing axis.
    const std::string xAlone = folder_.Write("x-alone.tif", Fixture("tiff-x-alone.tif"));
    const auto xAloneText = RunInProcess({"info", xAlone});
    EXPECT_TRUE(Contains(xAloneText.out,
                         "; Pillow reports 300 x 1 dpi, its default for page 1 with XResolution "
                         "alone\n"))
        << xAloneText.out;
}

TEST_F(RunnerTest, TheReadmeDocumentsEveryJsonField) {
    const std::vector<std::uint8_t> readmeBytes =
        ReadFileBytes(test::TestDataPath("../../README.md"));
    const std::string readme(readmeBytes.begin(), readmeBytes.end());
    // The heading is matched letter for letter. If it is reworded in the README, the assertion
    // below stops the test before a wrong position is used.
    const std::size_t section = readme.find("### The JSON of `info --json` and `check --json`");
    ASSERT_NE(section, std::string::npos);
    // The section runs to the next line that starts with #, searched from behind its own "### ".
    // Without a later heading find returns npos, the length becomes very large, and substr stops
    // at the end of the text.
    const std::string documented =
        readme.substr(section, readme.find("\n#", section + 4) - section);
    const std::string bmp = folder_.Write("a.bmp", at96_);
    const std::string tiff = folder_.Write("a.tif", Fixture("tiff-pages-300-150.tif"));
    const std::string broken = folder_.Write("broken.bmp", {'B', 'M'});
    // A BMP, a TIFF with two pages that disagree and a broken file are used because they bring out
    // different fields, such as page and error. A new field is compared with the README here once
    // one of the three makes it appear.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"info", "--json", bmp, tiff, broken},
          {"check", "--json", "--min-dpi", "1", bmp, tiff, broken}}) {
        const QStringList lines = QString::fromStdString(RunInProcess(arguments).out)
                                      .split(QLatin1Char(0x0a), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 3);
        for (const QString& line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            QStringList keys = object.keys();
            // keys() lists a single level, so the names inside stores, print sizes and readers are
            // gathered separately. Where an object or array is absent it yields no names, which
            // suits the broken file.
            for (const QJsonValue store : object["stores"].toArray()) {
                keys += store.toObject().keys();
                keys += store.toObject()["printSize"].toObject().keys();
            }
            for (const QJsonValue reader : object["readers"].toArray()) {
                keys += reader.toObject().keys();
            }
            for (const QString& key : keys) {
                // The backticks keep a short name such as page from being found inside ordinary
                // prose.
                EXPECT_TRUE(Contains(documented, "`" + key.toStdString() + "`"))
                    << key.toStdString() << " of " << arguments[0];
            }
        }
    }
}

TEST_F(RunnerTest, ResolutionsComeAsFractionsPairsCentimetresOrPrintSizes) {
    const std::vector<std::uint8_t> input = MakeBmp24(300, 150, 3780, 3780);
    const std::string file = folder_.Write("in.bmp", input);
    struct Case {
        std::vector<std::string> resolution;
        std::uint32_t x;
        std::uint32_t y;
    };
    // For 300 x 150 pixels a width of 1 in means 300 dpi and a height of 2.54 cm means 150 dpi,
    // each used for both axes. Given together, 2 in and 10 mm set the axes apart: 300 / 2 = 150
    // dpi or 5906 px/m, and 150 / 0.01 m = 15000 px/m. 118 per centimetre is 11800 per metre, and
    // 72.5 dpi is 2854.3 px/m, stored as 2854.
    for (const Case& c :
         {Case{{"--dpi", "72.5"}, 2854, 2854}, Case{{"--dpi", "300x150"}, 11811, 5906},
          Case{{"--dpcm", "118"}, 11800, 11800}, Case{{"--print-width", "1in"}, 11811, 11811},
          Case{{"--print-height", "2.54cm"}, 5906, 5906},
          Case{{"--print-width", "2in", "--print-height", "10mm"}, 5906, 15000}}) {
        std::vector<std::string> arguments = {"set", "-o", folder_.Path("out/o.bmp"), file};
        // The resolution goes in right after the command name. Each case writes the same output
        // file and so replaces the one before, which is no input and may be written over.
        arguments.insert(arguments.begin() + 1, c.resolution.begin(), c.resolution.end());
        const auto result = RunInProcess(arguments);
        EXPECT_EQ(result.status, kExitSuccess) << c.resolution[0] << result.err;
        EXPECT_EQ(ReadFileBytes(folder_.Path("out/o.bmp")), WithFields(input, c.x, c.y))
            << c.resolution[0] << " " << c.resolution[1];
    }
}

TEST_F(RunnerTest, PreserveTimesGivesTheCopyTheInputsModificationTime) {
    const std::string input = folder_.Write("in.bmp", at96_);
    // The first element is the access time, the second the modification time. The uneven
    // nanoseconds show whether the full precision is kept and not just the seconds.
    const struct timespec past[2] = {{1000000000, 5}, {1200000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), past, 0), 0);
    for (const bool preserve : {true, false}) {
        const std::string output = folder_.Path(preserve ? "out/kept.bmp" : "out/new.bmp");
        std::vector<std::string> arguments = {"set", "--dpi", "72", "-o", output, input};
        if (preserve) {
            arguments.push_back("-p");
        }
        ASSERT_EQ(RunInProcess(arguments).status, kExitSuccess);
        struct stat status {};
        ASSERT_EQ(::stat(output.c_str(), &status), 0);
        // Seconds and nanoseconds both have to match with -p, and may not both match without it,
        // so the second round shows that a plain copy gets a time of its own.
        EXPECT_EQ(status.st_mtim.tv_sec == 1200000000 && status.st_mtim.tv_nsec == 123456789,
                  preserve);
    }
    // The input is still at 96 dpi, as the two runs above wrote elsewhere, so this run really has
    // to rewrite it and then give the old time back.
    ASSERT_EQ(RunInProcess({"set", "--dpi", "300", "--in-place", "-p", input}).status,
              kExitSuccess);
    struct stat status {};
    ASSERT_EQ(::stat(input.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
}

TEST_F(RunnerTest, RecursiveWalksKeepTheTreeAndSkipOtherKindsAndLinksQuietly) {
    std::filesystem::create_directories(folder_.Path("in/sub/deeper"));
    folder_.Write("in/a.bmp", at96_);
    folder_.Write("in/sub/deeper/b.bmp", at72_);
    folder_.Write("in/sub/notes.txt", {'h', 'i'});
    // An icon cut short: a walk passes over icons without reading them further.
    std::vector<std::uint8_t> icon =
        ReadFileBytes(test::TestDataPath("icon/imagemagick-4bit-32.ico"));
    icon.resize(40);
    folder_.Write("in/sub/icon.ico", icon);
    // Lies outside the walked folder, so the walk can reach it through the link alone.
    const std::string elsewhere = folder_.Write("elsewhere.bmp", at96_);
    std::filesystem::create_symlink(elsewhere, folder_.Path("in/link.bmp"));
    // A link back up the tree: followed, it would be walked for ever.
    std::filesystem::create_symlink(folder_.Path("in"), folder_.Path("in/sub/loop"));
    // The name ends like a picture's, so the walk has to look at the type of the file before it
    // opens it, or it would wait for a writer.
    ASSERT_EQ(::mkfifo(folder_.Path("in/sub/pipe.bmp").c_str(), 0600), 0);

    const auto result = RunInProcess(
        {"set", "-r", "--dpi", "72", "--output-dir", folder_.Path("out"), folder_.Path("in")});
    // What a walk passes over is no failure. A whole icon or a pipe named on the command line does
    // fail the run, as the tests above show.
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    // a.bmp is set and b.bmp is at 72 dpi already. Passed over are the text file, the icon, the
    // pipe, the link to a file and the link to a folder, which makes five.
    EXPECT_EQ(result.err, "bmpdpi-cli: 1 set, 1 already so, 5 passed over\n");
    EXPECT_EQ(folder_.Names("out"), (std::vector<std::string>{"a.bmp", "sub"}));
    // sub is there because b.bmp lies below it. Nothing of the files passed over in that folder
    // comes along.
    EXPECT_EQ(folder_.Names("out/sub"), std::vector<std::string>{"deeper"});
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/a.bmp")), WithFields(at96_, 2835, 2835));
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/sub/deeper/b.bmp")), at72_);
    EXPECT_FALSE(Contains(result.out, "skipped"));

    const auto verbose = RunInProcess({"info", "-rv", folder_.Path("in")});
    EXPECT_EQ(verbose.status, kExitSuccess) << verbose.err;
    for (const char* skipped :
         {"in/link.bmp: skipped: a symbolic link", "in/sub/notes.txt: skipped: not a picture",
          "in/sub/icon.ico: skipped: icon files record no resolution",
          "in/sub/pipe.bmp: skipped: not a regular file"}) {
        // On standard error with the program's name, as every other skip.
        EXPECT_TRUE(Contains(verbose.err, "bmpdpi-cli: " + folder_.Path(skipped)))
            << skipped << "\n"
            << verbose.err;
        EXPECT_FALSE(Contains(verbose.out, skipped)) << skipped << "\n" << verbose.out;
    }

    // With -L the link to a file is checked like the other pictures. The loop leads back to the
    // folder in, so a walk without a memory of its folders would go on through loop/sub/loop
    // without end; one pass through the link is allowed here, and none is too.
    const auto followed =
        RunInProcess({"check", "-rL", "--min-dpi", "72", "-j", "3", folder_.Path("in")});
    EXPECT_EQ(followed.status, kExitSuccess) << followed.out << followed.err;
    EXPECT_TRUE(Contains(followed.out, "in/link.bmp: passes")) << followed.out;
    EXPECT_TRUE(Contains(followed.out, "in/sub/loop/a.bmp: passes") ||
                !Contains(followed.out, "loop/sub"))
        << "the loop is walked at most once: " << followed.out;
    EXPECT_FALSE(Contains(followed.out, "loop/sub/loop")) << followed.out;

    // Without -r a folder is refused by a reading and by a writing command, and the message names
    // the option that would accept it.
    for (const std::string command : {"info", "set"}) {
        std::vector<std::string> arguments = {command, folder_.Path("in")};
        if (command == "set") {
            arguments.insert(arguments.begin() + 1, {"--dpi", "72", "--in-place"});
        }
        const auto withoutR = RunInProcess(arguments);
        EXPECT_EQ(withoutR.status, kExitSomeFileFailed) << command;
        EXPECT_TRUE(Contains(withoutR.err, folder_.Path("in") +
                                               ": skipped: it is a folder; -r works on the "
                                               "files in it"))
            << withoutR.err;
    }
}

// In a walk, a file named like a picture is worked on whatever its content, so that check never
// passes over it; only files neither named nor starting like a known kind are passed over.
TEST_F(RunnerTest, AWalkFailsEveryFileNamedOrStartingLikeAPictureThatIsNotAGoodOne) {
    const std::vector<std::uint8_t> empty;
    const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o', '\n'};
    const std::vector<std::uint8_t> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const std::vector<std::uint8_t> tiffCut = {'I', 'I', 42, 0, 8, 0};
    std::vector<std::uint8_t> icon =
        ReadFileBytes(test::TestDataPath("icon/imagemagick-4bit-32.ico"));
    struct Case {
        const char* name;
        // Refers to one of the vectors above instead of copying it. The icon is recognised below
        // by the address of its vector, so a case has to name that variable itself.
        const std::vector<std::uint8_t>& content;
        bool fails;  // check fails it and info and set report it; else passed over quietly
    };
    // The names try the endings in lower, upper and mixed case, and photo.jpg.txt shows that the
    // last ending counts. A cut TIFF without an ending is still worked on for its first bytes. A
    // whole icon is passed over unless its name claims another kind, while text under an icon's
    // name fails.
    const Case cases[] = {
        {"photo.jpg", empty, true},
        {"scan.png", text, true},
        {"SCAN.PNG", text, true},
        {"a.jpeg", text, true},
        {"a.JPE", empty, true},
        {"a.jfif", text, true},
        {"a.tif", text, true},
        {"a.TIFF", empty, true},
        {"a.Bmp", text, true},
        {"a.ico", text, true},
        {"a.cur", empty, true},
        {"a.wmf", text, true},
        {"a.emf", empty, true},
        {"cut.png", pngSignature, true},
        {"cut-without-name", tiffCut, true},
        {"icon-named.jpg", icon, true},
        {"notes.txt", text, false},
        {"empty", empty, false},
        {"photo.jpg.txt", empty, false},
        {"icon.ico", icon, false},
        {"icon-without-name", icon, false},
    };
    for (const Case& test : cases) {
        const std::string folder = folder_.Path("walk");
        // Both folders start empty in each case, since an output or a file of the case before
        // would spoil the listing and the exit status.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder_.Path("out"));
        std::filesystem::create_directories(folder_.Path("out"));
        std::filesystem::create_directories(folder);
        folder_.Write("walk/good.bmp", at96_);
        const std::string file = folder_.Write(std::string("walk/") + test.name, test.content);
        // good.bmp takes part in each walk and succeeds, so the exit status depends on the other
        // file alone.
        const int expected = test.fails ? kExitSomeFileFailed : kExitSuccess;

        const auto check = RunInProcess({"check", "-r", "--min-dpi", "72", folder});
        EXPECT_EQ(check.status, expected) << test.name << "\n" << check.out << check.err;
        EXPECT_EQ(Contains(check.out, file + ": fails: "), test.fails) << test.name << check.out;
        EXPECT_TRUE(Contains(check.out, "good.bmp: passes")) << test.name << check.out;

        const auto info = RunInProcess({"info", "-r", folder});
        // A whole icon named like a JPEG is shown as the icon it is.
        const bool infoReads = !test.fails || &test.content == &icon;
        EXPECT_EQ(info.status, infoReads ? kExitSuccess : kExitSomeFileFailed) << test.name << "\n"
                                                                               << info.err;
        // For a file passed over, the path may stand in neither stream: without -v the walk does
        // not name it, and it shows in the summary as a number at most.
        EXPECT_EQ(Contains(info.out + info.err, file), test.fails) << test.name << info.err;

        const auto set = RunInProcess(
            {"set", "-r", "--dpi", "300", "--output-dir", folder_.Path("out"), folder});
        EXPECT_EQ(set.status, expected) << test.name << "\n" << set.err;
        EXPECT_EQ(Contains(set.err, file + ": skipped: "), test.fails) << test.name << set.err;
        // The output folder holds the same single name in each case: a bad file does not keep the
        // good one from being written and leaves nothing of its own.
        EXPECT_EQ(folder_.Names("out"), std::vector<std::string>{"good.bmp"}) << test.name;
    }
}

// True when text holds no byte a terminal acts on but the line ends.
bool OnlyPrintable(const std::string& text) {
    // char may be signed, and a byte of 0x80 or more would then compare as less than 0x20, so each
    // is cast first. Such bytes count as printable here; the C1 controls, which UTF-8 writes as
    // 0xC2 and a second byte, therefore need the exact comparison made in the test below. A tab or
    // carriage return is refused.
    return std::none_of(text.begin(), text.end(), [](char character) {
        const auto byte = static_cast<unsigned char>(character);
        return (byte < 0x20 && byte != '\n') || byte == 0x7F;
    });
}

// A value in the file that would set the terminal's title and clear its screen is shown escaped
// in the text of info and in the messages. XML allows no C0 controls (an ESC makes the packet
// malformed, and the message about it is printable), but it allows the C1 controls: OSC (U+009D),
// ST (U+009C) and CSI (U+009B) do the same on terminals that take them.
TEST_F(RunnerTest, ControlCharactersFromAFileReachTheTerminalEscaped) {
    // Writes a JPEG with an XMP packet that claims 300 dpi and has unit as its ResolutionUnit.
    // unit goes into the XML as it is, so a double quote or an opening angle bracket in it would
    // break the packet itself.
    const auto jpegWithUnit = [this](const std::string& name, const std::string& unit) {
        // The identifier in front of the XML ends with a zero byte. It is added as a string of
        // length 1 because a zero inside a literal would end the conversion to std::string there.
        const std::string packet =
            "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') +
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
            "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:XResolution=\"300/1\" "
            "tiff:YResolution=\"300/1\" tiff:ResolutionUnit=\"" +
            unit + "\"/></rdf:RDF></x:xmpmeta>";
        const std::vector<std::uint8_t> headers = test::JpegHeadersData();
        // The packet becomes an APP1 segment, 0xFF 0xE1, straight after the two bytes that start
        // the JPEG. Its length is stored high byte first and counts its own two bytes, hence size
        // + 2, which has to stay below 65536 to fit.
        std::vector<std::uint8_t> jpeg = {headers[0],
                                          headers[1],
                                          0xFF,
                                          0xE1,
                                          static_cast<std::uint8_t>((packet.size() + 2) >> 8),
                                          static_cast<std::uint8_t>((packet.size() + 2) & 0xFF)};
        jpeg.insert(jpeg.end(), packet.begin(), packet.end());
        // Continues at byte 2 of the headers, as bytes 0 and 1 already stand in front of the new
        // segment.
        jpeg.insert(jpeg.end(), headers.begin() + 2, headers.end());
        return folder_.Write(name, jpeg);
    };
    // The literals are split because a hex escape swallows the hex digits that follow it: written
    // together, 9D and the digit 0 would be read as one escape, 9D0.
    const std::string file = jpegWithUnit("xmp.jpg",
                                          "\xC2\x9D"
                                          "0;pwned"
                                          "\xC2\x9C"
                                          "\xC2\x9B"
                                          "2J");
    const auto info = RunInProcess({"info", file});
    // Each byte is shown as a backslash and three octal digits, so 0xC2 0x9D becomes \302\235. The
    // 0 right after it is text from the file.
    EXPECT_TRUE(Contains(info.out, "ResolutionUnit \\302\\2350;pwned\\302\\234\\302\\2332J"))
        << info.out;
    EXPECT_TRUE(OnlyPrintable(info.out + info.err)) << info.out << info.err;
    const auto check = RunInProcess({"check", "--min-dpi", "72", file});
    EXPECT_TRUE(OnlyPrintable(check.out + check.err)) << check.out << check.err;

    // These sequences start with ESC and the first ends with BEL, both C0 controls. The file is
    // refused for them, and the text of the refusal may not carry them to the terminal either.
    const std::string c0 = jpegWithUnit("c0.jpg", "\x1b]0;pwned\a\x1b[2J");
    const auto malformed = RunInProcess({"info", c0});
    EXPECT_EQ(malformed.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(malformed.err, "not well-formed")) << malformed.err;
    EXPECT_TRUE(OnlyPrintable(malformed.out + malformed.err)) << malformed.out << malformed.err;

    // A message that carries a name with controls in it.
    const std::string missing = folder_.Path("gone\x1b[2J.bmp");
    const auto error = RunInProcess({"info", missing});
    EXPECT_EQ(error.status, kExitSomeFileFailed);
    EXPECT_TRUE(OnlyPrintable(error.err)) << error.err;
    // The quotes are closed, the byte is added as $'\033', which is 27 in octal, and the quotes
    // are opened again, so the name can be pasted back into a shell that knows this form.
    EXPECT_TRUE(Contains(error.err, "gone'$'\\033''[2J.bmp'")) << error.err;
}

// A name with a newline would split its report line; it is quoted as coreutils quotes it, in
// every text output, and left as it is in JSON.
TEST_F(RunnerTest, ANameWithANewlineIsQuotedInTextOutput) {
    const std::string folder = folder_.Path("in");
    std::filesystem::create_directory(folder);
    const std::string file = folder_.Write("in/two\nlines.bmp", at96_);
    // The parts before and after the newline stand in plain quotes with $'\n' between them. The
    // folder is put in as it is, so this expectation holds as long as its path needs no escaping.
    const std::string quoted = "'" + folder + "/two'$'\\n''lines.bmp'";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"info", file},
          {"check", "--min-dpi", "72", file},
          {"set", "--dpi", "72", "--output-dir", folder_.Path("out"), file},
          {"set", "-n", "--dpi", "72", "--in-place", file}}) {
        const auto result = RunInProcess(arguments);
        EXPECT_EQ(result.status, kExitSuccess) << arguments[0] << result.err;
        EXPECT_EQ(result.out.rfind(quoted, 0), 0u) << result.out;
        // info prints several lines for a file. The other reports are a single line, which a raw
        // newline in the name would turn into two.
        if (arguments[0] != "info") {
            EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        }
    }
    const auto json = RunInProcess({"info", "--json", file});
    EXPECT_TRUE(Contains(json.out, "two\\nlines.bmp")) << json.out;
    // Messages on standard error quote the name in the same way, so the one broken file still
    // gives exactly one line there.
    const auto cut = RunInProcess({"info", folder_.Write("in/cut\nshort.bmp", {'B', 'M'})});
    EXPECT_TRUE(Contains(cut.err, "bmpdpi-cli: '" + folder + "/cut'$'\\n''short.bmp': "))
        << cut.err;
    EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1) << cut.err;
}

// After a run over several files, one line on standard error counts what came of them; not with
// --quiet, nor for one file.
TEST_F(RunnerTest, ARunOverSeveralFilesEndsWithOneSummaryLine) {
    const std::string changed = folder_.Write("changed.bmp", at96_);
    const std::string already = folder_.Write("already.bmp", at72_);
    const std::string core = folder_.Write("core.bmp", test::MakeCoreBmp());
    const std::string broken = folder_.Write("broken.bmp", {'B', 'M'});
    const std::string failing = folder_.Write("failing.bmp", at96_);
    RunEnvironment environment;
    // Fails at the first copy step of this one file. info, check and the dry run copy nothing and
    // so do not reach the hook, which is why the same file counts as good for them.
    environment.onCopyProgress = [&](const std::string& source, std::uint64_t) {
        if (source == failing) {
            throw SimulatedWriteFailure();
        }
    };
    const std::vector<std::string> all = {changed, already, core, broken, failing};
    // Cuts out the last line. The search for a newline starts just before the closing one, and
    // when there is no other the text is a single line and is returned whole.
    auto summary = [](const std::string& err) {
        const std::size_t start = err.rfind('\n', err.size() - 2);
        return err.substr(start == std::string::npos ? 0 : start + 1);
    };
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> files;
        std::string last;  // the last line of standard error
    };
    const std::string out = folder_.Path("out");
    // Of the five files two are at 96 dpi, one is right already, one has no resolution fields and
    // one is broken. set writes one and fails on another, while the dry run would set both. info
    // reads four, including the one without fields, and check passes the three with a resolution.
    // The empty expectations stand for a walk that finds no files, for --quiet and for a single
    // file.
    const Case cases[] = {
        {{"set", "--dpi", "72", "--output-dir", out},
         all,
         "bmpdpi-cli: 1 set, 1 already so, 2 skipped, 1 failed\n"},
        {{"set", "-n", "--dpi", "72", "--output-dir", out},
         all,
         "bmpdpi-cli: 2 to set, 1 already so, 2 skipped\n"},
        {{"info"}, all, "bmpdpi-cli: 4 read, 1 failed\n"},
        {{"check", "--min-dpi", "72"}, all, "bmpdpi-cli: 3 passed, 2 failed\n"},
        {{"check", "--min-dpi", "72", "-r"}, {folder_.Root() + "/out"}, ""},
        {{"set", "-q", "--dpi", "72", "--output-dir", out}, {changed, already}, ""},
        {{"info"}, {changed}, ""},
    };
    for (const Case& test : cases) {
        // Empties the folder before each case. The walk of out expects to find nothing there, and
        // the sets before it leave outputs behind.
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        std::vector<std::string> arguments = test.options;
        arguments.insert(arguments.end(), test.files.begin(), test.files.end());
        const auto result = RunInProcess(arguments, environment);
        if (test.last.empty()) {
            // An empty expectation covers the whole stream, so a stray message would be noticed as
            // well as a summary.
            EXPECT_EQ(result.err, "") << test.options[0];
        } else {
            EXPECT_EQ(summary(result.err), test.last) << test.options[0] << "\n" << result.err;
        }
    }

    std::filesystem::create_directory(folder_.Path("many"));
    const std::vector<std::uint8_t> tiny = MakeBmp24(1, 1, 2835, 2835);
    // More than a thousand files, so that the count needs a separator: 1204 is printed as 1,204.
    for (int index = 0; index < 1204; ++index) {
        folder_.Write("many/" + std::to_string(10000 + index) + ".bmp", tiny);
    }
    const auto many = RunInProcess({"check", "-r", "--min-dpi", "72", folder_.Path("many")});
    EXPECT_EQ(many.status, kExitSuccess);
    EXPECT_EQ(many.err, "bmpdpi-cli: 1,204 passed\n");
}

// What set --dpcm N writes passes check --min-dpcm N and --max-dpcm N, in every kind, whatever
// each store rounds it to; a file below the bound is told so in the unit it was given in.
TEST_F(RunnerTest, WhatSetDpcmWritesPassesCheckPerCentimetre) {
    std::vector<std::string> inputs = {folder_.Write("in.bmp", at96_)};
    // The kinds round differently: BMP and PNG hold whole pixels per metre and JFIF whole dots per
    // unit, while EXIF and TIFF hold fractions. One value therefore ends up slightly different in
    // each, and check has to allow for that.
    for (const char* data :
         {"png/pillow-dpi300.png", "png/exiftool-xmp.png", "jpeg/exiftool-exif.jpg",
          "jpeg/exiftool-xmp.jpg", "cli/tiff-pages-300-150.tif"}) {
        inputs.push_back(folder_.Write(std::filesystem::path(data).filename().string(),
                                       ReadFileBytes(test::TestDataPath(data))));
    }
    for (const std::string value : {"118", "28.35", "47.24", "0.5", "400"}) {
        for (const std::string& input : inputs) {
            // Inputs with the same ending share an output name and replace each other's result, so
            // each result is checked before the next input is set.
            const std::string output =
                folder_.Path("out/set" + std::filesystem::path(input).extension().string());
            const auto set = RunInProcess({"set", "--dpcm", value, "-o", output, input});
            ASSERT_EQ(set.status, kExitSuccess) << set.err;
            // The upper bound is given to --max-dpi with the unit in its value, such as 118dpcm,
            // so this covers both ways to state a bound per centimetre.
            const auto check =
                RunInProcess({"check", "--min-dpcm", value, "--max-dpi", value + "dpcm", output});
            EXPECT_EQ(check.status, kExitSuccess) << value << " " << input << "\n" << check.out;
        }
    }
    // The input is at 96 dpi, about 37.8 per centimetre. The message repeats the bound in its own
    // unit and adds 118 x 2.54 = 299.72 dpi.
    const auto below = RunInProcess({"check", "--min-dpcm", "118", inputs[0]});
    EXPECT_EQ(below.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(below.out, "is below 118 dpcm (299.72 dpi)")) << below.out;
}

// A PNG's plan takes the chunk layout its report's walk kept: --dry-run still reads what each
// store would hold from the planned bytes, set writes every store, and a second set finds them
// right.
TEST_F(RunnerTest, APngPlannedFromItsReportsWalkSaysAndWritesWhatEachStoreHolds) {
    const std::string png =
        folder_.Write("in.png", ReadFileBytes(test::TestDataPath("png/exiftool-xmp.png")));
    const std::string set = folder_.Path("out/set.png");
    // pHYs starts at 300 dpi and the XMP packet at 150, so one store has to change while the other
    // is right already. The report lists both, before and after, because they did not agree.
    const auto dry = RunInProcess({"set", "-n", "--dpi", "150", "-o", set, png});
    EXPECT_TRUE(Contains(dry.out,
                         ": would set 150 x 150 dpi (png-phys 150 x 150 dpi, png-xmp 150 x 150 "
                         "dpi), now png-phys 300 x 300 dpi, png-xmp 150 x 150 dpi\n"))
        << dry.out;
    ASSERT_EQ(RunInProcess({"set", "--dpi", "150", "-o", set, png}).status, kExitSuccess);
    // 150 dpi is 5905.51 px/m, which pHYs holds as 5906 or 150.01 dpi. It still passes a maximum
    // of 150, as the rounding of the store does not count against it.
    EXPECT_EQ(RunInProcess({"check", "--min-dpi", "150", "--max-dpi", "150", set}).out,
              set + ": passes, 150 x 150 dpi\n");
    // Works on the output of the run before, in place, and so shows that each store is now seen as
    // right and nothing is left to change.
    const auto again = RunInProcess({"set", "--dpi", "150", "--in-place", set});
    EXPECT_TRUE(Contains(again.out, ": already 150 x 150 dpi; left as it is")) << again.out;
}

// A file set to 72.5 dpi is reported at 72.5, the finest value its stores agree on, not at
// JFIF's 73; --dry-run says what each store would hold.
TEST_F(RunnerTest, ReportsGiveTheFinestAgreeingValueAndWhatEachStoreWouldHold) {
    const std::string jpeg =
        folder_.Write("in.jpg", ReadFileBytes(test::TestDataPath("jpeg/exiftool-exif.jpg")));
    const std::string set = folder_.Path("out/set.jpg");
    // JFIF's whole numbers take 72.5 as 73 while EXIF takes the fraction. As the two differ, the
    // report names what each would hold behind the common value.
    const auto dry = RunInProcess({"set", "-n", "--dpi", "72.5", "-o", set, jpeg});
    EXPECT_TRUE(Contains(
        dry.out, ": would set 72.50 x 72.50 dpi (jfif 73 x 73 dpi, exif 72.50 x 72.50 dpi), now "))
        << dry.out;
    // Has to come before the next run, which does create the file.
    EXPECT_FALSE(std::filesystem::exists(set));
    ASSERT_EQ(RunInProcess({"set", "--dpi", "72.5", "-o", set, jpeg}).status, kExitSuccess);
    const auto check = RunInProcess({"check", "--min-dpi", "72", set});
    EXPECT_EQ(check.out, set + ": passes, 72.50 x 72.50 dpi\n");
    // The 73 in JFIF may not count as a difference from 72.5, or the file would be rewritten with
    // the same bytes each time.
    const auto again = RunInProcess({"set", "--dpi", "72.5", "--in-place", set});
    EXPECT_TRUE(Contains(again.out, ": already 72.50 x 72.50 dpi; left as it is")) << again.out;
}

// An empty file says it is empty, in every command, and fails.
TEST_F(RunnerTest, AnEmptyFileIsSaidToBeEmpty) {
    const std::string empty = folder_.Write("empty.png", {});
    // check gives its verdict on standard output, while info and set write theirs to standard
    // error behind the program's name, so the same sentence is expected in different streams.
    const auto check = RunInProcess({"check", "--min-dpi", "72", empty});
    EXPECT_EQ(check.status, kExitSomeFileFailed);
    EXPECT_EQ(check.out, empty + ": fails: it is empty (0 bytes).\n");
    const auto info = RunInProcess({"info", empty});
    EXPECT_EQ(info.status, kExitSomeFileFailed);
    EXPECT_EQ(info.err, "bmpdpi-cli: " + empty + ": not read: it is empty (0 bytes).\n");
    // JSON puts an empty file under the same code word as a damaged one, so a caller needs no case
    // of its own for it.
    const auto json = RunInProcess({"info", "--json", empty});
    EXPECT_TRUE(Contains(json.out, "\"error\":\"malformed\"")) << json.out;
    const auto set = RunInProcess({"set", "--dpi", "72", "--in-place", empty});
    EXPECT_EQ(set.err, "bmpdpi-cli: " + empty + ": skipped: it is empty (0 bytes).\n");
}

// The stores agree at 300 dpi, but ImageMagick reads the EXIF block's 300 per centimetre of the
// JFIF's unit and Pillow its default: set's report says what they showed, and writes the file.
TEST_F(RunnerTest, SetSaysWhatReadersShowedWhereTheyDifferFromTheStores) {
    const std::string in = folder_.Write("in.jpg", Fixture("jpeg-jfif-cm-exif-300-no-unit.jpg"));
    const std::string out = folder_.Path("out.jpg");
    // 300 per centimetre x 2.54 is the 762 dpi in the brackets. They follow the value of the
    // stores, which by itself would look as if nothing were wrong.
    const auto dryRun = RunInProcess({"set", "-n", "--dpi", "300", "-o", out, in});
    EXPECT_TRUE(Contains(dryRun.out, "now 300 x 300 dpi (Pillow: 72 dpi; ImageMagick: 762 dpi)"))
        << dryRun.out;
    // The report goes from 300 to 300 dpi, yet the file is not called already right: readers that
    // showed something else are reason enough to write it.
    const auto set = RunInProcess({"set", "--dpi", "300", "-o", out, in});
    EXPECT_EQ(set.status, kExitSuccess) << set.err;
    EXPECT_EQ(set.out, in + " -> " + out +
                           ": 300 x 300 dpi, was 300 x 300 dpi (Pillow: 72 dpi; ImageMagick: "
                           "762 dpi)\n");
    // Reads the file just written. It now counts as already right and the brackets are gone, so
    // the first run removed what made the readers differ.
    const auto again = RunInProcess({"set", "--dpi", "300", "-o", folder_.Path("again.jpg"), out});
    EXPECT_TRUE(Contains(again.out, ": already 300 x 300 dpi; copied as it is\n")) << again.out;
}

TEST_F(RunnerTest, AllowCutShortSetsAFileCutInItsPictureDataAndCheckStillFailsIt) {
    // A BMP cut in its pixel array: 54 bytes of headers, then 3 of its 48 bytes of pixels.
    std::vector<std::uint8_t> bytes = MakeBmp24(4, 4, 2835, 2835);
    bytes.resize(57);
    const std::string cut = folder_.Write("cut.bmp", bytes);
    const std::string out = folder_.Path("out.bmp");
    // Runs without the option first, to show that refusing is the default and that the option
    // alone makes the difference in the next run.
    const auto refused = RunInProcess({"set", "--dpi", "300", "-o", out, cut});
    EXPECT_EQ(refused.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(refused.err, "is cut short")) << refused.err;

    const auto set = RunInProcess({"set", "--allow-cut-short", "--dpi", "300", "-o", out, cut});
    EXPECT_EQ(set.status, kExitSuccess) << set.err;
    // The file has 57 bytes, while its headers announce 54 + 4 rows x 12 bytes = 102. The report
    // gives both numbers after the usual text, so a cut file is not set silently.
    EXPECT_EQ(set.out, cut + " -> " + out +
                           ": 300 x 300 dpi (11811 x 11811 px/m), was 72 x 72 dpi (2835 x 2835 "
                           "px/m); cut short: it ends after 57 bytes, inside its pixel array, "
                           "which its headers say ends after 102 bytes.\n");
    EXPECT_EQ(ReadFileBytes(out), WithFields(bytes, 11811, 11811)) << "nothing added or lost";

    // The copy is as cut as the input: info and check report it, the option or not.
    const auto check = RunInProcess({"check", "--min-dpi", "300", out});
    EXPECT_EQ(check.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(check.out,
                         ": fails: not a valid picture (malformed file): The BMP "
                         "file \"" +
                             out + "\" is cut short"))
        << check.out;
    const auto info = RunInProcess({"info", out});
    EXPECT_TRUE(Contains(info.err, "is cut short")) << info.err;
    // The option belongs to set. check refuses it as wrong usage, so it cannot be used to let a
    // cut file through a check.
    const auto usage = RunInProcess({"check", "--allow-cut-short", "--min-dpi", "300", out});
    EXPECT_EQ(usage.status, kExitUsage);
    EXPECT_TRUE(Contains(usage.err, "--allow-cut-short belongs to the \"set\" command"))
        << usage.err;
    // The copy is as cut as its input, so the option is needed again to get as far as the
    // resolution, which is then found to be right.
    const auto again =
        RunInProcess({"set", "--allow-cut-short", "--dpi", "300", "--in-place", "--dry-run", out});
    EXPECT_TRUE(Contains(again.out, "would leave it as it is, already 300 x 300 dpi")) << again.out;

    // A cut in the headers is refused with the option too.
    bytes.resize(40);
    // 40 bytes end inside the 54 of the headers, so the cut is not in the picture data, which is
    // what the option is for.
    const std::string header = folder_.Write("header.bmp", bytes);
    const auto headerCut =
        RunInProcess({"set", "--allow-cut-short", "--dpi", "300", "-o", out, header});
    EXPECT_EQ(headerCut.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(headerCut.err, "is cut short")) << headerCut.err;
}

// A run of one file copies it while it reads its layout (files::AdvanceCopy; here from any size,
// in steps of 16 bytes): what it writes, says and leaves behind is what the copy after the walk
// gives, for a file whose change moves no byte, one already right, one that needs a new chunk,
// one refused and one malformed.
TEST_F(RunnerTest, ACopyStartedWhileTheFileIsReadWritesWhatACopyAfterTheWalkWrites) {
    // 50 bytes hold the signature and the header chunk, 33 together, and 17 more, so the PNG
    // breaks off early and a walk through its chunks cannot finish.
    std::vector<std::uint8_t> cut =
        bmpdpi::test::BuildPng({bmpdpi::test::PhysChunk(3780, 3780, 1)});
    cut.resize(50);
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Set for the cases whose change moves no byte, where the copy already under way can be
        // finished as the output. For those alone the run ahead is required to have copied on
        // another thread.
        bool written;  // over the copy made ahead
    };
    // Inserting pHYs shifts the bytes after it, so that case is not marked as written over the
    // copy made ahead, though it does end with an output. The refused and the malformed file end
    // without one.
    const Case cases[] = {
        {"pHYs replaced", "in.png",
         bmpdpi::test::BuildPng({bmpdpi::test::PhysChunk(3780, 3780, 1)}), true},
        {"already right", "in.png",
         bmpdpi::test::BuildPng({bmpdpi::test::PhysChunk(2835, 2835, 1)}), true},
        {"pHYs inserted", "in.png", bmpdpi::test::BuildPng(), false},
        {"refused", "in.bmp", test::MakeCoreBmp(), false},
        {"malformed", "in.png", cut, false},
    };
    const std::string out = folder_.Path("out/o.png");
    for (const Case& example : cases) {
        SCOPED_TRACE(example.what);
        const std::string input = folder_.Write(example.name, example.bytes);
        // What one run leaves to compare: status and streams, the bytes of the output, and the
        // names in its folder, which would show an abandoned copy. written stays empty when there
        // is no output.
        struct Seen {
            test::RunResult result;
            std::vector<std::uint8_t> written;
            std::vector<std::string> names;
        };
        std::vector<Seen> seen;
        // The copy after the walk comes first, so seen[0] is the yardstick and seen[1] the copy
        // started during the walk.
        for (const bool ahead : {false, true}) {
            // The output has to be absent at the start of both runs. Left from the first, it would
            // be an existing target in the second, and over those no copy is started ahead.
            std::filesystem::remove(out);
            RunEnvironment environment;
            environment.copyChunkBytes = 16;
            // 0 lets these small files qualify, while the regular minimum keeps them on the
            // calling thread, as the check below confirms.
            environment.advanceCopyMinBytes = ahead ? 0 : files::kMinAdvanceCopyBytes;
            const std::thread::id caller = std::this_thread::get_id();
            // Atomic because the hook may set it from a second thread.
            std::atomic<bool> copiedElsewhere{false};
            environment.onCopyProgress = [&](const std::string&, std::uint64_t) {
                if (std::this_thread::get_id() != caller) {
                    copiedElsewhere = true;
                }
            };
            Seen run{RunInProcess({"set", "--dpi", "72", "-o", out, input}, environment), {}, {}};
            if (std::filesystem::exists(out)) {
                run.written = ReadFileBytes(out);
            }
            run.names = folder_.Names("out");
            seen.push_back(std::move(run));
            // Without the copy ahead, the hook has to stay on the calling thread in each case.
            // With it, another thread is demanded just where its copy is used; for the remaining
            // cases it is left open whether a copy step ran there at all.
            if (!ahead || example.written) {
                EXPECT_EQ(copiedElsewhere.load(), ahead) << "copied on the run's own thread";
            }
        }
        EXPECT_EQ(seen[1].result.status, seen[0].result.status);
        EXPECT_EQ(seen[1].result.out, seen[0].result.out);
        EXPECT_EQ(seen[1].result.err, seen[0].result.err);
        EXPECT_EQ(seen[1].written, seen[0].written);
        EXPECT_EQ(seen[1].names, seen[0].names);
        // One output for the cases that can be set, the inserted chunk included, and none for the
        // refused and the malformed file, so a copy begun for those has to be gone again.
        EXPECT_EQ(seen[0].names.size(),
                  example.written || std::string(example.what) == "pHYs inserted" ? 1u : 0u);
        std::filesystem::remove(input);
    }
}

// A run of many files keeps to its workers' threads: each file is copied on the thread that
// works on it, never ahead of its walk on another, however large (here from any size).
TEST_F(RunnerTest, ARunOfManyFilesCopiesEachOnTheThreadThatWorksOnIt) {
    const std::string first = folder_.Write("first.bmp", at96_);
    const std::string second = folder_.Write("second.bmp", at96_);
    for (const bool many : {true, false}) {
        SCOPED_TRACE(many ? "two files" : "one file");
        // New outputs: none is copied ahead over an existing one.
        std::filesystem::remove(folder_.Path("out/first.bmp"));
        std::filesystem::remove(folder_.Path("out/second.bmp"));
        std::mutex mutex;
        // Maps each input to the threads that copied it. Two workers may call the hook at the same
        // time, hence the mutex.
        std::map<std::string, std::set<std::thread::id>> threads;
        RunEnvironment environment;
        environment.copyChunkBytes = 16;
        // Size is no obstacle at 0, so with two files it is their number that keeps the copies on
        // the workers' own threads.
        environment.advanceCopyMinBytes = 0;
        environment.onCopyProgress = [&](const std::string& source, std::uint64_t) {
            const std::lock_guard lock(mutex);
            threads[source].insert(std::this_thread::get_id());
        };
        std::vector<std::string> arguments = {
            "set", "--dpi", "72", "--jobs", "2", "--output-dir", folder_.Path("out"), first};
        if (many) {
            arguments.push_back(second);
        }
        const auto result = RunInProcess(arguments, environment);
        EXPECT_EQ(result.status, kExitSuccess) << result.err;
        // Read without the lock, as the run has returned and no copy is under way. The count shows
        // that the hook was called for each input.
        ASSERT_EQ(threads.size(), many ? 2u : 1u);
        for (const auto& [source, ids] : threads) {
            // One file alone: its copy's steps on the copy's thread, the last on its own.
            EXPECT_EQ(ids.size(), many ? 1u : 2u) << source;
        }
        EXPECT_EQ(ReadFileBytes(folder_.Path("out/first.bmp")), WithFields(at96_, 2835, 2835));
    }
}

TEST_F(RunnerTest, TheProgressBarIsDrawnOnlyOnATerminalAndNotWhenQuiet) {
    // The picture has 54 + 300 x 900 = 270054 bytes, about 66 steps of 4096. With a pause of 2 ms
    // in the hook the copy takes some 130 ms, which leaves time to draw a bar.
    const std::string input = folder_.Write("in.bmp", MakeBmp24(300, 300, 1, 1));
    for (const bool terminal : {true, false}) {
        for (const bool quiet : {false, true}) {
            RunEnvironment environment;
            environment.errIsTerminal = terminal;
            // Takes away the wait before a bar appears, as this short run might otherwise be over
            // first.
            environment.progressDelay = std::chrono::milliseconds(0);
            environment.copyChunkBytes = 4096;
            environment.onCopyProgress = [](const std::string&, std::uint64_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            };
            std::vector<std::string> arguments = {
                "set", "--dpi", "72", "-o", folder_.Path("out/o.bmp"), input};
            if (quiet) {
                arguments.push_back("-q");
            }
            const auto result = RunInProcess(arguments, environment);
            EXPECT_EQ(result.status, kExitSuccess);
            const bool drawn = Contains(result.err, "% ") && Contains(result.err, "/1 files");
            // Of the four combinations, the one with a terminal and without -q is to show a bar.
            EXPECT_EQ(drawn, terminal && !quiet) << terminal << quiet << result.err;
            if (drawn) {
                // The last four characters are a carriage return, ESC, [ and K, which go back to
                // the start of the line and erase it. They end the stream because a run of one
                // file prints no summary after the bar.
                EXPECT_EQ(result.err.substr(result.err.size() - 4), "\r\x1b[K")
                    << "the bar is cleared at the end";
            }
        }
    }
}

// A stream whose every write fails, as standard output does once its pipe is closed.
class ClosedPipeBuffer : public std::streambuf {
  protected:
    // The buffer sets up no put area, so a single character arrives here at once, and the eof
    // returned makes the stream mark itself as bad.
    int_type overflow(int_type) override { return traits_type::eof(); }
    // Reports that none of the characters were taken, which the stream treats as a failed write.
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(RunnerTest, OutputThatCannotBeWrittenFailsTheRunButEveryFileIsStillWritten) {
    const std::string bad = folder_.Write("bad.bmp", {'B', 'M'});
    std::vector<std::string> inputs;
    std::vector<std::string> outputNames;
    for (int index = 0; index < 8; ++index) {
        inputs.push_back(folder_.Write(NumberedName(index), at96_));
        outputNames.push_back(NumberedName(index));
    }
    struct ClosedStreams {
        bool out;
        bool err;
    };
    for (const ClosedStreams closed : {ClosedStreams{true, false}, {false, true}, {true, true}}) {
        // Buffer and streams are made anew in each round, since a stream that has failed stays
        // failed. The buffer is declared before the stream that points to it and so outlives it.
        ClosedPipeBuffer closedBuffer;
        std::ostream closedStream(&closedBuffer);
        std::ostringstream out;
        std::ostringstream err;
        RunEnvironment environment;
        environment.out = closed.out ? &closedStream : static_cast<std::ostream*>(&out);
        environment.err = closed.err ? &closedStream : static_cast<std::ostream*>(&err);
        std::vector<std::string> arguments = {
            "set", "--dpi", "72", "--output-dir", folder_.Path("out"), "--jobs", "4"};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        if (closed.err) {
            arguments.push_back(bad);  // something for standard error to say
        }
        // The views point into arguments, which may not change between here and the return of
        // RunProgram.
        const std::vector<std::string_view> views(arguments.begin(), arguments.end());
        EXPECT_EQ(RunProgram(views, environment), kExitSomeFileFailed) << closed.out << closed.err;
        // With standard error still open, the usual count comes first and then one message about
        // the lost reports, not one for each of the eight.
        if (closed.out && !closed.err) {
            EXPECT_EQ(err.str(),
                      "bmpdpi-cli: 8 set\n"
                      "bmpdpi-cli: cannot write to standard output; reports are "
                      "missing.\n");
        }
        // The lost reports may not cost a picture: the eight outputs are expected in each round.
        // bad.bmp, where it takes part, adds no name.
        EXPECT_EQ(folder_.Names("out"), outputNames) << "no temporary file is left behind";
        for (const std::string& name : outputNames) {
            EXPECT_EQ(ReadFileBytes(folder_.Path("out/" + name)), WithFields(at96_, 2835, 2835));
            // Removed so that the next round has to write the file afresh instead of finding it
            // there.
            std::filesystem::remove(folder_.Path("out/" + name));
        }
    }
}

TEST_F(RunnerTest, HelpThatCannotBeWrittenExitsWithOne) {
    ClosedPipeBuffer closed;
    std::ostream closedStream(&closed);
    std::ostringstream err;
    RunEnvironment environment;
    environment.out = &closedStream;
    environment.err = &err;
    const std::vector<std::string_view> help = {"--help"};
    // Help that never arrived may not look like success to the caller. The wording of the message
    // is left open, it just may not be missing.
    EXPECT_EQ(RunProgram(help, environment), kExitSomeFileFailed);
    EXPECT_NE(err.str(), "");
}

}  // namespace
// A walk of three times as many files as a run may hold: the run never holds more than
// kMaxFilesInFlight, and the reports still come in the walk's order, each file once.
TEST_F(RunnerTest, AWalkOfManyFilesHoldsAtMostTheLimitAndReportsInOrder) {
    // The count follows the constant, but the summary expected further down spells out 3,072,
    // which is 3 x 1024. Whoever changes kMaxFilesInFlight has to change that text as well.
    const std::size_t count = 3 * kMaxFilesInFlight;
    std::filesystem::create_directories(folder_.Path("many/a"));
    std::filesystem::create_directories(folder_.Path("many/b"));
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < count; ++index) {
        // Files are made by turns in a and b, so the order of creation is not the order of the
        // walk. The five digits keep alphabetical and numeric order the same within a folder.
        const std::string name = std::string(index % 2 == 0 ? "many/a/" : "many/b/") + "s" +
                                 std::to_string(10000 + index) + ".bmp";
        expected.push_back(folder_.Write(name, at96_));
    }
    // Sorted by path, the even indexes under many/a come first and the odd ones under many/b after
    // them, which is the order the reports have to follow.
    std::sort(expected.begin(), expected.end());
    for (const bool setting : {false, true}) {
        std::size_t mostHeld = 0;
        RunEnvironment environment;
        // The run stores here the largest number of files it held at once. The variable starts at
        // 0 in each round, so a value above 0 shows that it was filled in at all.
        environment.mostFilesHeld = &mostHeld;
        const std::vector<std::string> arguments =
            setting
                ? std::vector<std::string>{"set",
                                           "--dpi",
                                           "72",
                                           "-r",
                                           "--output-dir",
                                           folder_.Path("out"),
                                           folder_.Path("many")}
                : std::vector<std::string>{"check", "--min-dpi", "96", "-r", folder_.Path("many")};
        const auto result = RunInProcess(arguments, environment);
        EXPECT_EQ(result.status, kExitSuccess) << result.err;
        EXPECT_GT(mostHeld, 0u);
        EXPECT_LE(mostHeld, kMaxFilesInFlight);
        // Takes the path in front of the arrow or the verdict from each line. Comparing the whole
        // list with expected then covers order, gaps and repeated files in one step.
        std::istringstream lines(result.out);
        std::vector<std::string> reported;
        for (std::string line; std::getline(lines, line);) {
            reported.push_back(line.substr(0, line.find(setting ? " -> " : ": passes")));
        }
        EXPECT_EQ(reported, expected);
        EXPECT_TRUE(Contains(result.err,
                             "bmpdpi-cli: 3,072 " + std::string(setting ? "set" : "passed") + "\n"))
            << result.err;
    }
    // s10001 has index 1 and so lies in many/b. Outputs keep their path below the folder named,
    // which gives out/b and not out/many/b.
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/b/s10001.bmp")), WithFields(at96_, 2835, 2835));
}

// The checks across files, made as the walk goes: an output folder inside the walked folder is
// passed over (its copies are no inputs); a file at the same place in two folders named is
// written once; a file named and also found by the walk is set in place once; and a walked
// folder inside the output folder (where another file's output may be an input) is listed whole
// first, as every walked file is then known before any is written.
TEST_F(RunnerTest, WalksCheckAcrossFilesAsTheyGo) {
    // The runs below share these folders and build on each other's results, so they cannot be
    // reordered without changing what they find.
    for (const char* folder : {"in/fixed", "b", "out/tree/tree"}) {
        std::filesystem::create_directories(folder_.Path(folder));
    }
    folder_.Write("in/a.bmp", at96_);
    folder_.Write("in/z.bmp", at96_);
    folder_.Write("in/fixed/old.bmp", at72_);
    // in/a.bmp and in/z.bmp go into in/fixed, where old.bmp has to stay as it is. If the walk
    // entered that folder, it would meet its own copies and take them for inputs.
    const auto inside = RunInProcess({"set", "--dpi", "72", "-r", "-v", "--output-dir",
                                      folder_.Path("in/fixed"), folder_.Path("in")});
    EXPECT_EQ(inside.status, kExitSuccess) << inside.err;
    EXPECT_TRUE(
        Contains(inside.err, folder_.Path("in/fixed") + ": skipped: the output folder of this run"))
        << inside.err;
    EXPECT_EQ(folder_.Names("in/fixed"), (std::vector<std::string>{"a.bmp", "old.bmp", "z.bmp"}));

    folder_.Write("b/a.bmp", at72_);
    // Paths are kept relative to each folder named, so in/a.bmp and b/a.bmp both lead to
    // out/a.bmp. The folder given first wins, and the later file is refused.
    const auto twice = RunInProcess({"set", "--dpi", "72", "-r", "--output-dir",
                                     folder_.Path("out"), folder_.Path("in"), folder_.Path("b")});
    EXPECT_EQ(twice.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(twice.err, folder_.Path("b/a.bmp") + ": skipped: its output"))
        << twice.err;
    EXPECT_TRUE(Contains(twice.err, "is already the output of \"" + folder_.Path("in/a.bmp")))
        << twice.err;
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/a.bmp")), WithFields(at96_, 2835, 2835));

    // The walk of b finds a.bmp, and then the same file is named once more. It is set once and the
    // second mention counts as a failure.
    const auto named = RunInProcess(
        {"set", "--dpi", "300", "--in-place", "-r", folder_.Path("b"), folder_.Path("b/a.bmp")});
    EXPECT_EQ(named.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(named.err, "is the same file as")) << named.err;
    // Made after the run above, which may have put a new file in the place of b/a.bmp. A link made
    // earlier could still stand for the old one and would not be the same file.
    std::filesystem::create_hard_link(folder_.Path("b/a.bmp"), folder_.Path("b/link.bmp"));
    // a.bmp comes first and is set, and its second name is refused. Setting a.bmp may already have
    // given that name a new inode, so whether the two are one file has to be known from before the
    // write.
    const auto linked =
        RunInProcess({"set", "--dpi", "150", "--in-place", "-r", folder_.Path("b")});
    EXPECT_EQ(linked.status, kExitSomeFileFailed);
    EXPECT_TRUE(
        Contains(linked.err, folder_.Path("b/link.bmp") + ": skipped: it is the same file as"))
        << linked.err;
    std::filesystem::remove(folder_.Path("b/link.bmp"));

    // out/tree/a.bmp's output is out/a.bmp, and out/tree/tree/a.bmp's would be out/tree/a.bmp,
    // an input.
    folder_.Write("out/tree/a.bmp", at96_);
    folder_.Write("out/tree/tree/a.bmp", at72_);
    const auto around = RunInProcess({"set", "--dpi", "72", "-r", "--output-dir",
                                      folder_.Path("out"), folder_.Path("out/tree")});
    EXPECT_EQ(around.status, kExitSomeFileFailed);
    EXPECT_TRUE(Contains(around.err, "never written over without --in-place")) << around.err;
    // Still the input at 96 dpi. The picture from the folder below, of another size and at 72 dpi,
    // would stand here if its output had been written.
    EXPECT_EQ(ReadFileBytes(folder_.Path("out/tree/a.bmp")), at96_);
}

}  // namespace bmpdpi::cli
