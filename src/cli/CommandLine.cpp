#include "cli/CommandLine.h"

#include <charconv>
#include <limits>

#include "resolution/ResolutionFields.h"

#ifndef BMPDPI_VERSION
#error "BMPDPI_VERSION must be defined by the build"
#endif

namespace bmpdpi::cli {

namespace {

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::int64_t ParseWholeNumber(std::string_view option, std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error == std::errc::invalid_argument || stop != end) {
        throw UsageError(std::string(option) + " needs a whole number, not " + Quoted(text) + ".");
    }
    if (error == std::errc::result_out_of_range) {
        throw UsageError(std::string(option) + " " + std::string(text) +
                         " is too large for a resolution field.");
    }
    return value;
}

std::int32_t PelsPerMeterFromDpiOption(std::string_view option, std::string_view text) {
    const std::int64_t dpi = ParseWholeNumber(option, text);
    if (dpi > std::numeric_limits<std::int32_t>::max() ||
        dpi < std::numeric_limits<std::int32_t>::min()) {
        throw UsageError(std::string(option) + " " + std::string(text) +
                         " is too large for a resolution field.");
    }
    try {
        return PelsPerMeterFromDpi(static_cast<std::int32_t>(dpi));
    } catch (const RangeError& error) {
        throw UsageError(std::string(option) + ": " + error.what());
    }
}

std::int32_t PelsPerMeterOption(std::string_view option, std::string_view text) {
    try {
        return CheckedPelsPerMeter(ParseWholeNumber(option, text));
    } catch (const RangeError& error) {
        throw UsageError(std::string(option) + ": " + error.what());
    }
}

// Walks the arguments, splitting "--name=value" and handing out values of options that take one.
class ArgumentReader {
  public:
    explicit ArgumentReader(std::span<const std::string_view> arguments) : arguments_(arguments) {}

    bool AtEnd() const { return index_ >= arguments_.size(); }

    // The next argument; for "--name=value" only "--name", with the value kept for Value().
    std::string_view Next() {
        std::string_view argument = arguments_[index_++];
        attachedValue_.reset();
        if (argument.starts_with("--")) {
            const std::size_t equals = argument.find('=');
            if (equals != std::string_view::npos) {
                attachedValue_ = argument.substr(equals + 1);
                argument = argument.substr(0, equals);
            }
        }
        return argument;
    }

    std::string_view Value(std::string_view option) {
        if (attachedValue_) {
            const std::string_view value = *attachedValue_;
            attachedValue_.reset();
            return value;
        }
        if (AtEnd()) {
            throw UsageError(std::string(option) + " needs a value.");
        }
        return arguments_[index_++];
    }

    void RefuseAttachedValue(std::string_view option) const {
        if (attachedValue_) {
            throw UsageError(std::string(option) + " takes no value.");
        }
    }

  private:
    std::span<const std::string_view> arguments_;
    std::size_t index_ = 0;
    std::optional<std::string_view> attachedValue_;
};

void RequireAction(Action action, Action wanted, std::string_view option) {
    if (action != wanted) {
        throw UsageError(std::string(option) + " belongs to the \"" +
                         (wanted == Action::kInfo ? "info" : "set") + "\" command.");
    }
}

void SetOnce(std::optional<std::string_view>& slot, std::string_view option,
             std::string_view value) {
    if (slot) {
        throw UsageError(std::string(option) + " is given twice.");
    }
    slot = value;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> arguments) {
    for (const std::string_view argument : arguments) {
        if (argument == "--") {
            break;
        }
        if (argument == "--help" || argument == "-h") {
            CommandLine command;
            command.action = Action::kHelp;
            return command;
        }
        if (argument == "--version") {
            CommandLine command;
            command.action = Action::kVersion;
            return command;
        }
    }
    if (arguments.empty()) {
        throw UsageError("Name a command: info or set.");
    }
    CommandLine command;
    if (arguments[0] == "info") {
        command.action = Action::kInfo;
    } else if (arguments[0] == "set") {
        command.action = Action::kSet;
    } else {
        throw UsageError("Unknown command " + Quoted(arguments[0]) + ": use info or set.");
    }

    std::optional<std::string_view> dpi, dpiY, ppm, ppmY, output, outputDir, jobs;
    bool inPlace = false;
    bool optionsEnded = false;
    ArgumentReader reader(arguments.subspan(1));
    while (!reader.AtEnd()) {
        const std::string_view argument = reader.Next();
        if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
            command.files.emplace_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--quiet" || argument == "-q") {
            reader.RefuseAttachedValue(argument);
            command.quiet = true;
        } else if (argument == "--jobs" || argument == "-j") {
            SetOnce(jobs, argument, reader.Value(argument));
        } else if (argument == "--json") {
            RequireAction(command.action, Action::kInfo, argument);
            reader.RefuseAttachedValue(argument);
            command.json = true;
        } else if (argument == "--dpi") {
            RequireAction(command.action, Action::kSet, argument);
            SetOnce(dpi, argument, reader.Value(argument));
        } else if (argument == "--dpi-y") {
            RequireAction(command.action, Action::kSet, argument);
            SetOnce(dpiY, argument, reader.Value(argument));
        } else if (argument == "--ppm") {
            RequireAction(command.action, Action::kSet, argument);
            SetOnce(ppm, argument, reader.Value(argument));
        } else if (argument == "--ppm-y") {
            RequireAction(command.action, Action::kSet, argument);
            SetOnce(ppmY, argument, reader.Value(argument));
        } else if (argument == "--output" || argument == "-o") {
            RequireAction(command.action, Action::kSet, argument);
            SetOnce(output, argument, reader.Value(argument));
        } else if (argument == "--output-dir") {
            RequireAction(command.action, Action::kSet, argument);
            SetOnce(outputDir, argument, reader.Value(argument));
        } else if (argument == "--in-place") {
            RequireAction(command.action, Action::kSet, argument);
            reader.RefuseAttachedValue(argument);
            inPlace = true;
        } else if (argument == "--dry-run" || argument == "-n") {
            RequireAction(command.action, Action::kSet, argument);
            reader.RefuseAttachedValue(argument);
            command.dryRun = true;
        } else {
            throw UsageError("Unknown option " + Quoted(argument) + ".");
        }
    }

    if (command.files.empty()) {
        throw UsageError("Name at least one file.");
    }
    for (const std::string& file : command.files) {
        if (file == "-") {
            throw UsageError("Standard input (\"-\") is not read: name the files themselves.");
        }
    }
    if (jobs) {
        const std::int64_t count = ParseWholeNumber("--jobs", *jobs);
        if (count < 1 || count > kMaxJobs) {
            throw UsageError("--jobs must be between 1 and " + std::to_string(kMaxJobs) + ".");
        }
        command.jobs = static_cast<unsigned>(count);
    }
    if (command.action != Action::kSet) {
        return command;
    }

    if ((dpi || dpiY) && (ppm || ppmY)) {
        throw UsageError(
            "Give the resolution either in dpi (--dpi) or in pixels per metre "
            "(--ppm), not both.");
    }
    if (dpi) {
        command.xPelsPerMeter = PelsPerMeterFromDpiOption("--dpi", *dpi);
        command.yPelsPerMeter =
            dpiY ? PelsPerMeterFromDpiOption("--dpi-y", *dpiY) : command.xPelsPerMeter;
    } else if (ppm) {
        command.xPelsPerMeter = PelsPerMeterOption("--ppm", *ppm);
        command.yPelsPerMeter = ppmY ? PelsPerMeterOption("--ppm-y", *ppmY) : command.xPelsPerMeter;
    } else if (dpiY || ppmY) {
        throw UsageError(std::string(dpiY ? "--dpi-y" : "--ppm-y") + " needs " +
                         (dpiY ? "--dpi" : "--ppm") + " for the horizontal resolution.");
    } else {
        throw UsageError("Give the resolution to set with --dpi N or --ppm N.");
    }

    const int destinations = (output ? 1 : 0) + (outputDir ? 1 : 0) + (inPlace ? 1 : 0);
    if (destinations != 1) {
        throw UsageError(destinations == 0
                             ? "Say where to write: --output FILE, --output-dir DIR or --in-place."
                             : "Choose only one of --output, --output-dir and --in-place.");
    }
    if (output) {
        if (command.files.size() != 1) {
            throw UsageError("--output takes exactly one input file; use --output-dir for " +
                             std::to_string(command.files.size()) + " files.");
        }
        if (output->empty()) {
            throw UsageError("--output needs a file name.");
        }
        command.destination = Destination::kOutputFile;
        command.outputPath = std::string(*output);
    } else if (outputDir) {
        if (outputDir->empty()) {
            throw UsageError("--output-dir needs a folder name.");
        }
        command.destination = Destination::kOutputDir;
        command.outputPath = std::string(*outputDir);
    } else {
        command.destination = Destination::kInPlace;
    }
    return command;
}

std::string HelpText() {
    return R"(Usage: bmpdpi-cli info [--json] FILE...
       bmpdpi-cli set (--dpi N [--dpi-y M] | --ppm N [--ppm-y M])
                      (--output FILE | --output-dir DIR | --in-place) [--dry-run] FILE...
       bmpdpi-cli --help | --version

Shows and sets the resolution that Windows bitmaps (.bmp) record about themselves. "set"
changes only the two resolution fields (biXPelsPerMeter, biYPelsPerMeter): every other byte
of the file is copied as it is, at the speed of a file copy.

Commands:
  info               for each file: its kind, header, size, bit depth, compression and both
                     resolutions in pixels per metre and dpi
  set                writes a copy of each file with the resolution fields changed

Options of info:
  --json             one JSON object per file and line, for scripts

Options of set:
  --dpi N            horizontal resolution in dots per inch (and vertical without --dpi-y)
  --dpi-y M          vertical resolution in dots per inch
  --ppm N            horizontal resolution in pixels per metre (and vertical without --ppm-y)
  --ppm-y M          vertical resolution in pixels per metre
  -o, --output FILE  write the copy to FILE (one input file only)
  --output-dir DIR   write each copy into the existing folder DIR under its own name
  --in-place         replace each file, atomically: a failure leaves the old file whole
  -n, --dry-run      say what would change and write nothing

Common options:
  -j, --jobs N       work on N files at a time (default: one per core)
  -q, --quiet        print only errors
  -h, --help         print this help
  --version          print the version

An input file is never written over unless --in-place is given. Files without resolution
fields (icons, metafiles, OS/2 core bitmaps) and files that are not valid pictures are
reported and skipped; the other files go on.

Every output is a new file, readable only by its owner while it is written, then renamed
into place. --in-place gives it the old file's permissions (and, when run as root, its owner
and group) but not its extended attributes, ACLs beyond the permission bits, or times. It
replaces the directory entry: other hard links to the old file keep the old bytes, and a
symbolic link stays a link to the replaced file. --output and --output-dir give new files
the permissions that the umask allows (0666 less the umask), also when they replace a file.

Exit status: 0 when every file succeeded, 1 when any file failed or was skipped,
2 for wrong usage.
)";
}

std::string VersionText() {
    return std::string("bmpdpi-cli ") + BMPDPI_VERSION + "\n";
}

}  // namespace bmpdpi::cli
