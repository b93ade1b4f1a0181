#include "cli/FileReport.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/ReportText.h"
#include "cli/Text.h"
#include "formats/core/Errors.h"
#include "stores/bmp/BmpStores.h"
#include "stores/kinds/FileKinds.h"
#include "stores/tiff/TiffStores.h"

namespace bmpdpi::cli {

namespace {

constexpr double kCentimetresPerInch = 2.54;

// Up to count bytes at offset, fewer at the end of the source.
std::size_t ReadUpTo(const stores::ByteSource& source, std::uint64_t offset, std::uint8_t* bytes,
                     std::size_t count) {
    if (offset >= source.Size()) {
        return 0;
    }
    const auto available =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, source.Size() - offset));
    source.ReadExact(offset, std::span(bytes, available));
    return available;
}

// The numbers of the reports are written with std::to_chars, which gives what printf gives in
// the C locale ("%.2f", "%.10g") without its parsing of a format and its locale, into the text
// being built: a report of 65,536 pages writes a few numbers for each.
// Room for any double in fixed notation: 309 digits before the point, up to 4 after.
constexpr std::size_t kNumberTextBytes = 330;

void AppendFormatted(ReportText& text, double value, std::chars_format format, int precision) {
    char* room = text.Room(kNumberTextBytes);
    text.Advance(std::to_chars(room, room + kNumberTextBytes, value, format, precision).ptr);
}

void AppendInteger(ReportText& text, std::integral auto value) {
    constexpr std::size_t kDigits = 20;
    char* room = text.Room(kDigits);
    text.Advance(std::to_chars(room, room + kDigits, value).ptr);
}

void AppendDecimals(ReportText& text, double value, int decimals) {
    // A whole number without decimals, as most resolutions are, is its integer's digits.
    constexpr double kExactlyWhole = 1e15;
    if (decimals == 0 && value == std::trunc(value) && std::fabs(value) < kExactlyWhole &&
        !(value == 0 && std::signbit(value))) {
        AppendInteger(text, static_cast<std::int64_t>(value));
        return;
    }
    AppendFormatted(text, value, std::chars_format::fixed, decimals);
}

void AppendUnsigned(ReportText& text, std::uint64_t value) {
    AppendInteger(text, value);
}

// A value as stored, without trailing zeros: "11811", "72.5", "0.333333333" ("%.10g").
void AppendStoredValue(ReportText& text, double value) {
    AppendFormatted(text, value, std::chars_format::general, 10);
}

// Text of the printable ASCII characters alone stays as it is under Printable.
bool PlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

void AppendPrintable(ReportText& text, std::string_view shown) {
    if (PlainAscii(shown)) {
        text += shown;
    } else {
        text += Printable(shown);
    }
}

void AppendStoreLabel(ReportText& text, const stores::ResolutionStore& store) {
    text += store.kind.Key();
    if (store.kind == stores::kTiffPageStore) {
        text += ' ';
        AppendUnsigned(text, std::uint64_t{store.page} + 1);
    } else if (store.kind == stores::kTiffSubIfdStore) {
        text += ' ';
        AppendUnsigned(text, std::uint64_t{store.subIfd} + 1);
        text += " of page ";
        AppendUnsigned(text, std::uint64_t{store.page} + 1);
    }
}

const char* UnitText(stores::ResolutionUnit unit) {
    switch (unit) {
        case stores::ResolutionUnit::kNone:
            return "(aspect ratio only)";
        case stores::ResolutionUnit::kInch:
            return "per inch";
        case stores::ResolutionUnit::kCentimetre:
            return "per cm";
        case stores::ResolutionUnit::kMetre:
            return "per metre";
    }
    return "";
}

double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

struct PrintSize {
    double widthInches = 0;
    double heightInches = 0;
};

// The size the picture prints at, at a resolution; nothing without a pixel size or for a
// resolution that is not above 0.
std::optional<PrintSize> PrintSizeAt(const stores::FileStores& stores, double xDpi, double yDpi) {
    if (!stores.pixelWidth || !stores.pixelHeight || !(xDpi > 0) || !(yDpi > 0)) {
        return std::nullopt;
    }
    return PrintSize{*stores.pixelWidth / xDpi, *stores.pixelHeight / yDpi};
}

// The print size at a store's resolution, of the picture the store belongs to: a TIFF page's or
// SubIFD's own pixel size (none where its directory gives none), else the file's.
std::optional<PrintSize> StorePrintSize(const stores::FileStores& stores,
                                        const stores::ResolutionStore& store) {
    const auto dpi = StoreDpi(store);
    if (!dpi) {
        return std::nullopt;
    }
    if (!store.ownPixelSize) {
        return PrintSizeAt(stores, dpi->first, dpi->second);
    }
    if (!store.pixelWidth || !store.pixelHeight || !(dpi->first > 0) || !(dpi->second > 0)) {
        return std::nullopt;
    }
    return PrintSize{*store.pixelWidth / dpi->first, *store.pixelHeight / dpi->second};
}

void AppendPrintSizeText(ReportText& text, const PrintSize& size) {
    AppendDecimals(text, size.widthInches, 2);
    text += " x ";
    AppendDecimals(text, size.heightInches, 2);
    text += " in = ";
    AppendDecimals(text, size.widthInches * kCentimetresPerInch, 2);
    text += " x ";
    AppendDecimals(text, size.heightInches * kCentimetresPerInch, 2);
    text += " cm";
}

std::string PrintSizeText(const PrintSize& size) {
    ReportText text;
    AppendPrintSizeText(text, size);
    return text.Take();
}

nlohmann::json PrintSizeJson(const std::optional<PrintSize>& size) {
    if (!size) {
        return nullptr;
    }
    return {{"widthInches", Rounded(size->widthInches, 3)},
            {"heightInches", Rounded(size->heightInches, 3)},
            {"widthCm", Rounded(size->widthInches * kCentimetresPerInch, 3)},
            {"heightCm", Rounded(size->heightInches * kCentimetresPerInch, 3)}};
}

bool Near(double a, double b, double tolerance = kDpiTolerance) {
    return std::fabs(a - b) <= tolerance * (1 + 1e-9);
}

// DpiText appended to text.
void AppendDpiText(ReportText& text, double dpi) {
    const double whole = std::round(dpi);
    if (Near(dpi, whole)) {
        AppendDecimals(text, whole, 0);
    } else {
        AppendDecimals(text, dpi, 2);
    }
}

// How far apart two stores' resolutions may lie when both hold one resolution as closely as
// they can: half a step of each, and never less than kDpiTolerance.
double AgreementTolerance(const stores::ResolutionStore& a, const stores::ResolutionStore& b) {
    const double steps = stores::ToDotsPerInch(a.step, a.unit).value_or(0) +
                         stores::ToDotsPerInch(b.step, b.unit).value_or(0);
    return std::max(kDpiTolerance, steps / 2);
}

// "png-phys 300 x 300 dpi"
void AppendStoreDpiText(ReportText& text, const stores::ResolutionStore& store) {
    AppendStoreLabel(text, store);
    if (const auto dpi = StoreDpi(store)) {
        text += ' ';
        AppendDpiText(text, dpi->first);
        text += " x ";
        AppendDpiText(text, dpi->second);
        text += " dpi";
    } else {
        text += " no resolution (aspect ratio only)";
    }
}

std::string StoreDpiText(const stores::ResolutionStore& store) {
    ReportText text;
    AppendStoreDpiText(text, store);
    return text.Take();
}

std::string DisagreementText(const stores::FileStores& stores) {
    ReportText text(std::string("the stores disagree: "));
    for (std::size_t index = 0; index < stores.stores.size(); ++index) {
        if (index != 0) {
            text += ", ";
        }
        AppendStoreDpiText(text, stores.stores[index]);
    }
    return text.Take();
}

// "300 dpi"; a bound given in another unit with its value per inch: "118 dpcm (299.72 dpi)".
std::string BoundText(double dpi, const std::string& given) {
    const std::string perInch = DpiText(dpi) + " dpi";
    return given.empty() || given.ends_with(" dpi") ? perInch : given + " (" + perInch + ")";
}

// "72 dpi", "762 x 381 dpi".
std::string SeenDpiText(const std::pair<double, double>& dpi) {
    return (Near(dpi.first, dpi.second) ? DpiText(dpi.first)
                                        : DpiText(dpi.first) + " x " + DpiText(dpi.second)) +
           " dpi";
}

std::string ReadersText(const stores::FileStores& stores) {
    std::string text;
    for (const stores::ReaderChoice& choice : stores.readerChoices) {
        text += text.empty() ? "" : "; ";
        // "Qt, Pillow follow", "exiftool follows".
        const bool several =
            choice.readers.find(',') != std::string::npos || choice.readers.starts_with("all ");
        if (choice.storeIndex && *choice.storeIndex < stores.stores.size()) {
            text += choice.readers + (several ? " follow " : " follows ") +
                    StoreLabel(stores.stores[*choice.storeIndex]);
            if (choice.seenDpi) {
                text += (several ? " and read " : " and reads ") + SeenDpiText(*choice.seenDpi) +
                        ", for " + choice.seenCause;
            }
        } else if (choice.seenDpi) {
            text += choice.readers + (several ? " report " : " reports ") +
                    SeenDpiText(*choice.seenDpi) + ", " + (several ? "their" : "its") +
                    " default for " + choice.seenCause;
        } else {
            text += choice.readers + (several ? " find" : " finds") + " no resolution";
        }
    }
    return text;
}

}  // namespace

std::vector<std::uint8_t> HeadOf(const stores::ByteSource& source) {
    return source.ReadVector(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(source.Size(), kHeaderPrefixBytes)));
}

// What a file of no kind in the table is told: every kind's name, from the table.
std::string NotAKnownKindText() {
    std::string names;
    const auto formats = stores::FileFormats();
    for (std::size_t i = 0; i < formats.size(); ++i) {
        names += i == 0 ? "" : i + 1 == formats.size() ? " or " : ", ";
        names += formats[i]->name;
    }
    return "not a picture this program knows: it starts like no " + names +
           " file (or is cut short before it can tell).";
}

FileReport ReadFileReport(const stores::ByteSource& source, stores::CutShortFiles cut) {
    const std::vector<std::uint8_t> head = HeadOf(source);
    FileReport report;
    report.storesKind = stores::DetectFileKind(head);
    if (!report.storesKind) {
        throw MalformedFileError(NotAKnownKindText());
    }
    report.kindName = report.storesKind->name;
    report.kindKey = report.storesKind->key;
    // The stores first: their reader tells a file cut short (a BMP whose pixel array does not
    // fit) in those words, where the window's checks call it damaged.
    const bool recordsResolution = report.storesKind->RecordsResolution();
    if (recordsResolution) {
        // A file read up to a cut is for set, which refuses a faulty part; otherwise the parts
        // that fail are listed for info and check, and set refuses them again.
        report.layout = cut == stores::CutShortFiles::kReadUpToTheCut
                            ? stores::WalkFile(source, *report.storesKind, cut)
                            : stores::WalkFileKeepingFaultyParts(source, *report.storesKind);
        report.stores = stores::ReadStores(source, *report.storesKind, *report.layout);
        if (!report.stores.cutShort.empty()) {
            return report;  // the window's checks need the whole file; the reader checked the rest
        }
    }
    if (const auto check = report.storesKind->checkAsTheWindowDoes) {
        check(head, source.Size(),
              [&source](std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
                  return ReadUpTo(source, offset, bytes, count);
              });
        // The BMP headers in full for `info`, as the window's kinds always had them.
        report.picture = report.storesKind == &stores::kBmpFormat
                             ? DescribeBitmap(head, source.Size())
                             : PictureDescription{};
    }
    if (!recordsResolution) {
        report.storesKind = nullptr;
    }
    return report;
}

std::optional<std::pair<double, double>> StoreDpi(const stores::ResolutionStore& store) {
    const auto x = stores::ToDotsPerInch(store.x, store.unit);
    const auto y = stores::ToDotsPerInch(store.y, store.unit);
    if (!x || !y) {
        return std::nullopt;
    }
    return std::pair{*x, *y};
}

const stores::ResolutionStore* FinestStore(const stores::FileStores& stores) {
    const stores::ResolutionStore* finest = nullptr;
    double finestStep = 0;
    for (const stores::ResolutionStore& store : stores.stores) {
        const auto step = stores::ToDotsPerInch(store.step, store.unit);
        if (step && (finest == nullptr || *step < finestStep)) {
            finest = &store;
            finestStep = *step;
        }
    }
    return finest;
}

std::string StoreLabel(const stores::ResolutionStore& store) {
    ReportText label;
    AppendStoreLabel(label, store);
    return label.Take();
}

bool StoresAgree(const stores::FileStores& stores) {
    // Two stores agree when their resolutions lie within the tolerance of the pair, which
    // depends only on the two stores' steps. The stores are grouped by step (a handful of
    // distinct values, one per kind of field), and every pair of groups is checked on the
    // extremes of each: linear in the stores, where comparing every pair took minutes for a
    // TIFF of 65,536 pages.
    struct StepGroup {
        const stores::ResolutionStore* sample = nullptr;
        double stepDpi = 0;
        double minX = 0;
        double maxX = 0;
        double minY = 0;
        double maxY = 0;
    };
    std::vector<StepGroup> groups;
    bool anyWithout = false;
    for (const stores::ResolutionStore& store : stores.stores) {
        const auto dpi = StoreDpi(store);
        if (!dpi) {
            anyWithout = true;
            continue;
        }
        const double step = stores::ToDotsPerInch(store.step, store.unit).value_or(0);
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [step](const StepGroup& g) { return g.stepDpi == step; });
        if (group == groups.end()) {
            groups.push_back({&store, step, dpi->first, dpi->first, dpi->second, dpi->second});
            continue;
        }
        group->minX = std::min(group->minX, dpi->first);
        group->maxX = std::max(group->maxX, dpi->first);
        group->minY = std::min(group->minY, dpi->second);
        group->maxY = std::max(group->maxY, dpi->second);
    }
    for (std::size_t first = 0; first < groups.size(); ++first) {
        for (std::size_t second = first; second < groups.size(); ++second) {
            const StepGroup& a = groups[first];
            const StepGroup& b = groups[second];
            const double tolerance = AgreementTolerance(*a.sample, *b.sample);
            if (!Near(a.maxX, b.minX, tolerance) || !Near(b.maxX, a.minX, tolerance) ||
                !Near(a.maxY, b.minY, tolerance) || !Near(b.maxY, a.minY, tolerance)) {
                return false;
            }
        }
    }
    return !(anyWithout && !groups.empty());
}

std::string DpiText(double dpi) {
    ReportText text;
    AppendDpiText(text, dpi);
    return text.Take();
}

namespace {

// What a store's line in `info` takes, about: "  tiff-page 12 at byte 1724: 96/1 x 96/1,
// ResolutionUnit 2 = 96 x 96 dpi, prints 0.01 x 0.01 in = 0.03 x 0.03 cm", 119 bytes a page of a
// 65,536-page file. Room for fewer had the text grow past it and be copied whole.
constexpr std::size_t kStoreLineBytes = 128;

// Whether two stores' values are written alike in a report: all of a line but the store's label
// and offset, all of its JSON object but those and its kind. Bit for bit, so that 0 and -0 and
// every NaN stay apart.
bool PrintsAlike(const stores::ResolutionStore& a, const stores::ResolutionStore& b) {
    const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
    return bits(a.x) == bits(b.x) && bits(a.y) == bits(b.y) && a.unit == b.unit &&
           a.ownPixelSize == b.ownPixelSize && a.pixelWidth == b.pixelWidth &&
           a.pixelHeight == b.pixelHeight && a.rawTextWriter == b.rawTextWriter &&
           a.rawNumbers == b.rawNumbers && a.rawText.View() == b.rawText.View();
}

// The text of a store's line after its label and offset: "96/1 x 96/1, ResolutionUnit 2 = 96 x
// 96 dpi, prints ...".
void AppendStoreValues(ReportText& text, const stores::FileStores& stores,
                       const stores::ResolutionStore& store) {
    // The module's own rendering of the stored values, where it gives one.
    stores::RawTextRoom room;
    const std::string_view rawText = stores::RawText(store, room);
    if (rawText.empty()) {
        AppendStoredValue(text, store.x);
        text += " x ";
        AppendStoredValue(text, store.y);
        text += ' ';
        text += UnitText(store.unit);
    } else {
        AppendPrintable(text, rawText);
    }
    if (store.unit == stores::ResolutionUnit::kNone &&
        rawText.find("aspect") == std::string_view::npos) {
        text += " (aspect ratio only)";
    }
    if (const auto dpi = StoreDpi(store)) {
        text += " = ";
        AppendDpiText(text, dpi->first);
        text += " x ";
        AppendDpiText(text, dpi->second);
        text += " dpi";
        if (const auto size = StorePrintSize(stores, store)) {
            text += ", prints ";
            AppendPrintSizeText(text, *size);
        }
    }
    text += '\n';
}

// The lines of the stores: each store's values written once for a run of stores that print
// alike, as the pages of a long TIFF mostly do (its dpi and print size cost a few hundred
// instructions each, 65,536 times).
void AppendStoreLines(ReportText& lines, const stores::FileStores& stores) {
    std::string values;
    const stores::ResolutionStore* previous = nullptr;
    for (const stores::ResolutionStore& store : stores.stores) {
        lines += "  ";
        AppendStoreLabel(lines, store);
        lines += " at byte ";
        AppendUnsigned(lines, store.offset);
        lines += ": ";
        if (previous == nullptr || !PrintsAlike(*previous, store)) {
            ReportText written;
            AppendStoreValues(written, stores, store);
            values = written.Take();
        }
        lines += values;
        previous = &store;
    }
}

}  // namespace

std::string FormatReportText(const std::string& fileName, const FileReport& report) {
    const stores::FileStores& stores = report.stores;
    if (report.picture) {
        // A BMP or a kind without stores: its headers as always, then what the stores add.
        std::string text = FormatInfoText(fileName, report.kindName, *report.picture);
        if (report.storesKind && !stores.stores.empty()) {
            const auto dpi = StoreDpi(stores.stores[0]);
            if (const auto size =
                    dpi ? PrintSizeAt(stores, dpi->first, dpi->second) : std::nullopt) {
                text += "  print size: " + PrintSizeText(*size) + "\n";
            }
            text += "  readers: " + ReadersText(stores) + "\n";
        }
        return text;
    }
    std::string text = fileName + ": " + report.kindName;
    if (stores.pixelWidth && stores.pixelHeight) {
        text += ", " + std::to_string(*stores.pixelWidth) + " x " +
                std::to_string(*stores.pixelHeight) + " pixels";
    }
    text += "\n";
    if (!report.storesKind) {
        text += "  records no resolution\n";
    } else if (stores.stores.empty()) {
        text += "  no resolution stores\n";
    }
    // Each line appended to the one text, without a string of its own: 65,536 pages give
    // 65,536 lines.
    ReportText lines(std::move(text));
    lines.Reserve(stores.stores.size() * kStoreLineBytes);
    AppendStoreLines(lines, stores);
    if (stores.stores.size() > 1) {
        lines +=
            StoresAgree(stores) ? "  the stores agree\n" : "  " + DisagreementText(stores) + "\n";
    }
    if (!stores.readerChoices.empty()) {
        lines += "  readers: " + ReadersText(stores) + "\n";
    }
    for (const stores::FaultyPart& part : stores.faultyParts) {
        lines += "  faulty part at byte " + std::to_string(part.offset) +
                 (part.fault ? " (" + part.fault->code + ")" : std::string()) + ": " +
                 Printable(part.message) + "\n";
    }
    return lines.Take();
}

namespace {

// The fields of a report's JSON object but its stores, which hold "stores": null in their place.
nlohmann::json ReportJsonFields(const std::string& fileName, const FileReport& report) {
    nlohmann::json object = {{"file", fileName}, {"kind", report.kindKey}};
    if (report.picture) {
        const nlohmann::json picture = PictureJson(*report.picture);
        object.insert(picture.begin(), picture.end());
    }
    const stores::FileStores& stores = report.stores;
    if (stores.pixelWidth && stores.pixelHeight) {
        object["width"] = *stores.pixelWidth;
        object["height"] = *stores.pixelHeight;
    }
    object["stores"] = nullptr;
    object["storesAgree"] = StoresAgree(stores);
    nlohmann::json readers = nlohmann::json::array();
    for (const stores::ReaderChoice& choice : stores.readerChoices) {
        nlohmann::json reader = {{"readers", choice.readers},
                                 {"store", choice.storeIndex ? nlohmann::json(*choice.storeIndex)
                                                             : nlohmann::json(nullptr)}};
        if (choice.seenDpi) {
            reader["seenDpiX"] = Rounded(choice.seenDpi->first, 4);
            reader["seenDpiY"] = Rounded(choice.seenDpi->second, 4);
        }
        readers.push_back(std::move(reader));
    }
    object["readers"] = std::move(readers);
    nlohmann::json faultyParts = nlohmann::json::array();
    for (const stores::FaultyPart& part : stores.faultyParts) {
        faultyParts.push_back({{"fault", part.fault ? nlohmann::json(part.fault->code) : nullptr},
                               {"offset", part.offset},
                               {"error", FaultClassKey(part.faultClass)},
                               {"message", part.message}});
    }
    object["faultyParts"] = std::move(faultyParts);
    return object;
}

std::string Dumped(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What ReportJsonLine writes as nlohmann::json's dump would, without building a JSON value for
// each store: a report of 65,536 pages took 0.6 s to build and write through nlohmann::json.
// The numbers are written by the library's own shortest form, the strings by it unless they
// are plain ASCII, which it writes as they are.
void AppendJsonString(ReportText& text, std::string_view value) {
    // One pass over the text: find_first_of calls memchr for each of its characters.
    const bool asItIs = std::all_of(value.begin(), value.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (asItIs) {
        text += '"';
        text += value;
        text += '"';
    } else {
        text += Dumped(nlohmann::json(std::string(value)));
    }
}

void AppendJsonNumber(ReportText& text, double value) {
    if (!std::isfinite(value)) {
        text += "null";
        return;
    }
    // A whole number below 10^15 is written by the library as its digits and ".0" (its shortest
    // digits are the number's, or those less its trailing zeros, which it writes back), as most
    // resolutions are: written so here, without the library's search for the shortest digits.
    constexpr double kWrittenWhole = 1e15;
    if (value == std::trunc(value) && std::fabs(value) < kWrittenWhole && value != 0) {
        AppendInteger(text, static_cast<std::int64_t>(value));
        text += ".0";
        return;
    }
    // The serializer's own conversion of a double (nlohmann/json 3.11), so that the numbers
    // read as every other number the program writes in JSON; it takes 64 bytes, as the
    // serializer gives it.
    constexpr std::size_t kJsonNumberBytes = 64;
    char* room = text.Room(kJsonNumberBytes);
    text.Advance(nlohmann::detail::to_chars(room, room + kJsonNumberBytes, value));
}

void AppendJsonPrintSize(ReportText& text, const std::optional<PrintSize>& size) {
    if (!size) {
        text += "null";
        return;
    }
    text += "{\"heightCm\":";
    AppendJsonNumber(text, Rounded(size->heightInches * kCentimetresPerInch, 3));
    text += ",\"heightInches\":";
    AppendJsonNumber(text, Rounded(size->heightInches, 3));
    text += ",\"widthCm\":";
    AppendJsonNumber(text, Rounded(size->widthInches * kCentimetresPerInch, 3));
    text += ",\"widthInches\":";
    AppendJsonNumber(text, Rounded(size->widthInches, 3));
    text += '}';
}

void AppendOptionalUnsigned(ReportText& text, const std::optional<std::uint32_t>& value) {
    if (value) {
        AppendUnsigned(text, *value);
    } else {
        text += "null";
    }
}

// A store's JSON object but its label, offset, page and SubIFD index, in the three pieces that
// come between those: from its first key to "height", from "printSize" to "store", and from
// "unit" on.
struct JsonStoreValues {
    std::string beforeLabel;
    std::string afterPage;
    std::string afterSubIfd;
};

JsonStoreValues WriteJsonStoreValues(const stores::FileStores& stores,
                                     const stores::ResolutionStore& store) {
    JsonStoreValues values;
    const auto dpi = StoreDpi(store);
    ReportText text;
    text += "{\"dpiX\":";
    if (dpi) {
        AppendJsonNumber(text, Rounded(dpi->first, 4));
    } else {
        text += "null";
    }
    text += ",\"dpiY\":";
    if (dpi) {
        AppendJsonNumber(text, Rounded(dpi->second, 4));
    } else {
        text += "null";
    }
    if (store.ownPixelSize) {
        text += ",\"height\":";
        AppendOptionalUnsigned(text, store.pixelHeight);
    }
    values.beforeLabel = text.Take();
    text += ",\"printSize\":";
    AppendJsonPrintSize(text, StorePrintSize(stores, store));
    text += ",\"raw\":";
    stores::RawTextRoom room;
    AppendJsonString(text, stores::RawText(store, room));
    text += ",\"store\":";
    AppendJsonString(text, store.kind.Key());
    values.afterPage = text.Take();
    text += ",\"unit\":";
    AppendJsonString(text, stores::UnitKey(store.unit));
    if (store.ownPixelSize) {
        text += ",\"width\":";
        AppendOptionalUnsigned(text, store.pixelWidth);
    }
    text += ",\"x\":";
    AppendJsonNumber(text, store.x);
    text += ",\"y\":";
    AppendJsonNumber(text, store.y);
    text += '}';
    values.afterSubIfd = text.Take();
    return values;
}

// The stores' array, its objects' keys in nlohmann::json's order (sorted). A store's values are
// written once for a run of stores of one kind that print alike, as the pages of a long TIFF
// mostly do.
void AppendJsonStores(ReportText& text, const stores::FileStores& stores) {
    text += '[';
    JsonStoreValues values;
    const stores::ResolutionStore* previous = nullptr;
    for (const stores::ResolutionStore& store : stores.stores) {
        if (previous != nullptr) {
            text += ',';
        }
        if (previous == nullptr || previous->kind != store.kind || !PrintsAlike(*previous, store)) {
            values = WriteJsonStoreValues(stores, store);
        }
        text += values.beforeLabel;
        // A label is a store's key and page numbers: plain ASCII, written as it is.
        text += ",\"label\":\"";
        AppendStoreLabel(text, store);
        text += '"';
        text += ",\"offset\":";
        AppendUnsigned(text, store.offset);
        text += ",\"page\":";
        AppendUnsigned(text, store.page);
        text += values.afterPage;
        if (store.kind == stores::kTiffSubIfdStore) {
            text += ",\"subifd\":";
            AppendUnsigned(text, store.subIfd);
        }
        text += values.afterSubIfd;
        previous = &store;
    }
    text += ']';
}

// What a store takes in JSON, about.
constexpr std::size_t kStoreJsonBytes = 300;

}  // namespace

nlohmann::json ReportJson(const std::string& fileName, const FileReport& report) {
    nlohmann::json object = ReportJsonFields(fileName, report);
    const stores::FileStores& stores = report.stores;
    nlohmann::json storeList = nlohmann::json::array();
    for (const stores::ResolutionStore& store : stores.stores) {
        const auto dpi = StoreDpi(store);
        nlohmann::json item = {
            {"store", store.kind.Key()},
            {"label", StoreLabel(store)},
            {"offset", store.offset},
            {"page", store.page},
            {"unit", stores::UnitKey(store.unit)},
            {"x", store.x},
            {"y", store.y},
            {"raw", stores::RawText(store)},
            {"dpiX", dpi ? nlohmann::json(Rounded(dpi->first, 4)) : nlohmann::json(nullptr)},
            {"dpiY", dpi ? nlohmann::json(Rounded(dpi->second, 4)) : nlohmann::json(nullptr)},
            {"printSize", PrintSizeJson(StorePrintSize(stores, store))},
        };
        if (store.kind == stores::kTiffSubIfdStore) {
            item["subifd"] = store.subIfd;
        }
        if (store.ownPixelSize) {
            item["width"] = store.pixelWidth ? nlohmann::json(*store.pixelWidth) : nullptr;
            item["height"] = store.pixelHeight ? nlohmann::json(*store.pixelHeight) : nullptr;
        }
        storeList.push_back(std::move(item));
    }
    object["stores"] = std::move(storeList);
    return object;
}

std::string ReportJsonLine(const std::string& fileName, const FileReport& report,
                           const nlohmann::json& extraFields) {
    nlohmann::json object = ReportJsonFields(fileName, report);
    for (const auto& [key, value] : extraFields.items()) {
        object[key] = value;
    }
    ReportText text;
    text.Reserve(report.stores.stores.size() * kStoreJsonBytes + ReportText::kBufferBytes);
    text += '{';
    bool first = true;
    for (const auto& [key, value] : object.items()) {
        if (!first) {
            text += ',';
        }
        first = false;
        AppendJsonString(text, key);
        text += ':';
        if (key == "stores") {
            AppendJsonStores(text, report.stores);
        } else {
            text += Dumped(value);
        }
    }
    text += "}\n";
    return text.Take();
}

nlohmann::json ErrorJson(const std::string& fileName, const std::string& errorKind,
                         const std::string& message, const Fault* fault) {
    nlohmann::json object = {{"file", fileName}, {"error", errorKind}, {"message", message}};
    object["fault"] = fault ? nlohmann::json(fault->code) : nullptr;
    object["offset"] = fault ? nlohmann::json(fault->offset) : nullptr;
    return object;
}

std::string FaultClassKey(FaultClass faultClass) {
    return faultClass == FaultClass::kUnsupported ? "unsupported" : "malformed";
}

std::string FaultyPartReason(const stores::FaultyPart& part) {
    return (part.faultClass == FaultClass::kUnsupported
                ? "valid, but a picture this program does not handle: "
                : "not a valid picture (malformed file): ") +
           part.message;
}

std::string JsonLine(const nlohmann::json& object) {
    return Dumped(object) + "\n";
}

namespace {

bool SeenDiffersFromAStore(const stores::ReaderChoice& choice, const stores::FileStores& stores) {
    const double seenX = choice.seenDpi->first;
    const double seenY = choice.seenDpi->second;
    return std::ranges::any_of(stores.stores, [&](const stores::ResolutionStore& store) {
        const auto dpi = StoreDpi(store);
        return dpi && (!Near(dpi->first, seenX) || !Near(dpi->second, seenY));
    });
}

// A family that shows a value the module knows of sees it whatever the stores hold: the file
// fails where a store holds another value or a bound excludes it.
void AddReaderReadingFailures(const stores::FileStores& stores, const DpiBounds& bounds,
                              std::vector<std::string>& failures) {
    for (const stores::ReaderChoice& choice : stores.readerChoices) {
        if (!choice.seenDpi) {
            continue;
        }
        const auto [seenX, seenY] = *choice.seenDpi;
        const double lowest = std::min(seenX, seenY);
        const double highest = std::max(seenX, seenY);
        const bool differs =
            (bounds.minDpi && lowest < *bounds.minDpi && !Near(lowest, *bounds.minDpi)) ||
            (bounds.maxDpi && highest > *bounds.maxDpi && !Near(highest, *bounds.maxDpi)) ||
            SeenDiffersFromAStore(choice, stores);
        if (differs) {
            const bool several = choice.readers.find(',') != std::string::npos;
            failures.push_back(choice.readers + (several ? " read " : " reads ") +
                               SeenDpiText(*choice.seenDpi) +
                               (choice.storeIndex ? ", for "
                                : several         ? ", their default for "
                                                  : ", its default for ") +
                               choice.seenCause);
        }
    }
}

// Why readers cannot show the store's value as it is, if they cannot. Readers take a zero (0/1,
// or a rational over 0) for no value and show a default of their own: ImageMagick 72 dpi for a
// JPEG's EXIF or a TIFF, 72 per cm for a pHYs. Qt keeps whole dots per metre in an int: a TIFF's
// value under half a dot per metre it rounds to 0 and shows its default for (96 dpi), one above
// kMaxShownDpi it shows negative.
std::optional<std::string> OutsideWhatReadersShow(const stores::ResolutionStore& store,
                                                  double lowest, double highest) {
    if (!(lowest > 0)) {
        return StoreDpiText(store) +
               " is no resolution: readers show a default of their own for it";
    }
    if (lowest < kDpiTolerance) {
        return StoreDpiText(store) +
               " is under half a pixel per metre, which Qt takes for none: it shows a default of "
               "its own";
    }
    if (highest > kMaxShownDpi) {
        return StoreDpiText(store) + " is above " + DpiText(kMaxShownDpi) +
               " dpi (2147483647 pixels per metre), the most Qt's images hold: Qt shows a TIFF's "
               "such value negative";
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> CheckFailures(const FileReport& report, const DpiBounds& bounds) {
    const stores::FileStores& stores = report.stores;
    // A part that could not be read fails the file first: what it held is not known.
    std::vector<std::string> failures;
    for (const stores::FaultyPart& part : stores.faultyParts) {
        failures.push_back(FaultyPartReason(part));
    }
    if (stores.stores.empty()) {
        if (failures.empty()) {
            failures.push_back("it records no resolution (" + report.kindName + ")");
        }
        return failures;
    }
    if (!StoresAgree(stores)) {
        failures.push_back(DisagreementText(stores));
    }
    AddReaderReadingFailures(stores, bounds, failures);
    for (const stores::ResolutionStore& store : stores.stores) {
        const auto dpi = StoreDpi(store);
        if (!dpi) {
            failures.push_back(StoreLabel(store) +
                               " records no resolution, only the pixels' aspect ratio");
            continue;
        }
        const double lowest = std::min(dpi->first, dpi->second);
        const double highest = std::max(dpi->first, dpi->second);
        if (auto failure = OutsideWhatReadersShow(store, lowest, highest)) {
            failures.push_back(std::move(*failure));
            continue;
        }
        // A store as near a bound as it can come passes it: set writes 72.5 dpi into JFIF, which
        // counts whole dots per inch, as 73.
        const double tolerance =
            std::max(kDpiTolerance, stores::ToDotsPerInch(store.step, store.unit).value_or(0) / 2);
        if (bounds.minDpi && lowest < *bounds.minDpi && !Near(lowest, *bounds.minDpi, tolerance)) {
            failures.push_back(StoreDpiText(store) + " is below " +
                               BoundText(*bounds.minDpi, bounds.minText));
        }
        if (bounds.maxDpi && highest > *bounds.maxDpi &&
            !Near(highest, *bounds.maxDpi, tolerance)) {
            failures.push_back(StoreDpiText(store) + " is above " +
                               BoundText(*bounds.maxDpi, bounds.maxText));
        }
    }
    return failures;
}

std::string SeenOtherwiseText(const stores::FileStores& stores) {
    std::string text;
    for (const stores::ReaderChoice& choice : stores.readerChoices) {
        if (choice.seenDpi && (stores.stores.empty() || SeenDiffersFromAStore(choice, stores))) {
            text += "; " + choice.readers + ": " + SeenDpiText(*choice.seenDpi);
        }
    }
    return text.empty() ? text : " (" + text.substr(2) + ")";
}

}  // namespace bmpdpi::cli
