#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/core/Fault.h"
#include "formats/fields/ResolutionFields.h"

namespace bmpdpi::stores {

struct FileFormat;

// A kind of place where a file records its resolution. Each format module names its own
// (stores/png: "png-phys", ...); the key is what the reports and the JSON call the store.
class StoreKind {
  public:
    constexpr StoreKind() = default;
    constexpr explicit StoreKind(std::string_view key) : key_(key) {}
    constexpr std::string_view Key() const { return key_; }
    friend constexpr bool operator==(StoreKind, StoreKind) = default;

  private:
    std::string_view key_;
};

// The unit a store counts its values in. kNone: the values give only the pixels' aspect ratio
// (JFIF units 0, pHYs unit 0, TIFF ResolutionUnit 1).
enum class ResolutionUnit : std::uint8_t { kNone, kInch, kCentimetre, kMetre };

// A text that takes one pointer where it is empty, as the raw text of most stores of a long TIFF
// is (made when printed, see RawNumbers): a std::string takes four, for 65,536 stores 1.5 MB.
// Reads as a std::string_view and is assigned and appended as a std::string, so its conversions
// are implicit: the format modules and tests write it as they wrote the string.
class StoreText {
  public:
    StoreText() = default;
    StoreText(std::string text)
        : text_(text.empty() ? nullptr : std::make_unique<std::string>(std::move(text))) {}
    StoreText(const char* text) : StoreText(std::string(text)) {}
    StoreText(const StoreText& other) : StoreText(std::string(other.View())) {}
    StoreText(StoreText&&) noexcept = default;
    StoreText& operator=(const StoreText& other) {
        if (this != &other) {
            *this = StoreText(other);
        }
        return *this;
    }
    StoreText& operator=(StoreText&&) noexcept = default;
    ~StoreText() = default;
    StoreText& operator+=(std::string_view more) {
        *this = StoreText(std::string(View()) + std::string(more));
        return *this;
    }
    // Empty, a view of "" rather than of no characters at all: a copy of it may pass its data to
    // memcpy, which must not be given a null pointer even for no bytes.
    std::string_view View() const {
        return text_ ? std::string_view(*text_) : std::string_view("");
    }
    operator std::string_view() const { return View(); }
    bool empty() const { return !text_; }
    std::size_t find(std::string_view part) const { return View().find(part); }
    friend bool operator==(const StoreText& text, std::string_view other) {
        return text.View() == other;
    }
    friend std::ostream& operator<<(std::ostream& out, const StoreText& text) {
        return out << text.View();
    }

  private:
    std::unique_ptr<std::string> text_;
};

// Room for the text RawText makes of a store's raw values.
constexpr std::size_t kRawTextRoomBytes = 96;
using RawTextRoom = std::array<char, kRawTextRoomBytes>;
// The numbers a store's raw text is made of when a report prints it, where a string per store
// would cost too much (a TIFF of 65,536 pages held 65,536 strings on the heap: 3 MB touched and
// two calls of the allocator a page), and the function of its format module that writes them
// into room.
using RawNumbers = std::array<std::uint32_t, 5>;
using RawTextWriter = std::string_view (*)(const RawNumbers& numbers, RawTextRoom& room);

// One store as found in a file, in 112 bytes: ordered so that the small fields share the last
// word, as a TIFF lists one per page.
struct ResolutionStore {
    StoreKind kind;
    // Where the store's bytes begin in the file (the chunk, segment or directory entry).
    std::uint64_t offset = 0;
    // The page (IFD index) of a TIFF store; 0 elsewhere.
    unsigned page = 0;
    // The index of a TIFF SubIFD store in its page's SubIFDs array (tag 330): the pyramid level
    // below the page, from 0; 0 elsewhere.
    unsigned subIfd = 0;
    // The values in the store's own unit, as stored (a rational already divided).
    double x = 0;
    double y = 0;
    // The store's values as it writes them, for reports: "300/1", "11811 px/m". Empty where
    // rawTextWriter makes it from rawNumbers; read it through RawText.
    StoreText rawText;
    RawTextWriter rawTextWriter = nullptr;
    // The smallest change of value the store can record, in its unit: 1 for the whole-number
    // fields (a BMP header's and a pHYs chunk's pixels per metre, JFIF's densities); 0 for the
    // rationals and fixed-point values, which hold a resolution as closely as it is written.
    double step = 0;
    // The size in pixels of the picture this store's resolution is of, where that is not the
    // file's (FileStores::pixelWidth): a TIFF page's or SubIFD's own ImageWidth and ImageLength.
    std::optional<std::uint32_t> pixelWidth;
    std::optional<std::uint32_t> pixelHeight;
    RawNumbers rawNumbers{};
    ResolutionUnit unit = ResolutionUnit::kInch;
    bool ownPixelSize = false;
};

// The store's raw text: rawText, or what its rawTextWriter makes of rawNumbers, in room.
std::string_view RawText(const ResolutionStore& store, RawTextRoom& room);
// The same as a string of its own, for the few places that keep it.
std::string RawText(const ResolutionStore& store);

// Dots per inch of a value in unit; nothing for kNone. Inline: the reports and the check call it
// a few times for each of 65,536 stores.
inline std::optional<double> ToDotsPerInch(double value, ResolutionUnit unit) {
    switch (unit) {
        case ResolutionUnit::kNone:
            return std::nullopt;
        case ResolutionUnit::kInch:
            return value;
        case ResolutionUnit::kCentimetre:
            return value * 100.0 / static_cast<double>(PelsPerMeterPerInch);
        case ResolutionUnit::kMetre:
            return value / static_cast<double>(PelsPerMeterPerInch);
    }
    return std::nullopt;
}

// Which store a family of readers takes its resolution from in this file, as the format module
// knows it from the readers' behaviour (checked against the readers by the tests).
struct ReaderChoice {
    std::string readers;                    // "Qt, Pillow"
    std::optional<std::size_t> storeIndex;  // into FileStores::stores; none: they see no resolution
    // What the readers show, in dots per inch, where the format module knows it differs from the
    // store's own value (ImageMagick counting an EXIF resolution without ResolutionUnit in the
    // JFIF's unit), or, without a store, a resolution they report of their own (Pillow's 72 dpi
    // for a JPEG whose EXIF block it takes none from).
    std::optional<std::pair<double, double>> seenDpi;
    // What in the file makes them show it: "an EXIF block without ResolutionUnit".
    std::string seenCause;
};

// A part of a file that could not be read while the rest could: an ancillary chunk or block
// (a second eXIf chunk, a pHYs chunk after the image data, a text chunk holding a damaged
// profile). Its stores are not listed; the file still fails `check` and is refused by `set`.
struct FaultyPart {
    std::uint64_t offset = 0;  // where the part begins in the file
    FaultClass faultClass = FaultClass::kDamaged;
    std::string message;  // the error's sentence, naming the file
    // The fault's code, detail and offset where the format raised it from its table.
    std::optional<Fault> fault;
    // The error itself, to be raised again where the file is refused.
    std::exception_ptr error;
};

// Everything `info` and `check` show of one file.
struct FileStores {
    // The row of the table of kinds (stores/kinds) the file was read as.
    const FileFormat* kind = nullptr;
    std::vector<ResolutionStore> stores;
    std::vector<ReaderChoice> readerChoices;
    // The picture's size in pixels where the headers give it (the first page of a TIFF).
    std::optional<std::uint32_t> pixelWidth;
    std::optional<std::uint32_t> pixelHeight;
    // For a file read up to a cut in its picture data (CutShortFiles::kReadUpToTheCut): the
    // sentence that says where it is cut short ("The PNG file "a.png" is cut short: ..."); empty
    // for a whole file.
    std::string cutShort;
    // What could not be read, in file order; only ever filled by a reading that keeps going past
    // a faulty part (FileFormat::walkKeepingFaultyParts).
    std::vector<FaultyPart> faultyParts;
};

// How a reader takes a file cut short in its picture data, its headers and every store whole
// before the cut: kRefused raises TruncatedFileError, as for a file cut anywhere else;
// kReadUpToTheCut reads it, for the kinds that can tell where their picture data lies, and says
// so in FileStores::cutShort and Plan::CutShort(). A cut in the headers or in a store is refused
// either way.
enum class CutShortFiles { kRefused, kReadUpToTheCut };

// The resolution `set` writes, in dots per inch, each > 0. A planner writes it in each store's
// unit as described at its format; preferCentimetre asks stores that can count per centimetre
// to do so (--dpcm).
struct TargetResolution {
    double xDpi = 72;
    double yDpi = 72;
    bool preferCentimetre = false;
};

// Adds a family of readers to the choice naming the same store ("Qt" joins "Pillow" as
// "Pillow, Qt"), or as a new choice; format modules list their families in a fixed order.
void AddReaderChoice(FileStores& fileStores, const std::string& readers,
                     std::optional<std::size_t> storeIndex);
// Adds a family that shows seenDpi in this file because of cause: of storeIndex, read otherwise
// than the store says, or with no store, a value of its own; joins the choice of a family that
// shows the same for the same cause.
void AddReaderReading(FileStores& fileStores, const std::string& readers,
                      std::optional<std::size_t> storeIndex, std::pair<double, double> seenDpi,
                      const std::string& cause);

// A resolution for an error message: at most four decimals, trailing zeros dropped ("70000",
// "72.5"), where std::to_string would say "70000.000000".
std::string DpiForMessage(double dotsPerInch);

const char* UnitKey(ResolutionUnit unit);  // "none", "inch", "cm", "m"

}  // namespace bmpdpi::stores
