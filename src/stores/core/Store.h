#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bmpdpi::stores {

// The kinds of file whose resolution stores the library knows.
enum class FileKind { kBmp, kPng, kJpeg, kTiff };

// Every place a file can record its resolution.
enum class StoreKind {
    kBmpHeader,   // BITMAPINFOHEADER biXPelsPerMeter / biYPelsPerMeter
    kPngPhys,     // PNG pHYs chunk
    kPngExif,     // PNG eXIf chunk, IFD0
    kPngXmp,      // PNG iTXt "XML:com.adobe.xmp" XMP packet, tiff:XResolution / tiff:YResolution
    kPngRawExif,  // PNG text chunk "Raw profile type exif" or "APP1": a hex EXIF block, IFD0
    kPngRawXmp,   // PNG text chunk "Raw profile type xmp" or "APP1": a hex XMP packet
    kJfif,        // JPEG APP0 "JFIF"
    kExif,        // JPEG APP1 "Exif", IFD0
    kXmp,         // JPEG APP1 XMP packet, tiff:XResolution / tiff:YResolution
    kPhotoshop,   // JPEG APP13 "Photoshop 3.0", image resource 0x03ED ResolutionInfo
    kTiffPage,    // one IFD of a TIFF file's chain
};

// The unit a store counts its values in. kNone: the values give only the pixels' aspect ratio
// (JFIF units 0, pHYs unit 0, TIFF ResolutionUnit 1).
enum class ResolutionUnit { kNone, kInch, kCentimetre, kMetre };

// One store as found in a file.
struct ResolutionStore {
    StoreKind kind = StoreKind::kBmpHeader;
    // Where the store's bytes begin in the file (the chunk, segment or directory entry).
    std::uint64_t offset = 0;
    // The page (IFD index) of a TIFF store; 0 elsewhere.
    unsigned page = 0;
    // The values in the store's own unit, as stored (a rational already divided).
    double x = 0;
    double y = 0;
    ResolutionUnit unit = ResolutionUnit::kInch;
    // The store's values as it writes them, for reports: "300/1", "11811 px/m".
    std::string rawText;
    // The smallest change of value the store can record, in its unit: 1 for the whole-number
    // fields (a BMP header's and a pHYs chunk's pixels per metre, JFIF's densities); 0 for the
    // rationals and fixed-point values, which hold a resolution as closely as it is written.
    double step = 0;
};

// Dots per inch of a value in unit; nothing for kNone.
std::optional<double> ToDotsPerInch(double value, ResolutionUnit unit);

// Which store a family of readers takes its resolution from in this file, as the format module
// knows it from the readers' behaviour (checked against the readers by the tests).
struct ReaderChoice {
    std::string readers;                    // "Qt, Pillow"
    std::optional<std::size_t> storeIndex;  // into FileStores::stores; none: they see no resolution
};

// Everything `info` and `check` show of one file.
struct FileStores {
    FileKind kind = FileKind::kBmp;
    std::vector<ResolutionStore> stores;
    std::vector<ReaderChoice> readerChoices;
    // The picture's size in pixels where the headers give it (the first page of a TIFF).
    std::optional<std::uint32_t> pixelWidth;
    std::optional<std::uint32_t> pixelHeight;
};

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

// A resolution for an error message: at most four decimals, trailing zeros dropped ("70000",
// "72.5"), where std::to_string would say "70000.000000".
std::string DpiForMessage(double dotsPerInch);

const char* FileKindName(FileKind kind);   // "BMP", "PNG", "JPEG", "TIFF"
const char* FileKindKey(FileKind kind);    // "bmp", "png", "jpeg", "tiff"
const char* StoreKindKey(StoreKind kind);  // "bmp-header", "png-phys", "png-exif", "jfif", ...
const char* UnitKey(ResolutionUnit unit);  // "none", "inch", "cm", "m"

}  // namespace bmpdpi::stores
