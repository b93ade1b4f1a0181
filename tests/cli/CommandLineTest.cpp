/*
 * Tests how ParseCommandLine turns an argument list into a CommandLine, and what HelpText and
 * VersionText say. Parsing alone is tested: apart from a list of files that can't be opened, the
 * file names are plain strings that need not exist. Refusals are a table of UsageCase entries run
 * through one parameterised test that looks for part of the UsageError's message. Accepted command
 * lines are checked field by field, with resolutions also converted to pixels per metre, because
 * the parser keeps dpi and rounding errors would show only in the whole numbers written to a file.
 */
#include "cli/CommandLine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "formats/fields/ResolutionFields.h"

namespace bmpdpi::cli {
namespace {

// What the BMP fields (and a PNG pHYs) get from the command's resolution, in pixels per metre.
std::int32_t XPelsPerMeter(const CommandLine& command) {
    // value() throws when the command has no resolution, as with print sizes alone, so the test
    // fails instead of reading an empty optional. As an example, 72 dpi is 72 / 0.0254 = 2834.65
    // and rounds to 2835.
    return PelsPerMeterFromFractionalDpi(static_cast<long double>(command.resolution.value().xDpi));
}
std::int32_t YPelsPerMeter(const CommandLine& command) {
    return PelsPerMeterFromFractionalDpi(static_cast<long double>(command.resolution.value().yDpi));
}

// Takes the arguments without the program's name, so the command comes first. The views point into
// string literals, which outlive the returned CommandLine.
CommandLine Parse(const std::vector<std::string_view>& arguments) {
    return ParseCommandLine(arguments);
}

// One refused command line with a part of the message it must give. Only that part is compared, so
// the wording around it can change without touching the table.
struct UsageCase {
    std::vector<std::string_view> arguments;
    std::string messagePart;
};

// Names each case by its command line in test listings.
void PrintTo(const UsageCase& usage, std::ostream* out) {
    *out << "bmpdpi-cli";
    // An empty argument is shown as '' because it would otherwise vanish from the listing, and a
    // --dpi with an empty value would look like a --dpi without one. GoogleTest finds PrintTo
    // through the namespace of UsageCase, so the two must stay together.
    for (std::string_view argument : usage.arguments) {
        *out << ' ' << (argument.empty() ? "''" : argument);
    }
}

class CommandLineUsageErrorTest : public testing::TestWithParam<UsageCase> {};

// Only UsageError is caught. Any other exception type leaves the test body and GoogleTest reports
// it as a failure.
TEST_P(CommandLineUsageErrorTest, IsRefusedWithAMessageSayingWhy) {
    try {
        Parse(GetParam().arguments);
        FAIL() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().messagePart), std::string::npos)
            << error.what();
    }
}

// Most lines are complete apart from the one mistake, so that no other refusal comes first; a new
// case should name its files and its destination too. Where a line has several mistakes, the
// expected text also fixes which one is reported: "set --min-dpi 300 a" lacks a resolution and a
// destination, yet must be told that the option belongs to "check". Limits are tried just outside
// the range, such as 0 and 65 for the jobs and 2147483648, one more than a signed 32-bit field
// holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineUsageErrorTest,
    testing::Values(
        UsageCase{{}, "Name a command"}, UsageCase{{"resize", "a.bmp"}, "Unknown command"},
        UsageCase{{"info"}, "at least one file"},
        UsageCase{{"info", "--frobnicate", "a.bmp"}, "Unknown option \"--frobnicate\""},
        UsageCase{{"info", "-", "a.bmp", "-"}, "Standard input (\"-\") can be read only once"},
        UsageCase{{"set", "--dpi", "72", "--in-place", "-"}, "no name to write in place"},
        UsageCase{{"set", "--dpi", "72", "--output-dir", "out", "-"}, "into a folder"},
        UsageCase{{"info", "--files-from", "-", "-"}, "already the list of --files-from"},
        UsageCase{{"info", "-0", "a.bmp"}, "--null is for the list of --files-from"},
        UsageCase{{"info", "--files-from", "/nonexistent/list"}, "Cannot open the list of files"},
        UsageCase{{"set", "--dpi", "72", "--in-place"}, "at least one file"},
        UsageCase{{"set", "--in-place", "a.bmp", "--dpi"}, "--dpi needs a value"},
        UsageCase{{"set", "--dpi", "abc", "--in-place", "a.bmp"}, "--dpi needs a number"},
        UsageCase{{"set", "--dpi", "72x", "--in-place", "a.bmp"}, "--dpi needs a number"},
        UsageCase{{"set", "--dpi", "", "--in-place", "a.bmp"}, "--dpi needs a number"},
        UsageCase{{"set", "--dpi", "7.5.1", "--in-place", "a.bmp"}, "--dpi needs a number"},
        UsageCase{{"set", "--dpi", "1e3", "--in-place", "a.bmp"}, "--dpi needs a number"},
        UsageCase{{"set", "--dpi", "inf", "--in-place", "a.bmp"}, "--dpi needs a number"},
        UsageCase{{"set", "--dpi", "300x150x2", "--in-place", "a.bmp"}, "--dpi needs a number"},
        UsageCase{{"set", "--dpi", "-1", "--in-place", "a.bmp"}, "negative"},
        UsageCase{{"set", "--dpi", "72x-1", "--in-place", "a.bmp"}, "negative"},
        UsageCase{{"set", "--dpi", "300x150", "--dpi-y", "7", "--in-place", "a"}, "leave out"},
        UsageCase{{"set", "--dpcm", "-2", "--in-place", "a.bmp"}, "negative"},
        UsageCase{{"set", "--dpcm", "118", "--dpi", "300", "--in-place", "a"}, "not both"},
        UsageCase{{"set", "--print-width", "10", "--in-place", "a.bmp"}, "with its unit"},
        UsageCase{{"set", "--print-width", "10 furlongs", "--in-place", "a"}, "with its unit"},
        UsageCase{{"set", "--print-width", "0cm", "--in-place", "a.bmp"}, "can be printed"},
        UsageCase{{"set", "--print-height", "4in", "--ppm", "9", "--in-place", "a"}, "not both"},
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
        UsageCase{{"set", "--dpi", "72", "--in-place=yes", "a.bmp"}, "takes replace or patch"},
        UsageCase{{"set", "--json", "--dpi", "72", "--in-place", "a.bmp"}, "\"info\" command"},
        UsageCase{{"info", "--dpi", "72", "a.bmp"}, "\"set\" command"},
        UsageCase{{"info", "--in-place", "a.bmp"}, "\"set\" command"},
        UsageCase{{"info", "--jobs", "0", "a.bmp"}, "between 1 and"},
        UsageCase{{"info", "-j", "65", "a.bmp"}, "between 1 and"},
        // getopt_long's refusals, each said in a sentence.
        UsageCase{{"info", "-x", "a.bmp"}, "Unknown option \"-x\""},
        UsageCase{{"set", "-nx", "--dpi", "72", "--in-place", "a"}, "Unknown option \"-x\""},
        UsageCase{{"info", "--dp", "72", "a.bmp"}, "ambiguous: it could be --dpi, --dpi-y, --dpcm"},
        UsageCase{{"set", "--out", "b", "--dpi", "72", "a"}, "--output, --output-dir"},
        UsageCase{{"set", "--dpi", "72", "--in-place", "a.bmp", "-o"}, "-o needs a value"},
        UsageCase{{"info", "--quiet=yes", "a.bmp"}, "--quiet takes no value"},
        UsageCase{{"info", "-j"}, "-j needs a value"},
        UsageCase{{"--dpi", "72", "set", "a.bmp"}, "Name a command before"},
        UsageCase{{"info", "-L", "a.bmp"}, "add -r"},
        UsageCase{{"set", "-r", "--dpi", "72", "-o", "x", "d"}, "use --output-dir with -r"},
        UsageCase{{"check", "a.png"}, "--min-dpi N, --max-dpi M"},
        UsageCase{{"check", "--min-dpi", "many", "a.png"}, "--min-dpi needs a number"},
        UsageCase{{"check", "--max-dpi", "-3", "a.png"}, "0 or more"},
        UsageCase{{"check", "--min-dpi", "300", "--max-dpi", "200", "a"}, "no file could pass"},
        UsageCase{{"check", "--min-dpi", "300", "--dpi", "300", "a"}, "\"set\" command"},
        UsageCase{{"set", "--min-dpi", "300", "a"}, "\"check\" command"},
        UsageCase{{"info", "--preserve-times", "a"}, "\"set\" command"}));

TEST(CommandLineTest, SetTakesDpiForBothFieldsOrEachFieldApart) {
    const CommandLine both = Parse({"set", "--dpi", "72", "--in-place", "a.bmp", "b.bmp"});
    EXPECT_EQ(both.action, Action::kSet);
    EXPECT_EQ(XPelsPerMeter(both), 2835);
    EXPECT_EQ(YPelsPerMeter(both), 2835);
    EXPECT_EQ(both.destination, Destination::kInPlace);
    EXPECT_EQ(both.files, (std::vector<std::string>{"a.bmp", "b.bmp"}));

    // Here --dpi gives x and --dpi-y replaces y alone. The value is attached with "=" once and
    // given as the next argument once, and both spellings must work.
    const CommandLine apart = Parse({"set", "--dpi=300", "--dpi-y", "96", "-o", "out.bmp", "a"});
    EXPECT_EQ(XPelsPerMeter(apart), 11811);
    EXPECT_EQ(YPelsPerMeter(apart), 3780);
    EXPECT_EQ(apart.destination, Destination::kOutputFile);
    EXPECT_EQ(apart.outputPath, "out.bmp");
}

// A --ppm value is kept as dpi and converted back, so 2147483647 comes out exactly only if the
// stored number has enough precision; a float with its 24 bits would lose the last digits. 0 is
// accepted, unlike a negative number. For --dpi the last whole number that fits is 54546084, which
// is about 2147483622 pixels per metre.
TEST(CommandLineTest, SetTakesPixelsPerMetreAsTheyAreIncludingTheExtremes) {
    const CommandLine command =
        Parse({"set", "--ppm", "0", "--ppm-y=2147483647", "--output-dir", "out", "a.bmp"});
    EXPECT_EQ(XPelsPerMeter(command), 0);
    EXPECT_EQ(YPelsPerMeter(command), 2147483647);
    EXPECT_EQ(command.destination, Destination::kOutputDir);
    EXPECT_EQ(command.outputPath, "out");
    EXPECT_EQ(YPelsPerMeter(Parse({"set", "--ppm", "3780", "--in-place", "a"})), 3780);
    // The largest resolution in dpi whose pixels per metre still fit the field.
    EXPECT_GT(XPelsPerMeter(Parse({"set", "--dpi", "54546084", "--in-place", "a"})), 2147483000);
}

// File names are collected from both sides of the options and keep their order. After "--" even
// names that begin with a dash are files, so --odd-name.bmp must not be refused as an unknown
// option.
TEST(CommandLineTest, OptionsMayFollowFilesAndDoubleDashEndsThem) {
    const CommandLine command = Parse({"set", "a.bmp", "--dpi", "72", "-n", "-q", "-j", "3",
                                       "--in-place", "--", "--odd-name.bmp", "-x.bmp"});
    EXPECT_EQ(command.files, (std::vector<std::string>{"a.bmp", "--odd-name.bmp", "-x.bmp"}));
    EXPECT_TRUE(command.dryRun);
    EXPECT_TRUE(command.quiet);
    EXPECT_EQ(command.jobs, 3u);

    // --quiet and --jobs are also accepted by "info", while --json is refused for "set".
    const CommandLine info = Parse({"info", "--json", "--quiet", "--jobs=2", "x.bmp"});
    EXPECT_EQ(info.action, Action::kInfo);
    EXPECT_TRUE(info.json);
    EXPECT_TRUE(info.quiet);
    EXPECT_EQ(info.jobs, 2u);
    EXPECT_EQ(info.files, std::vector<std::string>{"x.bmp"});
}

// Each case goes through the parser and then through the conversion to whole pixels per metre. 150
// dpi is 5905.51 and becomes 5906, 0.5 dpi is 19.69 and becomes 20, and 118 pixels per centimetre
// are 118 * 2.54 = 299.72 dpi. The pair separator may be "x" or "X", and a number may start with
// its decimal point.
TEST(CommandLineTest, FractionsPairsCentimetresAndPrintSizesGiveTheResolution) {
    struct Case {
        std::vector<std::string_view> resolution;
        double xDpi;
        double yDpi;
        // True only for --dpcm. --ppm is metric as well but leaves it false.
        bool preferCentimetre;
        std::int32_t xPelsPerMeter;
        std::int32_t yPelsPerMeter;
    };
    // 118 px/cm is 11800 px/m; 72.5 dpi is 2854.33 px/m.
    for (const Case& c : {Case{{"--dpi", "72.5"}, 72.5, 72.5, false, 2854, 2854},
                          Case{{"--dpi=300x150"}, 300, 150, false, 11811, 5906},
                          Case{{"--dpi", "300X150.5"}, 300, 150.5, false, 11811, 5925},
                          Case{{"--dpi", ".5", "--dpi-y", "2"}, 0.5, 2, false, 20, 79},
                          Case{{"--dpcm", "118"}, 299.72, 299.72, true, 11800, 11800},
                          Case{{"--dpcm", "118x40"}, 299.72, 101.60, true, 11800, 4000},
                          Case{{"--ppm", "2835", "--ppm-y", "0"}, 72.008, 0, false, 2835, 0}}) {
        std::vector<std::string_view> arguments = {"set", "--in-place", "a.png"};
        // Inserts the options right after "set", since an option with a value in front of the
        // command is refused.
        arguments.insert(arguments.begin() + 1, c.resolution.begin(), c.resolution.end());
        const CommandLine command = Parse(arguments);
        // Stops the test here if there is no resolution, because the lines below dereference it.
        ASSERT_TRUE(command.resolution) << c.resolution[0];
        // The table holds rounded dpi values, such as 72.008 for 2835 * 0.0254 = 72.009, so a
        // tolerance is needed. The exact check is the one on pixels per metre.
        EXPECT_NEAR(command.resolution->xDpi, c.xDpi, 0.01) << c.resolution[0];
        EXPECT_NEAR(command.resolution->yDpi, c.yDpi, 0.01) << c.resolution[0];
        EXPECT_EQ(command.resolution->preferCentimetre, c.preferCentimetre);
        EXPECT_EQ(XPelsPerMeter(command), c.xPelsPerMeter) << c.resolution[0];
        EXPECT_EQ(YPelsPerMeter(command), c.yPelsPerMeter) << c.resolution[0];
    }
    // A print size gives a resolution only together with an image's pixel count, which a command
    // line doesn't hold, so resolution stays empty and the lengths are kept in inches: 10 cm is 10
    // / 2.54 = 3.937. The second option is shortened to --print-h and has a space before its unit,
    // and both are allowed.
    const CommandLine print =
        Parse({"set", "--print-width", "10cm", "--print-h=4 in", "--in-place", "a.jpg"});
    EXPECT_FALSE(print.resolution);
    // Both lengths must be present before they are dereferenced below.
    ASSERT_TRUE(print.printWidth && print.printHeight);
    EXPECT_DOUBLE_EQ(print.printWidth->inches, 10 / 2.54);
    EXPECT_DOUBLE_EQ(print.printHeight->inches, 4);
    EXPECT_DOUBLE_EQ(Parse({"set", "--print-width", "90mm", "--in-place", "a"}).printWidth->inches,
                     90 / 25.4);
}

// "-o DIR/", as exiftool users write it: the output folder, for any number of files and -r.
TEST(CommandLineTest, AnOutputEndingInASlashIsAnOutputFolder) {
    // Both command lines would be refused if the output were a single file: the first has two
    // inputs and the second uses -r. The slash is what makes them valid.
    for (const std::vector<std::string_view>& arguments :
         {std::vector<std::string_view>{"set", "--dpi", "72", "-o", "out/", "a.bmp", "b.bmp"},
          {"set", "-r", "--dpi", "72", "--output=out/", "in"}}) {
        const CommandLine command = Parse(arguments);
        EXPECT_EQ(command.destination, Destination::kOutputDir);
        // The path is kept as typed, with its slash.
        EXPECT_EQ(command.outputPath, "out/");
    }
    // Without the slash the same name is an output file, so the parser decides by the text alone.
    EXPECT_EQ(Parse({"set", "--dpi", "72", "-o", "out", "a.bmp"}).destination,
              Destination::kOutputFile);
}

TEST(CommandLineTest, AnOptionsValueIsAValueEvenWhenItLooksLikeAnOption) {
    // "-h" is the output file's name here, not a request for help.
    const CommandLine output = Parse({"set", "--dpi", "72", "-o", "-h", "t.bmp"});
    // The action shows that the value wasn't taken as a request for help, which would otherwise
    // win over the whole command line.
    EXPECT_EQ(output.action, Action::kSet);
    EXPECT_EQ(output.outputPath, "-h");
    EXPECT_EQ(output.files, std::vector<std::string>{"t.bmp"});
    // The same holds for a value attached with "=", attached directly to the short option, or
    // given after --output-dir.
    EXPECT_EQ(Parse({"set", "--dpi", "72", "--output=--help", "t.bmp"}).outputPath, "--help");
    EXPECT_EQ(Parse({"set", "--dpi", "72", "-o--version", "t.bmp"}).outputPath, "--version");
    EXPECT_EQ(Parse({"set", "--output-dir", "-q", "--dpi", "72", "t.bmp"}).outputPath, "-q");
    // A file named "-" is a file once options have ended.
    EXPECT_EQ(Parse({"info", "--", "-"}).files, std::vector<std::string>{"-"});
    // Everything after "--" is a file name, including a second dash argument that would be a valid
    // option before it.
    EXPECT_EQ(Parse({"info", "a", "--", "-", "--json"}).files,
              (std::vector<std::string>{"a", "-", "--json"}));
    // With no standard input the index is empty, so a file that is really named "-" can be told
    // from the stream although both appear as "-" in files.
    EXPECT_FALSE(Parse({"info", "--", "-"}).standardInputIndex);
    // Before "--", "-" is standard input, and -o - standard output.
    const CommandLine info = Parse({"info", "a", "-"});
    // Standard input keeps its place in files, and the index points to it there: "a" is 0 and "-"
    // is 1.
    EXPECT_EQ(info.files, (std::vector<std::string>{"a", "-"}));
    EXPECT_EQ(info.standardInputIndex, std::optional<std::size_t>(1));
    // The second "-" is the value of -o and therefore no input, so the index is 0 for the only
    // file.
    const CommandLine streams = Parse({"set", "--dpi", "72", "-", "-o", "-"});
    EXPECT_EQ(streams.standardInputIndex, std::optional<std::size_t>(0));
    EXPECT_EQ(streams.outputPath, "-");
}

// In -nqprLj4 the letters up to L are switches, and j takes the rest of the argument, 4, as its
// value, so an option with a value must come last in a bundle. --output-d fits only --output-dir,
// whereas --out is refused because it fits --output as well. --verb is long enough to differ from
// --version, which shares "--ver" with it.
TEST(CommandLineTest, ShortOptionsBundleAndLongOnesShortenWhileUnambiguous) {
    const CommandLine bundled =
        Parse({"set", "-nqprLj4", "--dpi", "72", "--output-d", "out", "--verb", "dir"});
    EXPECT_TRUE(bundled.dryRun);
    EXPECT_TRUE(bundled.quiet);
    EXPECT_TRUE(bundled.preserveTimes);
    EXPECT_TRUE(bundled.recursive);
    EXPECT_TRUE(bundled.followSymlinks);
    EXPECT_TRUE(bundled.verbose);
    EXPECT_EQ(bundled.jobs, 4u);
    EXPECT_EQ(bundled.destination, Destination::kOutputDir);
    EXPECT_EQ(bundled.outputPath, "out");
    // --dpc is the shortest form that singles out --dpcm, since --dp also fits --dpi and --dpi-y.
    // A value can follow a shortened name after "=".
    const CommandLine abbreviated = Parse({"set", "--dpc=40", "--in-pl", "--pre", "a.bmp"});
    EXPECT_TRUE(abbreviated.resolution->preferCentimetre);
    EXPECT_EQ(abbreviated.destination, Destination::kInPlace);
    EXPECT_TRUE(abbreviated.preserveTimes);
    EXPECT_EQ(Parse({"--vers"}).action, Action::kVersion);
}

// The bounds can be fractions, and each is optional by itself.
TEST(CommandLineTest, CheckTakesEitherBoundOrBoth) {
    const CommandLine both =
        Parse({"check", "--min-dpi", "299.5", "--max-dpi=600", "--json", "-r", "photos"});
    EXPECT_EQ(both.action, Action::kCheck);
    EXPECT_DOUBLE_EQ(*both.minDpi, 299.5);
    EXPECT_DOUBLE_EQ(*both.maxDpi, 600);
    EXPECT_TRUE(both.json);
    EXPECT_TRUE(both.recursive);
    const CommandLine upper = Parse({"check", "--max-dpi", "72", "a.png"});
    // A bound that wasn't given stays empty rather than becoming 0, so "no lower limit" remains
    // distinct from a limit of 0.
    EXPECT_FALSE(upper.minDpi);
    EXPECT_DOUBLE_EQ(*upper.maxDpi, 72);
}

// Help and version need no command and are found even when an earlier argument is wrong. "oops"
// would be refused as a dpi value and --bogus as an unknown option, but with --help on the line
// neither raises a UsageError.
TEST(CommandLineTest, HelpAndVersionWinOverEverythingElseBeforeDoubleDash) {
    EXPECT_EQ(Parse({"--help"}).action, Action::kHelp);
    EXPECT_EQ(Parse({"-h"}).action, Action::kHelp);
    EXPECT_EQ(Parse({"set", "--dpi", "oops", "--help"}).action, Action::kHelp);
    EXPECT_EQ(Parse({"--version"}).action, Action::kVersion);
    // After "--" the same text is a file name, and the action isn't asked for.
    EXPECT_EQ(Parse({"info", "--", "--help"}).files, std::vector<std::string>{"--help"});
    EXPECT_EQ(Parse({"info", "--bogus", "--help"}).action, Action::kHelp);
    EXPECT_EQ(Parse({"check", "-h"}).action, Action::kHelp);
}

// Most options are searched for with the placeholder of their value, because a bare "--dpi" would
// also be found inside "--dpi-y" and "--output" inside "--output-dir". An option added to the
// parser must be added to this list by hand, as nothing links the two.
TEST(CommandLineTest, HelpNamesEveryOptionAndTheExitStatuses) {
    const std::string help = HelpText();
    for (const char* option : {"info",
                               "set",
                               "--json",
                               "--dpi N",
                               "--dpi-y M",
                               "--ppm N",
                               "--ppm-y M",
                               "--output FILE",
                               "--output-dir DIR",
                               "--in-place",
                               "--dry-run",
                               "--jobs N",
                               "--quiet",
                               "--help",
                               "--version",
                               "Exit status",
                               "check",
                               "--min-dpi N",
                               "--max-dpi M",
                               "--dpcm N",
                               "--print-width L",
                               "--print-height L",
                               "--recursive",
                               "--follow-symlinks",
                               "--verbose",
                               "--preserve-times",
                               "biXPelsPerMeter",
                               "pHYs",
                               "JFIF",
                               "EXIF",
                               "XMP",
                               "Photoshop",
                               "every page"}) {
        // EXPECT lets the loop go on, so one run reports all the missing texts.
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // rfind with position 0 is a prefix test: the text must begin with the program's name and a
    // space, and what follows is left open.
    EXPECT_EQ(VersionText().rfind("bmpdpi-cli ", 0), 0u);
}

}  // namespace
}  // namespace bmpdpi::cli
