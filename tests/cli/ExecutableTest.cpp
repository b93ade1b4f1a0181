// Runs the built program as a shell would, to check what only the real process shows: its exit
// status, which stream gets what, and that it needs no Qt libraries.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <string>
#include <vector>

#include "CliTestSupport.h"

namespace bmpdpi::cli {
namespace {

using test::MakeBmp24;
using test::ReadFileBytes;
using test::WithFields;

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

ProcessResult RunProgramProcess(const std::vector<std::string>& arguments) {
    QStringList list;
    for (const std::string& argument : arguments) {
        list << QString::fromStdString(argument);
    }
    QProcess process;
    process.start(QStringLiteral(BMPDPI_CLI_EXECUTABLE), list);
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

TEST(ExecutableTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
    const ProcessResult help = RunProgramProcess({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: bmpdpi-cli", 0), 0u);
    EXPECT_EQ(help.err, "");
    const ProcessResult version = RunProgramProcess({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("bmpdpi-cli ", 0), 0u);
}

TEST(ExecutableTest, WrongUsageExitsWithTwoAndAHintOnStandardError) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"set", "--dpi", "72", "a.bmp"}, {"info", "--bogus", "a"}}) {
        const ProcessResult result = RunProgramProcess(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Try \"bmpdpi-cli --help\""), std::string::npos) << result.err;
    }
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

TEST(ExecutableTest, InfoNeedsNoQtLibraries) {
    // The command is plain C++ and POSIX; "ldd" would show a Qt library linked in by mistake.
    QProcess ldd;
    ldd.start("ldd", {QStringLiteral(BMPDPI_CLI_EXECUTABLE)});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    EXPECT_FALSE(ldd.readAllStandardOutput().contains("libQt6")) << "linked against Qt";
}

}  // namespace
}  // namespace bmpdpi::cli
