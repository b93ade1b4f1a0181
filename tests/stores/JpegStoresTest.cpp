#include "stores/jpeg/JpegStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "StoreFileBuilders.h"
#include "platform/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::stores {
namespace {

using testing::BuildJpeg;
using testing::Bytes;
using testing::ExifBlock;
using testing::ExifSegment;
using testing::JfifSegment;
using testing::PhotoshopSegment;
using testing::XmpAttributes;
using testing::XmpElements;
using testing::XmpPacketText;
using testing::XmpSegment;
using tiff::ByteOrder;

constexpr std::uint32_t kFixedOne = 65536;

struct ExpectedStore {
    StoreKind kind;
    double x;
    double y;
    ResolutionUnit unit;
};

struct LayoutCase {
    const char* name;
    Bytes file;
    std::vector<ExpectedStore> stores;
};

std::vector<LayoutCase> LayoutCases() {
    const auto jfif = [](double x, double y, ResolutionUnit unit) {
        return ExpectedStore{StoreKind::kJfif, x, y, unit};
    };
    const auto exif = [](double x, double y, ResolutionUnit unit) {
        return ExpectedStore{StoreKind::kExif, x, y, unit};
    };
    const auto xmp = [](double x, double y, ResolutionUnit unit) {
        return ExpectedStore{StoreKind::kXmp, x, y, unit};
    };
    constexpr auto kInch = ResolutionUnit::kInch;
    constexpr auto kCm = ResolutionUnit::kCentimetre;
    constexpr auto kNone = ResolutionUnit::kNone;
    return {
        {"no stores", BuildJpeg({}), {}},
        {"JFIF units 1", BuildJpeg({JfifSegment(1, 300, 150)}), {jfif(300, 150, kInch)}},
        {"JFIF units 0", BuildJpeg({JfifSegment(0, 1, 1)}), {jfif(1, 1, kNone)}},
        {"JFIF units 2", BuildJpeg({JfifSegment(2, 118, 118)}), {jfif(118, 118, kCm)}},
        {"EXIF only, big-endian",
         BuildJpeg({ExifSegment(ExifBlock(ByteOrder::kBigEndian, 300, 301))}),
         {exif(300, 301, kInch)}},
        {"EXIF only, little-endian, per cm",
         BuildJpeg({ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 118, 118, 3))}),
         {exif(118, 118, kCm)}},
        {"JFIF and EXIF disagreeing",
         BuildJpeg(
             {JfifSegment(1, 72, 72), ExifSegment(ExifBlock(ByteOrder::kBigEndian, 300, 300))}),
         {jfif(72, 72, kInch), exif(300, 300, kInch)}},
        {"XMP attributes only",
         BuildJpeg({XmpSegment(XmpPacketText(XmpAttributes("300/1", "300/1", "2"), 64))}),
         {xmp(300, 300, kInch)}},
        {"XMP elements only, no padding",
         BuildJpeg({XmpSegment(XmpPacketText(XmpElements("72", "72.5", "3"), 0))}),
         {xmp(72, 72.5, kCm)}},
        {"Photoshop only",
         BuildJpeg({PhotoshopSegment(300 * kFixedOne, 1, 300 * kFixedOne + kFixedOne / 2, 2)}),
         {{StoreKind::kPhotoshop, 300, 300.5, kInch}}},
        {"all four",
         BuildJpeg({JfifSegment(1, 72, 72),
                    ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 150, 150)),
                    XmpSegment(XmpPacketText(XmpAttributes("200/1", "200/1", "2"), 10)),
                    PhotoshopSegment(300 * kFixedOne, 1, 300 * kFixedOne, 1)}),
         {jfif(72, 72, kInch),
          exif(150, 150, kInch),
          xmp(200, 200, kInch),
          {StoreKind::kPhotoshop, 300, 300, kInch}}},
        {"Pillow, units 0", testing::ReadTestData("jpeg/pillow-plain.jpg"), {jfif(1, 1, kNone)}},
        {"Pillow, 300 dpi",
         testing::ReadTestData("jpeg/pillow-dpi300.jpg"),
         {jfif(300, 300, kInch)}},
        {"Pillow, progressive",
         testing::ReadTestData("jpeg/pillow-progressive.jpg"),
         {jfif(150, 150, kInch)}},
        {"Pillow, CMYK", testing::ReadTestData("jpeg/pillow-cmyk.jpg"), {}},
        {"ImageMagick, per cm",
         testing::ReadTestData("jpeg/imagemagick-cm.jpg"),
         {jfif(200, 200, kCm)}},
        {"exiftool, EXIF",
         testing::ReadTestData("jpeg/exiftool-exif.jpg"),
         {jfif(1, 1, kNone), exif(240, 240, kInch)}},
        {"exiftool, XMP elements",
         testing::ReadTestData("jpeg/exiftool-xmp.jpg"),
         {xmp(180, 180, kInch)}},
        {"exiv2, EXIF",
         testing::ReadTestData("jpeg/exiv2-exif.jpg"),
         {jfif(1, 1, kNone), exif(250, 250, kInch)}},
        {"exiv2, XMP attributes",
         testing::ReadTestData("jpeg/exiv2-xmp.jpg"),
         {jfif(1, 1, kNone), xmp(72, 72, kInch)}},
        {"vips, EXIF only",
         testing::ReadTestData("jpeg/vips-exif.jpg"),
         {exif(99.999, 99.999, kInch)}},
    };
}

std::optional<std::size_t> ChoiceOf(const FileStores& found, const std::string& family) {
    for (const ReaderChoice& choice : found.readerChoices) {
        if (choice.readers.find(family) != std::string::npos) {
            return choice.storeIndex;
        }
    }
    ADD_FAILURE() << family << " is not among the reader choices";
    return std::nullopt;
}

TEST(JpegStoresTest, FindsEveryStoreOfEachLayout) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        const FileStores found = ReadStores(MemorySource(layout.file, "test.jpg"), FileKind::kJpeg);
        ASSERT_EQ(found.stores.size(), layout.stores.size());
        for (std::size_t i = 0; i < layout.stores.size(); ++i) {
            EXPECT_EQ(found.stores[i].kind, layout.stores[i].kind);
            EXPECT_NEAR(found.stores[i].x, layout.stores[i].x, 1e-9);
            EXPECT_NEAR(found.stores[i].y, layout.stores[i].y, 1e-9);
            EXPECT_EQ(found.stores[i].unit, layout.stores[i].unit);
        }
        EXPECT_EQ(found.pixelWidth, 16u);
        EXPECT_EQ(found.pixelHeight, 8u);
    }
}

TEST(JpegStoresTest, ReaderChoicesFollowTheReadersRules) {
    // Store indexes: JFIF 0, EXIF 1, XMP 2, Photoshop 3.
    const FileStores all = ReadJpegStores(MemorySource(LayoutCases()[10].file, "all.jpg"));
    EXPECT_EQ(ChoiceOf(all, "Qt"), 0u);
    EXPECT_EQ(ChoiceOf(all, "Pillow"), 0u);
    EXPECT_EQ(ChoiceOf(all, "ImageMagick"), 1u);
    EXPECT_EQ(ChoiceOf(all, "vips"), 1u);
    EXPECT_EQ(ChoiceOf(all, "exiftool"), 1u);
    EXPECT_EQ(ChoiceOf(all, "Photoshop"), 3u);

    const Bytes aspectAndPhotoshop =
        BuildJpeg({JfifSegment(0, 1, 1), PhotoshopSegment(300 * kFixedOne, 1, 300 * kFixedOne, 1),
                   XmpSegment(XmpPacketText(XmpAttributes("200/1", "200/1", "2"), 10))});
    const FileStores found = ReadJpegStores(MemorySource(aspectAndPhotoshop, "x.jpg"));
    EXPECT_EQ(ChoiceOf(found, "Qt"), std::nullopt);
    EXPECT_EQ(ChoiceOf(found, "Pillow"), std::nullopt);
    EXPECT_EQ(ChoiceOf(found, "ImageMagick"), 1u);
    EXPECT_EQ(ChoiceOf(found, "vips"), std::nullopt);
    EXPECT_EQ(ChoiceOf(found, "exiftool"), 1u);
}

// The most a store may differ from the target, in dpi, from how it rounds.
double Tolerance(const ResolutionStore& store) {
    if (store.kind == StoreKind::kJfif) {
        return store.unit == ResolutionUnit::kCentimetre ? 1.27 : 0.5;
    }
    return 0.003;
}

TEST(JpegStoresTest, SetWritesEveryStoreAndKeepsTheScanData) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        for (const TargetResolution& target :
             {TargetResolution{300, 300, false}, TargetResolution{72.5, 96, true}}) {
            const Plan plan =
                PlanResolution(MemorySource(layout.file, "in.jpg"), FileKind::kJpeg, target);
            const Bytes output = ApplyPlan(layout.file, plan);
            EXPECT_EQ(testing::JpegScanData(output), testing::JpegScanData(layout.file));
            const FileStores stores = ReadJpegStores(MemorySource(output, "out.jpg"));
            const bool hadJfif = std::any_of(
                layout.stores.begin(), layout.stores.end(),
                [](const ExpectedStore& store) { return store.kind == StoreKind::kJfif; });
            ASSERT_EQ(stores.stores.size(), layout.stores.size() + (hadJfif ? 0 : 1));
            EXPECT_EQ(stores.stores[0].kind, StoreKind::kJfif);
            for (const ResolutionStore& store : stores.stores) {
                SCOPED_TRACE(StoreKindKey(store.kind));
                const auto x = ToDotsPerInch(store.x, store.unit);
                const auto y = ToDotsPerInch(store.y, store.unit);
                ASSERT_TRUE(x && y);
                EXPECT_NEAR(*x, target.xDpi, Tolerance(store));
                EXPECT_NEAR(*y, target.yDpi, Tolerance(store));
            }
            EXPECT_TRUE(PlanJpegResolution(MemorySource(output, "out.jpg"), target).Empty());
        }
    }
}

TEST(JpegStoresTest, ValuesAreWrittenInTheDecidedForms) {
    const Bytes file =
        BuildJpeg({JfifSegment(0, 1, 1), ExifSegment(ExifBlock(ByteOrder::kBigEndian, 1, 1)),
                   XmpSegment(XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 40)),
                   PhotoshopSegment(kFixedOne, 1, kFixedOne, 1)});
    const Bytes inches =
        ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), {72.5, 300, false}));
    const FileStores found = ReadJpegStores(MemorySource(inches, "x.jpg"));
    EXPECT_EQ(found.stores[0].rawText, "73 x 300 per inch (units 1)");
    EXPECT_NE(found.stores[1].rawText.find("145/2"), std::string::npos) << found.stores[1].rawText;
    EXPECT_EQ(found.stores[2].rawText, "145/2 x 300/1, ResolutionUnit 2");
    EXPECT_DOUBLE_EQ(found.stores[3].x, 72.5);
    EXPECT_EQ(found.stores[3].rawText, "72.5 x 300 per inch (16.16 fixed), shown per inch");
    EXPECT_EQ(inches.size(), file.size());

    const Bytes centimetres =
        ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), {300, 300, true}));
    const FileStores cm = ReadJpegStores(MemorySource(centimetres, "x.jpg"));
    // EXIF counts per centimetre where its ResolutionUnit is there to say so (300 dpi is
    // 118.11 px/cm); JFIF and XMP stay per inch, as Pillow and ImageMagick read them.
    EXPECT_EQ(cm.stores[0].rawText, "300 x 300 per inch (units 1)");
    EXPECT_NEAR(cm.stores[1].x, 118.11, 0.0005);
    EXPECT_EQ(cm.stores[1].unit, ResolutionUnit::kCentimetre);
    EXPECT_EQ(cm.stores[2].rawText, "300/1 x 300/1, ResolutionUnit 2");
    EXPECT_DOUBLE_EQ(cm.stores[3].x, 300);
    EXPECT_NE(cm.stores[3].rawText.find("shown per cm"), std::string::npos);
}

TEST(JpegStoresTest, JfifIsInsertedRightAfterSoi) {
    const Bytes file = BuildJpeg({ExifSegment(ExifBlock(ByteOrder::kBigEndian, 300, 300))});
    const Plan plan = PlanJpegResolution(MemorySource(file, "x.jpg"), {300, 300, false});
    ASSERT_EQ(plan.Edits().size(), 1u);
    EXPECT_EQ(plan.Edits()[0].offset, 2u);
    EXPECT_EQ(plan.Edits()[0].removedLength, 0u);
    Bytes expected = JfifSegment(1, 300, 300);
    expected[9] = 1;  // version 1.01
    expected[10] = 1;
    EXPECT_EQ(plan.Edits()[0].bytes, expected);
}

std::size_t SegmentLength(const Bytes& jpeg, std::size_t offset) {
    return std::size_t{jpeg[offset + 2]} << 8 | jpeg[offset + 3];
}

TEST(JpegStoresTest, LongerXmpValuesTakeThePaddingThenGrowTheSegment) {
    const TargetResolution target{300, 300, false};
    const auto planFor = [&](const Bytes& file) {
        return ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), target));
    };
    // JFIF (18 bytes) then the XMP segment, at offset 20.
    const Bytes padded =
        BuildJpeg({JfifSegment(1, 300, 300),
                   XmpSegment(XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 5))});
    const Bytes fromPadding = planFor(padded);
    EXPECT_EQ(fromPadding.size(), padded.size());
    EXPECT_NE(
        std::string(fromPadding.begin(), fromPadding.end()).find("</x:xmpmeta>   <?xpacket end"),
        std::string::npos);

    const Bytes tight =
        BuildJpeg({JfifSegment(1, 300, 300),
                   XmpSegment(XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 1))});
    const Bytes grown = planFor(tight);
    EXPECT_EQ(grown.size(), tight.size() + 1);
    EXPECT_EQ(SegmentLength(grown, 20), SegmentLength(tight, 20) + 1);
    EXPECT_EQ(ReadJpegStores(MemorySource(grown, "x.jpg")).stores[1].rawText,
              "300/1 x 300/1, ResolutionUnit 2");

    const Bytes shorter =
        BuildJpeg({JfifSegment(1, 300, 300),
                   XmpSegment(XmpPacketText(XmpAttributes("300/1", "300/1", "2"), 0))});
    const Bytes shrunk =
        ApplyPlan(shorter, PlanJpegResolution(MemorySource(shorter, "x.jpg"), {72, 72, false}));
    EXPECT_EQ(shrunk.size(), shorter.size());
    EXPECT_NE(std::string(shrunk.begin(), shrunk.end()).find("</x:xmpmeta>  <?xpacket end"),
              std::string::npos);

    // A segment already at 65535 bytes cannot grow.
    std::string full = XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 0);
    const std::size_t room = 65535 - 2 - 29 - full.size();
    full.insert(full.find("<rdf:RDF"), "<!--" + std::string(room - 7, 'c') + "-->");
    const Bytes atLimit = BuildJpeg({JfifSegment(1, 300, 300), XmpSegment(full)});
    ASSERT_EQ(SegmentLength(atLimit, 20), 65535u);
    EXPECT_THROW(PlanJpegResolution(MemorySource(atLimit, "x.jpg"), target),
                 UnsupportedFormatError);
}

TEST(JpegStoresTest, FillBytesAndStandaloneMarkersAreSteppedOver) {
    const testing::JpegBase base = testing::PlainJpeg();
    Bytes file = base.soi;
    testing::Append(file, {0xFF, 0xFF, 0xFF});  // fill bytes before APP0's marker
    testing::Append(file, JfifSegment(1, 72, 72));
    testing::Append(file, {0xFF, 0x01, 0xFF, 0xD3});  // TEM, RST3
    testing::Append(file, base.rest);
    const FileStores found = ReadJpegStores(MemorySource(file, "x.jpg"));
    ASSERT_EQ(found.stores.size(), 1u);
    EXPECT_EQ(found.stores[0].offset, 5u);  // the 0xFF right before the code
    const Bytes output =
        ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), {300, 300, false}));
    EXPECT_EQ(ReadJpegStores(MemorySource(output, "x.jpg")).stores[0].x, 300);
}

TEST(JpegStoresTest, TheWalkStopsAtTheFirstScan) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        const std::size_t scanOffset =
            layout.file.size() - testing::JpegScanData(layout.file).size();
        const testing::CountingSource source(layout.file, "x.jpg");
        PlanJpegResolution(source, {300, 300, false});
        ReadJpegStores(source);
        // SOS itself is read (its marker), nothing after it.
        EXPECT_LE(source.furthestByte, scanOffset + 2);
    }
}

TEST(JpegStoresTest, BadFilesAreRefusedWithAMessageNamingThem) {
    const Bytes good = BuildJpeg({JfifSegment(1, 72, 72)});
    const auto withByte = [&](std::size_t offset, std::uint8_t value) {
        Bytes bytes = good;
        bytes.at(offset) = value;
        return bytes;
    };
    const testing::JpegBase base = testing::PlainJpeg();
    Bytes brokenPhotoshop = PhotoshopSegment(kFixedOne, 1, kFixedOne, 1);
    brokenPhotoshop[brokenPhotoshop.size() - 17] = 0x40;  // ResolutionInfo's size
    Bytes noFrame = base.soi;
    testing::Append(noFrame, JfifSegment(1, 72, 72));
    testing::Append(noFrame, {0xFF, 0xDA, 0x00, 0x02});
    const std::vector<testing::MalformedCase> cases{
        {"not a JPEG", withByte(1, 0xD9), "start-of-image"},
        {"segment running past the end", withByte(4, 0xFF), "does not fit"},
        {"length below 2",
         [&] {
             Bytes bytes = good;
             bytes[4] = 0;
             bytes[5] = 1;
             return bytes;
         }(),
         "does not fit"},
        {"no marker after a segment", withByte(20, 0x00), "no marker"},
        {"cut in the headers", Bytes(good.begin(), good.begin() + 30), ""},
        {"EOI before any scan", BuildJpeg({JfifSegment(1, 72, 72), {0xFF, 0xD9}}), "before any"},
        {"no frame before the scan", noFrame, "frame"},
        {"short JFIF", BuildJpeg({testing::JpegSegment(0xE0, {'J', 'F', 'I', 'F', 0, 1})}), "JFIF"},
        {"Photoshop resource past its segment", BuildJpeg({brokenPhotoshop}), "Photoshop"},
        {"XMP value that is not a number",
         BuildJpeg({XmpSegment(XmpPacketText(XmpAttributes("lots", "72/1", "2"), 4))}), "number"},
        {"EXIF block that is not TIFF", BuildJpeg({ExifSegment({'I', 'I', 0, 0})}), ""},
    };
    for (const testing::MalformedCase& bad : cases) {
        testing::ExpectRefusedAsMalformed(
            bad, "bad-file.jpg", [](const ByteSource& source) { ReadJpegStores(source); },
            [](const ByteSource& source) {
                PlanJpegResolution(source, {300, 300, false});
            });
    }
}

TEST(JpegStoresTest, TooManyFillBytesAreRefused) {
    const testing::JpegBase base = testing::PlainJpeg();
    Bytes file = base.soi;
    testing::Append(file, Bytes(kMaxJpegFillBytes + 2, 0xFF));
    testing::Append(file, base.rest);
    EXPECT_THROW(ReadJpegStores(MemorySource(file, "x.jpg")), UnsupportedFormatError);
}

TEST(JpegStoresTest, MoreStoreSegmentsThanTheLimitAreRefused) {
    const std::vector<Bytes> atLimit(kMaxJpegStoreSegments, JfifSegment(1, 72, 72));
    EXPECT_EQ(ReadJpegStores(MemorySource(BuildJpeg(atLimit), "x.jpg")).stores.size(),
              kMaxJpegStoreSegments);
    std::vector<Bytes> overLimit = atLimit;
    overLimit.push_back(XmpSegment(XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 0)));
    EXPECT_THROW(ReadJpegStores(MemorySource(BuildJpeg(overLimit), "x.jpg")),
                 UnsupportedFormatError);
}

TEST(JpegStoresTest, ResolutionsJfifCannotHoldAreRangeErrors) {
    const Bytes file = BuildJpeg({});
    const MemorySource source(file, "x.jpg");
    EXPECT_THROW(PlanJpegResolution(source, {0.4, 300, false}), RangeError);
    EXPECT_THROW(PlanJpegResolution(source, {65536, 300, false}), RangeError);
    EXPECT_NO_THROW(PlanJpegResolution(source, {65535, 300, false}));
}

TEST(JpegStoresTest, AnXmpSegmentGrowsUpToTheSegmentLimit) {
    // "72/1" becomes "300/1" twice: 2 bytes more, to just inside, at and just past 65535.
    for (const std::size_t past : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(past);
        std::string packet = XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 0);
        const std::size_t room = 65532 + past - 2 - 29 - packet.size();
        packet.insert(packet.find("<rdf:RDF"), "<!--" + std::string(room - 7, 'c') + "-->");
        const Bytes file = BuildJpeg({JfifSegment(1, 300, 300), XmpSegment(packet)});
        ASSERT_EQ(SegmentLength(file, 20), 65532 + past);
        const MemorySource source(file, "x.jpg");
        if (past < 2) {
            const Bytes output = ApplyPlan(file, PlanJpegResolution(source, {300, 300, false}));
            EXPECT_EQ(SegmentLength(output, 20), 65534 + past);
            EXPECT_EQ(ReadJpegStores(MemorySource(output, "out.jpg")).stores[1].rawText,
                      "300/1 x 300/1, ResolutionUnit 2");
        } else {
            EXPECT_THROW(PlanJpegResolution(source, {300, 300, false}), UnsupportedFormatError);
        }
    }
}

}  // namespace
}  // namespace bmpdpi::stores
