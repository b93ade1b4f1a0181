#include "stores/tiff/TiffStores.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TiffBuilder.h"
#include "platform/core/Errors.h"
#include "stores/kinds/FileKinds.h"
#include "stores/tiff/ResolutionValues.h"

namespace bmpdpi::stores {
namespace {

using tiff::kTagImageLength;
using tiff::kTagImageWidth;
using tiff::kTagResolutionUnit;
using tiff::kTagXResolution;
using tiff::kTagYResolution;
using tiff::Rational;
using tiff::testing::BuildTiff;
using tiff::testing::Bytes;
using tiff::testing::LongEntry;
using tiff::testing::RationalEntry;
using tiff::testing::ResolutionEntries;
using tiff::testing::ShortEntry;
using tiff::testing::TestEntry;

constexpr auto kLittle = tiff::ByteOrder::kLittleEndian;
constexpr auto kBig = tiff::ByteOrder::kBigEndian;

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bmpdpi-tiff-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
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
    const std::string script = std::string(BMPDPI_TEST_SOURCE_DIR) + "/tiff_readers.py";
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
    const int status = ::pclose(pipe);
    if (status != 0 && output.empty()) {
        output = "the reader script failed with status " + std::to_string(status);
    }
    return status == 0 ? std::string() : output;
}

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
        EXPECT_NEAR(before.stores[0].x, c.firstX, 1e-4);
        EXPECT_EQ(before.stores[0].unit, c.firstUnit);
    }
    // Where page 0 has no tags, the readers see none but exiftool, which takes a later page's.
    ASSERT_FALSE(before.readerChoices.empty());
    const bool firstPageHasTags = !c.pagesWithTags.empty() && c.pagesWithTags[0] == 0;
    EXPECT_EQ(before.readerChoices[0].storeIndex,
              firstPageHasTags ? std::optional<std::size_t>(0) : std::nullopt);
    EXPECT_EQ(before.readerChoices.size(), firstPageHasTags || before.stores.empty() ? 1u : 2u);
    EXPECT_EQ(before.pixelWidth, c.width);
    EXPECT_EQ(before.pixelHeight, c.height);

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
    TemporaryFolder folder;
    for (const Target& target : targets) {
        SCOPED_TRACE(target.unitKey);
        const Plan plan = PlanTiffResolution(source, target.resolution);
        for (const Edit& edit : plan.Edits()) {
            // In place: a rational, a unit, a link; or the new directories appended.
            if (edit.removedLength != 0) {
                EXPECT_TRUE(edit.bytes.size() == 8 || edit.bytes.size() == 2 ||
                            edit.bytes.size() == 4)
                    << edit.offset;
            } else {
                EXPECT_EQ(edit.offset, original.size());
            }
        }
        const Bytes edited = ApplyPlan(original, plan);
        ExpectEveryPageHolds(edited, c.pages, target.x, target.y, target.unit);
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
        std::string name = parameter.param.file;
        name = name.substr(0, name.find('.'));
        for (char& character : name) {
            if (character == '-') {
                character = '_';
            }
        }
        return name;
    });

TEST(TiffStoresTest, APageWithoutTheTagsGetsItsDirectoryAnewOnAWordBoundaryAndNothingMoves) {
    for (const bool bigTiff : {false, true}) {
        SCOPED_TRACE(bigTiff ? "BigTIFF" : "TIFF");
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
        const std::uint64_t alignment = bigTiff ? 8 : 2;
        ASSERT_EQ(plan.Edits().back().offset, file.size());
        const std::uint64_t padding = (alignment - file.size() % alignment) % alignment;
        EXPECT_NE(padding, 0u);

        const MemorySource reread(edited, "edited");
        const tiff::TiffLayout layout = tiff::ReadTiffHeader(reread, "TIFF file");
        const std::vector<tiff::Ifd> chain = tiff::ReadIfdChain(reread, layout, "TIFF file");
        const std::vector<tiff::Ifd> oldChain =
            tiff::ReadIfdChain(source, tiff::ReadTiffHeader(source, "TIFF file"), "TIFF file");
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(chain[0].offset, file.size() + padding);
        EXPECT_EQ(chain[1].offset, oldChain[1].offset);
        EXPECT_GT(chain[2].offset, chain[0].offset);
        EXPECT_EQ(chain[2].offset % alignment, 0u);
        // Sorted by tag, no unit added for an inch target, the old entries byte for byte.
        const std::vector<std::uint16_t> tags{kTagImageWidth, kTagImageLength, kTagXResolution,
                                              kTagYResolution};
        std::vector<std::uint16_t> found;
        for (const auto& entry : chain[2].entries) {
            found.push_back(entry.tag);
        }
        EXPECT_EQ(found, tags);
        EXPECT_EQ(chain[2].entries[0].bytes, oldChain[2].entries[1].bytes);
        // Everything up to the old end is the same but for two links and page 1's values.
        std::size_t changed = 0;
        for (std::size_t i = 0; i < file.size(); ++i) {
            changed += edited[i] != file[i] ? 1u : 0u;
        }
        EXPECT_LE(changed, 2 * layout.OffsetFieldSize() + 2 * 8);
    }
}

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

Bytes Patched(Bytes bytes, std::size_t offset, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
}

// Page 1's directory starts 2 bytes into page 0's: a count of 0 and a next offset of 10, read
// at 10 as a count of 10 entries of zeros.
Bytes OverlappingDirectories() {
    Bytes file{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 10, 0, 0, 0};
    file.resize(file.size() + 10 * 12 + 4);
    return file;
}

// The directory at offset 2, read as 42 entries (the version field) of zeros.
Bytes DirectoryOverTheHeader() {
    Bytes file{'I', 'I', 42, 0, 2, 0, 0, 0};
    file.resize(2 + 2 + 42 * 12 + 4);
    return file;
}

// A chain of count directories of entriesEach SHORT entries (tags 300, 301, ...), each pointing
// to the next.
Bytes Directories(std::size_t count, std::uint16_t entriesEach) {
    Bytes file{'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::size_t size = 2 + 12 * std::size_t{entriesEach} + 4;
    file.reserve(8 + count * size);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t next = i + 1 == count ? 0 : file.size() + size;
        const Bytes entryCount = tiff::testing::Encode(entriesEach, 2, kLittle);
        file.insert(file.end(), entryCount.begin(), entryCount.end());
        for (std::uint16_t tag = 300; tag < 300 + entriesEach; ++tag) {
            const Bytes entry = tiff::testing::Encode(tag, 2, kLittle);
            file.insert(file.end(), entry.begin(), entry.end());
            file.insert(file.end(), {tiff::kTypeShort, 0, 1, 0, 0, 0, 0, 0, 0, 0});
        }
        const Bytes link = tiff::testing::Encode(next, 4, kLittle);
        file.insert(file.end(), link.begin(), link.end());
    }
    return file;
}

Bytes EmptyDirectories(std::size_t count) {
    return Directories(count, 0);
}

TEST(TiffStoresTest, HostileFilesAreRefusedWithTheirFault) {
    const Bytes good = BuildTiff(kLittle, false, {ResolutionEntries(300, 300, 2, kLittle)});
    const Bytes big = BuildTiff(kLittle, true, {ResolutionEntries(300, 300, 2, kLittle)});
    // Classic: directory at 8, entries at 10, 22, 34, next-directory field at 46.
    // BigTIFF: directory at 16, entries at 24, 44, 64, next-directory field at 84.
    struct Case {
        const char* name;
        Bytes file;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"loop to itself", Patched(good, 46, {8, 0, 0, 0}), "loops back to offset 8"},
        {"loop of two", Patched(EmptyDirectories(2), 16, {8, 0, 0, 0}), "loops back"},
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
         "page 1 overlaps the directory of page 0"},
        {"directory over the header", DirectoryOverTheHeader(), "overlaps the header"},
        {"cut BigTIFF header", Bytes(big.begin(), big.begin() + 12), "16-byte BigTIFF header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemorySource source(c.file, "hostile.tif");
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

TEST(TiffStoresTest, APlanWhoseChainWouldPassTheEntryLimitIsRefused) {
    // 60000 pages of 17 entries are within kMaxTotalEntries (1048576); with XResolution and
    // YResolution added to each they would not be, and the file could not be read again.
    const Bytes file = Directories(60000, 17);
    const MemorySource source(file, "long.tif");
    EXPECT_TRUE(ReadTiffStores(source).stores.empty());
    try {
        PlanTiffResolution(source, TargetResolution{});
        ADD_FAILURE() << "planned";
    } catch (const UnsupportedFormatError& error) {
        EXPECT_NE(std::string(error.what()).find("more than 1048576 entries"), std::string::npos)
            << error.what();
    }
}

TEST(TiffStoresTest, ARationalLyingOverTheStructureIsRefusedWhereItWouldChange) {
    const std::vector<TestEntry> entries{
        RationalEntry(kTagXResolution, 300, 1, kLittle),
        RationalEntry(kTagYResolution, 300, 1, kLittle),
        TestEntry{273, tiff::kTypeLong, 4, Bytes(16, 1)},
    };
    const Bytes file = BuildTiff(kLittle, false, {entries});
    // XResolution's value-offset field is at 18; StripOffsets' at 42, the directory at 8.
    const std::uint8_t stripOffsets = file[42];
    for (const std::uint8_t valueOffset : {std::uint8_t{0}, std::uint8_t{8}, std::uint8_t{30},
                                           stripOffsets, std::uint8_t(stripOffsets + 8)}) {
        SCOPED_TRACE(int{valueOffset});
        const Bytes hostile = Patched(file, 18, {valueOffset, 0, 0, 0});
        const MemorySource source(hostile, "over.tif");
        EXPECT_NO_THROW(ReadTiffStores(source));
        try {
            PlanTiffResolution(source, TargetResolution{});
            ADD_FAILURE() << "planned";
        } catch (const MalformedFileError& error) {
            EXPECT_NE(std::string(error.what()).find("XResolution of page 0 at offset"),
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
    const auto second = chain[1].entries[0].offset + 8;
    const auto firstValues = chain[0].entries[0].bytes;
    std::copy(firstValues.begin() + 8, firstValues.begin() + 12,
              shared.begin() + static_cast<std::ptrdiff_t>(second));
    const MemorySource patched(shared, "shared.tif");
    const Bytes edited = ApplyPlan(shared, PlanTiffResolution(patched, TargetResolution{72, 72}));
    ExpectEveryPageHolds(edited, 2, {72, 1}, {72, 1}, ResolutionUnit::kInch);
}

}  // namespace
}  // namespace bmpdpi::stores
