/*
 * Turns the program's arguments into a CommandLine, or throws a UsageError whose text tells the
 * user what to change. The work runs in two passes: getopt_long first sorts the words into files,
 * flags and raw option texts, and only when that pass noted no error are the texts parsed and the
 * options checked against each other. Both passes, and the messages, look options up in one table
 * of rows that also says which commands take each option. Errors of the first pass are held back,
 * so that a request for help or the version wins over them. The order of the second pass matters
 * too: the list of files is read first, because later checks count the files.
 */
#include "cli/CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "cli/StandardStreams.h"
#include "cli/Text.h"
#include "formats/fields/ResolutionFields.h"

#ifndef BMPDPI_VERSION
#error "BMPDPI_VERSION must be defined by the build"
#endif

namespace bmpdpi::cli {

namespace {

// Long options without a short form are told apart by these codes, above every character.
enum OptionCode : int {
    kOptionFile = 1,  // getopt_long's code for a file named before "--" (the "-" ordering)
    // The codes below count up from here, so they share one int with plain letters such as 'q' in
    // FindOption, TakeOption and SetFlag without clashing. A code under 256 could be mistaken for
    // a short option.
    kOptionVersion = 256,
    kOptionJson,
    kOptionDpi,
    kOptionDpiY,
    kOptionPpm,
    kOptionPpmY,
    kOptionDpcm,
    kOptionPrintWidth,
    kOptionPrintHeight,
    kOptionOutputDir,
    kOptionInPlace,
    kOptionMinDpi,
    kOptionMaxDpi,
    kOptionFilesFrom,
    kOptionMinDpcm,
    kOptionMaxDpcm,
    kOptionAllowCutShort,
};

// Which commands take an option.
enum Commands : unsigned {
    // Each command is one bit, so that a row of kOptions can allow several and TakeOption can test
    // one with "&". A further command needs a bit of its own (8 is the next), a place in kForAll
    // and a name in CommandsText.
    kForInfo = 1,
    kForSet = 2,
    kForCheck = 4,
    kForAll = kForInfo | kForSet | kForCheck,
};

// One row of kOptions: what getopt_long needs to know about an option, next to the commands that
// accept it, so that the two cannot drift apart.
struct OptionInfo {
    // The val member is the key by which the rest of the code knows the option: the letter of its
    // short form, or an OptionCode where it has none.
    option longOption;
    // A mask of Commands bits.
    unsigned commands;
};

// The flag pointer is nullptr in each row, which makes getopt_long return val instead of storing
// it. An option with a letter must also stand in kShortOptions, with ":" after the letter when it
// takes a value, as getopt_long reads the two lists separately. A new flag needs a case in SetFlag
// as well, or it is accepted without effect.
constexpr OptionInfo kOptions[] = {
    {{"help", no_argument, nullptr, 'h'}, kForAll},
    {{"version", no_argument, nullptr, kOptionVersion}, kForAll},
    {{"quiet", no_argument, nullptr, 'q'}, kForAll},
    {{"verbose", no_argument, nullptr, 'v'}, kForAll},
    {{"jobs", required_argument, nullptr, 'j'}, kForAll},
    {{"recursive", no_argument, nullptr, 'r'}, kForAll},
    {{"follow-symlinks", no_argument, nullptr, 'L'}, kForAll},
    {{"files-from", required_argument, nullptr, kOptionFilesFrom}, kForAll},
    {{"null", no_argument, nullptr, '0'}, kForAll},
    {{"json", no_argument, nullptr, kOptionJson}, kForInfo | kForCheck},
    {{"dpi", required_argument, nullptr, kOptionDpi}, kForSet},
    {{"dpi-y", required_argument, nullptr, kOptionDpiY}, kForSet},
    {{"ppm", required_argument, nullptr, kOptionPpm}, kForSet},
    {{"ppm-y", required_argument, nullptr, kOptionPpmY}, kForSet},
    {{"dpcm", required_argument, nullptr, kOptionDpcm}, kForSet},
    {{"print-width", required_argument, nullptr, kOptionPrintWidth}, kForSet},
    {{"print-height", required_argument, nullptr, kOptionPrintHeight}, kForSet},
    {{"output", required_argument, nullptr, 'o'}, kForSet},
    {{"output-dir", required_argument, nullptr, kOptionOutputDir}, kForSet},
    {{"in-place", optional_argument, nullptr, kOptionInPlace}, kForSet},
    {{"dry-run", no_argument, nullptr, 'n'}, kForSet},
    {{"preserve-times", no_argument, nullptr, 'p'}, kForSet},
    {{"allow-cut-short", no_argument, nullptr, kOptionAllowCutShort}, kForSet},
    {{"min-dpi", required_argument, nullptr, kOptionMinDpi}, kForCheck},
    {{"max-dpi", required_argument, nullptr, kOptionMaxDpi}, kForCheck},
    {{"min-dpcm", required_argument, nullptr, kOptionMinDpcm}, kForCheck},
    {{"max-dpcm", required_argument, nullptr, kOptionMaxDpcm}, kForCheck},
};

// "-": files before "--" come back in order as kOptionFile; ":": a missing value is told from an
// unknown option.
constexpr const char* kShortOptions = "-:hqvj:rLo:np0";

// Bounds of --print-width and --print-height: a picture printed smaller than a micrometre or
// larger than a kilometre is a typing mistake.
constexpr double kMinPrintInches = 1e-4 / 2.54;
// The numerators are centimetres: 1e-4 cm is a micrometre, and 1e5 cm is a kilometre, about 39,370
// inches.
constexpr double kMaxPrintInches = 1e5 / 2.54;

// Finds the row whose val is code, or nullptr for a code without a row. The codes in the table are
// distinct, so the first match is the one wanted.
const OptionInfo* FindOption(int code) {
    for (const OptionInfo& info : kOptions) {
        if (info.longOption.val == code) {
            return &info;
        }
    }
    return nullptr;
}

// "-x" for a short option's code, appended for the reason Quoted gives.
std::string ShortName(int code) {
    std::string name = "-";
    // The cast keeps a single byte, so a code of 256 or more would come out as some unrelated
    // character. LongName falls back to this form only for codes without a row.
    name += static_cast<char>(code);
    return name;
}

// Gives the long name even when the user typed the letter: code 'o' becomes "--output".
// RefusalMessage uses WrittenName or ShortName instead, to repeat what was typed.
std::string LongName(int code) {
    const OptionInfo* info = FindOption(code);
    return info ? std::string("--") + info->longOption.name : ShortName(code);
}

// The name of an option as the user wrote it, without an attached "=value".
std::string WrittenName(std::string_view argument) {
    // Without a "=", find gives npos and substr keeps the whole argument: "--dpi=300" and "--dpi"
    // both give "--dpi". A shortened name stays as short as it was typed.
    return std::string(argument.substr(0, argument.find('=')));
}

// Reads text as a signed decimal integer that fills it to the end. A leading "-" is accepted, so
// the caller has to check the range; a leading "+", a space or a fraction is refused.
std::int64_t ParseWholeNumber(std::string_view option, std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so stop != end catches trailing text:
    // "72.5" stops at the point and "72dpi" at the "d".
    if (text.empty() || error == std::errc::invalid_argument || stop != end) {
        throw UsageError(std::string(option) + " needs a whole number, not " + Quoted(text) + ".");
    }
    // On overflow from_chars still moves stop past all the digits, so a number of thirty digits
    // passes the test above and gets this message, while the same digits followed by a letter are
    // reported as not a whole number.
    if (error == std::errc::result_out_of_range) {
        throw UsageError(std::string(option) + " " + std::string(text) +
                         " is too large for a resolution field.");
    }
    return value;
}

// A number written with digits and at most one decimal point ("72", "72.5", ".5"); a leading
// "-" is read so that the message can say the value is negative. Nothing else: no exponent, no
// "inf", no hexadecimal.
std::optional<double> ParseDecimal(std::string_view text) {
    // The sign is taken off here and put back at the end, so the loop below sees digits and points
    // alone. A second "-" is then an ordinary wrong character, and "-" by itself fails for want of
    // a digit.
    const bool negative = text.starts_with('-');
    const std::string_view digits = negative ? text.substr(1) : text;
    bool anyDigit = false;
    int points = 0;
    // The characters are filtered before from_chars runs, because from_chars accepts "inf" and
    // "nan" even in the fixed format.
    for (const char character : digits) {
        if (character == '.') {
            ++points;
        } else if (character >= '0' && character <= '9') {
            anyDigit = true;
        } else {
            return std::nullopt;
        }
    }
    // Refuses "" and ".", which hold no digit, and "1.2.3", of which from_chars would read just
    // the "1.2".
    if (!anyDigit || points > 1) {
        return std::nullopt;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                               std::chars_format::fixed);
    if (stop != digits.data() + digits.size() || error == std::errc::invalid_argument) {
        return std::nullopt;
    }
    // A number too large for a double becomes infinity rather than a syntax error, and the range
    // checks of the callers turn it away: ParseBound with isfinite, ParsePrintLength with its
    // upper limit.
    if (error == std::errc::result_out_of_range) {
        value = std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

// A resolution in dots per inch, checked against the BMP fields' range, the widest the command
// writes.
void CheckDpiRange(std::string_view option, double dpi) {
    // Refused once here rather than by every store of every file: only a BMP's fields can say
    // "no resolution", with 0, which --ppm 0 writes.
    if (dpi == 0) {
        // The message names the option the user gave, which is why callers pass it in: DpiTarget
        // checks each direction under the option that set it.
        throw UsageError(std::string(option) +
                         " 0 is no resolution: give one above 0 (--ppm 0 sets a BMP's fields to "
                         "0, which says none).");
    }
    // The conversion is run for its exception alone and its result is dropped. A RangeError
    // becomes a UsageError here, so that a value out of range is reported like other wrong usage,
    // with the option's name in front.
    try {
        static_cast<void>(PelsPerMeterFromFractionalDpi(static_cast<long double>(dpi)));
    } catch (const RangeError& error) {
        throw UsageError(std::string(option) + ": " + error.what());
    }
}

// Two numbers in the unit of the option they came from; the caller converts them. When one number
// was written, y repeats x.
struct ResolutionPair {
    double x = 0;
    double y = 0;
    // DpiTarget needs this to tell "300x300" from "300", which give the same numbers: the first
    // leaves no room for --dpi-y.
    bool both = false;  // written "XxY"
};

// "300", "72.5" or "300x150".
ResolutionPair ParseResolutionPair(std::string_view option, std::string_view text,
                                   std::string_view example) {
    // Splits at the first cross: "300x150" gives "300" and "150". Without a cross, npos makes
    // substr keep the whole text and the first number serves for both. "300x" fails on its empty
    // second half, and "3x4x5" on the "x" left inside "4x5".
    const std::size_t cross = text.find_first_of("xX");
    const auto first = ParseDecimal(text.substr(0, cross));
    const auto second =
        cross == std::string_view::npos ? first : ParseDecimal(text.substr(cross + 1));
    if (!first || !second) {
        throw UsageError(std::string(option) + " needs a number such as " + std::string(example) +
                         ", not " + Quoted(text) + ".");
    }
    return {*first, *second, cross != std::string_view::npos};
}

// True when text ends with suffix, a lower-case word, in any case: "10CM" ends with "cm".
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    // The length has to be tested first: the subtraction below would otherwise point before the
    // start of text. An exact match of the whole text counts as an ending too, so callers that
    // need a number in front ask for a longer text themselves.
    return text.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(),
                      text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char lower, char given) {
                          // std::tolower is undefined for negative values other than EOF, and a
                          // char may be negative, as the bytes of UTF-8 text are where char is
                          // signed; hence the cast. The suffix side is not lowered, so it must be
                          // given in lower case.
                          return lower == std::tolower(static_cast<unsigned char>(given));
                      });
}

// text without a unit at its end (in any case, with or without a space before it), and the unit
// found; the default when there is none.
std::pair<std::string_view, stores::ResolutionUnit> SplitResolutionUnit(
    std::string_view text, stores::ResolutionUnit unit) {
    // No name here is the ending of another, so the order of the rows does not matter. A unit such
    // as "pm" added beside "ppm" would have to come after it.
    constexpr std::pair<std::string_view, stores::ResolutionUnit> kUnits[] = {
        {"dpcm", stores::ResolutionUnit::kCentimetre},
        {"dpi", stores::ResolutionUnit::kInch},
        {"ppm", stores::ResolutionUnit::kMetre}};
    for (const auto& [name, named] : kUnits) {
        // The strict ">" leaves a text that is just a unit, such as "dpi", unsplit, so that
        // ParseDecimal refuses it as it stands.
        if (text.size() > name.size() && EndsWithNoCase(text, name)) {
            std::string_view number = text.substr(0, text.size() - name.size());
            // Takes off one space at most. "300 DPI" becomes "300 " and then "300", while a second
            // space stays and makes ParseDecimal refuse the number.
            if (number.ends_with(' ')) {
                number.remove_suffix(1);
            }
            return {number, named};
        }
    }
    return {text, unit};
}

// A bound of check in unit (or in the unit written after the number: "118dpcm", "300 DPI",
// "11811ppm"), in dots per inch, with how to write it in messages.
ResolutionBound ParseBound(std::string_view option, std::string_view text,
                           stores::ResolutionUnit unit) {
    // unit is merely the default: a unit written in the text wins, so "--min-dpi 118dpcm" is a
    // bound per centimetre in spite of the option's name. From here on, written is the unit that
    // counts.
    const auto [number, written] = SplitResolutionUnit(text, unit);
    const auto value = ParseDecimal(number);
    if (!value) {
        throw UsageError(std::string(option) + " needs a number such as " +
                         (unit == stores::ResolutionUnit::kInch ? "300, 72.5 or 118dpcm"
                                                                : "118, 28.35 or 300dpi") +
                         ", not " + Quoted(text) + ".");
    }
    // Unlike a resolution to set, a bound may be 0. Infinity arrives here from a number too large
    // for a double.
    if (*value < 0 || !std::isfinite(*value)) {
        throw UsageError(std::string(option) + " must be 0 or more and finite, not " +
                         Quoted(text) + ".");
    }
    ResolutionBound bound;
    // Bounds are kept per inch whatever unit they came in, so that they can be compared with each
    // other: 118 dots per centimetre are 118 x 2.54 = 299.72 dpi.
    bound.dpi = *stores::ToDotsPerInch(*value, written);
    // The number keeps the user's own digits and unit, so that messages do not show a converted
    // value: "118DPCM" is written back as "118 dpcm", and "11811ppm" as "11811 px/m".
    bound.text = std::string(number) + " " +
                 (written == stores::ResolutionUnit::kInch         ? "dpi"
                  : written == stores::ResolutionUnit::kCentimetre ? "dpcm"
                                                                   : "px/m");
    return bound;
}

// "10cm", "4in", "90mm", also with a space before the unit.
PrintLength ParsePrintLength(std::string_view option, std::string_view text) {
    struct Unit {
        std::string_view name;
        double inches;
    };
    // The factor is inches per unit: "10cm" is 10 / 2.54, about 3.94 inches, and "90mm" is 90 /
    // 25.4, about 3.54. There is no default unit, so a bare "10" falls through to the error at the
    // end.
    constexpr Unit kUnits[] = {{"cm", 1 / 2.54}, {"mm", 1 / 25.4}, {"in", 1}};
    for (const Unit& unit : kUnits) {
        if (text.size() > unit.name.size() && EndsWithNoCase(text, unit.name)) {
            std::string_view number = text.substr(0, text.size() - unit.name.size());
            if (number.ends_with(' ')) {
                number.remove_suffix(1);
            }
            const auto value = ParseDecimal(number);
            if (!value) {
                // The unit was recognised but the number was not, and no other unit can match the
                // same ending, so leave the loop for the general message.
                break;
            }
            const double inches = *value * unit.inches;
            // Written as "not within the limits", which turns away infinity, 0 and negative
            // lengths in a single test: "-4in" reads as -4 and fails the lower limit.
            if (!(inches >= kMinPrintInches && inches <= kMaxPrintInches)) {
                throw UsageError(std::string(option) + " " + Quoted(text) +
                                 " is not a length a picture can be printed at.");
            }
            // The text is kept as typed next to the inches, so that the length can be shown in the
            // user's own unit.
            return {inches, std::string(text)};
        }
    }
    throw UsageError(std::string(option) + " needs a length with its unit, such as 10cm, 90mm " +
                     "or 4in, not " + Quoted(text) + ".");
}

// Puts a mask into words for the message of a misplaced option: kForInfo | kForCheck gives: the
// "info" command (and "check"). The commands come in the order of the list below, not in the order
// of the table.
std::string CommandsText(unsigned commands) {
    std::string text;
    for (const auto& [bit, name] :
         {std::pair{kForInfo, "info"}, std::pair{kForSet, "set"}, std::pair{kForCheck, "check"}}) {
        if ((commands & bit) != 0) {
            text += text.empty() ? "the \"" + std::string(name) + "\" command"
                                 : " (and \"" + std::string(name) + "\")";
        }
    }
    return text;
}

// The first usage error met while the arguments are read. Reading goes on, so that --help
// anywhere (where it is an option, not a value) still prints the help.
class FirstError {
  public:
    // Later messages are dropped: the first mistake is the one to correct, and those after it may
    // merely follow from it.
    void Note(std::string message) {
        if (!message_) {
            message_ = std::move(message);
        }
    }
    // Kept apart from Note so that ParseCommandLine can look for --help and --version before a
    // noted error ends the run.
    void ThrowIfAny() const {
        if (message_) {
            throw UsageError(*message_);
        }
    }

  private:
    std::optional<std::string> message_;
};

// What getopt_long refused, as a sentence. argument is the argument it was reading.
std::string RefusalMessage(int result, int code, std::string_view argument) {
    // Tells a long option from a bundle of letters. For a bundle such as "-nzq" the argument does
    // not say which letter was refused, so the messages for short options are built from code
    // instead.
    const bool longForm = argument.starts_with("--");
    // code is getopt's optopt. For a long name that is unknown or ambiguous glibc sets it to 0;
    // for a known long option given a value it does not take, it is that option's val.
    const bool knownCode = code != 0 && FindOption(code) != nullptr;
    // getopt_long tells a missing value from an unknown option by ":" because of the colon near
    // the start of kShortOptions. It happens when the option is the last argument: "set --dpi"
    // gives "--dpi needs a value."
    if (result == ':') {
        return (longForm ? WrittenName(argument) : ShortName(code)) + " needs a value.";
    }
    // With the missing value dealt with above, a known long option can have been refused only for
    // an attached value, as in "--quiet=yes".
    if (knownCode && longForm) {
        return WrittenName(argument) + " takes no value.";
    }
    if (!longForm) {
        return "Unknown option " + Quoted(ShortName(code)) + ".";
    }
    // Drops the two dashes, so that the name can be compared with those in the table, which have
    // none: "--out=x" becomes "out".
    const std::string name = WrittenName(argument).substr(2);
    std::string candidates;
    for (const OptionInfo& info : kOptions) {
        // getopt_long accepts a shortened name when it fits one option, so the names that begin
        // with the refused text show whether it was ambiguous: "out" fits "--output,
        // --output-dir".
        if (std::string_view(info.longOption.name).starts_with(name)) {
            candidates += candidates.empty() ? "--" : ", --";
            candidates += info.longOption.name;
        }
    }
    // A comma stands between names, so finding one means at least two fit. The empty name, from an
    // argument such as "--=x", begins every option and would list them all, so it is reported as
    // unknown.
    if (!name.empty() && candidates.find(',') != std::string::npos) {
        return "The option " + Quoted("--" + name) + " is ambiguous: it could be " + candidates +
               ".";
    }
    return "Unknown option " + Quoted("--" + name) + ".";
}

// The values of the options that take one, by option code, as given.
using GivenValues = std::map<int, std::string>;

// Keeps the text for ReadValues to parse later. emplace leaves an existing entry alone and says
// so, so a repeated option keeps its first value and notes an error. Flags do not come through
// here and may be repeated.
void SetOnce(GivenValues& values, int code, const char* value, FirstError& error) {
    if (!values.emplace(code, value).second) {
        error.Note(LongName(code) + " is given twice.");
    }
}

// Which way of giving a resolution the options take (its first option's code); exactly one.
int ResolutionWay(const GivenValues& values) {
    auto given = [&](int code) { return values.contains(code); };
    // Each row is one way of giving the resolution, named by its first code. Options of the same
    // row go together; options of different rows exclude each other.
    const std::vector<std::vector<int>> ways = {{kOptionDpi, kOptionDpiY},
                                                {kOptionPpm, kOptionPpmY},
                                                {kOptionDpcm},
                                                {kOptionPrintWidth, kOptionPrintHeight}};
    std::optional<int> firstWay;
    for (const auto& way : ways) {
        for (const int code : way) {
            if (!given(code)) {
                continue;
            }
            // --print-width and --print-height have the same front and pass together, while --dpi
            // and --ppm differ and are refused.
            if (firstWay && *firstWay != way.front()) {
                throw UsageError("Give the resolution one way only, not both " +
                                 LongName(*firstWay) + " and " + LongName(code) + ".");
            }
            firstWay = way.front();
        }
    }
    if (!firstWay) {
        throw UsageError(
            "Give the resolution to set with --dpi N or --ppm N (or --dpcm N, --print-width L, "
            "--print-height L).");
    }
    // A vertical value alone has chosen its way in the loop above, since its row counts as given.
    // It must be stopped here, because DpiTarget and PixelsPerMetreTarget read the main option
    // with at(), which throws when it is absent. The two print lengths are not listed, as either
    // may stand alone.
    for (const auto& [main, second] :
         {std::pair{kOptionDpi, kOptionDpiY}, std::pair{kOptionPpm, kOptionPpmY}}) {
        if (given(second) && !given(main)) {
            throw UsageError(LongName(second) + " needs " + LongName(main) +
                             " for the horizontal resolution.");
        }
    }
    return *firstWay;
}

// Reads --dpi, with --dpi-y where it is given. The vertical value comes from --dpi-y, else from
// the second half of "300x150", else it equals the horizontal one. ResolutionWay has made sure
// that --dpi is present.
stores::TargetResolution DpiTarget(const GivenValues& values) {
    stores::TargetResolution target;
    const ResolutionPair pair =
        ParseResolutionPair("--dpi", values.at(kOptionDpi), "300, 72.5 or 300x150");
    target.xDpi = pair.x;
    target.yDpi = pair.y;
    const bool verticalGiven = values.contains(kOptionDpiY);
    if (verticalGiven) {
        if (pair.both) {
            throw UsageError("--dpi " + values.at(kOptionDpi) +
                             " already gives the vertical resolution; leave out --dpi-y.");
        }
        // Read as a pair although one number is wanted, so that "150x72" gets the message below,
        // which fits it better than a complaint about the number.
        const ResolutionPair vertical =
            ParseResolutionPair("--dpi-y", values.at(kOptionDpiY), "150 or 72.5");
        if (vertical.both) {
            throw UsageError("--dpi-y takes one number, not " + Quoted(values.at(kOptionDpiY)) +
                             ".");
        }
        target.yDpi = vertical.x;
    }
    // Checked once both directions are settled, so that a vertical value replaced by --dpi-y is
    // not tested, and the vertical error names the option it came from.
    CheckDpiRange("--dpi", target.xDpi);
    CheckDpiRange(verticalGiven ? "--dpi-y" : "--dpi", target.yDpi);
    return target;
}

// Whole pixels per metre go through dots per inch exactly enough that every store counting
// pixels per metre (BMP, PNG pHYs) gets the number given back.
stores::TargetResolution PixelsPerMetreTarget(const GivenValues& values) {
    // Parses, checks the range as whole pixels per metre, then converts: 2835 px/m are 2835 x
    // 0.0254 = 72.009 dpi. CheckDpiRange is left out on purpose, as it refuses 0 and its own
    // message sends the user to --ppm for that.
    auto dpiOfPixelsPerMetre = [](const char* option, const std::string& text) {
        try {
            return *stores::ToDotsPerInch(CheckedPelsPerMeter(ParseWholeNumber(option, text)),
                                          stores::ResolutionUnit::kMetre);
        } catch (const RangeError& error) {
            throw UsageError(std::string(option) + ": " + error.what());
        }
    };
    stores::TargetResolution target;
    target.xDpi = dpiOfPixelsPerMetre("--ppm", values.at(kOptionPpm));
    target.yDpi = values.contains(kOptionPpmY)
                      ? dpiOfPixelsPerMetre("--ppm-y", values.at(kOptionPpmY))
                      : target.xDpi;
    return target;
}

// Converts both numbers to dots per inch, the unit in which a target is kept: "118x59" becomes
// 299.72 by 149.86 dpi.
stores::TargetResolution DotsPerCentimetreTarget(const GivenValues& values) {
    const ResolutionPair pair =
        ParseResolutionPair("--dpcm", values.at(kOptionDpcm), "118, 28.35 or 118x59");
    stores::TargetResolution target;
    target.xDpi = *stores::ToDotsPerInch(pair.x, stores::ResolutionUnit::kCentimetre);
    target.yDpi = *stores::ToDotsPerInch(pair.y, stores::ResolutionUnit::kCentimetre);
    // The dots per inch no longer show that the user counted per centimetre, so the wish is passed
    // on separately. The other ways of giving a resolution leave this field alone.
    target.preferCentimetre = true;
    // The range is tested after the conversion, because CheckDpiRange takes dots per inch; the
    // message still names --dpcm.
    CheckDpiRange("--dpcm", target.xDpi);
    CheckDpiRange("--dpcm", target.yDpi);
    return target;
}

// Turns the one way the user chose into the command's fields. The first three ways fill
// command.resolution. The print lengths leave it untouched and are kept as lengths, since the
// resolution they stand for depends on the pixel size of each picture.
void ReadResolution(CommandLine& command, const GivenValues& values) {
    switch (ResolutionWay(values)) {
        case kOptionDpi:
            command.resolution = DpiTarget(values);
            return;
        case kOptionPpm:
            command.resolution = PixelsPerMetreTarget(values);
            return;
        case kOptionDpcm:
            command.resolution = DotsPerCentimetreTarget(values);
            return;
        default:
            break;
    }
    // Reached when ResolutionWay returned kOptionPrintWidth, which stands for its whole row: the
    // width, the height or both may be present, so each is looked for separately.
    if (values.contains(kOptionPrintWidth)) {
        command.printWidth = ParsePrintLength("--print-width", values.at(kOptionPrintWidth));
    }
    if (values.contains(kOptionPrintHeight)) {
        command.printHeight = ParsePrintLength("--print-height", values.at(kOptionPrintHeight));
    }
}

// Decides where "set" writes, from exactly one of three options. It counts command.files, so it
// has to run after ReadFilesFrom has added the names of the list.
void ReadDestination(CommandLine& command, const GivenValues& values, bool inPlace) {
    const bool output = values.contains('o');
    const bool outputDir = values.contains(kOptionOutputDir);
    const int destinations = (output ? 1 : 0) + (outputDir ? 1 : 0) + (inPlace ? 1 : 0);
    if (destinations != 1) {
        throw UsageError(destinations == 0
                             ? "Say where to write: --output FILE, --output-dir DIR or --in-place."
                             : "Choose only one of --output, --output-dir and --in-place.");
    }
    // "-o DIR/": a folder, as exiftool reads it; the same as --output-dir DIR.
    if (output && values.at('o').ends_with('/')) {
        // This branch comes before the one for a single file, so "-o DIR/" takes several inputs
        // and -r, as a folder may. The slash stays in outputPath.
        command.destination = Destination::kOutputDir;
        command.outputPath = values.at('o');
    } else if (output) {
        // With -r a single name may be a folder holding many pictures, so the count of names below
        // would not be enough to keep several copies from going to one file.
        if (command.recursive) {
            throw UsageError("--output takes exactly one input file; use --output-dir with -r.");
        }
        // The count takes in the names read from --files-from, so a list with one name satisfies
        // it.
        if (command.files.size() != 1) {
            throw UsageError("--output takes exactly one input file; use --output-dir for " +
                             std::to_string(command.files.size()) + " files.");
        }
        if (values.at('o').empty()) {
            throw UsageError("--output needs a file name.");
        }
        command.destination = Destination::kOutputFile;
        command.outputPath = values.at('o');
    } else if (outputDir) {
        if (values.at(kOptionOutputDir).empty()) {
            throw UsageError("--output-dir needs a folder name.");
        }
        command.destination = Destination::kOutputDir;
        command.outputPath = values.at(kOptionOutputDir);
    } else {
        // How the file is written in place has been stored already, by TakeInPlaceMethod, while
        // the options were read.
        command.destination = Destination::kInPlace;
    }
}

// The command named first, and the bit of kOptions[].commands that allows an option for it.
Action NamedAction(std::string_view name, unsigned& commandBit) {
    if (name == "info") {
        commandBit = kForInfo;
        return Action::kInfo;
    }
    if (name == "set") {
        commandBit = kForSet;
        return Action::kSet;
    }
    if (name == "check") {
        commandBit = kForCheck;
        return Action::kCheck;
    }
    // Thrown before the options are read, unlike the errors held in FirstError: a wrong command
    // word is reported even when --help follows it.
    throw UsageError("Unknown command " + Quoted(name) + ": use info, set or check.");
}

// An option without a value: it turns something on.
void SetFlag(CommandLine& command, int code, bool& inPlace) {
    // Each case sets a field to true, so repeating a flag changes nothing. inPlace is kept outside
    // the command because ReadDestination has to count it against the other destinations first.
    switch (code) {
        case 'q':
            command.quiet = true;
            break;
        case 'v':
            command.verbose = true;
            break;
        case 'r':
            command.recursive = true;
            break;
        case 'L':
            command.followSymlinks = true;
            break;
        case kOptionJson:
            command.json = true;
            break;
        case kOptionInPlace:
            inPlace = true;
            break;
        case 'n':
            command.dryRun = true;
            break;
        case 'p':
            command.preserveTimes = true;
            break;
        case kOptionAllowCutShort:
            command.allowCutShort = true;
            break;
        case '0':
            command.nulSeparatedList = true;
            break;
        // --help and --version do not arrive here, as TakeOption deals with them before.
        default:
            break;
    }
}

// One bound of check, given per inch or per centimetre (not both).
std::optional<ResolutionBound> ReadBound(const GivenValues& values, int perInch,
                                         int perCentimetre) {
    // Both options would fill the same bound, so giving the two is refused rather than letting one
    // win. The unit passed on below is the one assumed when the text names none.
    if (values.contains(perInch) && values.contains(perCentimetre)) {
        throw UsageError("Give " + LongName(perInch) + " or " + LongName(perCentimetre) +
                         ", not both.");
    }
    if (values.contains(perInch)) {
        return ParseBound(LongName(perInch), values.at(perInch), stores::ResolutionUnit::kInch);
    }
    if (values.contains(perCentimetre)) {
        return ParseBound(LongName(perCentimetre), values.at(perCentimetre),
                          stores::ResolutionUnit::kCentimetre);
    }
    return std::nullopt;
}

// The bounds of check: at least one, and not crossed.
void ReadBounds(CommandLine& command, const GivenValues& values) {
    command.minimum = ReadBound(values, kOptionMinDpi, kOptionMinDpcm);
    command.maximum = ReadBound(values, kOptionMaxDpi, kOptionMaxDpcm);
    if (!command.minimum && !command.maximum) {
        throw UsageError(
            "Give the bounds to check with --min-dpi N, --max-dpi M or both (or --min-dpcm, "
            "--max-dpcm).");
    }
    // Both bounds are in dots per inch by now, so units may be mixed: --min-dpcm 118 (299.72 dpi)
    // goes with --max-dpi 300. Equal bounds are allowed and ask for one exact resolution.
    if (command.minimum && command.maximum && command.minimum->dpi > command.maximum->dpi) {
        throw UsageError("The lower bound is above the upper one: no file could pass.");
    }
}

// getopt_long reads a C argument vector whose first element it skips: the command's name, or a
// stand-in when the arguments start with an option.
class ArgumentVector {
  public:
    // named must be false for an empty span, as arguments[0] is read when it is true. The
    // command's name then becomes the element getopt_long skips, so it is left out of the words
    // that follow; otherwise it would come back as a file.
    ArgumentVector(std::span<const std::string_view> arguments, bool named)
        : words_{named ? std::string(arguments[0]) : "bmpdpi-cli"} {
        for (const std::string_view argument : arguments.subspan(named ? 1 : 0)) {
            words_.emplace_back(argument);
        }
        argv_.reserve(words_.size() + 1);
        // The pointers are taken only once words_ is complete. Adding a word later could move the
        // strings, and a short string keeps its characters inside itself, so the pointers would
        // dangle. Copying the object has the same danger: the copy's pointers would lead into the
        // original's words.
        for (std::string& word : words_) {
            argv_.push_back(word.data());
        }
        // A C argument vector ends in a null pointer, which Count leaves out.
        argv_.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(words_.size()); }
    char* const* Data() { return argv_.data(); }
    // The argument at index as getopt_long left the vector, "" past the end.
    std::string_view At(int index) const {
        return index < Count() ? argv_[static_cast<std::size_t>(index)] : "";
    }

  private:
    std::vector<std::string> words_;
    // Points into words_ and owns nothing.
    std::vector<char*> argv_;
};

// What the options said, before their values are read.
struct OptionsRead {
    GivenValues values;
    bool help = false;
    bool version = false;
    // Set for --in-place with or without a method; the method itself goes into the command.
    bool inPlace = false;
    FirstError error;
};

// --in-place=HOW: replace (the default) or patch.
void TakeInPlaceMethod(std::string_view method, CommandLine& command, FirstError& error) {
    if (method == "patch") {
        command.inPlaceMethod = InPlaceMethod::kPatch;
    } else if (method != "replace") {
        // An empty method, from "--in-place=", ends here as well.
        error.Note("--in-place takes replace or patch, not " + Quoted(method) + ".");
    }
}

// One option getopt_long returned: a value kept, a flag set, or a usage error noted.
void TakeOption(int result, bool named, unsigned commandBit, CommandLine& command,
                OptionsRead& read) {
    // Tested before the checks of the command, so that both work without a command and next to
    // options that do not belong to it. They are only recorded; ParseCommandLine acts on them when
    // the reading is over.
    if (result == 'h' || result == kOptionVersion) {
        (result == 'h' ? read.help : read.version) = true;
        return;
    }
    const OptionInfo* info = FindOption(result);
    // Guards against a letter that is in kShortOptions but has no row in kOptions, which
    // getopt_long would return all the same.
    if (info == nullptr) {
        read.error.Note("Unknown option " + Quoted(ShortName(result)) + ".");
    } else if (!named) {
        read.error.Note("Name a command before its options: info, set or check.");
    } else if ((info->commands & commandBit) == 0) {
        read.error.Note(LongName(result) + " belongs to " + CommandsText(info->commands) + ".");
    } else if (info->longOption.has_arg == required_argument) {
        // optarg points into the ArgumentVector, so SetOnce stores a copy of the text, which may
        // outlive it.
        SetOnce(read.values, result, optarg, read.error);
    } else {
        // getopt_long takes an optional value only when it is attached with "=". In "--in-place
        // patch" optarg is null and "patch" comes back as a file.
        if (result == kOptionInPlace && optarg != nullptr) {
            TakeInPlaceMethod(optarg, command, read.error);
        }
        SetFlag(command, result, read.inPlace);
    }
}

// Every option and file of the arguments, through getopt_long.
OptionsRead ReadOptions(ArgumentVector& arguments, bool named, unsigned commandBit,
                        CommandLine& command) {
    std::vector<option> longOptions;
    for (const OptionInfo& info : kOptions) {
        longOptions.push_back(info.longOption);
    }
    // getopt_long finds the end of the options by a row of zeros.
    longOptions.push_back(option{nullptr, 0, nullptr, 0});
    OptionsRead read;
    const int argc = arguments.Count();
    // 0, not 1: glibc then also forgets the state of an earlier parse.
    optind = 0;
    // Keeps getopt_long from printing its own messages; RefusalMessage words them instead.
    opterr = 0;
    for (;;) {
        // After the reset to 0 the first word to be read is at 1, since element 0 is skipped. The
        // value is taken before the call, to find the refused argument afterwards.
        const int previousIndex = optind == 0 ? 1 : optind;
        const int result =
            getopt_long(argc, arguments.Data(), kShortOptions, longOptions.data(), nullptr);
        // Comes at the end of the arguments or after "--", with optind at the first word not yet
        // read.
        if (result == -1) {
            break;
        }
        if (result == '?' || result == ':') {
            // The argument getopt was reading: the one before optind once it moved on.
            const int index = optind > previousIndex ? optind - 1 : previousIndex;
            // In a bundle such as "-zq" optind stays on the word until its last letter is read, so
            // previousIndex is the right one after "z". For "--bogus" as the first word optind has
            // gone from 1 to 2, and optind - 1 gives 1 again.
            read.error.Note(RefusalMessage(result, optopt, arguments.At(index)));
        } else if (result == kOptionFile) {
            if (std::string_view(optarg) == kStandardStreamName) {
                if (command.standardInputIndex) {
                    read.error.Note("Standard input (\"-\") can be read only once.");
                }
                // The index the name is about to get, so this must come before the name is added
                // below. It marks the "-" that means the stream, as against a file of that name.
                command.standardInputIndex = command.files.size();
            }
            command.files.emplace_back(optarg);
        } else {
            TakeOption(result, named, commandBit, command, read);
        }
    }
    // What follows "--" is files, each as it is: "-" too, which names a file there.
    for (int index = optind; index < argc; ++index) {
        command.files.emplace_back(arguments.At(index));
    }
    return read;
}

// The names of --files-from, after those of the command line; "-" in the list names a file.
void ReadFilesFrom(CommandLine& command, const GivenValues& values) {
    if (!values.contains(kOptionFilesFrom)) {
        // Without a list --null would do nothing, so it is refused rather than ignored.
        if (command.nulSeparatedList) {
            throw UsageError("--null is for the list of --files-from; add --files-from FILE.");
        }
        return;
    }
    const std::string& list = values.at(kOptionFilesFrom);
    // Lets ReadValues tell an empty list, which is accepted there, from a command line that names
    // no file.
    command.listsFiles = true;
    try {
        for (const std::string& name : ReadFileList(list, command.nulSeparatedList)) {
            command.files.push_back(name);
        }
    } catch (const FileError& error) {
        // A list that cannot be read is reported as wrong usage, because without it the files to
        // work on are not known.
        throw UsageError(error.what());
    }
}

// Standard input is one stream: read as one input, or as the list of files, once.
void CheckStandardStreams(const CommandLine& command, const GivenValues& values, bool inPlace) {
    if (!command.standardInputIndex) {
        return;
    }
    // The stream can be read once, and the list has already used it up.
    if (values.contains(kOptionFilesFrom) && values.at(kOptionFilesFrom) == kStandardStreamName) {
        throw UsageError(
            "Standard input (\"-\") is already the list of --files-from; it cannot be a picture "
            "too.");
    }
    if (values.contains(kOptionOutputDir) || inPlace) {
        throw UsageError(
            "Standard input (\"-\") has no name to write in place or into a folder; use -o FILE "
            "or -o - for standard output.");
    }
}

// The values of the options, once every option was read without an error.
void ReadValues(CommandLine& command, const OptionsRead& read) {
    // Comes first because it adds to command.files, which the test below and the count in
    // ReadDestination rely on.
    ReadFilesFrom(command, read.values);
    if (command.files.empty() && !command.listsFiles) {
        throw UsageError("Name at least one file.");
    }
    CheckStandardStreams(command, read.values, read.inPlace);
    if (read.values.contains('j')) {
        const std::int64_t count = ParseWholeNumber("--jobs", read.values.at('j'));
        // Compared as a 64-bit number before the cast to unsigned, so that a negative or huge
        // count is refused instead of wrapping round. Without -j, command.jobs keeps its default.
        if (count < 1 || count > kMaxJobs) {
            throw UsageError("--jobs must be between 1 and " + std::to_string(kMaxJobs) + ".");
        }
        command.jobs = static_cast<unsigned>(count);
    }
    if (command.followSymlinks && !command.recursive) {
        throw UsageError("--follow-symlinks is for the folders that -r walks; add -r.");
    }
    // The options of the other commands were refused by TakeOption, so each command reads just its
    // own. "info" has no values beyond the common ones.
    if (command.action == Action::kCheck) {
        ReadBounds(command, read.values);
    }
    if (command.action == Action::kSet) {
        ReadResolution(command, read.values);
        ReadDestination(command, read.values, read.inPlace);
    }
}

}  // namespace

// Runs the whole parse in an order that decides which message the user sees: an unknown command,
// then help or the version, then the first error among the options, then a missing command, and
// last the values.
CommandLine ParseCommandLine(std::span<const std::string_view> arguments) {
    CommandLine command;
    // A first word that begins with "-" is an option or a file, not a command. An empty first word
    // counts as a name and is refused as an unknown command.
    const bool named = !arguments.empty() && !arguments[0].starts_with('-');
    unsigned commandBit = 0;
    if (named) {
        command.action = NamedAction(arguments[0], commandBit);
    }
    // Has to stay alive while ReadOptions runs, since getopt_long and optarg point into it.
    ArgumentVector vector(arguments, named);
    const OptionsRead read = ReadOptions(vector, named, commandBit, command);
    if (read.help || read.version) {
        // A fresh CommandLine, so that nothing half read from the other arguments goes along with
        // the request. When both are asked for, help wins.
        CommandLine shown;
        shown.action = read.help ? Action::kHelp : Action::kVersion;
        return shown;
    }
    // An unknown option is named even before the command is missing.
    read.error.ThrowIfAny();
    if (!named) {
        // Reached without a noted error when there are no arguments at all, or when they hold
        // files but no command, as in "-- picture.bmp".
        throw UsageError(arguments.empty() ? "Name a command: info, set or check."
                                           : "Name a command before its options: info, set or "
                                             "check.");
    }
    ReadValues(command, read);
    return command;
}

// The text of --help.
constexpr const char* kHelpText = R"(Usage: bmpdpi-cli info [--json] [-r [-L]] FILE...
       bmpdpi-cli set RESOLUTION (--output FILE | --output-dir DIR | --in-place)
                      [--dry-run] [--preserve-times] [--allow-cut-short] [-r [-L]] FILE...
       bmpdpi-cli check (--min-dpi N | --max-dpi M | both) [--json] [-r [-L]] FILE...
       bmpdpi-cli --help | --version

Shows, sets and checks the resolution that BMP, PNG, JPEG, TIFF, JPEG 2000, WebP, PSD and HEIF
files record about themselves, in every place each kind records it. "set" changes only the bytes that hold the
resolution (and adds the one place readers look first where it is missing); every other byte
of the file is copied as it is, at the speed of a file copy. The kind is told from the content,
not from the name.

What "set" changes in each kind:
  BMP    the information header's biXPelsPerMeter and biYPelsPerMeter (pixels per metre)
  PNG    the pHYs chunk (added before the image data when missing), an eXIf chunk's
         XResolution, YResolution and ResolutionUnit, XMP tiff:XResolution,
         tiff:YResolution and tiff:ResolutionUnit (tEXt, zTXt, iTXt chunks, compressed or
         not), the EXIF and XMP of raw profiles ("Raw profile type exif", "APP1", "xmp")
         and the ResolutionInfo of a raw "Raw profile type 8bim"
  JPEG   the JFIF APP0 densities (a JFIF segment is added after SOI when missing), EXIF
         XResolution, YResolution and ResolutionUnit, XMP tiff:XResolution,
         tiff:YResolution and tiff:ResolutionUnit, Photoshop's ResolutionInfo and the EXIF
         and XMP among the APP13 resources
  TIFF   XResolution, YResolution and ResolutionUnit of every page and of the directories
         its SubIFDs point to (one without them gets its directory written anew at the end
         of the file), the first page's XMP (tag 700) and Photoshop resources (tag 34377)
  JPEG 2000 (JP2, JPX, JPH)
         the capture and display resolution boxes (resc, resd; added in res when missing)
         and the EXIF and XMP uuid boxes
  WebP   the EXIF chunk's IFD0 (an EXIF chunk is added when missing, and a VP8X chunk to a
         simple file) and the XMP chunk
  PSD    ResolutionInfo (added when missing) and the EXIF and XMP image resources
  HEIF   the EXIF item's IFD0 and the XMP item, in place (a file without an EXIF item is
         refused: adding one would move the picture data)
Icons (.ico, .cur), metafiles (.wmf, .emf), GIF files and bare JPEG 2000 codestreams are
recognised but record no resolution.

Commands:
  info               for each file: its kind, pixel size, every resolution store found (where,
                     value, unit, dpi), the print size at that resolution, whether the stores
                     agree and which store each family of readers follows
  set                writes a copy of each file with every resolution store set
  check              passes (exit 0) when every store of every file lies within the bounds;
                     one line per file says that it passes, or that it fails and why: out of
                     bounds, stores that disagree, no store, or a damaged file

RESOLUTION of set, one of:
  --dpi N            dots per inch, both directions; also 72.5 or 300x150 (horizontal x vertical)
  --dpi-y M          with --dpi N: the vertical resolution in dots per inch
  --ppm N            pixels per metre (whole), both directions
  --ppm-y M          with --ppm N: the vertical resolution in pixels per metre
  --dpcm N           dots per centimetre (also NxM); TIFF pages and EXIF blocks that have a
                     ResolutionUnit count per centimetre (JFIF and XMP stay per inch)
  --print-width L    the resolution that prints the picture L wide: 10cm, 90mm, 4in (from
                     the width in pixels; a TIFF's first page's for every page)
  --print-height L   the same from the height; with both, each direction from its own

Options of set:
  -o, --output FILE  write the copy to FILE (one input file only); "-o -" writes it to
                     standard output, and the report to standard error; -o DIR/, ending in
                     a slash, is --output-dir DIR
  --output-dir DIR   write each copy into the folder DIR under its own name, DIR made with its
                     parents when missing (with -r, the tree inside each folder named is made
                     again below DIR)
  --in-place[=HOW]   write over each input: replace (the default) writes a new file and
                     renames it over the old one, atomically; patch writes only the changed
                     bytes into the file itself behind an undo record, when no byte moves
  -n, --dry-run      say what would change, and what each store would hold, and write nothing
  -p, --preserve-times
                     give each copy the input's access and modification times
  --allow-cut-short  set a file cut short in its picture data (BMP, PNG, JPEG, TIFF) whose
                     headers and stores all lie whole before the cut: its bytes are copied as
                     far as they go, the stores set, nothing added at the end, and the report
                     says it is cut short (check and info still fail and report such a file);
                     a cut in the headers or a store, and in the other kinds, is still refused

Options of check:
  --min-dpi N        the lowest resolution that passes, in dots per inch (or with its unit:
                     118dpcm, 11811ppm)
  --max-dpi M        the highest resolution that passes
  --min-dpcm N       the lowest resolution that passes, in dots per centimetre: what
                     "set --dpcm N" writes passes "--min-dpcm N"
  --max-dpcm M       the highest resolution that passes, in dots per centimetre

Common options:
  --json             (info, check) one JSON object per file and line, for scripts
  -r, --recursive    walk the folders among the FILEs; a file named like a picture (.jpg,
                     .png, .tif, .bmp, .ico, ...) is worked on whatever it holds, so that an
                     empty or foreign one fails; other files, icons and metafiles are skipped
                     quietly
  -L, --follow-symlinks
                     with -r, follow symbolic links met in the folders (never followed
                     otherwise; links named on the command line are always followed)
  --files-from LIST  also work on the files named in the file LIST ("-": standard input), one
                     a line
  -0, --null         with --files-from, the names each end in a NUL byte (find -print0)
  -v, --verbose      also say which files a walk skipped, and why
  -j, --jobs N       work on N files at a time (default: one per core)
  -q, --quiet        print only errors (check: only the failing files), and no summary; without
                     it a run over several files ends with one line on standard error that
                     counts them: "1,204 set, 3 skipped, 1 failed"
  -h, --help         print this help
  --version          print the version

Options may be bundled (-nq), written --name=value, and long names cut short while they stay
unambiguous (--out for --output is ambiguous with --output-dir). A value is taken as it is,
even when it starts with "-". A FILE "-" is standard input (read once; spooled to an unnamed
temporary file in $TMPDIR when it is not a file). After "--" every argument is a file, "-"
included.

An input file is never written over unless --in-place is given. A file whose every store
already holds the asked value is not written: --in-place leaves it untouched, and --output
and --output-dir write a copy of it as it is. Files without resolution
fields (icons, metafiles, OS/2 core bitmaps) and files that are not valid pictures are
reported and skipped; the other files go on.

Every output is a new file, readable only by its owner while it is written, then given
its name. --in-place gives it the old file's permissions (and, when run as root, its owner
and group) but not its extended attributes, ACLs beyond the permission bits, or times (see
--preserve-times). It replaces the directory entry: other hard links to the old file keep the
old bytes, and a symbolic link stays a link to the replaced file. --output and --output-dir
give new files the permissions that the umask allows (0666 less the umask), also when they
replace a file.

Exit status: 0 when every file succeeded (check: passed), 1 when any file failed, was skipped
or (check) did not pass, 2 for wrong usage.
)";

// The text is a raw string that begins right after its opening parenthesis and ends in a line
// break, so it can be printed as it is.
std::string HelpText() {
    return kHelpText;
}

std::string VersionText() {
    // BMPDPI_VERSION has to be something that can be appended to a std::string, such as a quoted
    // literal; a bare 1.2 from the build would not compile here.
    return std::string("bmpdpi-cli ") + BMPDPI_VERSION + "\n";
}

}  // namespace bmpdpi::cli
