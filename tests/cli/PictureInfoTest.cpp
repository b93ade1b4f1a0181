#include "cli/PictureInfo.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "cli/FileReport.h"
#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/png/PngStores.h"
#include "stores/tiff/TiffStores.h"

namespace bmpdpi::cli {
namespace {

using test::MakeBmp24;
using test::PutU32;

PictureDescription Describe(const std::vector<std::uint8_t>& bytes) {
    const std::size_t prefix = std::min(bytes.size(), kHeaderPrefixBytes);
    return DescribePicture(std::span(bytes.data(), prefix), bytes.size());
}

QJsonObject ParseJsonLine(const std::string& line) {
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one object per line";
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    return document.object();
}

TEST(PictureInfoTest, AFileOfNoKnownKindIsToldEveryKindKnown) {
    // The first 3 bytes of a PNG signature: a cut PNG, or something else.
    const std::vector<std::uint8_t> cut = {0x89, 'P', 'N'};
    try {
        DescribePicture(cut, cut.size());
        FAIL() << "a file of no known kind was described";
    } catch (const MalformedFileError& error) {
        const std::string message = error.what();
        for (const char* kind : {"BMP", "PNG", "JPEG", "TIFF", "icon", "cursor", "metafile"}) {
            EXPECT_NE(message.find(kind), std::string::npos) << kind << ": " << message;
        }
    }
}

TEST(PictureInfoTest, DescribesABitmapWithItsHeaderAndBothFields) {
    std::vector<std::uint8_t> bytes = MakeBmp24(5, -3, 3780, 68371);
    const PictureDescription description = Describe(bytes);
    ASSERT_TRUE(description.bitmap);
    EXPECT_EQ(description.kind, PictureKind::kBitmap);
    EXPECT_EQ(description.bitmap->infoHeaderSize, 40u);
    ASSERT_TRUE(description.resolution);
    EXPECT_EQ(description.resolution->xPelsPerMeter, 3780);
    EXPECT_EQ(description.resolution->yPelsPerMeter, 68371);

    const std::string text = FormatInfoText("scan.bmp", description);
    EXPECT_EQ(text,
              "scan.bmp: BMP, BITMAPINFOHEADER (40 bytes), 5 x 3 top-down, 24 bits per pixel, "
              "compression 0 (BI_RGB)\n"
              "  horizontal: 3780 px/m = 96.01 dpi (shown as 96)\n"
              "  vertical:   68371 px/m = 1736.62 dpi (shown as 1737)\n");
}

QJsonObject ReportJsonLine(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const stores::MemorySource source(bytes, name);
    return ParseJsonLine(JsonLine(ReportJson(name, ReadFileReport(source))));
}

TEST(PictureInfoTest, JsonHasEveryFieldAndTheDpiTheWindowWouldShow) {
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
    PutU32(enhanced, 40, 0x464D4520);
    const std::vector<std::pair<std::vector<std::uint8_t>, PictureKind>> cases = {
        {icon, PictureKind::kIcon},
        {cursor, PictureKind::kCursor},
        {placeable, PictureKind::kMetafile},
        {metafile, PictureKind::kMetafile},
        {enhanced, PictureKind::kEnhancedMetafile}};
    for (const auto& [bytes, kind] : cases) {
        const PictureDescription description = Describe(bytes);
        EXPECT_EQ(description.kind, kind) << KindName(kind);
        EXPECT_FALSE(description.resolution);
        EXPECT_NE(FormatInfoText("f", description).find("no resolution fields"), std::string::npos);
        EXPECT_TRUE(PictureJson(description)["resolution"].is_null());
    }
}

TEST(PictureInfoTest, ACoreHeaderBitmapHasNoResolutionFields) {
    const PictureDescription description = Describe(test::MakeCoreBmp());
    EXPECT_EQ(description.kind, PictureKind::kBitmap);
    EXPECT_FALSE(description.resolution);
}

TEST(PictureInfoTest, UnknownOrTruncatedContentIsAMalformedFile) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {}, {'B'}, {'G', 'I', 'F', '8', '9', 'a', 0, 0}, std::vector<std::uint8_t>(30, 0x41)};
    for (const auto& bytes : cases) {
        EXPECT_THROW(Describe(bytes), MalformedFileError) << bytes.size();
    }
    std::vector<std::uint8_t> truncatedBmp = MakeBmp24(2, 2, 2835, 2835);
    truncatedBmp.resize(20);
    EXPECT_THROW(Describe(truncatedBmp), MalformedFileError);
}

TEST(PictureInfoTest, DpiHasTwoDecimalsAndCompressionItsName) {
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
    EXPECT_EQ(CompressionName(40, 1), "BI_RLE8");
    EXPECT_EQ(CompressionName(124, 3), "BI_BITFIELDS");
    EXPECT_EQ(CompressionName(40, 4), "BI_JPEG");
    EXPECT_EQ(CompressionName(64, 3), "Huffman 1D");
    EXPECT_EQ(CompressionName(64, 4), "RLE24");
    EXPECT_EQ(CompressionName(40, 99), "unknown");
}

TEST(PictureInfoTest, JsonLinesEscapeNamesAndReplaceWhatIsNotUtf8) {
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
        EXPECT_TRUE(read.startsWith(QString::fromStdString(name.substr(0, 8)))) << name;
        EXPECT_TRUE(read.contains(QChar(0xFFFD))) << name;
        EXPECT_FALSE(read.contains(QChar(0xD800))) << name;
    }
}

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
    const auto aspect = Store(stores::kJfifStore, 1, ResolutionUnit::kNone, 1);
    struct Case {
        const char* what;
        std::vector<stores::ResolutionStore> stores;
        bool agree;
    };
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
    file.stores.assign(std::size_t{1} << 20,
                       Store(stores::kTiffPageStore, 72.5, ResolutionUnit::kInch, 0));
    file.stores.push_back(Store(stores::kJfifStore, 73, ResolutionUnit::kInch, 1));
    EXPECT_TRUE(StoresAgree(file));
    file.stores.push_back(Store(stores::kTiffPageStore, 72.6, ResolutionUnit::kInch, 0));
    EXPECT_FALSE(StoresAgree(file));
    file.stores.back() = Store(stores::kJfifStore, 72, ResolutionUnit::kInch, 1);
    EXPECT_TRUE(StoresAgree(file));
    file.stores.back() = Store(stores::kJfifStore, 71, ResolutionUnit::kInch, 1);
    EXPECT_FALSE(StoresAgree(file));
}

TEST(PictureInfoTest, ErrorsAreJsonObjectsToo) {
    const QJsonObject object =
        ParseJsonLine(JsonLine(ErrorJson("x.bmp", "failed", "no \"such\" file")));
    EXPECT_EQ(object["file"].toString(), "x.bmp");
    EXPECT_EQ(object["error"].toString(), "failed");
    EXPECT_EQ(object["message"].toString(), "no \"such\" file");
}

}  // namespace
}  // namespace bmpdpi::cli
