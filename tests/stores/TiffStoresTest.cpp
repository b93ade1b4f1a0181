/*
 * Builds TIFF files in memory, reads their resolution stores, plans a new resolution, applies the
 * plan and reads the result back. The usual path is bytes, then MemorySource, ReadTiffStores,
 * PlanTiffResolution, ApplyPlan on the same bytes, then a second read; a second plan for the same
 * target must come out empty, so setting a resolution twice changes nothing more. Fixture files
 * written by other programs go down the same path and are also given to an outside reader script.
 * Damaged and oversized files must be refused, and most of those tests try reading and planning
 * apart, because some faults matter only once something would be written. The tests share helpers
 * but no state: files on disk live in a folder that belongs to one test.
 */
#include "stores/tiff/TiffStores.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "TiffBuilder.h"
#include "XmpTestPackets.h"
#include "formats/core/Errors.h"
#include "stores/kinds/FileKinds.h"
#include "stores/tiff/ProtectedRanges.h"
#include "stores/tiff/ResolutionValues.h"

namespace bmpdpi::stores {
namespace {

using tiff::kTagImageLength;
using tiff::kTagImageWidth;
using tiff::kTagResolutionUnit;
using tiff::kTagXResolution;
using tiff::kTagYResolution;
using tiff::Rational;
using tiff::testing::AppendAligned;
using tiff::testing::BuildTiff;
using tiff::testing::Bytes;
using tiff::testing::ClassicIfd;
using tiff::testing::LongEntry;
using tiff::testing::Put;
using tiff::testing::RationalEntry;
using tiff::testing::RawEntry;
using tiff::testing::ResolutionEntries;
using tiff::testing::ShortEntry;
using tiff::testing::TestEntry;
using tiff::testing::ValueFieldOf;

constexpr auto kLittle = tiff::ByteOrder::kLittleEndian;
constexpr auto kBig = tiff::ByteOrder::kBigEndian;

// A file that does not open is recorded as a failure but does not stop the caller, which then gets
// an empty vector. EXPECT is used because the fatal ASSERT macros need a function that returns
// void.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ASSERT ends this function alone. The calling test is marked failed but runs on, so a reader
// started afterwards may complain about the same file a second time.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::filesystem::path FixturePath(const std::string& name) {
    return std::filesystem::path(BMPDPI_TEST_DATA_DIR) / "tiff" / "files" / name;
}

// A folder of its own for each test, removed at its end.
class TemporaryFolder {
  public:
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // that ends in them. The member is set only after success. On failure the exception leaves the
    // constructor, the destructor does not run, and no unset path reaches remove_all.
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bmpdpi-tiff-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    // A copy would name the same folder, and whichever object died first would remove it under the
    // other. Hence there is one owner, and no copying.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs the reader script on an original and its edited copy; returns its report.
std::string CheckWithReaders(const std::filesystem::path& original,
                             const std::filesystem::path& edited, double x, double y,
                             const char* unit) {
    // An empty result means the script exited with status 0; whatever it printed is then dropped,
    // so callers can compare the report with an empty string. The paths are put in single quotes
    // for the shell, so they may hold spaces but no single quote. std::to_string gives six
    // decimals: 59.252 is passed as 59.252000.
    const std::string script = std::string(BMPDPI_TEST_SOURCE_DIR) + "/tiff_readers.py";
    // Standard error is joined to standard output, so a Python traceback ends up in the returned
    // report and not just on the console.
    const std::string command = "/usr/bin/python3 '" + script + "' '" + original.string() + "' '" +
                                edited.string() + "' " + std::to_string(x) + " " +
                                std::to_string(y) + " " + unit + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // pclose gives the wait status and not the bare exit code: on Linux a script that exits with 1
    // yields 256, and that is the number shown in the message below.
    const int status = ::pclose(pipe);
    // A script that fails without printing would otherwise return an empty string, which callers
    // take for success. This text keeps the two apart.
    if (status != 0 && output.empty()) {
        output = "the reader script failed with status " + std::to_string(status);
    }
    return status == 0 ? std::string() : output;
}

// Asks for exactly one store a page, in page order, so it suits files whose only stores are the
// pages' own: a store from a SubIFD, an XMP packet or Photoshop resources would make the count
// wrong. The count is asserted before the loop because the loop indexes by page. The expected x
// and y are in the given unit, not turned into dots per inch.
void ExpectEveryPageHolds(const Bytes& file, std::size_t pages, Rational x, Rational y,
                          ResolutionUnit unit) {
    const MemorySource source(file, "edited");
    const FileStores stores = ReadTiffStores(source);
    ASSERT_EQ(stores.stores.size(), pages);
    for (std::size_t index = 0; index < pages; ++index) {
        EXPECT_EQ(stores.stores[index].page, index);
        EXPECT_DOUBLE_EQ(stores.stores[index].x, x.Value());
        EXPECT_DOUBLE_EQ(stores.stores[index].y, y.Value());
        EXPECT_EQ(stores.stores[index].unit, unit);
    }
}

// What a fixture holds before anything is set. The page numbers count from 0, and pagesWithTags
// lists those that must show up as stores, while pages counts them all, since each must hold a
// store after the edit. With no tagged page, firstX and firstUnit are not looked at and the 0
// given for them means nothing.
struct FixtureCase {
    const char* file;
    std::size_t pages;
    std::vector<unsigned> pagesWithTags;
    std::uint32_t width;
    std::uint32_t height;
    double firstX;  // of the first page listed
    ResolutionUnit firstUnit;
};

class TiffFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// Runs in two parts. First the untouched fixture is read and compared with its table row,
// including what other readers are said to show. Then each target is planned from that same source
// and applied to the original bytes, so the second target does not build on the first one's
// result. The edited file is checked by this module and, through a file on disk, by the reader
// script.
TEST_P(TiffFixtureTest, EveryPageTakesTheValueAsOtherReadersSeeItAndTheImageDataStays) {
    const FixtureCase& c = GetParam();
    const Bytes original = ReadFile(FixturePath(c.file));
    const MemorySource source(original, c.file);
    const FileStores before = ReadTiffStores(source);
    EXPECT_EQ(before.kind, &kTiffFormat);
    ASSERT_EQ(before.stores.size(), c.pagesWithTags.size());
    for (std::size_t index = 0; index < c.pagesWithTags.size(); ++index) {
        EXPECT_EQ(before.stores[index].page, c.pagesWithTags[index]);
        EXPECT_EQ(before.stores[index].kind, kTiffPageStore);
    }
    if (!before.stores.empty()) {
        // The tolerance is for a row such as 118.11, which the fixture may hold as a fraction that
        // is not exactly that decimal.
        EXPECT_NEAR(before.stores[0].x, c.firstX, 1e-4);
        EXPECT_EQ(before.stores[0].unit, c.firstUnit);
    }
    // Where page 0 has no tags, libtiff sees none and exiftool takes a later page's; where some
    // page has none beside others that have, ImageMagick shows 72 dpi for it (and Pillow 1 dpi
    // for page 0), which a gate must weigh.
    ASSERT_FALSE(before.readerChoices.empty());
    // The file tiffcp-3pages-mixed-mm.tif has tags on page 1 alone, so the first reader choice
    // must name no store. With tags on page 0 it must name store 0, as pages come first and in
    // order.
    const bool firstPageHasTags = !c.pagesWithTags.empty() && c.pagesWithTags[0] == 0;
    EXPECT_EQ(before.readerChoices[0].storeIndex,
              firstPageHasTags ? std::optional<std::size_t>(0) : std::nullopt);
    // Needs both a tagged and an untagged page. The two-page file without tags is therefore false
    // here, though both its pages lack them, and the three-page file with tags on page 1 is true
    // and expects 72 x 72.
    const bool someUntagged = !before.stores.empty() && c.pagesWithTags.size() < c.pages;
    std::optional<std::pair<double, double>> magickSees;
    // The readers field can name several programs in one string, hence the search for a part of
    // it. The loop does not stop at a match, so the last choice that names ImageMagick counts. A
    // choice without seenDpi leaves the value empty, which is what a file with tags throughout, or
    // with none, must give.
    for (const ReaderChoice& choice : before.readerChoices) {
        if (choice.readers.find("ImageMagick") != std::string::npos) {
            magickSees = choice.seenDpi;
        }
    }
    EXPECT_EQ(magickSees, someUntagged ? std::optional(std::pair(72.0, 72.0)) : std::nullopt);
    EXPECT_EQ(before.pixelWidth, c.width);
    EXPECT_EQ(before.pixelHeight, c.height);

    // A request and the exact fractions it must become. The request is in dots per inch even when
    // the flag asks for centimetres. For 300 x 150.5 that is 300 / 2.54 = 118.1102, written as
    // 11811/100, and 150.5 / 2.54 = 59.25197, written as 59252/1000: five digits each.
    struct Target {
        TargetResolution resolution;
        Rational x;
        Rational y;
        ResolutionUnit unit;
        const char* unitKey;
    };
    const std::vector<Target> targets{
        {TargetResolution{72, 72, false}, {72, 1}, {72, 1}, ResolutionUnit::kInch, "inch"},
        {TargetResolution{300, 150.5, true},
         {11811, 100},
         {59252, 1000},
         ResolutionUnit::kCentimetre,
         "cm"},
    };
    // Declared outside the loop so that both edited files, named after their unit, share one
    // folder that goes away after the last reader has run.
    TemporaryFolder folder;
    for (const Target& target : targets) {
        SCOPED_TRACE(target.unitKey);
        const Plan plan = PlanTiffResolution(source, target.resolution);
        for (const Edit& edit : plan.Edits()) {
            // In place: a rational, a unit, a link; or the new directories appended.
            if (edit.removedLength != 0) {
                // Eight bytes are a rational, or a link in a BigTIFF file; four are a classic
                // link, and two a SHORT unit. Any other size would mean that the plan replaces
                // more of the old file than it needs to.
                EXPECT_TRUE(edit.bytes.size() == 8 || edit.bytes.size() == 2 ||
                            edit.bytes.size() == 4)
                    << edit.offset;
            } else {
                // An edit that removes nothing is an insertion, and one before the old end would
                // shift the bytes after it, leaving the offsets stored in the file pointing at the
                // wrong places.
                EXPECT_EQ(edit.offset, original.size());
            }
        }
        const Bytes edited = ApplyPlan(original, plan);
        // The count is c.pages and not the number of tagged pages: pages that had no resolution
        // before must have gained one.
        ExpectEveryPageHolds(edited, c.pages, target.x, target.y, target.unit);
        // The second plan has to find each value already in place. If rounding differed between
        // planning and comparing, it would hold edits again.
        const MemorySource reread(edited, "edited");
        EXPECT_TRUE(PlanTiffResolution(reread, target.resolution).Empty());

        const auto path = folder.Path() / (std::string(target.unitKey) + ".tif");
        WriteFile(path, edited);
        EXPECT_EQ(CheckWithReaders(FixturePath(c.file), path, target.x.Value(), target.y.Value(),
                                   target.unitKey),
                  "");
    }
}

// Offsets of the fixtures' contents are in tests/data/tiff/README.md.
INSTANTIATE_TEST_SUITE_P(
    Writers, TiffFixtureTest,
    ::testing::Values(
        FixtureCase{"pillow-2pages-none.tif", 2, {}, 16, 12, 0, ResolutionUnit::kInch},
        FixtureCase{"magick-3pages-inch-lzw.tif", 3, {0, 1, 2}, 16, 16, 300, ResolutionUnit::kInch},
        FixtureCase{
            "magick-bigtiff-2pages-cm-mm.tif", 2, {0, 1}, 16, 16, 118, ResolutionUnit::kCentimetre},
        FixtureCase{"tiffcp-tiles-inch-mm.tif", 1, {0}, 32, 32, 200, ResolutionUnit::kInch},
        FixtureCase{"tiffcp-3pages-mixed-mm.tif", 3, {1}, 16, 12, 300, ResolutionUnit::kInch},
        FixtureCase{
            "tiffcp-bigtiff-tiles-mixed-ii.tif", 2, {0}, 32, 32, 200, ResolutionUnit::kInch},
        FixtureCase{"exiftool-unit-none-ii.tif", 1, {0}, 16, 12, 300, ResolutionUnit::kNone},
        FixtureCase{"tiffset-no-unit-ii.tif", 1, {0}, 16, 12, 150, ResolutionUnit::kInch},
        FixtureCase{"tiffcrop-margins.tif", 1, {0}, 12, 12, 300, ResolutionUnit::kInch},
        FixtureCase{"vips-pyramid-tiles-deflate-ii.tif",
                    3,
                    {0, 1, 2},
                    64,
                    64,
                    118.11,
                    ResolutionUnit::kCentimetre}),
    [](const ::testing::TestParamInfo<FixtureCase>& parameter) {
        // GoogleTest takes only letters, digits and underscores in the name of a parameterized
        // test, so the extension is cut at the first dot and hyphens become underscores:
        // magick-3pages-inch-lzw.tif gives magick_3pages_inch_lzw. The names must also differ from
        // each other, so two fixtures may not differ in extension alone.
        std::string name = parameter.param.file;
        name = name.substr(0, name.find('.'));
        for (char& character : name) {
            if (character == '-') {
                character = '_';
            }
        }
        return name;
    });

// Pages 0 and 2 need directories of their own at the end of the file, while page 1 has the three
// tags and is changed in place. The test then compares the old and new chains to see which
// directories moved, and counts the bytes that differ in the old part.
TEST(TiffStoresTest, APageWithoutTheTagsGetsItsDirectoryAnewOnAWordBoundaryAndNothingMoves) {
    for (const bool bigTiff : {false, true}) {
        SCOPED_TRACE(bigTiff ? "BigTIFF" : "TIFF");
        // The byte order goes with the format, so two runs cover both: classic in little-endian,
        // BigTIFF in big-endian.
        const auto order = bigTiff ? kBig : kLittle;
        // Page 0 and 2 lack the tags, page 1 has them; the entries are out of order on page 2.
        Bytes file = BuildTiff(
            order, bigTiff,
            {{LongEntry(kTagImageWidth, 4, order)},
             ResolutionEntries(300, 300, tiff::kUnitInch, order),
             {LongEntry(kTagImageLength, 3, order), LongEntry(kTagImageWidth, 5, order)}});
        file.push_back(0x77);  // an odd size before the new directories
        const MemorySource source(file, "mixed.tif");
        const Plan plan = PlanTiffResolution(source, TargetResolution{96, 96, false});
        const Bytes edited = ApplyPlan(file, plan);
        ExpectEveryPageHolds(edited, 3, {96, 1}, {96, 1}, ResolutionUnit::kInch);
        // New directories start on 2 bytes in a classic file and on 8 in BigTIFF.
        const std::uint64_t alignment = bigTiff ? 8 : 2;
        ASSERT_EQ(plan.Edits().back().offset, file.size());
        // The outer modulo turns a full step into 0 for a size that is already aligned. With the
        // extra byte the classic file has 163 bytes and needs 1, and the BigTIFF file has 233 and
        // needs 7, so the first new directories lie at 164 and 240.
        const std::uint64_t padding = (alignment - file.size() % alignment) % alignment;
        // Keeps the test meaningful: if BuildTiff changed its layout and the file happened to end
        // on a boundary, the padding would no longer be tried.
        EXPECT_NE(padding, 0u);

        const MemorySource reread(edited, "edited");
        const tiff::TiffLayout layout = tiff::ReadTiffHeader(reread, "TIFF file");
        const std::vector<tiff::Ifd> chain = tiff::ReadIfdChain(reread, layout, "TIFF file");
        const std::vector<tiff::Ifd> oldChain =
            tiff::ReadIfdChain(source, tiff::ReadTiffHeader(source, "TIFF file"), "TIFF file");
        ASSERT_EQ(chain.size(), 3u);
        // The appended edit begins at the old end, and the directory only after the padding, so
        // the padding bytes belong to the edit itself.
        EXPECT_EQ(chain[0].offset, file.size() + padding);
        EXPECT_EQ(chain[1].offset, oldChain[1].offset);
        EXPECT_GT(chain[2].offset, chain[0].offset);
        EXPECT_EQ(chain[2].offset % alignment, 0u);
        // Sorted by tag, the unit added even for an inch target, the old entries byte for byte.
        const std::vector<std::uint16_t> tags{kTagImageWidth, kTagImageLength, kTagXResolution,
                                              kTagYResolution, kTagResolutionUnit};
        // Collected in file order, so that the comparison covers the order as well as the set of
        // tags. Page 2 was built with ImageLength before ImageWidth; its new directory must have
        // them sorted.
        std::vector<std::uint16_t> found;
        for (const auto& entry : chain[2].entries) {
            found.push_back(entry.tag);
        }
        EXPECT_EQ(found, tags);
        // ImageWidth was the second entry of the old directory and is the first of the new one,
        // hence the different indexes.
        EXPECT_EQ(chain[2].entries[0].bytes, oldChain[2].entries[1].bytes);
        // Everything up to the old end is the same but for two links and page 1's values.
        std::size_t changed = 0;
        // Counts only the bytes that really differ, so the check below is an upper bound: a new
        // link may share bytes with the old one. The bound is the header's link to page 0 and page
        // 1's link to page 2, plus two rationals of 8 bytes: 24 bytes in the classic file and 32
        // in BigTIFF.
        for (std::size_t i = 0; i < file.size(); ++i) {
            changed += edited[i] != file[i] ? 1u : 0u;
        }
        EXPECT_LE(changed, 2 * layout.OffsetFieldSize() + 2 * 8);
    }
}

// A directory is read with its count in one read where it is small, in pieces where it is not,
// and its two rationals in one read where Y follows X: every layout reads the same stores, also
// where the last directory and its values end the file.
TEST(TiffStoresTest, EveryLayoutOfADirectoryAndItsRationalsReadsTheSameStores) {
    for (const bool bigTiff : {false, true}) {
        SCOPED_TRACE(bigTiff ? "BigTIFF" : "TIFF");
        const auto order = bigTiff ? kBig : kLittle;
        std::vector<TestEntry> many;
        // These 37 SHORT entries with the three resolution entries make a directory of 40, which
        // is 480 bytes of entries in a classic file and 800 in BigTIFF. They are placed before the
        // resolution tags although their numbers are higher, so the reader must find the tags in
        // an unsorted directory too.
        for (std::uint16_t tag = 40000; tag < 40037; ++tag) {
            many.push_back(ShortEntry(tag, tag, order));
        }
        const std::vector<TestEntry> three =
            ResolutionEntries(145, 7, tiff::kUnitCentimetre, order);
        many.insert(many.end(), three.begin(), three.end());
        // Y comes first, so in a classic file its value also lies before X's. 150/2 has a
        // denominator other than 1, which shows that the fraction is divided for the store's value
        // but kept as it stands in the raw text.
        const std::vector<TestEntry> yFirst = {RationalEntry(kTagYResolution, 150, 2, order),
                                               RationalEntry(kTagXResolution, 300, 1, order)};
        // The two layouts alternate, which is why even pages are checked against the large
        // directory below and odd pages against the small one. In the BigTIFF run a rational fits
        // the 8-byte value field, so there the values lie inside the entries.
        Bytes file = BuildTiff(order, bigTiff, {many, yFirst, many, yFirst});
        // The last page's strip of marker bytes cut off: its directory and values end the file.
        file.resize(file.size() - 16);
        const FileStores read = ReadTiffStores(MemorySource(file, "layouts.tif"));
        ASSERT_EQ(read.stores.size(), 4u);
        for (std::size_t page = 0; page < 4; ++page) {
            SCOPED_TRACE(page);
            const ResolutionStore& store = read.stores[page];
            EXPECT_EQ(store.page, page);
            if (page % 2 == 0) {
                EXPECT_EQ(store.x, 145);
                EXPECT_EQ(store.y, 7);
                EXPECT_EQ(store.unit, ResolutionUnit::kCentimetre);
                EXPECT_EQ(RawText(store), "145/1 x 7/1, ResolutionUnit 3");
            } else {
                EXPECT_EQ(store.x, 300);
                EXPECT_EQ(store.y, 75);
                EXPECT_EQ(RawText(store), "300/1 x 150/2, ResolutionUnit absent");
            }
        }
    }
}

// Without a ResolutionUnit the values count as inches, so an inch target needs only the two
// rationals rewritten and the file keeps its size. A centimetre target has to state its unit,
// which this directory has no entry for. 254 dots per inch are 254 / 2.54 = 100 per centimetre.
TEST(TiffStoresTest, AUnitIsAddedOnlyWhereTheTargetIsNotInches) {
    const Bytes file = BuildTiff(kBig, false,
                                 {{RationalEntry(kTagXResolution, 150, 1, kBig),
                                   RationalEntry(kTagYResolution, 150, 1, kBig)}});
    const MemorySource source(file, "no-unit.tif");
    const Plan inches = PlanTiffResolution(source, TargetResolution{300, 300, false});
    EXPECT_EQ(inches.OutputSize(file.size()), file.size());
    const Plan centimetres = PlanTiffResolution(source, TargetResolution{254, 254, true});
    const Bytes edited = ApplyPlan(file, centimetres);
    ExpectEveryPageHolds(edited, 1, {100, 1}, {100, 1}, ResolutionUnit::kCentimetre);
}

// Goes through the general entry points instead of the TIFF functions: the kind is found from the
// bytes, then handed to ReadStores and PlanResolution. X and Y differ so that swapped axes would
// show. All three tags are present, so the edit must leave the size alone.
TEST(TiffStoresTest, TheDispatchFindsTheTiffModule) {
    const Bytes file =
        BuildTiff(kLittle, true, {ResolutionEntries(300, 200, tiff::kUnitInch, kLittle)});
    ASSERT_EQ(DetectFileKind(file), &kTiffFormat);
    const MemorySource source(file, "big.tif");
    const FileStores stores = ReadStores(source, kTiffFormat);
    ASSERT_EQ(stores.stores.size(), 1u);
    EXPECT_EQ(stores.stores[0].y, 200);
    ASSERT_FALSE(stores.readerChoices.empty());
    EXPECT_EQ(stores.readerChoices[0].storeIndex, std::optional<std::size_t>(0));
    const Bytes edited =
        ApplyPlan(file, PlanResolution(source, kTiffFormat, TargetResolution{72, 72, false}));
    EXPECT_EQ(edited.size(), file.size());
    ExpectEveryPageHolds(edited, 1, {72, 1}, {72, 1}, ResolutionUnit::kInch);
}

// Takes its bytes by value, so the caller's file stays as it was and can serve as the base of many
// cases. It overwrites without growing: the offset plus the number of values must lie within the
// file.
Bytes Patched(Bytes bytes, std::size_t offset, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
}

// Page 1's directory starts 2 bytes into page 0's: a count of 0 and a next offset of 10, read
// at 10 as a count of 10 entries of zeros.
Bytes OverlappingDirectories() {
    // Page 1's directory takes 2 + 10 x 12 + 4 = 126 bytes from offset 10 and so ends at 136 in a
    // file of 138. It fits, so the overlap is the fault to be found and not a directory past the
    // end.
    Bytes file{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 10, 0, 0, 0};
    file.resize(file.size() + 10 * 12 + 4);
    return file;
}

// The directory at offset 2, read as 42 entries (the version field) of zeros.
Bytes DirectoryOverTheHeader() {
    // The size is exactly the end of that directory: 2 + 2 + 504 + 4 = 512 bytes. Were it shorter,
    // the file could be refused for running past its end before the overlap with the header is
    // seen.
    Bytes file{'I', 'I', 42, 0, 2, 0, 0, 0};
    file.resize(2 + 2 + 42 * 12 + 4);
    return file;
}

// A chain of directories of entries[i] SHORT entries each (tags 300, 301, ...), each pointing
// to the next.
Bytes DirectoriesOf(const std::vector<std::uint16_t>& entries) {
    // The link is worked out before the directory is appended, while file.size() is still the
    // directory's own start. For two empty directories the first starts at 8 and takes 6 bytes, so
    // its link is 14, and the last link is 0. The tags begin above the three resolution tags, so
    // these pages are no stores. A count above 65235 would let the 16-bit tag wrap round and the
    // inner loop never end.
    Bytes file{'I', 'I', 42, 0, 8, 0, 0, 0};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t size = 2 + 12 * std::size_t{entries[i]} + 4;
        const std::size_t next = i + 1 == entries.size() ? 0 : file.size() + size;
        const Bytes entryCount = tiff::testing::Encode(entries[i], 2, kLittle);
        file.insert(file.end(), entryCount.begin(), entryCount.end());
        for (std::uint16_t tag = 300; tag < 300 + entries[i]; ++tag) {
            const Bytes entry = tiff::testing::Encode(tag, 2, kLittle);
            file.insert(file.end(), entry.begin(), entry.end());
            // The rest of a 12-byte entry after its tag, in little-endian: the type in 2 bytes, a
            // count of 1 in 4, and an inline value of 0 in 4.
            file.insert(file.end(), {tiff::kTypeShort, 0, 1, 0, 0, 0, 0, 0, 0, 0});
        }
        const Bytes link = tiff::testing::Encode(next, 4, kLittle);
        file.insert(file.end(), link.begin(), link.end());
    }
    return file;
}

Bytes Directories(std::size_t count, std::uint16_t entriesEach) {
    return DirectoriesOf(std::vector<std::uint16_t>(count, entriesEach));
}

// A directory without entries is a count and a link, 6 bytes together. They start at 8, 14, 20 and
// so on, with their links at 10, 16 and 22: the offsets that the loop cases patch.
Bytes EmptyDirectories(std::size_t count) {
    return Directories(count, 0);
}

// Each file must be refused by the reader and by the planner alike, with a message that names the
// file and the fault. A plan made from a file that cannot be read would have nothing sound to
// start from.
TEST(TiffStoresTest, HostileFilesAreRefusedWithTheirFault) {
    // The classic file has 82 bytes: the directory ends at 50, the two rationals lie at 50 and 58,
    // and the 16-byte strip begins at 66. The BigTIFF file has 108, with its rationals inside the
    // entries.
    const Bytes good = BuildTiff(kLittle, false, {ResolutionEntries(300, 300, 2, kLittle)});
    const Bytes big = BuildTiff(kLittle, true, {ResolutionEntries(300, 300, 2, kLittle)});
    // Classic: directory at 8, entries at 10, 22, 34, next-directory field at 46.
    // BigTIFF: directory at 16, entries at 24, 44, 64, next-directory field at 84.
    struct Case {
        const char* name;
        Bytes file;
        // A part of the expected message, not the whole of it. It is chosen to tell the fault
        // apart, so that a file refused for some other reason fails its case.
        const char* reason;
    };
    // The patches hit single fields of a 12-byte entry: the type is at +2, the count at +4 and the
    // value at +8, so 12, 14 and 18 belong to XResolution, and 38 is the unit's count. The BigTIFF
    // entry count is 2^61 - 1: times 20 bytes it wraps round in 64 bits, so it must be refused
    // before it is multiplied. XResolution becomes a second YResolution by its low byte alone,
    // because 282 and 283 share their high byte.
    const std::vector<Case> cases{
        {"loop to itself", Patched(good, 46, {8, 0, 0, 0}), "loops back to offset 8"},
        {"loop of two", Patched(EmptyDirectories(2), 16, {8, 0, 0, 0}), "loops back"},
        // Directories at 8, 14 and 20, chained 8, 20, 14, 20: the step back to 14 is valid.
        {"loop after a step back",
         Patched(Patched(EmptyDirectories(3), 10, {20, 0, 0, 0}), 22, {14, 0, 0, 0}),
         "loops back to offset 20 after 3 pages"},
        {"no directory", Patched(good, 4, {0, 0, 0, 0}), "points to no image directory"},
        {"first directory past the end", Patched(good, 4, {0xFF, 0xFF, 0xFF, 0xFF}),
         "lies past the end"},
        {"next directory past the end", Patched(good, 46, {0, 1, 0, 0}), "lies past the end"},
        {"entries past the end", Patched(good, 8, {200, 0}), "runs past the end"},
        {"entry count too large", Patched(good, 8, {0xFF, 0xFF}), "more than the 4096"},
        {"BigTIFF entry count overflows",
         Patched(big, 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), "entries, more than"},
        {"BigTIFF offset past 2^63",
         Patched(big, 8, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "past the end"},
        {"BigTIFF offset size 4", Patched(big, 4, {4}), "4-byte offsets"},
        {"rational of type LONG", Patched(good, 12, {4}), "instead of one RATIONAL"},
        {"rational count overflows", Patched(good, 14, {0xFF, 0xFF, 0xFF, 0xFF}),
         "count 4294967295"},
        {"unit of count 2", Patched(good, 38, {2}), "instead of one SHORT"},
        {"rational past the end", Patched(good, 18, {0xF8, 0xFF, 0xFF, 0xFF}),
         "points to offset 4294967288"},
        {"YResolution twice", Patched(good, 10, {kTagYResolution & 0xFF}), "appears twice"},
        {"too many pages", EmptyDirectories(tiff::kMaxPages + 1), "past 65536 pages"},
        {"version 44", Patched(good, 2, {44}), "version 44"},
        {"directories overlap", OverlappingDirectories(),
         "page 2 overlaps the directory of page 1"},
        {"directory over the header", DirectoryOverTheHeader(), "overlaps the header"},
        {"cut BigTIFF header", Bytes(big.begin(), big.begin() + 12), "16-byte BigTIFF header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemorySource source(c.file, "hostile.tif");
        // The first attempt reads and the second plans. Both are judged by the same message check,
        // and the catch takes the common base class because the cases do not all end in the same
        // kind of error.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt == 0) {
                    ReadTiffStores(source);
                } else {
                    PlanTiffResolution(source, TargetResolution{});
                }
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find("hostile.tif"), std::string::npos) << message;
                EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            }
        }
    }
}

// Checks the part of an error meant for programs: a stable code, a class and an offset, apart from
// the wording of the message.
TEST(TiffStoresTest, EachFaultCarriesItsCodeAndWhereItWasFound) {
    const Bytes good = BuildTiff(kLittle, false, {ResolutionEntries(300, 300, 2, kLittle)});
    const Bytes big = BuildTiff(kLittle, true, {ResolutionEntries(300, 300, 2, kLittle)});
    // The offset is where the fault is reported, which is not always the patched byte. A wrong
    // type is patched in at 12 but reported at 10, the start of its entry, and a loop is reported
    // at the directory it returns to. A header with 4-byte BigTIFF offsets counts as unsupported,
    // the other four cases as damaged.
    struct CodeCase {
        Bytes file;
        const char* code;
        std::uint64_t offset;
        FaultClass faultClass;
    };
    const std::vector<CodeCase> cases{
        {Patched(good, 46, {8, 0, 0, 0}), "tiff.chain-loops", 8, FaultClass::kDamaged},
        {Patched(good, 4, {0, 0, 0, 0}), "tiff.no-directory", 0, FaultClass::kDamaged},
        {Patched(good, 12, {4}), "tiff.rational-tag-type", 10, FaultClass::kDamaged},
        {Patched(good, 2, {44}), "tiff.version", 2, FaultClass::kDamaged},
        {Patched(big, 4, {4}), "tiff.bigtiff-offset-size", 4, FaultClass::kUnsupported},
    };
    for (const CodeCase& each : cases) {
        SCOPED_TRACE(each.code);
        try {
            ReadTiffStores(MemorySource(each.file, "coded.tif"));
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            // Asserted first because fault() gives a pointer that is null for an error without a
            // fault, and the checks below go through it.
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, each.code);
            EXPECT_EQ(error.fault()->offset, each.offset);
            EXPECT_EQ(error.fault()->faultClass, each.faultClass);
        }
    }
}

// 60000 x 17 = 1020000 entries can be read, but with only two more a page it would be 60000 x 19 =
// 1140000. The limit is thus checked against the chain as it would be after the edit.
TEST(TiffStoresTest, APlanWhoseChainWouldPassTheEntryLimitIsRefused) {
    // 60000 pages of 17 entries are within kMaxTotalEntries (1048576); with XResolution and
    // YResolution added to each they would not be, and the file could not be read again.
    const Bytes file = Directories(60000, 17);
    const MemorySource source(file, "long.tif");
    // Shows that the file itself is acceptable, so the refusal that follows comes from planning
    // and not from reading.
    EXPECT_TRUE(ReadTiffStores(source).stores.empty());
    try {
        PlanTiffResolution(source, TargetResolution{});
        ADD_FAILURE() << "planned";
    } catch (const UnsupportedFormatError& error) {
        EXPECT_NE(std::string(error.what()).find("more than 1048576 entries"), std::string::npos)
            << error.what();
    }
}

// Separates two kinds of overlap. A rational over the header or the directory is refused on
// reading. One over another tag's value can still be read and is refused only when a plan would
// write to it.
TEST(TiffStoresTest, ARationalLyingOverTheStructureIsRefusedWhereItWouldChange) {
    const std::vector<TestEntry> entries{
        RationalEntry(kTagXResolution, 300, 1, kLittle),
        RationalEntry(kTagYResolution, 300, 1, kLittle),
        TestEntry{273, tiff::kTypeLong, 4, Bytes(16, 1)},
    };
    const Bytes file = BuildTiff(kLittle, false, {entries});
    // XResolution's value-offset field is at 18; StripOffsets' at 42, the directory at 8 to 50.
    // Over the header or its own directory every reader takes the bytes as both, and libtiff,
    // Pillow and ImageMagick refuse the page: the file is damaged, read or set.
    for (const std::uint8_t valueOffset :
         {std::uint8_t{0}, std::uint8_t{4}, std::uint8_t{8}, std::uint8_t{30}, std::uint8_t{46}}) {
        // Each offset stands for 8 bytes. From 0 they cover the header, from 4 the header's link
        // and the start of the directory, from 8 the entry count, from 30 the value field of
        // YResolution, and from 46 the link to the next directory.
        SCOPED_TRACE(int{valueOffset});
        const Bytes hostile = Patched(file, 18, {valueOffset, 0, 0, 0});
        const MemorySource source(hostile, "over.tif");
        try {
            ReadTiffStores(source);
            ADD_FAILURE() << "read";
        } catch (const MalformedFileError& error) {
            // Asserted before the code is read, since an error need not carry a fault.
            ASSERT_TRUE(error.fault());
            EXPECT_EQ(error.fault()->code, "tiff.value-over-structure");
        }
    }
    // Over its own strip the page reads, but a plan would write over the pixels.
    const std::uint8_t stripOffsets = file[42];
    for (const std::uint8_t valueOffset : {stripOffsets, std::uint8_t(stripOffsets + 8)}) {
        SCOPED_TRACE(int{valueOffset});
        const Bytes hostile = Patched(file, 18, {valueOffset, 0, 0, 0});
        const MemorySource source(hostile, "over.tif");
        EXPECT_NO_THROW(ReadTiffStores(source));
        try {
            PlanTiffResolution(source, TargetResolution{});
            ADD_FAILURE() << "planned";
        } catch (const MalformedFileError& error) {
            EXPECT_NE(std::string(error.what()).find("XResolution of page 1 at offset"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(TiffStoresTest, ValuesSharedAcrossPagesOrLyingOverALinkAreWrittenOnceOrRefused) {
    // Page 1 has no tags; page 0's XResolution value is made to lie over page 0's
    // next-directory field, which the plan must re-point.
    Bytes file = BuildTiff(kLittle, false,
                           {ResolutionEntries(300, 300, 2, kLittle), {LongEntry(256, 1, kLittle)}});
    // 46 is page 0's own link field: the directory starts at 8 with a 2-byte count and three
    // entries of 12 bytes. Writing the rational and the new link would put two values into the
    // same bytes.
    const Bytes overLink = Patched(file, 18, {46, 0, 0, 0});
    const MemorySource source(overLink, "overlap.tif");
    EXPECT_THROW(PlanTiffResolution(source, TargetResolution{}), MalformedFileError);

    // Two pages pointing at the same rationals take one write.
    Bytes shared = BuildTiff(
        kLittle, false,
        {ResolutionEntries(300, 300, 2, kLittle), ResolutionEntries(300, 300, 2, kLittle)});
    const MemorySource sharedSource(shared, "shared.tif");
    const tiff::TiffLayout layout = tiff::ReadTiffHeader(sharedSource, "TIFF file");
    const auto chain = tiff::ReadIfdChain(sharedSource, layout, "TIFF file");
    // In a classic entry of 12 bytes the last four hold the value's offset. Copying those four
    // from page 0's XResolution entry to page 1's makes both pages use one rational, while the
    // tag, type and count stay as they were.
    const auto second = chain[1].entries[0].offset + 8;
    const auto firstValues = chain[0].entries[0].bytes;
    std::copy(firstValues.begin() + 8, firstValues.begin() + 12,
              shared.begin() + static_cast<std::ptrdiff_t>(second));
    const MemorySource patched(shared, "shared.tif");
    // Both pages want the same value in the shared place, so no conflict arises and no new
    // directory is needed to part them.
    const Bytes edited = ApplyPlan(shared, PlanTiffResolution(patched, TargetResolution{72, 72}));
    ExpectEveryPageHolds(edited, 2, {72, 1}, {72, 1}, ResolutionUnit::kInch);
}

// A 4x4 grey page whose 16-byte strip (BuildTiff's marker bytes) is given by StripOffsets and
// StripByteCounts, and whatever the case adds; XResolution's value is then made to lie over
// the thing the case protects.
struct ProtectedCase {
    const char* name;
    // Adds to file the thing to protect; returns where XResolution's value is to lie.
    std::function<std::size_t(Bytes& file, std::size_t strip)> add;
    const char* reason;
};

// Works in two steps, because the strip's place is known only once the file is built: StripOffsets
// goes in as 0 and is then patched. The strip is taken as the last 16 bytes, which holds only
// because BuildTiff ends a page with its marker bytes and there is one page here. 4 x 4 pixels of
// one byte make the 16 that StripByteCounts gives. The extra entries come last, whatever their tag
// numbers.
Bytes GreyPage(std::vector<TestEntry> extra, std::size_t& strip) {
    std::vector<TestEntry> entries{LongEntry(kTagImageWidth, 4, kLittle),
                                   LongEntry(kTagImageLength, 4, kLittle),
                                   LongEntry(tiff::kTagStripOffsets, 0, kLittle),
                                   LongEntry(tiff::kTagStripByteCounts, 16, kLittle)};
    for (TestEntry& entry : ResolutionEntries(72, 72, tiff::kUnitInch, kLittle)) {
        entries.push_back(entry);
    }
    for (TestEntry& entry : extra) {
        entries.push_back(entry);
    }
    Bytes file = BuildTiff(kLittle, false, {entries});
    strip = file.size() - 16;
    Put(file, ValueFieldOf(file, 0, tiff::kTagStripOffsets), strip, 4, kLittle);
    return file;
}

// What Pillow shows for page 1 where it is no store (XResolution or YResolution alone, or
// neither), as Pillow itself prints it: info names it.
TEST(TiffStoresTest, PillowsReadingOfAPageOneWithoutBothRationalsIsTheModules) {
    struct PartialCase {
        const char* name;
        std::vector<TestEntry> entries;
        const char* pillowPrints;  // Image.info["dpi"], as Python prints it
        // The same pair as numbers, or nothing where Pillow reports no dpi. The missing axis
        // counts as 1, and per centimetre both are multiplied by 2.54, so 300 becomes 762 and the
        // absent one 2.54.
        std::optional<std::pair<double, double>> seen;
    };
    const TestEntry x300 = RationalEntry(kTagXResolution, 300, 1, kLittle);
    const TestEntry y300 = RationalEntry(kTagYResolution, 300, 1, kLittle);
    const auto unit = [](std::uint16_t value) {
        return ShortEntry(kTagResolutionUnit, value, kLittle);
    };
    const std::vector<PartialCase> cases{
        {"XResolution alone", {x300, unit(tiff::kUnitInch)}, "(300.0, 1)", {{300, 1}}},
        {"YResolution alone", {y300}, "(1, 300.0)", {{1, 300}}},
        {"XResolution alone per cm",
         {x300, unit(tiff::kUnitCentimetre)},
         "(762.0, 2.54)",
         {{762, 2.54}}},
        {"XResolution alone without a unit", {x300, unit(tiff::kUnitNone)}, "None", std::nullopt},
        {"neither", {unit(tiff::kUnitInch)}, "(1, 1)", {{1, 1}}},
    };
    TemporaryFolder folder;
    for (const PartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestEntry> entries{LongEntry(kTagImageWidth, 4, kLittle),
                                       LongEntry(kTagImageLength, 4, kLittle),
                                       LongEntry(tiff::kTagStripOffsets, 0, kLittle),
                                       LongEntry(tiff::kTagStripByteCounts, 16, kLittle)};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        Bytes file = BuildTiff(kLittle, false, {entries});
        // The strip offset is the size before the resize below, so the order of these two steps
        // matters. It points at 16 new bytes of grey instead of BuildTiff's marker bytes.
        Put(file, ValueFieldOf(file, 0, tiff::kTagStripOffsets), file.size(), 4, kLittle);
        file.resize(file.size() + 16, 0x80);
        const FileStores found = ReadTiffStores(MemorySource(file, "partial.tif"));
        EXPECT_TRUE(found.stores.empty());
        std::optional<std::pair<double, double>> seen;
        for (const ReaderChoice& choice : found.readerChoices) {
            // Compared as a whole string, unlike the searches for ImageMagick elsewhere: this
            // choice must be about Pillow alone.
            if (choice.readers == "Pillow") {
                seen = choice.seenDpi;
            }
        }
        ASSERT_EQ(seen.has_value(), c.seen.has_value());
        if (seen) {
            EXPECT_NEAR(seen->first, c.seen->first, 1e-4);
            EXPECT_NEAR(seen->second, c.seen->second, 1e-4);
        }
        const std::filesystem::path path = folder.Path() / "partial.tif";
        WriteFile(path, file);
        // The path is passed as an argument and not pasted into the Python code. info.get gives
        // None for a missing dpi instead of raising an error, which is what the row without a unit
        // expects.
        const std::string command =
            "/usr/bin/python3 -c 'import sys; from PIL import Image; "
            "print(Image.open(sys.argv[1]).info.get(\"dpi\"))' '" +
            path.string() + "'";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char printed[256] = {};
        // The result is kept until after pclose, so that the process is closed even when it
        // printed nothing. fgets leaves the line break in the buffer, which is why the comparison
        // below adds one.
        const bool read = std::fgets(printed, sizeof printed, pipe) != nullptr;
        EXPECT_EQ(::pclose(pipe), 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(std::string(printed), std::string(c.pillowPrints) + "\n");
    }
}

// One file layout serves all the cases: the page has an entry for each kind of pointer, and a case
// fills in the one it is about. XResolution is then pointed into the area behind it. Reading must
// go through, and planning must be refused with a message that names what lies there.
TEST(TiffStoresTest, AValueOverImageDataOrAnythingADirectoryPointsAtIsRefusedUnwritten) {
    // Works only for a tag that the directory already has, because it patches the value field of
    // an existing entry.
    const auto pointTo = [](Bytes& file, std::uint16_t tag, std::size_t value) {
        Put(file, ValueFieldOf(file, 0, tag), value, 4, kLittle);
    };
    // The returned offsets are mostly inside an area rather than at its start, so a check of start
    // offsets alone would miss them. The strip's last 8 bytes are at +8 of 16. GPSLatitude holds
    // three rationals and the second is hit. With two tiles of 32 bytes, tiles + 40 is 8 bytes
    // into the second, which is found only if the whole offset array is followed.
    const std::vector<ProtectedCase> cases{
        {"the strip", [](Bytes&, std::size_t strip) { return strip; },
         "lies over the image data (strips or tiles) of page 1"},
        {"the strip's end", [](Bytes&, std::size_t strip) { return strip + 8; },
         "lies over the image data (strips or tiles) of page 1"},
        {"a thumbnail",
         [&](Bytes& file, std::size_t) {
             const std::size_t at = AppendAligned(file, Bytes(32, 0xD8));
             pointTo(file, tiff::kTagJpegInterchangeFormat, at);
             return at + 4;
         },
         "lies over the thumbnail of page 1"},
        {"the Exif directory",
         [&](Bytes& file, std::size_t) {
             const std::size_t at = AppendAligned(
                 file, ClassicIfd({{36864, 7, 4, 0x30333230}}, kLittle));  // ExifVersion "0230"
             pointTo(file, tiff::kTagExifIfd, at);
             return at;
         },
         "lies over the directory of the Exif directory of page 1"},
        {"a value of the GPS directory",
         [&](Bytes& file, std::size_t) {
             const std::size_t value = AppendAligned(file, Bytes(24, 0x11));
             const std::size_t at = AppendAligned(
                 file, ClassicIfd({{2, tiff::kTypeRational, 3, static_cast<std::uint32_t>(value)}},
                                  kLittle));  // GPSLatitude
             pointTo(file, tiff::kTagGpsIfd, at);
             return value + 8;
         },
         "lies over the value of tag 2 of the GPS directory of page 1"},
        {"a SubIFD's strip",
         [&](Bytes& file, std::size_t) {
             const std::size_t data = AppendAligned(file, Bytes(64, 0x5A));
             const std::size_t at = AppendAligned(
                 file, ClassicIfd({{tiff::kTagStripOffsets, tiff::kTypeLong, 1,
                                    static_cast<std::uint32_t>(data)},
                                   {tiff::kTagStripByteCounts, tiff::kTypeLong, 1, 64}},
                                  kLittle));
             pointTo(file, tiff::kTagSubIfds, at);
             return data + 40;
         },
         "lies over the image data (strips or tiles) of SubIFD 1 of page 1"},
        {"the second of two tiles",
         [&](Bytes& file, std::size_t) {
             const std::size_t tiles = AppendAligned(file, Bytes(64, 0x7E));
             Bytes arrays;
             for (const std::uint32_t value : {static_cast<std::uint32_t>(tiles),
                                               static_cast<std::uint32_t>(tiles + 32), 32u, 32u}) {
                 const Bytes encoded = tiff::testing::Encode(value, 4, kLittle);
                 arrays.insert(arrays.end(), encoded.begin(), encoded.end());
             }
             const std::size_t at = AppendAligned(file, arrays);
             pointTo(file, tiff::kTagTileOffsets, at);
             pointTo(file, tiff::kTagTileByteCounts, at + 8);
             return tiles + 40;
         },
         "lies over the image data (strips or tiles) of page 1"},
    };
    for (const ProtectedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t strip = 0;
        // The pointers start as 0, to be patched later. They are in the directory from the
        // beginning because adding an entry afterwards would move all that follows it. The two
        // tile arrays have two LONGs each, so their value fields hold offsets and not the values.
        Bytes file = GreyPage(
            {LongEntry(tiff::kTagJpegInterchangeFormat, 0, kLittle),
             LongEntry(tiff::kTagJpegInterchangeFormatLength, 32, kLittle),
             TestEntry{tiff::kTagTileOffsets, tiff::kTypeLong, 2, Bytes(8, 0)},
             TestEntry{tiff::kTagTileByteCounts, tiff::kTypeLong, 2, Bytes(8, 0)},
             LongEntry(tiff::kTagSubIfds, 0, kLittle), LongEntry(tiff::kTagExifIfd, 0, kLittle),
             LongEntry(tiff::kTagGpsIfd, 0, kLittle)},
            strip);
        const std::size_t target = c.add(file, strip);
        // Comes after the case has added its bytes, since only then is the target offset known.
        Put(file, ValueFieldOf(file, 0, kTagXResolution), target, 4, kLittle);
        const MemorySource source(file, "pixels.tif");
        EXPECT_NO_THROW(ReadTiffStores(source));
        try {
            PlanTiffResolution(source, TargetResolution{300, 300, false});
            ADD_FAILURE() << "planned";
        } catch (const MalformedFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

// exiftool lists a resolution tag in a page's Exif directory beside the page's own; the file is
// refused when read and when planned (the rule and its other cases: Ifd0ResolutionTest).
TEST(TiffStoresTest, AResolutionTagInAPagesExifDirectoryIsRefused) {
    std::size_t strip = 0;
    Bytes file = GreyPage({LongEntry(tiff::kTagExifIfd, 0, kLittle)}, strip);
    // The entry is a LONG with the value 72 inline, not a RATIONAL. The refusal therefore rests on
    // the tag being there and not on a value that reads as a resolution.
    const std::size_t exif =
        AppendAligned(file, ClassicIfd({{kTagXResolution, tiff::kTypeLong, 1, 72}}, kLittle));
    Put(file, ValueFieldOf(file, 0, tiff::kTagExifIfd), exif, 4, kLittle);
    const MemorySource source(file, "exif.tif");
    try {
        ReadTiffStores(source);
        ADD_FAILURE() << "read";
    } catch (const UnsupportedFormatError& error) {
        ASSERT_NE(error.fault(), nullptr);
        EXPECT_EQ(error.fault()->code, "tiff.resolution-in-exif-directory");
    }
    // Refused as unsupported and not as damaged, in planning just as in reading.
    EXPECT_THROW(PlanTiffResolution(source, TargetResolution{300, 300, false}),
                 UnsupportedFormatError);
}

TEST(TiffStoresTest, NoLinkOrUnitIsWrittenOverAnotherTagsValue) {
    // A page without the tags gets a new directory and the header's link to it; the file's
    // tag 700 value (16 bytes from offset 0) lies over that link, so the link cannot change.
    // Found by the TIFF fuzzer.
    Bytes file = BuildTiff(kLittle, false,
                           {{LongEntry(kTagImageWidth, 4, kLittle),
                             TestEntry{700, tiff::kTypeLong, 4, Bytes(16, 0)}}});
    // BuildTiff had placed this value at 38, after the directory. From 0 it covers bytes 0 to 15,
    // and the header's link is at 4 to 7.
    Put(file, ValueFieldOf(file, 0, 700), 0, 4, kLittle);
    const MemorySource source(file, "link.tif");
    try {
        PlanTiffResolution(source, TargetResolution{});
        ADD_FAILURE() << "planned";
    } catch (const MalformedFileError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("the link to page 1 at offset 4 lies over the "
                            "value of tag 700 of page 1"),
                  std::string::npos)
            << error.what();
    }
}

// A file that ends too early has an error class of its own, so that it can be told from other
// damage. The three damaged files miss their end by a few bytes at most, where a comparison off by
// one would show.
TEST(TiffStoresTest, ImageDataPastTheEndIsAFileCutShort) {
    std::size_t strip = 0;
    const Bytes file = GreyPage({}, strip);
    Bytes longStrip = file;
    // The file has 130 bytes and its strip starts at 114, so a length of 17 ends at 131, one byte
    // past the end.
    Put(longStrip, ValueFieldOf(file, 0, tiff::kTagStripByteCounts), 17, 4, kLittle);
    // Two strips whose offset array lies past the end.
    Bytes arrayPast = file;
    const std::size_t offsetsField = ValueFieldOf(file, 0, tiff::kTagStripOffsets);
    // The count field lies 4 bytes before the value field. With a count of 2 the value no longer
    // fits inline and is read as an offset: 126, from which two LONGs reach to 134 in a file of
    // 130. StripByteCounts gets the same count so that the two arrays agree.
    Put(arrayPast, offsetsField - 4, 2, 4, kLittle);
    Put(arrayPast, offsetsField, file.size() - 4, 4, kLittle);
    Put(arrayPast, ValueFieldOf(file, 0, tiff::kTagStripByteCounts) - 4, 2, 4, kLittle);
    const Bytes cut(file.begin(), file.end() - 1);
    // The list holds pointers so that the files are not copied. Reading and planning must both
    // report the file as cut short.
    for (const Bytes* damaged : std::vector<const Bytes*>{&longStrip, &arrayPast, &cut}) {
        const MemorySource source(*damaged, "cut.tif");
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt == 0) {
                    ReadTiffStores(source);
                } else {
                    PlanTiffResolution(source, TargetResolution{});
                }
                ADD_FAILURE() << "accepted";
            } catch (const TruncatedFileError& error) {
                EXPECT_NE(std::string(error.what()).find("\"cut.tif\" is cut short"),
                          std::string::npos)
                    << error.what();
            }
        }
    }
    // The control: the same page undamaged is read and gives its store, so the refusals above come
    // from the damage.
    const MemorySource whole(file, "whole.tif");
    EXPECT_EQ(ReadTiffStores(whole).stores.size(), 1u);
}

// In big-endian order a LONG 3 is stored as 0, 0, 0, 3. Reading only its first two bytes, as for a
// SHORT, would give 0. On writing, the entry keeps its four-byte value, so the file size does not
// change, and the unit must read back as inches.
TEST(TiffStoresTest, AResolutionUnitTypedLongIsReadAndWritten) {
    for (const bool bigTiff : {false, true}) {
        SCOPED_TRACE(bigTiff ? "BigTIFF" : "TIFF");
        const Bytes file =
            BuildTiff(kBig, bigTiff,
                      {{RationalEntry(kTagXResolution, 118, 1, kBig),
                        RationalEntry(kTagYResolution, 118, 1, kBig),
                        LongEntry(kTagResolutionUnit, tiff::kUnitCentimetre, kBig)}});
        const MemorySource source(file, "long-unit.tif");
        const FileStores stores = ReadTiffStores(source);
        ASSERT_EQ(stores.stores.size(), 1u);
        EXPECT_EQ(stores.stores[0].unit, ResolutionUnit::kCentimetre);
        const Bytes edited =
            ApplyPlan(file, PlanTiffResolution(source, TargetResolution{300, 300}));
        EXPECT_EQ(edited.size(), file.size());
        ExpectEveryPageHolds(edited, 1, {300, 1}, {300, 1}, ResolutionUnit::kInch);
        const MemorySource reread(edited, "edited");
        EXPECT_TRUE(PlanTiffResolution(reread, TargetResolution{300, 300}).Empty());
    }
}

// Page 1's X and Y would need 300 and 150 in the same 8 bytes, so they cannot be changed in place.
// Page 2 shares those bytes for its X and therefore has to leave them too, though its own Y is
// separate.
TEST(TiffStoresTest, RationalsSharedButToHoldDifferentValuesGetNewOnes) {
    // Page 1's X and Y at one offset; page 2's X at page 1's too.
    Bytes file = BuildTiff(kLittle, false,
                           {ResolutionEntries(72, 72, tiff::kUnitInch, kLittle),
                            ResolutionEntries(72, 72, tiff::kUnitInch, kLittle),
                            ResolutionEntries(72, 72, tiff::kUnitInch, kLittle)});
    // The value field of page 1's XResolution. What it holds is the offset of the rational itself,
    // and that offset is then written into the other two entries.
    const std::size_t shared = ValueFieldOf(file, 0, kTagXResolution);
    const std::uint32_t sharedValue = tiff::Load32(std::span(file).subspan(shared), kLittle);
    Put(file, ValueFieldOf(file, 0, kTagYResolution), sharedValue, 4, kLittle);
    Put(file, ValueFieldOf(file, 1, kTagXResolution), sharedValue, 4, kLittle);
    const MemorySource source(file, "shared.tif");
    const Bytes edited = ApplyPlan(file, PlanTiffResolution(source, TargetResolution{300, 150}));
    ExpectEveryPageHolds(edited, 3, {300, 1}, {150, 1}, ResolutionUnit::kInch);
    // The shared value keeps its bytes; pages 1 and 2 point to new directories, page 3 stays.
    EXPECT_TRUE(std::equal(edited.begin() + sharedValue, edited.begin() + sharedValue + 8,
                           file.begin() + sharedValue));
    const MemorySource reread(edited, "edited");
    const auto chain =
        tiff::ReadIfdChain(reread, tiff::ReadTiffHeader(reread, "TIFF file"), "TIFF file");
    // The first two directories were appended, which their offsets past the old end show. The
    // third page shares nothing, so its rationals are changed where they are and its directory
    // stays in the old part.
    EXPECT_GE(chain[0].offset, file.size());
    EXPECT_GE(chain[1].offset, file.size());
    EXPECT_LT(chain[2].offset, file.size());
    // The new rationals must not be shared in conflict again, or this second plan would once more
    // have something to change.
    EXPECT_TRUE(PlanTiffResolution(reread, TargetResolution{300, 150}).Empty());
}

TEST(TiffStoresTest, ADirectoryWrittenAnewStaysWithinTheEntryLimitOrIsRefused) {
    // A page without the tags gains three entries; the reader reads at most 4096.
    struct Case {
        std::uint16_t entries;
        bool planned;
    };
    // With three entries gained, 4092 becomes 4095, 4093 becomes exactly 4096 and is still
    // allowed, and 4094 becomes 4097 and is refused.
    for (const Case c : {Case{4092, true}, Case{4093, true}, Case{4094, false}}) {
        SCOPED_TRACE(c.entries);
        const Bytes file = Directories(1, c.entries);
        const MemorySource source(file, "wide.tif");
        try {
            const Bytes edited = ApplyPlan(file, PlanTiffResolution(source, TargetResolution{}));
            EXPECT_TRUE(c.planned);
            // A default TargetResolution thus means 72 x 72 dots per inch.
            ExpectEveryPageHolds(edited, 1, {72, 1}, {72, 1}, ResolutionUnit::kInch);
        } catch (const UnsupportedFormatError& error) {
            EXPECT_FALSE(c.planned) << error.what();
            EXPECT_NE(std::string(error.what()).find("more than the 4096 entries"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(TiffStoresTest, AChainWrittenAnewStaysWithinTheTotalEntryLimitOrIsRefused) {
    // 65536 pages of 13 entries gain 3 each: 1048576 = kMaxTotalEntries, read again; one entry
    // more on the first page passes it.
    const Bytes file = Directories(tiff::kMaxPages, 13);
    // The total is 65536 x 13 = 851968 before the edit and 65536 x 16 = 1048576 after it. Each
    // page gets a new directory, and the longest allowed chain must still be readable afterwards.
    const MemorySource source(file, "many.tif");
    const Bytes edited = ApplyPlan(file, PlanTiffResolution(source, TargetResolution{}));
    const MemorySource reread(edited, "edited");
    EXPECT_EQ(ReadTiffStores(reread).stores.size(), tiff::kMaxPages);
    EXPECT_TRUE(PlanTiffResolution(reread, TargetResolution{}).Empty());
    std::vector<std::uint16_t> entries(tiff::kMaxPages, 13);
    // One entry more makes 851969, which reads without trouble, but 1048577 after the edit. This
    // pins the limit to a single entry.
    entries[0] = 14;
    const Bytes wider = DirectoriesOf(entries);
    const MemorySource widerSource(wider, "past.tif");
    EXPECT_NO_THROW(ReadTiffStores(widerSource));
    try {
        PlanTiffResolution(widerSource, TargetResolution{});
        ADD_FAILURE() << "planned";
    } catch (const UnsupportedFormatError& error) {
        EXPECT_NE(std::string(error.what()).find("more than 1048576 entries"), std::string::npos)
            << error.what();
    }
}

// A page for each element of subIfdEntries, each of one entry (SubIFDs, one LONG) pointing to a
// SubIFD of that many SHORT entries: a pyramid of one reduced level a page.
Bytes PagesWithSubIfds(const std::vector<std::uint16_t>& subIfdEntries) {
    // Each page is followed at once by its SubIFD. The first page starts at 8 and takes 18 bytes,
    // so its SubIFD is at 26; with one entry that takes 18 bytes as well, and the next page starts
    // at 44. Both offsets are worked out before anything of the page is appended.
    Bytes file{'I', 'I', 42, 0, 8, 0, 0, 0};
    constexpr std::size_t kPageSize = 2 + 12 + 4;
    for (std::size_t i = 0; i < subIfdEntries.size(); ++i) {
        const std::uint16_t entries = subIfdEntries[i];
        const std::size_t subIfd = file.size() + kPageSize;
        const std::size_t next =
            i + 1 == subIfdEntries.size() ? 0 : subIfd + 2 + 12 * std::size_t{entries} + 4;
        // Seven fields in file order: the page's entry count, its one entry (tag, type, count and
        // the SubIFD's offset), the link to the next page, and then already the SubIFD's own entry
        // count.
        for (const Bytes& field :
             {tiff::testing::Encode(1, 2, kLittle),
              tiff::testing::Encode(tiff::kTagSubIfds, 2, kLittle),
              tiff::testing::Encode(tiff::kTypeLong, 2, kLittle),
              tiff::testing::Encode(1, 4, kLittle), tiff::testing::Encode(subIfd, 4, kLittle),
              tiff::testing::Encode(next, 4, kLittle),
              tiff::testing::Encode(entries, 2, kLittle)}) {
            file.insert(file.end(), field.begin(), field.end());
        }
        for (std::uint16_t tag = 300; tag < 300 + entries; ++tag) {
            const Bytes entry = tiff::testing::Encode(tag, 2, kLittle);
            file.insert(file.end(), entry.begin(), entry.end());
            file.insert(file.end(), {tiff::kTypeShort, 0, 1, 0, 0, 0, 0, 0, 0, 0});
        }
        // The SubIFD's link to a next directory, left at 0: each SubIFD stands alone.
        file.insert(file.end(), {0, 0, 0, 0});
    }
    return file;
}

TEST(TiffStoresTest, SubIfdsWrittenAnewStayWithinTheirEntryLimitOrAreRefused) {
    // 256 SubIFDs of 4093 entries gain 3 each: 256 x 4096 = 1048576 = kMaxSubIfdEntries (and
    // each at kMaxEntriesPerIfd), read again; one SubIFD more of a single entry passes the
    // total, and is refused when planned.
    const Bytes file = PagesWithSubIfds(std::vector<std::uint16_t>(256, 4093));
    const Bytes edited =
        ApplyPlan(file, PlanTiffResolution(MemorySource(file, "pyramid.tif"), TargetResolution{}));
    // Read again as two stores a page: the page itself, which had no resolution before, and its
    // SubIFD.
    const MemorySource reread(edited, "edited");
    EXPECT_EQ(ReadTiffStores(reread).stores.size(), 2u * 256);
    EXPECT_TRUE(PlanTiffResolution(reread, TargetResolution{}).Empty());
    std::vector<std::uint16_t> entries(256, 4093);
    // Before the edit the SubIFDs have 256 x 4093 + 1 = 1047809 entries and can be read.
    // Afterwards the added one alone has 4, on top of the 1048576 that already fill the limit.
    entries.push_back(1);
    const Bytes wider = PagesWithSubIfds(entries);
    const MemorySource widerSource(wider, "past.tif");
    EXPECT_NO_THROW(ReadTiffStores(widerSource));
    try {
        PlanTiffResolution(widerSource, TargetResolution{});
        ADD_FAILURE() << "planned";
    } catch (const UnsupportedFormatError& error) {
        EXPECT_NE(std::string(error.what()).find("entries in SubIFDs"), std::string::npos)
            << error.what();
    }
}

// Page 1 with a SubIFDs array of two reduced levels (as vips writes a pyramid with --subifd):
// the first has its resolution tags, the second none.
Bytes PyramidWithSubIfds(std::uint16_t arrayType) {
    // Builds the page first, with an array of two zeros, then appends the values and the two
    // levels and finally fills the array in. That order is needed because the levels' offsets are
    // not known earlier. With LONG elements the array takes 8 bytes, with the 8-byte type 16;
    // neither fits a classic value field, so the array always lies outside the entry.
    std::size_t strip = 0;
    const std::size_t width = arrayType == tiff::kTypeLong ? 4 : 8;
    Bytes file = GreyPage({TestEntry{tiff::kTagSubIfds, arrayType, 2, Bytes(2 * width, 0)}}, strip);
    // The value over 1 as a little-endian RATIONAL: resizing to 8 clears the denominator, and its
    // lowest byte is then set to 1.
    const auto rational = [](std::uint32_t value) {
        Bytes bytes = tiff::testing::Encode(value, 4, kLittle);
        bytes.resize(8);
        bytes[4] = 1;
        return bytes;
    };
    // Two rationals of 8 bytes one after the other. The second needs no padding, which is why
    // YResolution can be given as values + 8.
    const std::size_t values = AppendAligned(file, rational(72));
    AppendAligned(file, rational(72));
    const std::size_t levelData = AppendAligned(file, Bytes(8, 0x3C));
    const std::vector<RawEntry> level{
        {kTagImageWidth, tiff::kTypeLong, 1, 2},
        {tiff::kTagStripOffsets, tiff::kTypeLong, 1, static_cast<std::uint32_t>(levelData)},
        {tiff::kTagStripByteCounts, tiff::kTypeLong, 1, 4}};
    std::vector<RawEntry> withTags = level;
    withTags.push_back(
        {kTagXResolution, tiff::kTypeRational, 1, static_cast<std::uint32_t>(values)});
    withTags.push_back(
        {kTagYResolution, tiff::kTypeRational, 1, static_cast<std::uint32_t>(values + 8)});
    withTags.push_back({kTagResolutionUnit, tiff::kTypeShort, 1, tiff::kUnitInch});
    const std::size_t first = AppendAligned(file, ClassicIfd(withTags, kLittle));
    const std::size_t second = AppendAligned(file, ClassicIfd(level, kLittle));
    const std::size_t arrayField = ValueFieldOf(file, 0, tiff::kTagSubIfds);
    // The value field holds the array's offset and not its elements, so it has to be followed once
    // before the two links can be written.
    const std::size_t array = tiff::Load32(std::span(file).subspan(arrayField), kLittle);
    Put(file, array, first, width, kLittle);
    Put(file, array + width, second, width, kLittle);
    return file;
}

TEST(TiffStoresTest, SubIfdsAreStoresOfTheirPageAndAreSetToo) {
    for (const std::uint16_t arrayType : {tiff::kTypeLong, std::uint16_t{18}}) {  // LONG, IFD8
        SCOPED_TRACE(arrayType);
        const Bytes file = PyramidWithSubIfds(arrayType);
        const MemorySource source(file, "pyramid.tif");
        const FileStores stores = ReadTiffStores(source);
        // One store for the page and one for the first level. The second level has no resolution
        // tags and appears only after they are set. The level's index in its store counts from 0.
        ASSERT_EQ(stores.stores.size(), 2u);
        EXPECT_EQ(stores.stores[0].kind, kTiffPageStore);
        EXPECT_EQ(stores.stores[1].kind, kTiffSubIfdStore);
        EXPECT_EQ(stores.stores[1].page, 0u);
        EXPECT_EQ(stores.stores[1].subIfd, 0u);
        EXPECT_EQ(stores.stores[1].kind.Key(), "tiff-subifd");
        // Each directory's own pixel size: the page's 4 x 4, the level's width 2 (it gives no
        // ImageLength).
        EXPECT_TRUE(stores.stores[0].ownPixelSize);
        EXPECT_EQ(stores.stores[0].pixelWidth, 4u);
        EXPECT_EQ(stores.stores[0].pixelHeight, 4u);
        EXPECT_TRUE(stores.stores[1].ownPixelSize);
        EXPECT_EQ(stores.stores[1].pixelWidth, 2u);
        EXPECT_EQ(stores.stores[1].pixelHeight, std::nullopt);

        const Bytes edited =
            ApplyPlan(file, PlanTiffResolution(source, TargetResolution{300, 150}));
        const MemorySource reread(edited, "edited");
        const FileStores after = ReadTiffStores(reread);
        ASSERT_EQ(after.stores.size(), 3u);
        for (const ResolutionStore& store : after.stores) {
            EXPECT_DOUBLE_EQ(store.x, 300);
            EXPECT_DOUBLE_EQ(store.y, 150);
            EXPECT_EQ(store.unit, ResolutionUnit::kInch);
        }
        EXPECT_EQ(after.stores[2].kind, kTiffSubIfdStore);
        EXPECT_EQ(after.stores[2].subIfd, 1u);
        EXPECT_GE(after.stores[2].offset, file.size());  // the second level written anew
        EXPECT_TRUE(PlanTiffResolution(reread, TargetResolution{300, 150}).Empty());
        // Up to the old end only the values, the unit and one element of the array change.
        std::size_t changed = 0;
        for (std::size_t i = 0; i < file.size(); ++i) {
            changed += edited[i] != file[i] ? 1u : 0u;
        }
        // An upper bound of 42 bytes: two rationals each for the page and the first level, a SHORT
        // unit, and one array element, which has 8 bytes in the wider type.
        EXPECT_LE(changed, 2 * 8 + 2 * 8 + 2 + 8);
    }
}

TEST(TiffStoresTest, APageWrittenAnewPointsToItsSubIfdWrittenAnew) {
    // The page lacks ResolutionUnit and its one SubIFD the tags: for a target per centimetre
    // both get directories anew, and the page's copy of its SubIFDs entry, which holds the
    // link inline, must point to the SubIFD's new directory. Found by the TIFF fuzzer.
    Bytes file = BuildTiff(kLittle, false,
                           {{RationalEntry(kTagXResolution, 72, 1, kLittle),
                             RationalEntry(kTagYResolution, 72, 1, kLittle),
                             LongEntry(tiff::kTagSubIfds, 0, kLittle)}});
    // The SubIFD gets only an ImageWidth, so it is not a store until the plan gives it the three
    // tags.
    const std::size_t sub =
        AppendAligned(file, ClassicIfd({{kTagImageWidth, tiff::kTypeLong, 1, 2}}, kLittle));
    Put(file, ValueFieldOf(file, 0, tiff::kTagSubIfds), sub, 4, kLittle);
    const MemorySource source(file, "inline.tif");
    const Bytes edited =
        ApplyPlan(file, PlanTiffResolution(source, TargetResolution{254, 254, true}));
    const MemorySource reread(edited, "edited");
    const FileStores after = ReadTiffStores(reread);
    // If the page's copied entry still held the old link, the reader would reach the old SubIFD,
    // which has no tags, and find one store instead of two.
    ASSERT_EQ(after.stores.size(), 2u);
    for (const ResolutionStore& store : after.stores) {
        EXPECT_DOUBLE_EQ(store.x, 100);
        EXPECT_EQ(store.unit, ResolutionUnit::kCentimetre);
        EXPECT_GE(store.offset, file.size());
    }
}

using testing::ExpectTwoDescriptionsStores;
using testing::kTwoDescriptionsPacket;

// The text is used for both axes and is put in as it stands, so it must already have the form of
// an XMP rational, such as 72/1. The values are attributes and not elements, and the unit 2 means
// inches.
Bytes XmpPacketBytes(const std::string& x) {
    const std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:XResolution='" +
        x + "' tiff:YResolution='" + x + "' tiff:ResolutionUnit='2'/></rdf:RDF></x:xmpmeta>";
    return Bytes(packet.begin(), packet.end());
}

TEST(TiffStoresTest, EveryLaterXmpValueIsAStore) {
    // Type 7 is UNDEFINED, whose count is in bytes, so the packet's size serves as the count. What
    // the stores must hold is checked by the helper that belongs to the packet; only the store
    // kind is given here.
    const Bytes packet(kTwoDescriptionsPacket.begin(), kTwoDescriptionsPacket.end());
    const Bytes file = BuildTiff(kLittle, false,
                                 {{RationalEntry(kTagXResolution, 150, 1, kLittle),
                                   RationalEntry(kTagYResolution, 150, 1, kLittle),
                                   TestEntry{tiff::kTagXmp, 7, packet.size(), packet}}});
    ExpectTwoDescriptionsStores(ReadTiffStores(MemorySource(file, "two.tif")), kTiffXmpStore);
}

// ImageMagick 6.9 counts page 1's rationals in the unit of an XMP tiff:ResolutionUnit element,
// over the page's own unit, also from a packet without XResolution and YResolution (checked with
// identify on files Pillow wrote); an attribute it does not read. The report says what it shows,
// and set writes the packet's unit as the page's.
TEST(TiffStoresTest, AnXmpUnitElementIsWhatImageMagickCountsPageOneIn) {
    struct Case {
        const char* name;
        std::string unitXml;
        std::uint16_t pageUnit;
        // The dpi that ImageMagick shows where it differs from the page's store. At 300 counted
        // per centimetre that is 300 x 2.54 = 762. It is empty both when the two agree and when
        // ImageMagick shows nothing, and magickFindsNone tells these two apart.
        std::optional<std::pair<double, double>> magickSees;
        // Another rdf:Description after the first; the packet in the Photoshop resources of tag
        // 34377 (resource 0x0424) rather than in tag 700; ImageMagick shows no resolution.
        std::string laterDescription = {};
        bool inPhotoshopResources = false;
        bool magickFindsNone = false;
    };
    const std::string cmElement = "<tiff:ResolutionUnit>3</tiff:ResolutionUnit>";
    const std::vector<Case> cases{
        {"element per cm, page per inch", cmElement, tiff::kUnitInch, std::pair{762.0, 762.0}},
        {"element per inch, page per cm", "<tiff:ResolutionUnit>2</tiff:ResolutionUnit>",
         tiff::kUnitCentimetre, std::pair{300.0, 300.0}},
        {"element as the page", "<tiff:ResolutionUnit>2</tiff:ResolutionUnit>", tiff::kUnitInch,
         std::nullopt},
        {"attribute", "", tiff::kUnitInch, std::nullopt},
        {"element per inch, then per cm in a later rdf:Description",
         "<tiff:ResolutionUnit>2</tiff:ResolutionUnit>", tiff::kUnitInch, std::pair{762.0, 762.0},
         "<rdf:Description>" + cmElement + "</rdf:Description>"},
        {"element per cm in the Photoshop resources' XMP", cmElement, tiff::kUnitInch,
         std::pair{762.0, 762.0}, "", true},
        {"element 1", "<tiff:ResolutionUnit>1</tiff:ResolutionUnit>", tiff::kUnitInch, std::nullopt,
         "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty unitXml gives a closed rdf:Description with the unit as an attribute. Otherwise
        // the unit goes inside it as an element. The attribute case says centimetres on a page in
        // inches and must still not count.
        const std::string text =
            "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
            "xmlns:tiff='http://ns.adobe.com/tiff/1.0/'><rdf:Description" +
            (c.unitXml.empty() ? std::string(" tiff:ResolutionUnit='3'/>")
                               : ">" + c.unitXml + "</rdf:Description>") +
            c.laterDescription + "</rdf:RDF></x:xmpmeta>";
        Bytes packet(text.begin(), text.end());
        std::uint16_t tag = tiff::kTagXmp;
        if (c.inPhotoshopResources) {
            // Wraps the packet as an image resource: signature, id, an empty name padded to two
            // bytes, then the length in four bytes with the highest first, whatever the TIFF's own
            // order.
            Bytes resource{'8', 'B', 'I', 'M', 0x04, 0x24, 0, 0};
            for (const int shift : {24, 16, 8, 0}) {
                resource.push_back(static_cast<std::uint8_t>(packet.size() >> shift));
            }
            resource.insert(resource.end(), packet.begin(), packet.end());
            // The data of an image resource is padded to an even size, while the length written
            // above stays the unpadded one. The 12 bytes before the data are even, so the padding
            // depends on the packet alone.
            resource.resize(resource.size() + resource.size() % 2);
            packet = resource;
            tag = tiff::kTagPhotoshop;
        }
        const Bytes file = BuildTiff(kLittle, false,
                                     {{RationalEntry(kTagXResolution, 300, 1, kLittle),
                                       RationalEntry(kTagYResolution, 300, 1, kLittle),
                                       ShortEntry(kTagResolutionUnit, c.pageUnit, kLittle),
                                       TestEntry{tag, 7, packet.size(), packet}}});
        const MemorySource source(file, "unit.tif");
        const FileStores stores = ReadTiffStores(source);
        ASSERT_EQ(stores.stores.size(), 1u) << "a packet with a unit alone is no store";
        const auto magick =
            std::find_if(stores.readerChoices.begin(), stores.readerChoices.end(),
                         [](const ReaderChoice& choice) {
                             return choice.readers.find("ImageMagick") != std::string::npos;
                         });
        ASSERT_NE(magick, stores.readerChoices.end());
        // With the unit element 1 the choice is still listed but must point to no store. In the
        // other cases it points to one, even where the dpi shown differs from it.
        EXPECT_EQ(magick->storeIndex.has_value(), !c.magickFindsNone);
        ASSERT_EQ(magick->seenDpi.has_value(), c.magickSees.has_value());
        if (c.magickSees) {
            EXPECT_NEAR(magick->seenDpi->first, c.magickSees->first, 0.01);
            EXPECT_NEAR(magick->seenDpi->second, c.magickSees->second, 0.01);
        }

        // Both units are tried, so each case has a target that differs from the page's unit or
        // from the packet's. Afterwards no reader may be said to see a dpi of its own, which means
        // that the page and the packet agree on the unit.
        for (const bool perCentimetre : {false, true}) {
            const TargetResolution target{300, 300, perCentimetre};
            const Bytes edited = ApplyPlan(file, PlanTiffResolution(source, target));
            const FileStores after = ReadTiffStores(MemorySource(edited, "edited"));
            for (const ReaderChoice& choice : after.readerChoices) {
                EXPECT_FALSE(choice.seenDpi) << choice.readers << " after set";
            }
        }
    }
}

// ImageMagick reads each page's own XMP: a second page per inch whose tag 700 holds a unit
// element per centimetre shows 300 PixelsPerCentimeter (identify, ImageMagick 6.9.11) while
// every store says 300 dpi. That page's packet is no store set writes: check fails the file.
TEST(TiffStoresTest, ALaterPagesXmpUnitElementFailsTheFile) {
    const std::string text =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:tiff='http://ns.adobe.com/tiff/1.0/'><tiff:ResolutionUnit>3</tiff:ResolutionUnit>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    const Bytes packet(text.begin(), text.end());
    const std::vector<TestEntry> page{RationalEntry(kTagXResolution, 300, 1, kLittle),
                                      RationalEntry(kTagYResolution, 300, 1, kLittle),
                                      ShortEntry(kTagResolutionUnit, tiff::kUnitInch, kLittle)};
    // Only the second page gets the packet. The first has the same values and no XMP, so a
    // different reading can come from page 2 alone.
    std::vector<TestEntry> withXmp = page;
    withXmp.push_back(TestEntry{tiff::kTagXmp, 7, packet.size(), packet});
    const FileStores stores =
        ReadTiffStores(MemorySource(BuildTiff(kLittle, false, {page, withXmp}), "two.tif"));
    const auto magick = std::find_if(
        stores.readerChoices.begin(), stores.readerChoices.end(), [](const ReaderChoice& choice) {
            return choice.readers.find("ImageMagick") != std::string::npos;
        });
    ASSERT_NE(magick, stores.readerChoices.end());
    ASSERT_TRUE(magick->seenDpi.has_value());
    EXPECT_NEAR(magick->seenDpi->first, 762, 0.01);
    // The text counts pages from 1, while a store's page field counts from 0.
    EXPECT_EQ(magick->seenCause, "page 2's XMP tiff:ResolutionUnit element per centimetre");
}

// A packet's text may change its length, so in both runs the new one is appended. What differs is
// the page: with a unit tag and an inch target its directory can stay, without one and with a
// centimetre target it has to be written anew to gain the unit.
TEST(TiffStoresTest, PageOnesXmpPacketIsAStoreWrittenAnewWhenItChanges) {
    for (const bool withUnit : {true, false}) {
        SCOPED_TRACE(withUnit ? "in place" : "page written anew");
        std::vector<TestEntry> entries{RationalEntry(kTagXResolution, 72, 1, kLittle),
                                       RationalEntry(kTagYResolution, 72, 1, kLittle)};
        if (withUnit) {
            entries.push_back(ShortEntry(kTagResolutionUnit, tiff::kUnitInch, kLittle));
        }
        const Bytes packet = XmpPacketBytes("72/1");
        entries.push_back(TestEntry{tiff::kTagXmp, 7, packet.size(), packet});
        const Bytes file = BuildTiff(kLittle, false, {entries});
        const MemorySource source(file, "xmp.tif");
        const FileStores stores = ReadTiffStores(source);
        ASSERT_EQ(stores.stores.size(), 2u);
        EXPECT_EQ(stores.stores[1].kind, kTiffXmpStore);
        EXPECT_DOUBLE_EQ(stores.stores[1].x, 72);

        // The unit follows the run: inches where the page already has the tag, centimetres where
        // it has not.
        const TargetResolution target{300, 150, !withUnit};
        const Bytes edited = ApplyPlan(file, PlanTiffResolution(source, target));
        const MemorySource reread(edited, "edited");
        const FileStores after = ReadTiffStores(reread);
        ASSERT_EQ(after.stores.size(), 2u);
        EXPECT_EQ(after.stores[1].kind, kTiffXmpStore);
        // In the pages' unit: ImageMagick counts page 1's rationals in the packet's unit.
        EXPECT_NEAR(*ToDotsPerInch(after.stores[1].x, after.stores[1].unit), 300, 0.01);
        EXPECT_NEAR(*ToDotsPerInch(after.stores[1].y, after.stores[1].unit), 150, 0.01);
        EXPECT_EQ(after.stores[1].unit,
                  withUnit ? ResolutionUnit::kInch : ResolutionUnit::kCentimetre);
        EXPECT_GE(after.stores[1].offset, file.size());
        // The old packet keeps its bytes.
        const auto old = std::search(file.begin(), file.end(), packet.begin(), packet.end());
        // Checked before the position is worked out, since a packet that is not found would give a
        // position at the end of the file and the comparison would read past it.
        ASSERT_NE(old, file.end());
        const auto at = old - file.begin();
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), edited.begin() + at));
        EXPECT_TRUE(PlanTiffResolution(reread, target).Empty());
    }
}

// Photoshop image resources: one ResolutionInfo (0x03ED) of 72 dpi shown in inches, after a
// resource of another id.
Bytes PhotoshopResources() {
    Bytes block;
    // Image resources are stored in big-endian order whatever the order of the TIFF around them,
    // so the width varies here but the order does not.
    const auto put = [&block](std::uint64_t value, std::size_t width) {
        const Bytes bytes = tiff::testing::Encode(value, width, kBig);
        block.insert(block.end(), bytes.begin(), bytes.end());
    };
    for (const std::uint16_t id : {std::uint16_t{0x0404}, std::uint16_t{0x03ED}}) {
        block.insert(block.end(), {'8', 'B', 'I', 'M'});
        put(id, 2);
        put(0, 2);  // an empty name, padded
        put(16, 4);
        if (id == 0x03ED) {
            // Six fields, 16 bytes together: a resolution, its display unit and a size unit, for
            // each axis. The resolutions are fixed point with 16 fraction bits, so 72 is stored as
            // 72 x 65536 = 4718592. The width is chosen by size, which works because the units are
            // small; a resolution below 1 would wrongly get two bytes.
            for (const std::uint64_t field : {72u << 16, 1u, 1u, 72u << 16, 1u, 1u}) {
                put(field, field > 0xFFFF ? 4 : 2);
            }
        } else {
            block.insert(block.end(), 16, 0x1C);
        }
    }
    return block;
}

// The page has no ResolutionUnit and the target is in inches, so its directory does not have to be
// written anew. The resources are appended as a changed copy and the entry is pointed to it.
TEST(TiffStoresTest, PageOnesPhotoshopResolutionInfoIsAStoreWrittenAnewWhenItChanges) {
    const Bytes resources = PhotoshopResources();
    const Bytes file =
        BuildTiff(kLittle, false,
                  {{RationalEntry(kTagXResolution, 72, 1, kLittle),
                    RationalEntry(kTagYResolution, 72, 1, kLittle),
                    TestEntry{tiff::kTagPhotoshop, 7, resources.size(), resources}}});
    const MemorySource source(file, "photoshop.tif");
    const FileStores stores = ReadTiffStores(source);
    ASSERT_EQ(stores.stores.size(), 2u);
    EXPECT_EQ(stores.stores[1].kind, kTiffPhotoshopStore);
    EXPECT_DOUBLE_EQ(stores.stores[1].x, 72);

    const Bytes edited = ApplyPlan(file, PlanTiffResolution(source, TargetResolution{300, 150}));
    const MemorySource reread(edited, "edited");
    const FileStores after = ReadTiffStores(reread);
    ASSERT_EQ(after.stores.size(), 2u);
    EXPECT_DOUBLE_EQ(after.stores[1].x, 300);
    EXPECT_DOUBLE_EQ(after.stores[1].y, 150);
    EXPECT_GE(after.stores[1].offset, file.size());
    // Everything up to the old end but the rationals and the entry's offset stays.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        changed += edited[i] != file[i] ? 1u : 0u;
    }
    // At most 20 bytes: two rationals of 8 and the 4-byte offset in the entry for the resources.
    EXPECT_LE(changed, 2 * 8 + 4);
    EXPECT_TRUE(PlanTiffResolution(reread, TargetResolution{300, 150}).Empty());
}

TEST(TiffStoresTest, AnXmpPacketPastItsLimitIsRefused) {
    // The largest length that is accepted, and one byte more.
    for (const std::uint64_t length : {tiff::kMaxTiffXmpBytes, tiff::kMaxTiffXmpBytes + 1}) {
        Bytes file = BuildTiff(kLittle, false,
                               {{ResolutionEntries(72, 72, tiff::kUnitInch, kLittle)[0],
                                 TestEntry{tiff::kTagXmp, 7, 8, Bytes(8, ' ')}}});
        // The 8-byte packet given to BuildTiff does not fit a classic value field, so the field
        // holds an offset that can be pointed elsewhere. The count before it becomes the length,
        // which must fit in 4 bytes.
        const std::size_t field = ValueFieldOf(file, 0, tiff::kTagXmp);
        Put(file, field - 4, length, 4, kLittle);
        // Points at the current end of the file, so this has to come before the packet is appended
        // there.
        Put(file, field, file.size(), 4, kLittle);
        // A packet padded with spaces after its root element to the length.
        const Bytes packet = XmpPacketBytes("72/1");
        const std::size_t start = file.size();
        file.insert(file.end(), packet.begin(), packet.end());
        // The size is counted from the packet's start, so the packet with its padding has exactly
        // the length given in the entry. If it were shorter, the file would be cut short and the
        // limit would not be what is tested.
        file.resize(start + static_cast<std::size_t>(length), ' ');
        const MemorySource source(file, "big-xmp.tif");
        if (length == tiff::kMaxTiffXmpBytes) {
            EXPECT_NO_THROW(ReadTiffStores(source));
        } else {
            EXPECT_THROW(ReadTiffStores(source), UnsupportedFormatError);
        }
    }
}

}  // namespace
}  // namespace bmpdpi::stores
