#include "cli/FileReport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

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

std::string Decimals(double value, int decimals) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

// A value as stored, without trailing zeros: "11811", "72.5", "0.333333333".
std::string StoredValue(double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.10g", value);
    return text.data();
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

// The print size at a store's resolution. The pixel size known is the first page's, so a later
// TIFF page, which may be of another size, gets none.
std::optional<PrintSize> StorePrintSize(const stores::FileStores& stores,
                                        const stores::ResolutionStore& store) {
    const auto dpi = StoreDpi(store);
    if (!dpi || (store.kind == stores::kTiffPageStore && store.page != 0)) {
        return std::nullopt;
    }
    return PrintSizeAt(stores, dpi->first, dpi->second);
}

std::string PrintSizeText(const PrintSize& size) {
    return Decimals(size.widthInches, 2) + " x " + Decimals(size.heightInches, 2) +
           " in = " + Decimals(size.widthInches * kCentimetresPerInch, 2) + " x " +
           Decimals(size.heightInches * kCentimetresPerInch, 2) + " cm";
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

// How far apart two stores' resolutions may lie when both hold one resolution as closely as
// they can: half a step of each, and never less than kDpiTolerance.
double AgreementTolerance(const stores::ResolutionStore& a, const stores::ResolutionStore& b) {
    const double steps = stores::ToDotsPerInch(a.step, a.unit).value_or(0) +
                         stores::ToDotsPerInch(b.step, b.unit).value_or(0);
    return std::max(kDpiTolerance, steps / 2);
}

// "png-phys 300 x 300 dpi"
std::string StoreDpiText(const stores::ResolutionStore& store) {
    const auto dpi = StoreDpi(store);
    return StoreLabel(store) + " " +
           (dpi ? DpiText(dpi->first) + " x " + DpiText(dpi->second) + " dpi"
                : std::string("no resolution (aspect ratio only)"));
}

std::string DisagreementText(const stores::FileStores& stores) {
    std::string text = "the stores disagree: ";
    for (std::size_t index = 0; index < stores.stores.size(); ++index) {
        text += (index == 0 ? "" : ", ") + StoreDpiText(stores.stores[index]);
    }
    return text;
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

FileReport ReadFileReport(const stores::ByteSource& source) {
    const std::vector<std::uint8_t> head = HeadOf(source);
    FileReport report;
    report.storesKind = stores::DetectFileKind(head);
    if (!report.storesKind) {
        throw MalformedFileError(NotAKnownKindText());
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
    report.kindName = report.storesKind->name;
    report.kindKey = report.storesKind->key;
    if (report.storesKind->RecordsResolution()) {
        report.stores = stores::ReadStores(source, *report.storesKind);
    } else {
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
    std::string label(store.kind.Key());
    if (store.kind == stores::kTiffPageStore) {
        label += " " + std::to_string(store.page + 1);
    }
    return label;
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
    const double whole = std::round(dpi);
    if (Near(dpi, whole)) {
        return Decimals(whole, 0);
    }
    return Decimals(dpi, 2);
}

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
    for (const stores::ResolutionStore& store : stores.stores) {
        // The module's own rendering of the stored values, where it gives one.
        text += "  " + StoreLabel(store) + " at byte " + std::to_string(store.offset) + ": " +
                (store.rawText.empty() ? StoredValue(store.x) + " x " + StoredValue(store.y) + " " +
                                             UnitText(store.unit)
                                       : Printable(store.rawText));
        if (store.unit == stores::ResolutionUnit::kNone &&
            store.rawText.find("aspect") == std::string::npos) {
            text += " (aspect ratio only)";
        }
        if (const auto dpi = StoreDpi(store)) {
            text += " = " + DpiText(dpi->first) + " x " + DpiText(dpi->second) + " dpi";
            if (const auto size = StorePrintSize(stores, store)) {
                text += ", prints " + PrintSizeText(*size);
            }
        }
        text += "\n";
    }
    if (stores.stores.size() > 1) {
        text +=
            StoresAgree(stores) ? "  the stores agree\n" : "  " + DisagreementText(stores) + "\n";
    }
    if (!stores.readerChoices.empty()) {
        text += "  readers: " + ReadersText(stores) + "\n";
    }
    return text;
}

nlohmann::json ReportJson(const std::string& fileName, const FileReport& report) {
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
    nlohmann::json storeList = nlohmann::json::array();
    for (const stores::ResolutionStore& store : stores.stores) {
        const auto dpi = StoreDpi(store);
        storeList.push_back({
            {"store", store.kind.Key()},
            {"offset", store.offset},
            {"page", store.page},
            {"unit", stores::UnitKey(store.unit)},
            {"x", store.x},
            {"y", store.y},
            {"raw", store.rawText},
            {"dpiX", dpi ? nlohmann::json(Rounded(dpi->first, 4)) : nlohmann::json(nullptr)},
            {"dpiY", dpi ? nlohmann::json(Rounded(dpi->second, 4)) : nlohmann::json(nullptr)},
            {"printSize", PrintSizeJson(StorePrintSize(stores, store))},
        });
    }
    object["stores"] = std::move(storeList);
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
    return object;
}

nlohmann::json ErrorJson(const std::string& fileName, const std::string& errorKind,
                         const std::string& message) {
    return {{"file", fileName}, {"error", errorKind}, {"message", message}};
}

std::string JsonLine(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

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
        bool differs =
            (bounds.minDpi && lowest < *bounds.minDpi && !Near(lowest, *bounds.minDpi)) ||
            (bounds.maxDpi && highest > *bounds.maxDpi && !Near(highest, *bounds.maxDpi));
        for (const stores::ResolutionStore& store : stores.stores) {
            const auto dpi = StoreDpi(store);
            differs = differs || (dpi && (!Near(dpi->first, seenX) || !Near(dpi->second, seenY)));
        }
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

}  // namespace

std::vector<std::string> CheckFailures(const FileReport& report, const DpiBounds& bounds) {
    const stores::FileStores& stores = report.stores;
    if (stores.stores.empty()) {
        return {"it records no resolution (" + report.kindName + ")"};
    }
    std::vector<std::string> failures;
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
        // Readers take a zero (0/1, or a rational over 0) for no value and show a default of
        // their own: ImageMagick 72 dpi for a JPEG's EXIF or a TIFF, 72 per cm for a pHYs.
        if (!(lowest > 0)) {
            failures.push_back(StoreDpiText(store) +
                               " is no resolution: readers show a default of their own for it");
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

}  // namespace bmpdpi::cli
