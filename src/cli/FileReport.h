#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/PictureInfo.h"
#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Store.h"

namespace bmpdpi::cli {

// Two resolutions in dots per inch are the same when they differ by at most half a pixel per
// metre: what rounding to whole pixels per metre (a BMP header, a PNG pHYs chunk) moves a value.
constexpr double kDpiTolerance = 0.5 / static_cast<double>(PelsPerMeterPerInch);
// The most a gate passes: 2147483647 pixels per metre, the most a PNG pHYs or a BMP header may
// hold and the most Qt's images keep (a TIFF's XResolution above it Qt shows negative).
constexpr double kMaxShownDpi = 2147483647.0 / static_cast<double>(PelsPerMeterPerInch);

// What the command knows of one file: its kind and, for the kinds that record a resolution,
// every store found.
struct FileReport {
    std::string kindName;  // "BMP", "PNG", "JPEG", "TIFF", "icon", "Windows metafile", ...
    std::string kindKey;   // "bmp", "png", "jpeg", "tiff", "ico", "cur", "wmf", "emf"
    // The headers of a BMP, and the description of a kind the stores library does not know
    // (icons and metafiles, which record no resolution).
    std::optional<PictureDescription> picture;
    // The kinds whose resolution the stores library reads: BMP, PNG, JPEG, TIFF.
    // Its row in the table of kinds; nullptr for a file of no kind known here.
    const stores::FileFormat* storesKind = nullptr;
    stores::FileStores stores;
    // The walk the stores were read from, for planning the same file's edits without walking it
    // again; nullptr when storesKind is.
    std::shared_ptr<const stores::FileLayout> layout;
};

// The first min(Size(), kHeaderPrefixBytes) bytes: what telling a file's kind and header needs.
std::vector<std::uint8_t> HeadOf(const stores::ByteSource& source);

// Reads the file's kind from its content and everything about its resolution, checking what it
// reads as the window does. Raises MalformedFileError for a file that breaks its format or is of
// no kind known here, UnsupportedFormatError for a valid one this program cannot handle, and
// FileError when it cannot be read. With cut kReadUpToTheCut (set --allow-cut-short), a file
// cut short in its picture data is read up to the cut (stores.cutShort says so), without the
// window's checks, which need the whole file.
FileReport ReadFileReport(const stores::ByteSource& source,
                          stores::CutShortFiles cut = stores::CutShortFiles::kRefused);

// A store's resolution in dots per inch, horizontal and vertical; nothing for a store that
// records only the pixels' aspect ratio.
std::optional<std::pair<double, double>> StoreDpi(const stores::ResolutionStore& store);

// The store that holds the file's resolution most finely (the smallest step: a rational before
// JFIF's whole dots per inch), the first of equals; nothing when no store has a resolution. The
// one resolution reported for a file whose stores agree.
const stores::ResolutionStore* FinestStore(const stores::FileStores& stores);

// How a store is named in reports: "png-phys", "tiff-page 2".
std::string StoreLabel(const stores::ResolutionStore& store);

// True unless the file's stores say different things: two resolutions further apart than the
// two stores' rounding allows (half a step of each, ResolutionStore::step, at least
// kDpiTolerance: JFIF's whole 73 dpi agrees with EXIF's 72.5), or one store with a resolution
// and another with only an aspect ratio.
bool StoresAgree(const stores::FileStores& stores);

// A resolution for messages: "72" when it is within kDpiTolerance of a whole number, else with
// two decimals, "72.49".
std::string DpiText(double dpi);

// What the reader families that show another value than the stores hold show, for a sentence
// that gives the stores' value: " (ImageMagick: 762 dpi)"; empty where every family agrees.
std::string SeenOtherwiseText(const stores::FileStores& stores);

// The lines `info` prints for one file, each ending in a newline.
std::string FormatReportText(const std::string& fileName, const FileReport& report);

// The JSON object `info --json` prints for one file (the fields are listed in the README).
nlohmann::json ReportJson(const std::string& fileName, const FileReport& report);

// JsonLine(ReportJson(fileName, report)) with extraFields added to the object (`check`'s "pass"
// and "reasons"), written straight from the report: the same bytes, in a fraction of the time
// for a file of many stores.
std::string ReportJsonLine(const std::string& fileName, const FileReport& report,
                           const nlohmann::json& extraFields);

// The object printed for a file that could not be read: {"file", "error", "message", "fault",
// "offset"}, the last two the fault's code and offset where the error carries one, else null.
nlohmann::json ErrorJson(const std::string& fileName, const std::string& errorKind,
                         const std::string& message, const Fault* fault = nullptr);

// How the JSON names a fault's class: "malformed" (a damaged or cut file) or "unsupported".
std::string FaultClassKey(FaultClass faultClass);

// The reason `check` gives for a part that could not be read, worded as for a whole file that
// cannot be: "not a valid picture (malformed file): " and the part's message.
std::string FaultyPartReason(const stores::FaultyPart& part);

// One JSON object on one line, ending in a newline; bytes of names that are not UTF-8 become
// U+FFFD.
std::string JsonLine(const nlohmann::json& object);

// The bounds of `check`, in dots per inch, and as given for messages ("300 dpi", "118 dpcm").
struct DpiBounds {
    std::optional<double> minDpi;
    std::optional<double> maxDpi;
    std::string minText;
    std::string maxText;
};

// Why a file fails `check`, one sentence each; empty when it passes: a part that could not be
// read (first, each one), no store, a store with
// only an aspect ratio, stores that disagree, a store outside the bounds (within kDpiTolerance
// counts as inside).
std::vector<std::string> CheckFailures(const FileReport& report, const DpiBounds& bounds);

}  // namespace bmpdpi::cli
