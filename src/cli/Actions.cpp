#include "cli/Actions.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/FileReport.h"
#include "cli/InPlaceWrite.h"
#include "cli/PictureInfo.h"
#include "cli/PlannedSource.h"
#include "cli/StandardStreams.h"
#include "cli/Text.h"
#include "formats/core/Errors.h"
#include "stores/bmp/BmpStores.h"
#include "stores/core/ByteSource.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::cli {

namespace {

using files::SourceFile;

Outcome Failure(std::string message) {
    const Tally tally = message.starts_with("skipped") ? Tally::kSkipped : Tally::kFailed;
    return Outcome{.succeeded = false, .tally = tally, .report = {}, .error = std::move(message)};
}

Outcome Success(std::string report, Tally tally = Tally::kDone) {
    return Outcome{.succeeded = true, .tally = tally, .report = std::move(report), .error = {}};
}

std::string Prefixed(const char* verb) {
    return *verb == 0 ? std::string() : std::string(verb) + ": ";
}

// Runs work and turns every error into a failed outcome naming what went wrong, after verb
// (none when empty).
template <typename Work>
Outcome Guarded(Work&& work, const char* verb) {
    try {
        return work();
    } catch (const MalformedFileError& error) {
        Outcome outcome =
            Failure(Prefixed(verb) + "not a valid picture (malformed file): " + error.what());
        outcome.errorKind = "malformed";
        if (error.fault()) {
            outcome.fault = *error.fault();
        }
        return outcome;
    } catch (const UnsupportedFormatError& error) {
        Outcome outcome = Failure(
            Prefixed(verb) + "valid, but a picture this program does not handle: " + error.what());
        outcome.errorKind = "unsupported";
        if (error.fault()) {
            outcome.fault = *error.fault();
        }
        return outcome;
    } catch (const std::exception& error) {
        return Failure(error.what());
    }
}

// The file's bytes as the stores library reads them, under the name given.
stores::DescriptorSource BytesOf(const SourceFile& source, const std::string& name) {
    return stores::DescriptorSource(source.Descriptor(), source.Size(), name);
}

// A file found by walking a folder is passed over quietly when neither its first bytes nor its
// name say it is of a kind known here, and when its first bytes say it is of a kind that records
// no resolution (an icon, a metafile) and its name does not claim one that does; it is not read
// further. Every other file is worked on as a named one, so that an empty, cut or foreign file
// named like a picture fails: a walk never passes over what claims to be a picture.
std::optional<Outcome> PassOverInWalk(const CommandLine& command, const InputFile& input,
                                      const stores::ByteSource& bytes) {
    if (!input.foundInWalk) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> head = HeadOf(bytes);
    const stores::FileFormat* kind = stores::DetectFileKind(head);
    const stores::FileFormat* named = stores::KindNamedBy(input.path);
    if ((kind && kind->RecordsResolution()) || (named && named->RecordsResolution())) {
        return std::nullopt;
    }
    std::string reason = "not a picture of a kind known here";
    if (kind) {
        reason = std::string(kind->name) + " files record no resolution";
    } else if (named) {
        return std::nullopt;  // named like a picture, but not one: it fails as a named file would
    }
    // Said, with --verbose, on standard error like every other skip.
    Outcome outcome = Success({}, Tally::kPassedOver);
    if (command.verbose) {
        outcome.error = "skipped: " + reason;
    }
    return outcome;
}

// Calls prepare(isStandardInput) (which takes the locks a file needs and puts back a file an
// interrupted patch left, and returns the lock held on the input itself or nullptr), opens the
// file (through the lock's descriptor where there is one), passes it over where a walk does,
// calls start(source) (which may start the file's copy), reads its report and gives all four to
// work(source, bytes, report, started); every error becomes a failed outcome after verb, with
// what start returned destroyed before the file is closed. The report keeps the walk of the file
// (FileReport::layout) for a plan of it. cut says whether a file cut short in its picture data
// is read up to the cut.
template <typename Prepare, typename Start, typename Work>
Outcome WithStartedReport(const CommandLine& command, const InputFile& input,
                          const ActionContext& context, const char* verb, stores::CutShortFiles cut,
                          Prepare&& prepare, Start&& start, Work&& work) {
    return Guarded(
        [&] {
            const bool standardInput = input.standardInput;
            const files::FileLock* const lock = prepare(standardInput);
            const SourceFile source =
                lock != nullptr && lock->Descriptor() >= 0
                    ? SourceFile(input.path, lock->Descriptor(), lock->Status())
                    : SourceFile(standardInput ? context.standardInputPath : input.path);
            // One source for the look at the head and the walk, so that they share its reads.
            const stores::DescriptorSource bytes = BytesOf(source, input.path);
            if (auto passed = PassOverInWalk(command, input, bytes)) {
                return *passed;
            }
            if (source.Size() == 0) {
                Outcome empty = Failure(Prefixed(verb) + "it is empty (0 bytes).");
                empty.errorKind = "malformed";
                return empty;
            }
            const auto started = start(source);
            return work(source, bytes, ReadFileReport(bytes, cut), started);
        },
        verb);
}

// WithStartedReport with nothing started: work(source, bytes, report).
template <typename Prepare, typename Work>
Outcome WithReport(const CommandLine& command, const InputFile& input, const ActionContext& context,
                   const char* verb, stores::CutShortFiles cut, Prepare&& prepare, Work&& work) {
    return WithStartedReport(
        command, input, context, verb, cut, prepare, [](const SourceFile&) { return nullptr; },
        [&](const SourceFile& source, const stores::ByteSource& bytes, const FileReport& report,
            std::nullptr_t) { return work(source, bytes, report); });
}

std::string DpiPairText(double x, double y) {
    return DpiText(x) + " x " + DpiText(y) + " dpi";
}

// "72 x 72 dpi (2835 x 2835 px/m)"
std::string Describe(ResolutionFields fields) {
    auto dpi = [](std::int32_t pelsPerMeter) {
        return *stores::ToDotsPerInch(pelsPerMeter, stores::ResolutionUnit::kMetre);
    };
    return DpiPairText(dpi(fields.xPelsPerMeter), dpi(fields.yPelsPerMeter)) + " (" +
           std::to_string(fields.xPelsPerMeter) + " x " + std::to_string(fields.yPelsPerMeter) +
           " px/m)";
}

std::string DescribeTarget(const FileTarget& target, bool bmp) {
    return bmp ? Describe(target.fields)
               : DpiPairText(target.resolution.xDpi, target.resolution.yDpi);
}

// Each store and the resolution it holds: "jfif 73 x 73 dpi, exif 72.50 x 72.50 dpi".
std::string StoresText(const stores::FileStores& stores) {
    std::string text;
    for (const stores::ResolutionStore& store : stores.stores) {
        const auto dpi = StoreDpi(store);
        text += (text.empty() ? "" : ", ") + StoreLabel(store) + " " +
                (dpi ? DpiPairText(dpi->first, dpi->second) : std::string("no resolution"));
    }
    return text;
}

// What the file holds now, for reports: one resolution when the stores agree.
std::string DescribeStores(const FileReport& report) {
    const auto& stores = report.stores.stores;
    if (report.storesKind == &stores::kBmpFormat && !stores.empty()) {
        return Describe(
            {static_cast<std::int32_t>(stores[0].x), static_cast<std::int32_t>(stores[0].y)});
    }
    if (stores.empty()) {
        return "no resolution";
    }
    if (const stores::ResolutionStore* finest = FinestStore(report.stores);
        finest != nullptr && StoresAgree(report.stores)) {
        if (const auto dpi = StoreDpi(*finest)) {
            return DpiPairText(dpi->first, dpi->second);
        }
    }
    return StoresText(report.stores);
}

// The stores' resolution, and what a reader family shows where it differs from them.
std::string DescribeCurrent(const FileReport& report) {
    return DescribeStores(report) + SeenOtherwiseText(report.stores);
}

// What each store would hold once the plan is written, for --dry-run: the stores read again from
// the planned bytes; nothing for a BMP, whose one store the resolution already says.
std::string WouldHoldText(const stores::ByteSource& bytes, const FileReport& report,
                          const stores::Plan& edits, stores::CutShortFiles cut) {
    if (report.storesKind == &stores::kBmpFormat) {
        return {};
    }
    const PlannedSource planned(bytes, edits);
    return " (" + StoresText(stores::ReadStores(planned, *report.storesKind, cut)) + ")";
}

// For a file set up to a cut in its picture data: "; cut short: " and where.
std::string CutShortNote(const FileReport& report) {
    const std::string& sentence = report.stores.cutShort;
    if (sentence.empty()) {
        return {};
    }
    constexpr std::string_view kSaid = "is cut short: ";
    const std::size_t said = sentence.find(kSaid);
    return "; cut short: " +
           Printable(said == std::string::npos ? sentence : sentence.substr(said + kSaid.size()));
}

// The check line of a file that passes or fails on its stores.
std::string CheckLine(const CommandLine& command, const std::string& file, const FileReport& report,
                      const std::vector<std::string>& failures) {
    const bool passes = failures.empty();
    if (passes && command.quiet) {
        return {};
    }
    if (command.json) {
        return ReportJsonLine(file, report, {{"pass", passes}, {"reasons", failures}});
    }
    if (passes) {
        const auto dpi = StoreDpi(*FinestStore(report.stores));
        return ShellQuoted(file) + ": passes, " + DpiPairText(dpi->first, dpi->second) + "\n";
    }
    std::string line = ShellQuoted(file) + ": fails: ";
    for (std::size_t index = 0; index < failures.size(); ++index) {
        line += (index == 0 ? "" : "; ") + failures[index];
    }
    return line + "\n";
}

// Set skips a file whose kind records no resolution, or a BMP whose header has no fields.
std::optional<Outcome> NoFieldsRefusal(const FileReport& report) {
    const bool bmp = report.storesKind == &stores::kBmpFormat;
    if (report.storesKind && !(bmp && report.stores.stores.empty())) {
        return std::nullopt;
    }
    std::string what = report.kindName;
    if (report.picture && report.picture->bitmap) {
        const auto headerSize = report.picture->bitmap->infoHeaderSize;
        what += " with a " + std::string(bmp::HeaderName(headerSize)) + " (" +
                std::to_string(headerSize) + " bytes)";
    }
    return Failure("skipped: it has no resolution fields (" + what +
                   "); only BMP files with an information header of 40 bytes or more record a "
                   "resolution.");
}

// How source is copied, without its progress.
files::CopyOptions CopyOptionsFor(const CommandLine& command, const ActionContext& context) {
    files::CopyOptions options;
    options.replacingSource = command.destination == Destination::kInPlace;
    options.newFilePermissions = context.newFilePermissions;
    options.chunkBytes = context.copyChunkBytes;
    options.preserveTimes = command.preserveTimes;
    return options;
}

// The copy of a large file to a new file, started before the walk of its layout so that the two
// overlap (files::AdvanceCopy); null where it is not started: a dry run, --in-place, standard
// input or output, a run of more than one file. Its steps move progress from the copy's thread,
// which alone touches it until the copy is finished or abandoned (the walk does not).
std::unique_ptr<files::AdvanceCopy> StartCopy(const CommandLine& command, const InputFile& input,
                                              const SetPlan& plan, const ActionContext& context,
                                              const SourceFile& source, ProgressCounter& progress) {
    if (!context.advanceCopies || command.dryRun || input.standardInput || plan.toStandardOutput ||
        command.destination == Destination::kInPlace) {
        return nullptr;
    }
    files::CopyOptions options = CopyOptionsFor(command, context);
    options.onProgress = [&context, &progress, path = source.Path()](std::uint64_t written) {
        progress.MoveTo(written);
        if (context.onCopyProgress) {
            context.onCopyProgress(path, written);
        }
    };
    return context.targets->StartAdvanceCopy(source, input, plan.writeTarget, plan.shownTarget,
                                             options, context.advanceCopyMinBytes);
}

// The copy written as planned, over advance where it was started, reporting progress.
// Returns "" or, for a patch that had to replace the file instead, why.
std::string WriteCopy(const CommandLine& command, const InputFile& input, const SourceFile& source,
                      const SetPlan& plan, const stores::Plan& edits, const ActionContext& context,
                      files::AdvanceCopy* advance, ProgressCounter& progress) {
    if (plan.toStandardOutput) {
        WritePlannedStream(source, edits, [&](std::uint64_t written) { progress.MoveTo(written); });
        return {};
    }
    files::CopyOptions options = CopyOptionsFor(command, context);
    options.onProgress = [&](std::uint64_t written) {
        progress.MoveTo(written);
        if (context.onCopyProgress) {
            context.onCopyProgress(source.Path(), written);
        }
    };
    options.advanceCopy = advance;
    return WriteSetResult(command, source, plan.writeTarget, edits, options, [&] {
        context.targets->Write(source, input, plan.writeTarget, plan.shownTarget, edits, options);
    });
}

}  // namespace

Outcome InfoOne(const CommandLine& command, const InputFile& input, const ActionContext& context) {
    const std::string& file = input.path;
    const auto refuseWhilePatchPending = [&](bool standardInput) -> const files::FileLock* {
        if (!standardInput) {
            files::RefuseWhilePatchPending(file);
        }
        return nullptr;
    };
    Outcome outcome = WithReport(
        command, input, context, "not read", stores::CutShortFiles::kRefused,
        refuseWhilePatchPending,
        [&](const SourceFile&, const stores::ByteSource&, const FileReport& report) {
            Outcome read =
                Success(command.json ? ReportJsonLine(file, report, nlohmann::json::object())
                                     : FormatReportText(ShellQuoted(file), report));
            // What could be read is shown, and the faulty parts named in it; the file still
            // counts as failed, and standard error says why.
            for (const stores::FaultyPart& part : report.stores.faultyParts) {
                read.succeeded = false;
                read.tally = Tally::kFailed;
                read.error +=
                    (read.error.empty() ? "read in part: " : "; ") + FaultyPartReason(part);
            }
            return read;
        });
    if (!outcome.succeeded && command.json && outcome.report.empty()) {
        outcome.report = JsonLine(ErrorJson(file, outcome.errorKind, outcome.error,
                                            outcome.fault ? &*outcome.fault : nullptr));
    }
    return outcome;
}

Outcome CheckOne(const CommandLine& command, const InputFile& input, const ActionContext& context) {
    const std::string& file = input.path;
    DpiBounds bounds;
    if (command.minimum) {
        bounds.minDpi = command.minimum->dpi;
        bounds.minText = command.minimum->text;
    }
    if (command.maximum) {
        bounds.maxDpi = command.maximum->dpi;
        bounds.maxText = command.maximum->text;
    }
    // A patch in progress holds the file exclusively: check waits for it, then reads it whole.
    std::optional<files::FileLock> lock;
    const auto lockAndRefuseWhilePatchPending = [&](bool standardInput) -> const files::FileLock* {
        if (standardInput) {
            return nullptr;
        }
        lock.emplace(file, files::FileLock::Kind::kShared);
        files::RefuseWhilePatchPending(file);
        return &*lock;
    };
    Outcome outcome =
        WithReport(command, input, context, "", stores::CutShortFiles::kRefused,
                   lockAndRefuseWhilePatchPending,
                   [&](const SourceFile&, const stores::ByteSource&, const FileReport& report) {
                       const std::vector<std::string> failures = CheckFailures(report, bounds);
                       return Outcome{.succeeded = failures.empty(),
                                      .tally = failures.empty() ? Tally::kDone : Tally::kFailed,
                                      .report = CheckLine(command, file, report, failures),
                                      .error = {}};
                   });
    if (!outcome.succeeded && !outcome.error.empty()) {
        // A damaged or unreadable file fails the check like any other, on one line of its own.
        if (command.json) {
            nlohmann::json object = ErrorJson(file, outcome.errorKind, outcome.error,
                                              outcome.fault ? &*outcome.fault : nullptr);
            object["pass"] = false;
            object["reasons"] = {outcome.error};
            outcome.report = JsonLine(object);
        } else {
            outcome.report = ShellQuoted(file) + ": fails: " + Printable(outcome.error) + "\n";
        }
        outcome.error.clear();
    }
    return outcome;
}

Outcome SetOne(const CommandLine& command, const InputFile& input, const SetPlan& plan,
               const ActionContext& context, ProgressCounter& progress) {
    if (!plan.refusal.empty()) {
        return Failure("skipped: " + plan.refusal);
    }
    const std::string& file = input.path;
    std::optional<SetInputGuard> guard;
    const auto lockAndRecover = [&](bool standardInput) -> const files::FileLock* {
        if (standardInput) {
            return nullptr;
        }
        guard.emplace(command, file, plan.writeTarget);
        return guard->InputLock();
    };
    const auto recoveryNote = [&] { return guard ? guard->RecoveryNote() : std::string(); };
    const stores::CutShortFiles cut = command.allowCutShort ? stores::CutShortFiles::kReadUpToTheCut
                                                            : stores::CutShortFiles::kRefused;
    return WithStartedReport(
        command, input, context, "skipped", cut, lockAndRecover,
        [&](const SourceFile& source) {
            return StartCopy(command, input, plan, context, source, progress);
        },
        [&](const SourceFile& source, const stores::ByteSource& bytes, const FileReport& report,
            const std::unique_ptr<files::AdvanceCopy>& advance) {
            if (auto refusal = NoFieldsRefusal(report)) {
                return *refusal;
            }
            // A part that could not be read refuses the file, as the whole file's fault would.
            if (!report.stores.faultyParts.empty()) {
                std::rethrow_exception(report.stores.faultyParts.front().error);
            }
            const FileTarget target = TargetFor(command, report);
            const stores::Plan edits = stores::PlanResolution(bytes, *report.storesKind,
                                                              *report.layout, target.resolution);
            const bool alreadyThere = edits.Empty();
            const Tally tally = alreadyThere ? Tally::kUnchanged : Tally::kDone;
            const std::string wanted =
                DescribeTarget(target, report.storesKind == &stores::kBmpFormat);
            const std::string current = DescribeCurrent(report) + CutShortNote(report);
            const bool inPlace = command.destination == Destination::kInPlace;
            const std::string arrow =
                ShellQuoted(file) + (inPlace ? ""
                                     : plan.toStandardOutput
                                         ? " -> " + plan.shownTarget
                                         : " -> " + ShellQuoted(plan.shownTarget));
            if (command.dryRun) {
                return Success(arrow + ": would " +
                                   (!alreadyThere ? "set " + wanted +
                                                        WouldHoldText(bytes, report, edits, cut) +
                                                        ", now " + current
                                    : inPlace ? "leave it as it is, already " + current
                                              : "copy it as it is, already " + current) +
                                   "\n",
                               tally);
            }
            if (alreadyThere && inPlace) {
                return Success(
                    arrow + ": already " + current + "; left as it is" + recoveryNote() + "\n",
                    tally);
            }
            const std::string how =
                WriteCopy(command, input, source, plan, edits, context, advance.get(), progress);
            return Success((alreadyThere ? arrow + ": already " + current + "; copied as it is"
                                         : arrow + ": " + wanted + ", was " + current) +
                               how + recoveryNote() + "\n",
                           tally);
        });
}

}  // namespace bmpdpi::cli
