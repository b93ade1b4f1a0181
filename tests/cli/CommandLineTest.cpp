#include "cli/CommandLine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace bmpdpi::cli {
namespace {

CommandLine Parse(const std::vector<std::string_view>& arguments) {
    return ParseCommandLine(arguments);
}

struct UsageCase {
    std::vector<std::string_view> arguments;
    std::string messagePart;
};

// Names each case by its command line in test listings.
void PrintTo(const UsageCase& usage, std::ostream* out) {
    *out << "bmpdpi-cli";
    for (std::string_view argument : usage.arguments) {
        *out << ' ' << (argument.empty() ? "''" : argument);
    }
}

class CommandLineUsageErrorTest : public testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineUsageErrorTest, IsRefusedWithAMessageSayingWhy) {
    try {
        Parse(GetParam().arguments);
        FAIL() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().messagePart), std::string::npos)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineUsageErrorTest,
    testing::Values(
        UsageCase{{}, "Name a command"}, UsageCase{{"resize", "a.bmp"}, "Unknown command"},
        UsageCase{{"info"}, "at least one file"},
        UsageCase{{"info", "--frobnicate", "a.bmp"}, "Unknown option \"--frobnicate\""},
        UsageCase{{"info", "-"}, "Standard input"},
        UsageCase{{"set", "--dpi", "72", "--in-place"}, "at least one file"},
        UsageCase{{"set", "--in-place", "a.bmp", "--dpi"}, "--dpi needs a value"},
        UsageCase{{"set", "--dpi", "abc", "--in-place", "a.bmp"}, "whole number"},
        UsageCase{{"set", "--dpi", "72x", "--in-place", "a.bmp"}, "whole number"},
        UsageCase{{"set", "--dpi", "", "--in-place", "a.bmp"}, "whole number"},
        UsageCase{{"set", "--dpi", "7.5", "--in-place", "a.bmp"}, "whole number"},
        UsageCase{{"set", "--dpi", "-1", "--in-place", "a.bmp"}, "negative"},
        // 54546085 dpi is 2147483673 pixels per metre, just past the field's largest value.
        UsageCase{{"set", "--dpi", "54546085", "--in-place", "a.bmp"}, "too large"},
        UsageCase{{"set", "--dpi", "99999999999999999999", "--in-place", "a.bmp"}, "too large"},
        UsageCase{{"set", "--ppm", "-5", "--in-place", "a.bmp"}, "negative"},
        UsageCase{{"set", "--ppm", "2147483648", "--in-place", "a.bmp"}, "does not fit"},
        UsageCase{{"set", "--dpi", "72", "--ppm-y", "100", "--in-place", "a.bmp"}, "not both"},
        UsageCase{{"set", "--dpi-y", "72", "--in-place", "a.bmp"}, "--dpi-y needs --dpi"},
        UsageCase{{"set", "--ppm-y", "72", "--in-place", "a.bmp"}, "--ppm-y needs --ppm"},
        UsageCase{{"set", "--in-place", "a.bmp"}, "--dpi N or --ppm N"},
        UsageCase{{"set", "--dpi", "72", "--dpi", "96", "--in-place", "a.bmp"}, "given twice"},
        UsageCase{{"set", "--dpi", "72", "a.bmp"}, "Say where to write"},
        UsageCase{{"set", "--dpi", "72", "--in-place", "-o", "b.bmp", "a.bmp"}, "only one of"},
        UsageCase{{"set", "--dpi", "72", "--output-dir", "d", "--in-place", "a.bmp"},
                  "only one of"},
        UsageCase{{"set", "--dpi", "72", "-o", "out.bmp", "a.bmp", "b.bmp"}, "exactly one input"},
        UsageCase{{"set", "--dpi", "72", "--output=", "a.bmp"}, "needs a file name"},
        UsageCase{{"set", "--dpi", "72", "--output-dir=", "a.bmp"}, "needs a folder name"},
        UsageCase{{"set", "--dpi", "72", "--in-place=yes", "a.bmp"}, "takes no value"},
        UsageCase{{"set", "--json", "--dpi", "72", "--in-place", "a.bmp"}, "\"info\" command"},
        UsageCase{{"info", "--dpi", "72", "a.bmp"}, "\"set\" command"},
        UsageCase{{"info", "--in-place", "a.bmp"}, "\"set\" command"},
        UsageCase{{"info", "--jobs", "0", "a.bmp"}, "between 1 and"},
        UsageCase{{"info", "-j", "65", "a.bmp"}, "between 1 and"}));

TEST(CommandLineTest, SetTakesDpiForBothFieldsOrEachFieldApart) {
    const CommandLine both = Parse({"set", "--dpi", "72", "--in-place", "a.bmp", "b.bmp"});
    EXPECT_EQ(both.action, Action::kSet);
    EXPECT_EQ(both.xPelsPerMeter, 2835);
    EXPECT_EQ(both.yPelsPerMeter, 2835);
    EXPECT_EQ(both.destination, Destination::kInPlace);
    EXPECT_EQ(both.files, (std::vector<std::string>{"a.bmp", "b.bmp"}));

    const CommandLine apart = Parse({"set", "--dpi=300", "--dpi-y", "96", "-o", "out.bmp", "a"});
    EXPECT_EQ(apart.xPelsPerMeter, 11811);
    EXPECT_EQ(apart.yPelsPerMeter, 3780);
    EXPECT_EQ(apart.destination, Destination::kOutputFile);
    EXPECT_EQ(apart.outputPath, "out.bmp");
}

TEST(CommandLineTest, SetTakesPixelsPerMetreAsTheyAreIncludingTheExtremes) {
    const CommandLine command =
        Parse({"set", "--ppm", "0", "--ppm-y=2147483647", "--output-dir", "out", "a.bmp"});
    EXPECT_EQ(command.xPelsPerMeter, 0);
    EXPECT_EQ(command.yPelsPerMeter, 2147483647);
    EXPECT_EQ(command.destination, Destination::kOutputDir);
    EXPECT_EQ(command.outputPath, "out");
    EXPECT_EQ(Parse({"set", "--ppm", "3780", "--in-place", "a"}).yPelsPerMeter, 3780);
    // The largest resolution in dpi whose pixels per metre still fit the field.
    EXPECT_GT(Parse({"set", "--dpi", "54546084", "--in-place", "a"}).xPelsPerMeter, 2147483000);
}

TEST(CommandLineTest, OptionsMayFollowFilesAndDoubleDashEndsThem) {
    const CommandLine command = Parse({"set", "a.bmp", "--dpi", "72", "-n", "-q", "-j", "3",
                                       "--in-place", "--", "--odd-name.bmp", "-x.bmp"});
    EXPECT_EQ(command.files, (std::vector<std::string>{"a.bmp", "--odd-name.bmp", "-x.bmp"}));
    EXPECT_TRUE(command.dryRun);
    EXPECT_TRUE(command.quiet);
    EXPECT_EQ(command.jobs, 3u);

    const CommandLine info = Parse({"info", "--json", "--quiet", "--jobs=2", "x.bmp"});
    EXPECT_EQ(info.action, Action::kInfo);
    EXPECT_TRUE(info.json);
    EXPECT_TRUE(info.quiet);
    EXPECT_EQ(info.jobs, 2u);
    EXPECT_EQ(info.files, std::vector<std::string>{"x.bmp"});
}

TEST(CommandLineTest, HelpAndVersionWinOverEverythingElseBeforeDoubleDash) {
    EXPECT_EQ(Parse({"--help"}).action, Action::kHelp);
    EXPECT_EQ(Parse({"-h"}).action, Action::kHelp);
    EXPECT_EQ(Parse({"set", "--dpi", "oops", "--help"}).action, Action::kHelp);
    EXPECT_EQ(Parse({"--version"}).action, Action::kVersion);
    EXPECT_EQ(Parse({"info", "--", "--help"}).files, std::vector<std::string>{"--help"});
}

TEST(CommandLineTest, HelpNamesEveryOptionAndTheExitStatuses) {
    const std::string help = HelpText();
    for (const char* option :
         {"info", "set", "--json", "--dpi N", "--dpi-y M", "--ppm N", "--ppm-y M", "--output FILE",
          "--output-dir DIR", "--in-place", "--dry-run", "--jobs N", "--quiet", "--help",
          "--version", "Exit status"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(VersionText().rfind("bmpdpi-cli ", 0), 0u);
}

}  // namespace
}  // namespace bmpdpi::cli
