// Files cut short, read up to the cut where the cut lies in the picture data (set
// --allow-cut-short) and refused alike where it lies in the headers or a store, for every kind
// that reads them so.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "StoreFileBuilders.h"
#include "formats/core/Errors.h"
#include "stores/bmp/BmpStores.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/kinds/FileKinds.h"
#include "stores/png/PngStores.h"
#include "stores/tiff/TiffStores.h"

namespace bmpdpi::stores {
namespace {

using testing::Bytes;
constexpr CutShortFiles kUpToTheCut = CutShortFiles::kReadUpToTheCut;

const TargetResolution kTargets[] = {{300, 150, false}, {72.5, 72.5, true}};

// What reading or planning raised: "TruncatedFileError: <message>", or "" when it did not.
std::string ErrorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const TruncatedFileError& error) {
        return std::string("TruncatedFileError: ") + error.what();
    } catch (const Error& error) {
        return std::string("Error: ") + error.what();
    }
    return {};
}

// The offset of a PNG's first IDAT chunk and the end of its last one.
std::pair<std::size_t, std::size_t> PngImageDataSpan(const Bytes& png) {
    std::size_t first = 0;
    std::size_t end = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = std::size_t{png[at]} << 24 | std::size_t{png[at + 1]} << 16 |
                                   std::size_t{png[at + 2]} << 8 | png[at + 3];
        const std::string type(png.begin() + static_cast<long>(at) + 4,
                               png.begin() + static_cast<long>(at) + 8);
        if (type == "IDAT") {
            first = first == 0 ? at : first;
            end = at + 12 + length;
        }
        at += 12 + length;
    }
    return {first, end};
}

std::size_t JpegScanOffset(const Bytes& jpeg) {
    return jpeg.size() - testing::JpegScanData(jpeg).size();
}

// The end of a JPEG's first scan header (SOS, its length and what it counts).
std::size_t JpegScanHeaderEnd(const Bytes& jpeg) {
    const std::size_t scan = JpegScanOffset(jpeg);
    return scan + 2 + (std::size_t{jpeg[scan + 2]} << 8 | jpeg[scan + 3]);
}

// What `set --allow-cut-short` promises of a file read up to its cut: the plan adds nothing at
// the end, and what it writes is cut as the input is (refused without the option), reads back
// up to the cut with every store at the target, keeps the picture data from pictureStart on,
// and plans nothing more.
void ExpectSetUpToTheCut(const Bytes& cut, const FileFormat& kind, const TargetResolution& target,
                         std::size_t pictureStart) {
    const MemorySource source(cut, "cut");
    const FileStores before = ReadStores(source, kind, kUpToTheCut);
    EXPECT_NE(before.cutShort.find("\"cut\" is cut short: "), std::string::npos) << before.cutShort;
    const Plan plan = PlanResolution(source, kind, target, kUpToTheCut);
    EXPECT_EQ(plan.CutShort(), before.cutShort);
    for (const Edit& edit : plan.Edits()) {
        EXPECT_LT(edit.offset, pictureStart) << "an edit past the picture data's start";
    }
    const Bytes output = ApplyPlan(cut, plan);
    ASSERT_GE(output.size(), cut.size());
    EXPECT_TRUE(std::equal(cut.begin() + static_cast<long>(pictureStart), cut.end(),
                           output.end() - static_cast<long>(cut.size() - pictureStart)))
        << "the picture data changed";
    const MemorySource written(output, "cut");
    EXPECT_EQ(ErrorOf([&] { ReadStores(written, kind); }).rfind("TruncatedFileError: ", 0), 0u)
        << "the copy is read as whole";
    const FileStores after = ReadStores(written, kind, kUpToTheCut);
    EXPECT_EQ(after.cutShort.empty(), false);
    ASSERT_FALSE(after.stores.empty());
    for (const ResolutionStore& store : after.stores) {
        const double tolerance = std::max(0.02, ToDotsPerInch(store.step, store.unit).value_or(0));
        EXPECT_NEAR(*ToDotsPerInch(store.x, store.unit), target.xDpi, tolerance)
            << store.kind.Key();
        EXPECT_NEAR(*ToDotsPerInch(store.y, store.unit), target.yDpi, tolerance)
            << store.kind.Key();
    }
    EXPECT_TRUE(PlanResolution(written, kind, target, kUpToTheCut).Empty());
}

enum class Outcome {
    kSetUpToTheCut,  // read and set up to the cut
    kRefusedAlike,   // refused with and without the option, in the same words
    kPlanRefused,    // read up to the cut, but setting it would append
};

struct CutCase {
    const char* file;  // under the test data, or "" for the built BMP
    const char* where;
    std::function<std::size_t(const Bytes&)> cutAt;
    Outcome outcome;
    // Where the picture data starts in the input, which the plan never reaches.
    std::function<std::size_t(const Bytes&)> pictureStart;
};

std::size_t FirstIdat(const Bytes& png) {
    return PngImageDataSpan(png).first;
}

std::vector<CutCase> PngCases(const char* file) {
    const auto idat = FirstIdat;
    return {
        {file, "in the chunk before the first IDAT",
         [](const Bytes& f) { return FirstIdat(f) - 3; }, Outcome::kRefusedAlike, idat},
        {file, "in the first IDAT's header", [](const Bytes& f) { return FirstIdat(f) + 5; },
         Outcome::kRefusedAlike, idat},
        {file, "in the first IDAT's data", [](const Bytes& f) { return FirstIdat(f) + 9; },
         Outcome::kSetUpToTheCut, idat},
        {file, "in the last IDAT's CRC",
         [](const Bytes& f) { return PngImageDataSpan(f).second - 1; }, Outcome::kSetUpToTheCut,
         idat},
        {file, "right after the last IDAT",
         [](const Bytes& f) { return PngImageDataSpan(f).second; }, Outcome::kSetUpToTheCut, idat},
        {file, "in IEND", [](const Bytes& f) { return f.size() - 2; }, Outcome::kRefusedAlike,
         idat},
    };
}

std::vector<CutCase> JpegCases(const char* file) {
    const auto scan = JpegScanOffset;
    return {
        {file, "in a segment before the scan", [](const Bytes& f) { return JpegScanOffset(f) / 2; },
         Outcome::kRefusedAlike, scan},
        {file, "in the first scan's header", [](const Bytes& f) { return JpegScanOffset(f) + 3; },
         Outcome::kRefusedAlike, scan},
        {file, "right after the first scan's header", JpegScanHeaderEnd, Outcome::kSetUpToTheCut,
         scan},
        {file, "in the middle of the scans",
         [](const Bytes& f) { return (JpegScanHeaderEnd(f) + f.size()) / 2; },
         Outcome::kSetUpToTheCut, scan},
        {file, "inside the EOI", [](const Bytes& f) { return f.size() - 1; },
         Outcome::kSetUpToTheCut, scan},
    };
}

std::vector<CutCase> AllCases() {
    std::vector<CutCase> cases;
    for (const char* png : {"png/exiv2-raw-exif.png", "png/pillow-dpi300.png",
                            "png/inkscape-96dpi.png", "png/exiftool-xmp.png"}) {
        const auto more = PngCases(png);
        cases.insert(cases.end(), more.begin(), more.end());
    }
    for (const char* jpeg :
         {"jpeg/pillow-dpi300.jpg", "jpeg/exiv2-exif.jpg", "jpeg/cjpeg-progressive.jpg",
          "jpeg/jpegtran-progressive-exif.jpg", "jpeg/exiftool-xmp.jpg"}) {
        const auto more = JpegCases(jpeg);
        cases.insert(cases.end(), more.begin(), more.end());
    }
    const auto pixels = [](const Bytes&) { return std::size_t{54}; };
    const auto tiffStrip = [](const Bytes&) { return std::size_t{192}; };  // its one strip
    const auto keepsSize = [](const Bytes& f) { return f.size(); };
    cases.insert(
        cases.end(),
        {
            {"", "in the information header", [](const Bytes&) { return std::size_t{30}; },
             Outcome::kRefusedAlike, pixels},
            {"", "at the pixel array", pixels, Outcome::kSetUpToTheCut, pixels},
            {"", "in the pixel array", [](const Bytes& f) { return f.size() - 5; },
             Outcome::kSetUpToTheCut, pixels},
            // The directory at 8, its values before 192, the strip from 192 to the end.
            {"tiff/files/exiftool-unit-none-ii.tif", "in the directory",
             [](const Bytes&) { return std::size_t{100}; }, Outcome::kRefusedAlike, tiffStrip},
            {"tiff/files/exiftool-unit-none-ii.tif", "in the strip",
             [](const Bytes&) { return std::size_t{400}; }, Outcome::kSetUpToTheCut, tiffStrip},
            {"tiff/files/exiftool-unit-none-ii.tif", "in the strip's last byte",
             [](const Bytes& f) { return f.size() - 1; }, Outcome::kSetUpToTheCut, tiffStrip},
            // The strip at 8 comes before the directory.
            {"cli/tiff-300dpi.tif", "in the strip before the directory",
             [](const Bytes&) { return std::size_t{30}; }, Outcome::kRefusedAlike, keepsSize},
            // Its pages have no resolution: each would get a directory anew at the end. The
            // second page's strip lies from 842 to 906.
            {"tiff/files/pillow-2pages-none.tif", "in the second page's strip",
             [](const Bytes&) { return std::size_t{880}; }, Outcome::kPlanRefused, keepsSize},
        });
    return cases;
}

Bytes InputOf(const CutCase& c) {
    return *c.file == 0 ? test::MakeBmp24(3, 4, 2835, 2835) : testing::ReadTestData(c.file);
}

TEST(CutShortFilesTest, ACutInThePictureDataIsSetUpToItAndACutElsewhereRefusedAlike) {
    for (const CutCase& c : AllCases()) {
        const Bytes file = InputOf(c);
        const FileFormat* kind = DetectFileKind(file);
        ASSERT_NE(kind, nullptr) << c.file;
        const std::size_t at = c.cutAt(file);
        SCOPED_TRACE(std::string(c.file) + ", cut " + c.where + " at " + std::to_string(at));
        ASSERT_LT(at, file.size());
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(at));
        const MemorySource source(cut, "cut");
        const std::string refused = ErrorOf([&] { ReadStores(source, *kind); });
        EXPECT_NE(refused, "") << "read whole";
        for (const TargetResolution& target : kTargets) {
            switch (c.outcome) {
                case Outcome::kSetUpToTheCut:
                    ExpectSetUpToTheCut(cut, *kind, target, std::min(c.pictureStart(file), at));
                    break;
                case Outcome::kRefusedAlike:
                    EXPECT_EQ(ErrorOf([&] { ReadStores(source, *kind, kUpToTheCut); }), refused);
                    EXPECT_EQ(ErrorOf([&] { PlanResolution(source, *kind, target, kUpToTheCut); }),
                              ErrorOf([&] { PlanResolution(source, *kind, target); }));
                    break;
                case Outcome::kPlanRefused:
                    EXPECT_FALSE(ReadStores(source, *kind, kUpToTheCut).cutShort.empty());
                    const std::string error =
                        ErrorOf([&] { PlanResolution(source, *kind, target, kUpToTheCut); });
                    EXPECT_NE(error.find("TruncatedFileError: The TIFF file \"cut\" is cut short"),
                              std::string::npos)
                        << error;
                    EXPECT_NE(error.find("would add bytes at its end"), std::string::npos) << error;
                    break;
            }
        }
    }
}

TEST(CutShortFilesTest, AWholeFileIsReadAndPlannedAsWithoutTheOption) {
    for (const char* name : {"png/exiv2-raw-exif.png", "jpeg/exiv2-exif.jpg",
                             "tiff/files/pillow-2pages-none.tif", ""}) {
        SCOPED_TRACE(name);
        const Bytes file = InputOf(CutCase{name, "", nullptr, Outcome::kRefusedAlike, nullptr});
        const MemorySource source(file, "whole");
        const FileFormat& kind = *DetectFileKind(file);
        const FileStores whole = ReadStores(source, kind);
        const FileStores upToACut = ReadStores(source, kind, kUpToTheCut);
        EXPECT_EQ(upToACut.cutShort, "");
        ASSERT_EQ(upToACut.stores.size(), whole.stores.size());
        for (const TargetResolution& target : kTargets) {
            const Plan plan = PlanResolution(source, kind, target, kUpToTheCut);
            EXPECT_EQ(plan.CutShort(), "");
            EXPECT_EQ(ApplyPlan(file, plan), ApplyPlan(file, PlanResolution(source, kind, target)));
        }
    }
}

TEST(CutShortFilesTest, ATiffValuePastTheCutIsACutInItsHeaders) {
    // BitsPerSample's three SHORTs (the third entry, its value field at 42) moved past the end.
    Bytes file = testing::ReadTestData("tiff/files/exiftool-unit-none-ii.tif");
    ASSERT_EQ(file.size(), 768u);
    tiff::testing::Put(file, 42, 1000, 4, tiff::ByteOrder::kLittleEndian);
    // Whole, the file is read alike with and without reading up to a cut.
    const MemorySource whole(file, "whole");
    EXPECT_EQ(ReadStores(whole, kTiffFormat, kUpToTheCut).cutShort, "");
    EXPECT_EQ(ReadStores(whole, kTiffFormat).stores.size(), 1u);
    // Cut in its strip, the value it lacks is a cut in its headers.
    const Bytes cut(file.begin(), file.begin() + 400);
    const MemorySource source(cut, "cut");
    const std::string error = ErrorOf([&] { ReadStores(source, kTiffFormat, kUpToTheCut); });
    EXPECT_EQ(error,
              "TruncatedFileError: The TIFF file \"cut\" is cut short: the value of tag 258 "
              "of page 1 (offset 1000, 6 bytes) runs past the end of the file.");
    EXPECT_EQ(ErrorOf([&] { PlanResolution(source, kTiffFormat, kTargets[0], kUpToTheCut); }),
              error);
}

TEST(CutShortFilesTest, OnlyTheKindsThatTellTheirPictureDataReadUpToACut) {
    for (const FileFormat* kind : FileFormats()) {
        const bool reads = kind->walkUpToTheCut != nullptr;
        EXPECT_EQ(reads, kind == &kBmpFormat || kind == &kPngFormat || kind == &kJpegFormat ||
                             kind == &kTiffFormat)
            << kind->key;
    }
}

}  // namespace
}  // namespace bmpdpi::stores
