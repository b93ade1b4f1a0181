/*
 * Tests how a picture file is described and reported as text and as one line of JSON. Bytes built
 * in memory pass through the bitmap describer or the whole report reader, and the result is
 * compared with fixed strings, with JSON parsed again by Qt, or with a second, slower way of
 * writing the same output. That second way is printf for the text and the JSON library's own
 * writing for the JSON. Further tests feed hand-made stores to StoresAgree to pin down how far two
 * resolutions may differ. The helpers keep no state between tests, so the order of the tests does
 * not matter.
 */
#include "cli/PictureInfo.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../stores/TiffBuilder.h"
#include "CliTestSupport.h"
#include "cli/FileReport.h"
#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/kinds/FileKinds.h"
#include "stores/png/PngStores.h"
#include "stores/tiff/TiffStores.h"

namespace bmpdpi::cli {
namespace {

using test::MakeBmp24;
using test::PutU32;

// Passes at most kHeaderPrefixBytes of content but the full length beside it, so the describer
// works from the start of the file and still learns how long the whole file is.
PictureDescription Describe(const std::vector<std::uint8_t>& bytes) {
    const std::size_t prefix = std::min(bytes.size(), kHeaderPrefixBytes);
    return DescribeBitmap(std::span(bytes.data(), prefix), bytes.size());
}

// The report of a file in memory, as the command reads a file.
FileReport Report(const std::vector<std::uint8_t>& bytes) {
    return ReadFileReport(stores::MemorySource(bytes, "f"));
}

// Checks with EXPECT and not ASSERT, because ASSERT returns without a value and so does not
// compile in a function that returns one. A line that does not parse gives an empty object, so the
// caller's checks on its fields fail as well.
QJsonObject ParseJsonLine(const std::string& line) {
    EXPECT_EQ(line.back(), '\n');
    // The first newline has to be the last character: a newline inside a file name must leave as
    // an escape, or a reader that splits the output by lines would cut the object in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one object per line";
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    return document.object();
}

TEST(PictureInfoTest, AFileOfNoKnownKindIsToldEveryKindKnown) {
    // The first 3 bytes of a PNG signature: a cut PNG, or something else.
    const std::vector<std::uint8_t> cut = {0x89, 'P', 'N'};
    // Caught by hand and not with EXPECT_THROW, because the text of the message is what is tested.
    // FAIL covers the case where nothing is thrown.
    try {
        Report(cut);
        FAIL() << "a file of no known kind was described";
    } catch (const MalformedFileError& error) {
        const std::string message = error.what();
        for (const char* kind : {"BMP", "PNG", "JPEG", "TIFF", "JPEG 2000", "WebP", "HEIF",
                                 "Photoshop", "GIF", "icon", "cursor", "metafile"}) {
            EXPECT_NE(message.find(kind), std::string::npos) << kind << ": " << message;
        }
    }
}

TEST(PictureInfoTest, DescribesABitmapWithItsHeaderAndBothFields) {
    // The negative height makes the bitmap top-down, which the text must show as "5 x 3 top-down"
    // without the sign. The resolutions give 3780 x 0.0254 = 96.012 and 68371 x 0.0254 = 1736.623,
    // so both the two decimals and the whole number have something to round.
    std::vector<std::uint8_t> bytes = MakeBmp24(5, -3, 3780, 68371);
    const PictureDescription description = Describe(bytes);
    ASSERT_TRUE(description.bitmap);
    EXPECT_EQ(description.bitmap->infoHeaderSize, 40u);
    ASSERT_TRUE(description.resolution);
    EXPECT_EQ(description.resolution->xPelsPerMeter, 3780);
    EXPECT_EQ(description.resolution->yPelsPerMeter, 68371);

    const std::string text = FormatInfoText("scan.bmp", "BMP", description);
    EXPECT_EQ(text,
              "scan.bmp: BMP, BITMAPINFOHEADER (40 bytes), 5 x 3 top-down, 24 bits per pixel, "
              "compression 0 (BI_RGB)\n"
              "  horizontal: 3780 px/m = 96.01 dpi (shown as 96)\n"
              "  vertical:   68371 px/m = 1736.62 dpi (shown as 1737)\n");
}

// Takes the slower way through ReportJson and JsonLine and parses the result. The overload with
// three arguments, used further down, takes a finished report and returns the text of the line
// itself.
QJsonObject ReportJsonLine(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const stores::MemorySource source(bytes, name);
    return ParseJsonLine(JsonLine(ReportJson(name, ReadFileReport(source))));
}

TEST(PictureInfoTest, JsonHasEveryFieldAndTheDpiTheWindowWouldShow) {
    // The quotes in the name have to survive escaping and parsing. 19 px/m is 0.4826 dpi, so this
    // picture also covers a resolution that is not zero but is shown as 0.
    const QJsonObject object = ReportJsonLine("a \"b\".bmp", MakeBmp24(7, 2, 2835, 19));
    EXPECT_EQ(object["file"].toString(), "a \"b\".bmp");
    EXPECT_EQ(object["kind"].toString(), "bmp");
    EXPECT_EQ(object["headerSize"].toInt(), 40);
    EXPECT_EQ(object["headerName"].toString(), "BITMAPINFOHEADER");
    EXPECT_EQ(object["width"].toInt(), 7);
    EXPECT_EQ(object["height"].toInt(), 2);
    EXPECT_FALSE(object["topDown"].toBool());
    EXPECT_EQ(object["bitsPerPixel"].toInt(), 24);
    EXPECT_EQ(object["compression"].toInt(), 0);
    EXPECT_EQ(object["compressionName"].toString(), "BI_RGB");
    const QJsonObject horizontal = object["resolution"].toObject()["horizontal"].toObject();
    EXPECT_EQ(horizontal["pixelsPerMetre"].toInt(), 2835);
    // The JSON number itself is rounded to two decimals: 2835 x 0.0254 is 72.009, which is too far
    // from 72.01 for EXPECT_DOUBLE_EQ to accept.
    EXPECT_DOUBLE_EQ(horizontal["dpi"].toDouble(), 72.01);
    EXPECT_EQ(horizontal["shownDpi"].toInt(), 72);
    const QJsonObject vertical = object["resolution"].toObject()["vertical"].toObject();
    EXPECT_EQ(vertical["pixelsPerMetre"].toInt(), 19);
    EXPECT_DOUBLE_EQ(vertical["dpi"].toDouble(), 0.48);
    EXPECT_EQ(vertical["shownDpi"].toInt(), 0);
}

TEST(PictureInfoTest, OtherKindsAreToldFromTheirContentAndHaveNoResolutionFields) {
    std::vector<std::uint8_t> icon(64, 0);
    icon[2] = 1;
    icon[4] = 1;
    // The cursor differs from the icon in byte 2 alone, so detection must look at that byte to
    // tell the two apart.
    std::vector<std::uint8_t> cursor = icon;
    cursor[2] = 2;
    std::vector<std::uint8_t> placeable(64, 0);
    PutU32(placeable, 0, 0x9AC6CDD7);
    std::vector<std::uint8_t> metafile(64, 0);
    metafile[0] = 1;
    metafile[2] = 9;
    metafile[5] = 3;
    std::vector<std::uint8_t> enhanced(108, 0);
    PutU32(enhanced, 0, 1);
    // The bytes at 40 have to be set too, so this case is longer than the others: 108 bytes
    // against 64.
    PutU32(enhanced, 40, 0x464D4520);
    const std::vector<std::pair<std::vector<std::uint8_t>, const char*>> cases = {
        {icon, "icon"},
        {cursor, "cursor"},
        {placeable, "Windows metafile"},
        {metafile, "Windows metafile"},
        {enhanced, "enhanced metafile"}};
    for (const auto& [bytes, kind] : cases) {
        // Detection returns a null pointer for content it does not know, so the ASSERT has to come
        // before the pointer is used.
        const stores::FileFormat* format = stores::DetectFileKind(bytes);
        ASSERT_NE(format, nullptr) << kind;
        EXPECT_EQ(format->name, kind);
        EXPECT_FALSE(format->RecordsResolution()) << kind;
        EXPECT_NE(format->checkAsTheWindowDoes, nullptr) << kind;
        // A default description has neither a bitmap nor a resolution. The text then says so in
        // words, and the JSON keeps the "resolution" key with null, so a reader of the JSON finds
        // the key either way.
        const PictureDescription nothing;
        EXPECT_NE(FormatInfoText("f", format->name, nothing).find("no resolution fields"),
                  std::string::npos);
        EXPECT_TRUE(PictureJson(nothing)["resolution"].is_null());
    }
}

// The old core header holds only a size, planes and bits per pixel. The bitmap must still be
// described, with the resolution left empty and not reported as zero.
TEST(PictureInfoTest, ACoreHeaderBitmapHasNoResolutionFields) {
    const PictureDescription description = Describe(test::MakeCoreBmp());
    EXPECT_TRUE(description.bitmap);
    EXPECT_FALSE(description.resolution);
}

TEST(PictureInfoTest, UnknownOrTruncatedContentIsAMalformedFile) {
    // Near misses as well as plain nonsense: no bytes at all, the first letter alone of a bitmap's
    // "BM", and "GIF88a", which is neither of the two GIF signatures, 87a and 89a.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {}, {'B'}, {'G', 'I', 'F', '8', '8', 'a', 0, 0}, std::vector<std::uint8_t>(30, 0x41)};
    for (const auto& bytes : cases) {
        EXPECT_THROW(Report(bytes), MalformedFileError) << bytes.size();
    }
    std::vector<std::uint8_t> truncatedBmp = MakeBmp24(2, 2, 2835, 2835);
    // 20 bytes keep the 14 of the file header and 6 of the 40 of the info header. The kind is
    // still recognisable, so the error has to come from reading the header and not from detection.
    truncatedBmp.resize(20);
    EXPECT_THROW(Report(truncatedBmp), MalformedFileError);
}

TEST(PictureInfoTest, DpiHasTwoDecimalsAndCompressionItsName) {
    // The text is rounded, not cut: 3779 px/m is 95.9866 dpi and gives 95.99, and 11811 px/m is
    // 299.9994 dpi and gives 300.00 with its zeros kept. A negative field keeps its sign.
    const std::vector<std::pair<std::int32_t, std::string>> dpi = {{0, "0.00"},
                                                                   {19, "0.48"},
                                                                   {2835, "72.01"},
                                                                   {3779, "95.99"},
                                                                   {11811, "300.00"},
                                                                   {-2835, "-72.01"},
                                                                   {2147483647, "54546084.27"}};
    for (const auto& [pelsPerMeter, text] : dpi) {
        EXPECT_EQ(DpiWithTwoDecimals(pelsPerMeter), text) << pelsPerMeter;
    }
    // The header size belongs to the question, since the same number means different things: 3 is
    // BI_BITFIELDS under a 124-byte header but Huffman 1D under the 64-byte one.
    EXPECT_EQ(CompressionName(40, 1), "BI_RLE8");
    EXPECT_EQ(CompressionName(124, 3), "BI_BITFIELDS");
    EXPECT_EQ(CompressionName(40, 4), "BI_JPEG");
    EXPECT_EQ(CompressionName(64, 3), "Huffman 1D");
    EXPECT_EQ(CompressionName(64, 4), "RLE24");
    EXPECT_EQ(CompressionName(40, 99), "unknown");
}

TEST(PictureInfoTest, JsonLinesEscapeNamesAndReplaceWhatIsNotUtf8) {
    // Each pair is the name as raw bytes and the name a JSON reader must get back. A stray byte
    // becomes one U+FFFD, and so do the two bytes left of a cut three-byte character, not one
    // each.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"plain.bmp", "plain.bmp"},
        {"a\"b\\c", "a\"b\\c"},
        {"tab\tnew\n", "tab\tnew\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")},
        {"bad\xFF", QString::fromUtf8("bad\xEF\xBF\xBD")},
        {"cut\xE2\x82", QString::fromUtf8("cut\xEF\xBF\xBD")}};
    for (const auto& [name, read] : cases) {
        EXPECT_EQ(ParseJsonLine(JsonLine(ErrorJson(name, "failed", "m")))["file"].toString(), read)
            << name;
    }
    // Overlong forms and surrogates are not UTF-8 either.
    for (const std::string name : {"overlong\xC0\x80", "surrogate\xED\xA0\x80"}) {
        const QString read =
            ParseJsonLine(JsonLine(ErrorJson(name, "failed", "m")))["file"].toString();
        // How many replacement characters stand for such a sequence is left open. Only the first 8
        // letters, a U+FFFD somewhere in the name and the absence of the surrogate itself are
        // checked.
        EXPECT_TRUE(read.startsWith(QString::fromStdString(name.substr(0, 8)))) << name;
        EXPECT_TRUE(read.contains(QChar(0xFFFD))) << name;
        EXPECT_FALSE(read.contains(QChar(0xD800))) << name;
    }
}

// Sets both axes to the same value, so a disagreement can only come from another store. The step
// is the smallest change the store can hold, in the store's own unit; 0 stands for a store without
// such a grid.
stores::ResolutionStore Store(stores::StoreKind kind, double value, stores::ResolutionUnit unit,
                              double step) {
    stores::ResolutionStore store;
    store.kind = kind;
    store.x = value;
    store.y = value;
    store.unit = unit;
    store.step = step;
    return store;
}

TEST(PictureInfoTest, StoresAgreeAsFarAsEachCanHoldTheResolution) {
    using stores::ResolutionUnit;
    using stores::StoreKind;
    const auto jfif = [](double dpi) {
        return Store(stores::kJfifStore, dpi, ResolutionUnit::kInch, 1);
    };
    const auto jfifCm = [](double dpcm) {
        return Store(stores::kJfifStore, dpcm, ResolutionUnit::kCentimetre, 1);
    };
    const auto exif = [](double dpi) {
        return Store(stores::kExifStore, dpi, ResolutionUnit::kInch, 0);
    };
    const auto phys = [](double pixelsPerMetre) {
        return Store(stores::kPngPhysStore, pixelsPerMetre, ResolutionUnit::kMetre, 1);
    };
    // Without a unit there is no dpi to compare, so an aspect ratio can agree with another one but
    // not with a real resolution.
    const auto aspect = Store(stores::kJfifStore, 1, ResolutionUnit::kNone, 1);
    struct Case {
        const char* what;
        std::vector<stores::ResolutionStore> stores;
        bool agree;
    };
    // A store may be off by half its step. For pHYs that is 0.0127 dpi: 11811 px/m is 0.0006 from
    // 300 and agrees, 11810 is 0.026 away and does not. For JFIF in px/cm it is 1.27 dpi: 118 is
    // 299.72 dpi and agrees, 117 is 297.18 and does not. In the case with three stores JFIF 73
    // fits both EXIF values, yet these differ from each other by 0.9, so agreeing with a common
    // neighbour is not enough.
    const Case cases[] = {
        {"one store", {exif(300)}, true},
        {"JFIF 300, EXIF 300", {jfif(300), exif(300)}, true},
        // 72.5 dpi cannot be held in whole dpi: 72 and 73 are as close as JFIF gets.
        {"JFIF 73, EXIF 72.5", {jfif(73), exif(72.5)}, true},
        {"JFIF 72, EXIF 72.5", {jfif(72), exif(72.5)}, true},
        {"JFIF 72, EXIF 73", {jfif(72), exif(73)}, false},
        {"EXIF 72.5, EXIF 72.6", {exif(72.5), exif(72.6)}, false},
        // 11811 px/m is 299.9994 dpi, the closest pHYs gets to 300.
        {"pHYs 11811 px/m, EXIF 300", {phys(11811), exif(300)}, true},
        {"pHYs 11810 px/m, EXIF 300", {phys(11810), exif(300)}, false},
        {"JFIF 118 px/cm, EXIF 300", {jfifCm(118), exif(300)}, true},
        {"JFIF 117 px/cm, EXIF 300", {jfifCm(117), exif(300)}, false},
        {"JFIF 73, EXIF 72.5, EXIF 73.4", {jfif(73), exif(72.5), exif(73.4)}, false},
        {"an aspect ratio beside a resolution", {aspect, exif(300)}, false},
        {"aspect ratios only", {aspect, aspect}, true},
    };
    for (const Case& c : cases) {
        stores::FileStores file;
        file.stores = c.stores;
        EXPECT_EQ(StoresAgree(file), c.agree) << c.what;
    }
}

// A TIFF of 65,536 pages holds as many stores; comparing every pair took a minute. A million
// stores compared pair by pair would take hours: this finishes at once when the walk is linear.
TEST(PictureInfoTest, StoresAgreeIsLinearInTheStores) {
    using stores::ResolutionUnit;
    stores::FileStores file;
    // 1,048,576 equal stores come first and the one that decides comes last, so the walk has to
    // reach the end before it can answer.
    file.stores.assign(std::size_t{1} << 20,
                       Store(stores::kTiffPageStore, 72.5, ResolutionUnit::kInch, 0));
    file.stores.push_back(Store(stores::kJfifStore, 73, ResolutionUnit::kInch, 1));
    EXPECT_TRUE(StoresAgree(file));
    file.stores.push_back(Store(stores::kTiffPageStore, 72.6, ResolutionUnit::kInch, 0));
    EXPECT_FALSE(StoresAgree(file));
    // Takes the place of the 72.6 store only; JFIF 73 stays before it. 72 and 73 differ by a whole
    // step but both lie half a step from 72.5, so all the stores can still stand for one
    // resolution.
    file.stores.back() = Store(stores::kJfifStore, 72, ResolutionUnit::kInch, 1);
    EXPECT_TRUE(StoresAgree(file));
    // 71 is 1.5 from 72.5, more than half a step, so this one store breaks the agreement of all
    // the others.
    file.stores.back() = Store(stores::kJfifStore, 71, ResolutionUnit::kInch, 1);
    EXPECT_FALSE(StoresAgree(file));
}

// The numbers of the reports as printf writes them in the C locale, which they were written
// with before std::to_chars: "%.0f" of the whole number near a resolution, else "%.2f".
std::string PrintfDpiText(double dpi) {
    const double whole = std::round(dpi);
    // The small factor widens the limit by a hair, so that a value lying right at the tolerance is
    // not pushed over it by the rounding error of the subtraction.
    const bool nearWhole = std::fabs(dpi - whole) <= kDpiTolerance * (1 + 1e-9);
    // "%f" writes every digit before the point: 1e300 takes 301 characters, and the largest double
    // 309, with sign and decimals to come.
    std::array<char, 400> text{};
    std::snprintf(text.data(), text.size(), "%.*f", nearWhole ? 0 : 2, nearWhole ? whole : dpi);
    return text.data();
}

TEST(PictureInfoTest, DpiTextIsWhatPrintfWrites) {
    // 0.125 and 0.375 are exact in binary and so true ties of "%.2f". 2.675 is held as a double
    // just under its tie, so "%.2f" gives 2.67: the text must follow the stored value, not the
    // decimal in the source.
    std::vector<double> values = {0,         -0.0,         0.005,       0.015, 0.125, 0.375,
                                  1.005,     2.675,        72,          72.5,  72.49, 72.51,
                                  299.72,    1e15,         1e16,        1e300, -72.5, 1.0 / 3,
                                  300.0 / 7, 2835 / 39.37, 4294967295.0};
    // Halves and hundredths that lie on or next to a tie of "%.2f", and values near whole ones.
    for (int step = 0; step < 20000; ++step) {
        // The first two lines reach values such as 0.015 by different arithmetic, which can leave
        // neighbouring doubles on either side of a tie. The third takes the last double below a
        // half, such as the one just under 1.5, where std::round must still go down.
        values.push_back(step / 200.0);
        values.push_back(step * 0.01 + 0.005);
        values.push_back(std::nextafter(step + 0.5, 0.0));
    }
    for (const double value : values) {
        EXPECT_EQ(DpiText(value), PrintfDpiText(value)) << value;
    }
}

// The report of a TIFF of many pages of every kind of value, as info and check write it: the
// values change from page to page, or in runs of run pages.
FileReport ManyPageReport(std::size_t pages, std::size_t run = 1) {
    using stores::tiff::ByteOrder;
    namespace built = stores::tiff::testing;
    // The indexes move at different speeds, so the two axes meet in changing pairs: value 1 gives
    // 72/1 across and 300/7 down. The lists also hold a zero numerator, a zero denominator and the
    // largest 32-bit number. With the units below, the combinations repeat after 960 values.
    const std::uint32_t numerators[] = {300, 72, 1, 7201, 4294967295u, 3, 0, 118110};
    const std::uint32_t denominators[] = {1, 7, 3, 100, 1, 0, 1, 1000};
    std::vector<std::vector<built::TestEntry>> entries(pages);
    for (std::size_t page = 0; page < pages; ++page) {
        const ByteOrder order = ByteOrder::kBigEndian;
        auto& pageEntries = entries[page];
        const std::size_t value = page / run;
        pageEntries.push_back(built::ShortEntry(stores::tiff::kTagImageWidth, 1000, order));
        pageEntries.push_back(built::ShortEntry(stores::tiff::kTagImageLength, 700, order));
        pageEntries.push_back(built::RationalEntry(stores::tiff::kTagXResolution,
                                                   numerators[value % 8],
                                                   denominators[value / 8 % 8], order));
        pageEntries.push_back(built::RationalEntry(stores::tiff::kTagYResolution,
                                                   numerators[value / 3 % 8],
                                                   denominators[value % 8], order));
        // The unit runs through the three TIFF values 1 to 3 (none, inch, centimetre), and each
        // fifth value leaves the tag out, where TIFF's default of inches applies. Value 0 has unit
        // 1, so the first page holds only an aspect ratio.
        if (value % 5 != 4) {
            pageEntries.push_back(built::ShortEntry(stores::tiff::kTagResolutionUnit,
                                                    static_cast<std::uint16_t>(1 + value % 3),
                                                    order));
        }
    }
    const auto file = built::BuildTiff(ByteOrder::kBigEndian, false, entries);
    return ReadFileReport(stores::MemorySource(file, "pages.tif"));
}

// Each store's line as it was built before the report was written into one buffer: with
// std::string pieces and printf's numbers.
std::string PrintfStoreLine(const stores::FileStores&, const stores::ResolutionStore& store) {
    std::string line = "  tiff-page " + std::to_string(store.page + 1) + " at byte " +
                       std::to_string(store.offset) + ": " + stores::RawText(store);
    if (store.unit == stores::ResolutionUnit::kNone) {
        return line + " (aspect ratio only)\n";
    }
    const auto dpi = StoreDpi(store);
    line += " = " + PrintfDpiText(dpi->first) + " x " + PrintfDpiText(dpi->second) + " dpi";
    // Every page prints at its own pixel size.
    if (store.pixelWidth && store.pixelHeight && dpi->first > 0 && dpi->second > 0) {
        const auto decimals = [](double value) {
            std::array<char, 400> text{};
            std::snprintf(text.data(), text.size(), "%.2f", value);
            return std::string(text.data());
        };
        const double width = *store.pixelWidth / dpi->first;
        const double height = *store.pixelHeight / dpi->second;
        // The centimetres come from the inches before rounding: 1000 pixels at 300 dpi are 3.33 in
        // and 8.47 cm, while 3.33 x 2.54 would give 8.46.
        line += ", prints " + decimals(width) + " x " + decimals(height) +
                " in = " + decimals(width * 2.54) + " x " + decimals(height * 2.54) + " cm";
    }
    return line + "\n";
}

TEST(PictureInfoTest, AReportOfManyPagesHasEveryPageLineAsPrintfWouldWriteIt) {
    const FileReport report = ManyPageReport(3000);
    // One store for each page, those with a zero denominator included; a page that was dropped
    // would shift the lines after it.
    ASSERT_EQ(report.stores.stores.size(), 3000u);
    std::string expected = "pages.tif: TIFF, 1000 x 700 pixels\n";
    for (const stores::ResolutionStore& store : report.stores.stores) {
        expected += PrintfStoreLine(report.stores, store);
    }
    const std::string text = FormatReportText("pages.tif", report);
    // Must stop the test here: substr with a start beyond the end of the text throws.
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    // rfind from position 0 asks whether the rest begins with these words, without searching
    // further. The first page is named because it holds an aspect ratio and the second a
    // resolution, and those do not agree.
    EXPECT_EQ(text.substr(expected.size()).rfind("  the stores disagree: tiff-page 1 ", 0), 0u);
}

// A line or object is written once for a run of stores that print alike, as the pages of a long
// file mostly do: each is still what it would be alone, also where only the kind changes.
TEST(PictureInfoTest, RunsOfStoresThatPrintAlikeAreWrittenAsEachAlone) {
    // 600 pages in runs of 5 give 120 values. Within a run the page number and the byte offset
    // still change, so a line written once for the run must have both filled in anew.
    FileReport runs = ManyPageReport(600, 5);
    std::string expected = "pages.tif: TIFF, 1000 x 700 pixels\n";
    for (const stores::ResolutionStore& store : runs.stores.stores) {
        expected += PrintfStoreLine(runs.stores, store);
    }
    const std::string text = FormatReportText("pages.tif", runs);
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    // A stride of 7 over runs of 5 puts the change at each place of a run in turn: third, fifth,
    // second, fourth, first. The expected text above knows only main pages, so the changed stores
    // are compared through the JSON alone.
    for (std::size_t i = 2; i < runs.stores.stores.size(); i += 7) {
        runs.stores.stores[i].kind = stores::kTiffSubIfdStore;
        runs.stores.stores[i].subIfd = 1;
    }
    EXPECT_EQ(ReportJsonLine("pages.tif", runs, nlohmann::json::object()),
              JsonLine(ReportJson("pages.tif", runs)));
}

// ReportJsonLine writes the stores itself; the JSON library's own writing of the same object is
// what it must give, byte for byte.
TEST(PictureInfoTest, TheJsonLineOfAReportIsWhatTheJsonLibraryWrites) {
    FileReport many = ManyPageReport(3000);
    const nlohmann::json checkFields = {{"pass", false}, {"reasons", {"a \"b\"", "c"}}};
    // The JSON library keeps the keys of an object sorted, so the extra fields land among those of
    // the report and not behind them. ReportJsonLine has to merge them into the same order. A key
    // present in both takes the extra value.
    const auto expected = [](const std::string& name, const FileReport& report,
                             const nlohmann::json& extra) {
        nlohmann::json object = ReportJson(name, report);
        for (const auto& [key, value] : extra.items()) {
            object[key] = value;
        }
        return JsonLine(object);
    };
    EXPECT_EQ(ReportJsonLine("pages.tif", many, nlohmann::json::object()),
              expected("pages.tif", many, nlohmann::json::object()));
    EXPECT_EQ(ReportJsonLine("pages.tif", many, checkFields),
              expected("pages.tif", many, checkFields));

    // Texts that are not plain ASCII, and numbers JSON has no form for.
    using stores::ResolutionUnit;
    FileReport odd = many;
    odd.stores.stores.resize(6);
    // One text for each of the six stores kept: control characters, valid UTF-8, bytes that are
    // not UTF-8, characters JSON must escape, no text at all, and DEL.
    const char* raws[] = {"\x1b]0;title\x07", "caf\xc3\xa9", "\xff\xfe", "a\"b\\c", "", "\x7f"};
    for (std::size_t i = 0; i < odd.stores.stores.size(); ++i) {
        odd.stores.stores[i].rawText = raws[i];
        // The page's own writer goes out together with its text, so that no store pairs a text
        // from here with a writer that belongs to the old value.
        odd.stores.stores[i].rawTextWriter = nullptr;
    }
    // The library writes infinity and NaN as null, and the store written by hand must do the same.
    odd.stores.stores[0].x = std::numeric_limits<double>::infinity();
    odd.stores.stores[1].y = std::numeric_limits<double>::quiet_NaN();
    odd.stores.stores[2].x = 1e300;
    odd.stores.stores[3].x = 1.0 / 3;
    odd.stores.stores[3].kind = stores::kPngPhysStore;
    odd.stores.stores[4].unit = ResolutionUnit::kMetre;
    odd.stores.stores[5].unit = ResolutionUnit::kCentimetre;
    // Small enough that the library changes to an exponent and writes 5e-07, with two digits in
    // it.
    odd.stores.stores[5].x = 5e-7;
    // Whole numbers on either side of what the library writes as digits and ".0".
    for (const double whole : {-0.0, 999999999999999.0, 1e15, -72.0, 4503599627370497.0}) {
        stores::ResolutionStore store = odd.stores.stores[0];
        store.x = whole;
        store.y = -whole;
        odd.stores.stores.push_back(store);
    }
    for (const std::string name : {"odd.tif", "a \"b\".tif", "\xff.tif"}) {
        EXPECT_EQ(ReportJsonLine(name, odd, checkFields), expected(name, odd, checkFields));
    }
    // A report with a bitmap's header fields in place of TIFF pages, so the line is also compared
    // for the other shape of report.
    const FileReport bmp = Report(MakeBmp24(7, 2, 2835, 19));
    EXPECT_EQ(ReportJsonLine("x.bmp", bmp, nlohmann::json::object()),
              expected("x.bmp", bmp, nlohmann::json::object()));
}

// A failure keeps to the same form of one object per line, and quotes in the message must come
// back unchanged.
TEST(PictureInfoTest, ErrorsAreJsonObjectsToo) {
    const QJsonObject object =
        ParseJsonLine(JsonLine(ErrorJson("x.bmp", "failed", "no \"such\" file")));
    EXPECT_EQ(object["file"].toString(), "x.bmp");
    EXPECT_EQ(object["error"].toString(), "failed");
    EXPECT_EQ(object["message"].toString(), "no \"such\" file");
}

}  // namespace
}  // namespace bmpdpi::cli
