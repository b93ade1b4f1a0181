/*
 * Checks how the resolutions in JPEG files are found, which of them each reader is said to use,
 * and how a plan sets them all. Test files are built segment by segment with the shared builders
 * or loaded from files of real writers. The common path is to read the stores, make a plan for a
 * target, apply it to the same bytes and read the output again, when a second plan must be empty.
 * Further tests cover damaged and cut files, segments that readers disagree on, and the limits on
 * segment sizes and counts, on both sides of each edge.
 */
#include "stores/jpeg/JpegStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "StoreFileBuilders.h"
#include "formats/core/Errors.h"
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

// The number 1 in 16.16 fixed point, as Photoshop's resolution fields hold it. 300 * kFixedOne is
// 300 dpi, and kFixedOne / 2 adds half a dot.
constexpr std::uint32_t kFixedOne = 65536;

// The part of a store that the layout tests compare. Values stay in the store's own unit and are
// not turned into dots per inch, so a mix-up of units is noticed.
struct ExpectedStore {
    StoreKind kind;
    double x;
    double y;
    ResolutionUnit unit;
};

struct LayoutCase {
    const char* name;
    Bytes file;
    // In the order in which the reader must return them, since the test compares index by index.
    std::vector<ExpectedStore> stores;
};

// Shared by several tests. ReaderChoicesFollowTheReadersRules takes the case with all four stores
// by its index, 10, so a new case belongs after it. Every case must show a picture of 16 by 8
// pixels, which FindsEveryStoreOfEachLayout checks.
std::vector<LayoutCase> LayoutCases() {
    const auto jfif = [](double x, double y, ResolutionUnit unit) {
        return ExpectedStore{kJfifStore, x, y, unit};
    };
    const auto exif = [](double x, double y, ResolutionUnit unit) {
        return ExpectedStore{kExifStore, x, y, unit};
    };
    // The values in the packets are fractions or decimals, while the expected ones are plain
    // numbers: "300/1" is to be read as 300 and "72.5" as 72.5.
    const auto xmp = [](double x, double y, ResolutionUnit unit) {
        return ExpectedStore{kXmpStore, x, y, unit};
    };
    constexpr auto kInch = ResolutionUnit::kInch;
    constexpr auto kCm = ResolutionUnit::kCentimetre;
    constexpr auto kNone = ResolutionUnit::kNone;
    // In the Photoshop case the vertical unit is 2, yet kInch is expected for the store: that
    // field says how the value is shown, and the number itself counts per inch. 300 * kFixedOne +
    // kFixedOne / 2 is 300.5.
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
         {{kPhotoshopStore, 300, 300.5, kInch}}},
        {"all four",
         BuildJpeg({JfifSegment(1, 72, 72),
                    ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 150, 150)),
                    XmpSegment(XmpPacketText(XmpAttributes("200/1", "200/1", "2"), 10)),
                    PhotoshopSegment(300 * kFixedOne, 1, 300 * kFixedOne, 1)}),
         {jfif(72, 72, kInch),
          exif(150, 150, kInch),
          xmp(200, 200, kInch),
          {kPhotoshopStore, 300, 300, kInch}}},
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

// Looks for family anywhere in the readers text, as one choice can stand for several readers. An
// empty result means that the reader uses no store; a family that is missing altogether gives the
// same result but also fails the test.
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
        const FileStores found = ReadStores(MemorySource(layout.file, "test.jpg"), kJpegFormat);
        // Stops this test when the counts differ, because the loop below indexes both lists with
        // one counter.
        ASSERT_EQ(found.stores.size(), layout.stores.size());
        for (std::size_t i = 0; i < layout.stores.size(); ++i) {
            EXPECT_EQ(found.stores[i].kind, layout.stores[i].kind);
            // The tolerance covers floating-point division alone. Values such as the 99.999 of the
            // vips file have to come through without rounding.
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
    // All four stores hold different values and units that can be used, so the index shows each
    // reader's order of preference: Qt and Pillow keep to JFIF, ImageMagick, vips and exiftool
    // prefer EXIF, and Photoshop its own resource.
    EXPECT_EQ(ChoiceOf(all, "Qt"), 0u);
    EXPECT_EQ(ChoiceOf(all, "Pillow"), 0u);
    EXPECT_EQ(ChoiceOf(all, "ImageMagick"), 1u);
    EXPECT_EQ(ChoiceOf(all, "vips"), 1u);
    EXPECT_EQ(ChoiceOf(all, "exiftool"), 1u);
    EXPECT_EQ(ChoiceOf(all, "Photoshop"), 3u);

    // JFIF with units 0 gives an aspect ratio and no density. The indexes here are JFIF 0,
    // Photoshop 1 and XMP 2.
    const Bytes aspectAndPhotoshop =
        BuildJpeg({JfifSegment(0, 1, 1), PhotoshopSegment(300 * kFixedOne, 1, 300 * kFixedOne, 1),
                   XmpSegment(XmpPacketText(XmpAttributes("200/1", "200/1", "2"), 10))});
    const FileStores found = ReadJpegStores(MemorySource(aspectAndPhotoshop, "x.jpg"));
    // With no density in JFIF and no EXIF, Qt, Pillow and vips are left without a store.
    // ImageMagick and exiftool go on to the Photoshop resource at index 1, ahead of the XMP.
    EXPECT_EQ(ChoiceOf(found, "Qt"), std::nullopt);
    EXPECT_EQ(ChoiceOf(found, "Pillow"), std::nullopt);
    EXPECT_EQ(ChoiceOf(found, "ImageMagick"), 1u);
    EXPECT_EQ(ChoiceOf(found, "vips"), std::nullopt);
    EXPECT_EQ(ChoiceOf(found, "exiftool"), 1u);
}

// The most a store may differ from the target, in dpi, from how it rounds.
double Tolerance(const ResolutionStore& store) {
    // JFIF holds whole numbers, so rounding can move a value by half a dot: 0.5 per inch, or 0.5 *
    // 2.54 = 1.27 dpi where it counts per centimetre.
    if (store.kind == kJfifStore) {
        return store.unit == ResolutionUnit::kCentimetre ? 1.27 : 0.5;
    }
    // Half a thousandth of a pixel per centimetre is 0.00127 dpi, and a step of 16.16 fixed point
    // is far smaller, so 0.003 leaves room for both.
    return 0.003;
}

// Measured with ImageMagick 6.9.11: an XMP tiff:ResolutionUnit written as an element of that name
// (not as an attribute, nor under another prefix) gives the density ImageMagick took from the last
// JFIF, or its default 72, that unit; an EXIF resolution keeps its own.
TEST(JpegStoresTest, ImageMagickTakesTheUnitOfAnXmpResolutionUnitElement) {
    // A unit with no resolution beside it. It gives no value that could be a store, yet it changes
    // the density ImageMagick arrives at.
    const std::string unitElement =
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
        "<tiff:ResolutionUnit>3</tiff:ResolutionUnit></rdf:Description>";
    const std::string inchElement =
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
        "<tiff:ResolutionUnit>2</tiff:ResolutionUnit></rdf:Description>";
    // Builds one Photoshop resource around a packet: signature, id 0x0424, an empty name in two
    // bytes, the big-endian size and the data.
    const auto photoshopXmp = [](const std::string& packet) {
        Bytes resources{'8', 'B', 'I', 'M', 0x04, 0x24, 0, 0};
        testing::Append(resources, testing::BigEndian(packet.size(), 4));
        resources.insert(resources.end(), packet.begin(), packet.end());
        // Resource data is padded to an even length. The header has 12 bytes, so the total is odd
        // exactly when the packet is, and resize then adds one zero byte.
        resources.resize(resources.size() + resources.size() % 2);
        return testing::PhotoshopSegments(resources)[0];
    };
    // Writes the elements under the literal tiff prefix. The rule tested here depends on the
    // element's name as written, so the XmpElements builder serves only for the case with another
    // prefix.
    const auto tiffElements = [](const std::string& value, const std::string& unit) {
        return "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
               "<tiff:XResolution>" +
               value + "</tiff:XResolution><tiff:YResolution>" + value +
               "</tiff:YResolution><tiff:ResolutionUnit>" + unit +
               "</tiff:ResolutionUnit></rdf:Description>";
    };
    // 300 per inch taken as 300 per centimetre is 300 * 2.54 = 762 dpi. Where there is no JFIF the
    // default of 72 is expected. In the last two cases the APP1 packet says inch and the one in
    // the Photoshop resources says centimetre, and 762 shows that the latter counts in either
    // order.
    const struct {
        const char* name;
        Bytes file;
        // Empty where no density of its own is expected for ImageMagick, so that the value of the
        // store it chose stands.
        std::optional<std::pair<double, double>> magickSees;
    } cases[] = {
        {"JFIF 300 per inch, elements per cm",
         BuildJpeg({JfifSegment(1, 300, 300),
                    XmpSegment(XmpPacketText(tiffElements("11811/100", "3"), 0))}),
         std::pair<double, double>{762, 762}},
        {"JFIF 300 per inch, attributes per cm",
         BuildJpeg({JfifSegment(1, 300, 300),
                    XmpSegment(XmpPacketText(XmpAttributes("11811/100", "11811/100", "3"), 0))}),
         std::nullopt},
        {"JFIF 300 per inch, a unit element alone",
         BuildJpeg({JfifSegment(1, 300, 300), XmpSegment(XmpPacketText(unitElement, 0))}),
         std::pair<double, double>{762, 762}},
        {"JFIF 300 per inch, elements of another prefix per cm",
         BuildJpeg({JfifSegment(1, 300, 300),
                    XmpSegment(XmpPacketText(XmpElements("300/1", "300/1", "3"), 0))}),
         std::nullopt},
        {"no JFIF, elements per inch",
         BuildJpeg({XmpSegment(XmpPacketText(tiffElements("150/1", "2"), 0))}),
         std::pair<double, double>{72, 72}},
        {"EXIF per inch, a unit element alone",
         BuildJpeg({ExifSegment(ExifBlock(ByteOrder::kBigEndian, 300, 300)),
                    XmpSegment(XmpPacketText(unitElement, 0))}),
         std::nullopt},
        // The XMP resource of the first Photoshop segment replaces the APP1 packet, wherever.
        {"JFIF 300 per inch, a unit element in the Photoshop resources",
         BuildJpeg({JfifSegment(1, 300, 300), photoshopXmp(XmpPacketText(unitElement, 0))}),
         std::pair<double, double>{762, 762}},
        {"JFIF 300 per inch, the APP1 packet per inch before it",
         BuildJpeg({JfifSegment(1, 300, 300), XmpSegment(XmpPacketText(inchElement, 0)),
                    photoshopXmp(XmpPacketText(unitElement, 0))}),
         std::pair<double, double>{762, 762}},
        {"JFIF 300 per inch, the APP1 packet per inch after it",
         BuildJpeg({JfifSegment(1, 300, 300), photoshopXmp(XmpPacketText(unitElement, 0)),
                    XmpSegment(XmpPacketText(inchElement, 0))}),
         std::pair<double, double>{762, 762}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const FileStores found = ReadJpegStores(MemorySource(each.file, "unit.jpg"));
        const auto magick = std::find_if(
            found.readerChoices.begin(), found.readerChoices.end(), [](const ReaderChoice& choice) {
                return choice.readers.find("ImageMagick") != std::string::npos;
            });
        // An ASSERT, as the iterator is dereferenced in the next check.
        ASSERT_NE(magick, found.readerChoices.end());
        // Both must be filled or both empty. The block below then looks through the two optionals
        // after testing just one of them.
        ASSERT_EQ(magick->seenDpi.has_value(), each.magickSees.has_value());
        if (each.magickSees) {
            EXPECT_NEAR(magick->seenDpi->first, each.magickSees->first, 1e-3);
            EXPECT_NEAR(magick->seenDpi->second, each.magickSees->second, 1e-3);
        }
        // set writes the packet's unit, a unit alone too, per inch as the JFIF it adds or sets.
        for (const bool perCentimetre : {false, true}) {
            // Both settings of preferCentimetre are tried, because an output whose unit element
            // disagreed with its JFIF would bring the wrong density back.
            const TargetResolution target{300, 300, perCentimetre};
            const Bytes output =
                ApplyPlan(each.file, PlanJpegResolution(MemorySource(each.file, "in.jpg"), target));
            for (const ReaderChoice& choice :
                 ReadJpegStores(MemorySource(output, "out.jpg")).readerChoices) {
                // An empty seenDpi after setting means that no listed reader is left with a
                // density that differs from its store.
                EXPECT_FALSE(choice.seenDpi) << choice.readers << " after set";
            }
        }
    }
}

// Sets two targets on each layout. The second has a fraction, different axes and a preference for
// centimetres, so rounding, axis order and the choice of unit are all tested.
TEST(JpegStoresTest, SetWritesEveryStoreAndKeepsTheScanData) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        for (const TargetResolution& target :
             {TargetResolution{300, 300, false}, TargetResolution{72.5, 96, true}}) {
            const Plan plan =
                PlanResolution(MemorySource(layout.file, "in.jpg"), kJpegFormat, target);
            const Bytes output = ApplyPlan(layout.file, plan);
            // Covers the bytes from the first scan on. Changes belong in the segments before it,
            // so even a plan that inserts a segment may move these bytes but not alter them.
            EXPECT_EQ(testing::JpegScanData(output), testing::JpegScanData(layout.file));
            const FileStores stores = ReadJpegStores(MemorySource(output, "out.jpg"));
            // Taken from the expected list of the input, not from the output, so that the count
            // below is independent of what the plan did.
            const bool hadJfif =
                std::any_of(layout.stores.begin(), layout.stores.end(),
                            [](const ExpectedStore& store) { return store.kind == kJfifStore; });
            // A file without JFIF gains exactly one store. With JFIF the number stays the same, so
            // a plan may not add a second one or drop a store it could not set.
            ASSERT_EQ(stores.stores.size(), layout.stores.size() + (hadJfif ? 0 : 1));
            // Holds for the added segment and for one that was there before, as JFIF comes first
            // in each of the layouts that has it.
            EXPECT_EQ(stores.stores[0].kind, kJfifStore);
            for (const ResolutionStore& store : stores.stores) {
                SCOPED_TRACE(store.kind.Key());
                const auto x = ToDotsPerInch(store.x, store.unit);
                const auto y = ToDotsPerInch(store.y, store.unit);
                // The conversion can come back empty, so both results are checked before they are
                // dereferenced.
                ASSERT_TRUE(x && y);
                EXPECT_NEAR(*x, target.xDpi, Tolerance(store));
                EXPECT_NEAR(*y, target.yDpi, Tolerance(store));
            }
            // Shows that the comparison with the target takes account of the rounding: the JFIF
            // value 73 for 72.5 must count as already set.
            EXPECT_TRUE(PlanJpegResolution(MemorySource(output, "out.jpg"), target).Empty());
        }
    }
}

// Pins the exact form of each store's value, where the test before allows a tolerance. A change in
// how numbers are written shows up here first.
TEST(JpegStoresTest, ValuesAreWrittenInTheDecidedForms) {
    const Bytes file =
        BuildJpeg({JfifSegment(0, 1, 1), ExifSegment(ExifBlock(ByteOrder::kBigEndian, 1, 1)),
                   XmpSegment(XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 40)),
                   PhotoshopSegment(kFixedOne, 1, kFixedOne, 1)});
    const Bytes inches =
        ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), {72.5, 300, false}));
    const FileStores found = ReadJpegStores(MemorySource(inches, "x.jpg"));
    // Half a dot rounds up, so 72.5 becomes 73 in JFIF. The same value is kept exactly as 145/2 in
    // EXIF and XMP, and as 72.5 in fixed point.
    EXPECT_EQ(found.stores[0].rawText, "73 x 300 per inch (units 1)");
    EXPECT_NE(found.stores[1].rawText.find("145/2"), std::string::npos) << found.stores[1].rawText;
    EXPECT_EQ(found.stores[2].rawText, "145/2 x 300/1, ResolutionUnit 2");
    EXPECT_DOUBLE_EQ(found.stores[3].x, 72.5);
    EXPECT_EQ(found.stores[3].rawText, "72.5 x 300 per inch (16.16 fixed), shown per inch");
    // Each axis of the XMP grows from three characters to five, \"1/1\" to \"145/2\" and to
    // \"300/1\", so four of the forty padding bytes are used up. The other stores have fields of
    // fixed size.
    EXPECT_EQ(inches.size(), file.size());

    const Bytes centimetres =
        ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), {300, 300, true}));
    const FileStores cm = ReadJpegStores(MemorySource(centimetres, "x.jpg"));
    // EXIF counts per centimetre where its ResolutionUnit is there to say so (300 dpi is
    // 118.11 px/cm); JFIF and XMP stay per inch, as Pillow and ImageMagick read them.
    EXPECT_EQ(cm.stores[0].rawText, "300 x 300 per inch (units 1)");
    // 300 / 2.54 is 118.1102, kept to three decimals, hence the tolerance of half a thousandth.
    EXPECT_NEAR(cm.stores[1].x, 118.11, 0.0005);
    EXPECT_EQ(cm.stores[1].unit, ResolutionUnit::kCentimetre);
    EXPECT_EQ(cm.stores[2].rawText, "300/1 x 300/1, ResolutionUnit 2");
    // The Photoshop number still counts per inch with the centimetre target. What changes is the
    // unit in which it is shown, which the text below reveals.
    EXPECT_DOUBLE_EQ(cm.stores[3].x, 300);
    EXPECT_NE(cm.stores[3].rawText.find("shown per cm"), std::string::npos);
}

TEST(JpegStoresTest, JfifIsInsertedRightAfterSoi) {
    const Bytes file = BuildJpeg({ExifSegment(ExifBlock(ByteOrder::kBigEndian, 300, 300))});
    const Plan plan = PlanJpegResolution(MemorySource(file, "x.jpg"), {300, 300, false});
    // The EXIF already holds 300 dpi, so the inserted JFIF segment is the whole plan.
    ASSERT_EQ(plan.Edits().size(), 1u);
    // SOI takes the first two bytes, and JFIF has to be the first segment after it. A removed
    // length of 0 makes this an insertion.
    EXPECT_EQ(plan.Edits()[0].offset, 2u);
    EXPECT_EQ(plan.Edits()[0].removedLength, 0u);
    Bytes expected = JfifSegment(1, 300, 300);
    // The marker and the length take 2 bytes each and the identifier 5, so the version stands at
    // bytes 9 and 10. It is set here because the builder's own segment is not relied on for it.
    expected[9] = 1;  // version 1.01
    expected[10] = 1;
    EXPECT_EQ(plan.Edits()[0].bytes, expected);
}

// offset is that of the marker's 0xFF. The big-endian length after the marker counts its own two
// bytes but not the marker, so the next segment starts at offset + 2 + length.
std::size_t SegmentLength(const Bytes& jpeg, std::size_t offset) {
    return std::size_t{jpeg[offset + 2]} << 8 | jpeg[offset + 3];
}

TEST(JpegStoresTest, LongerXmpValuesTakeThePaddingThenGrowTheSegment) {
    const TargetResolution target{300, 300, false};
    // Plans and applies for the one target of this test, 300 dpi, which makes the text \"72/1\"
    // one character longer on each axis.
    const auto planFor = [&](const Bytes& file) {
        return ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), target));
    };
    // JFIF (18 bytes) then the XMP segment, at offset 20.
    const Bytes padded =
        BuildJpeg({JfifSegment(1, 300, 300),
                   XmpSegment(XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 5))});
    const Bytes fromPadding = planFor(padded);
    EXPECT_EQ(fromPadding.size(), padded.size());
    // The values need 2 bytes more and the packet has 5 spaces, so 3 are left between the closing
    // tag and the trailer.
    EXPECT_NE(
        std::string(fromPadding.begin(), fromPadding.end()).find("</x:xmpmeta>   <?xpacket end"),
        std::string::npos);

    const Bytes tight =
        BuildJpeg({JfifSegment(1, 300, 300),
                   XmpSegment(XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 1))});
    const Bytes grown = planFor(tight);
    // One space covers half of the need. The segment grows by the other byte, and its length field
    // has to follow.
    EXPECT_EQ(grown.size(), tight.size() + 1);
    EXPECT_EQ(SegmentLength(grown, 20), SegmentLength(tight, 20) + 1);
    EXPECT_EQ(ReadJpegStores(MemorySource(grown, "x.jpg")).stores[1].rawText,
              "300/1 x 300/1, ResolutionUnit 2");

    // The opposite way: \"300/1\" to \"72/1\" frees two bytes, which come back as padding, so the
    // segment keeps its length even though there was no padding before.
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
    // Works back from the longest length: 2 bytes for the length field and 29 for the XMP
    // identifier with its zero byte. What remains is filled with an XML comment, whose delimiters
    // take 7 characters.
    const std::size_t room = 65535 - 2 - 29 - full.size();
    full.insert(full.find("<rdf:RDF"), "<!--" + std::string(room - 7, 'c') + "-->");
    const Bytes atLimit = BuildJpeg({JfifSegment(1, 300, 300), XmpSegment(full)});
    // Checks the arithmetic above. With a shorter segment the refusal below would not be a test of
    // the limit.
    ASSERT_EQ(SegmentLength(atLimit, 20), 65535u);
    EXPECT_THROW(PlanJpegResolution(MemorySource(atLimit, "x.jpg"), target),
                 UnsupportedFormatError);
}

TEST(JpegStoresTest, PhotoshopResourcesContinueOverAdjacentSegments) {
    // Chosen so that the whole output can be foreseen: 72.5 becomes 73 in JFIF, and the centimetre
    // preference becomes unit 2 in the Photoshop fields.
    const TargetResolution target{72.5, 96, true};
    // The values used here are multiples of a half, so the product with 65536 is whole and the
    // cast loses nothing.
    const auto resources = [](double x, double y, std::uint16_t unit) {
        return testing::PhotoshopResources(static_cast<std::uint32_t>(x * kFixedOne), unit,
                                           static_cast<std::uint32_t>(y * kFixedOne), unit);
    };
    // Builds input and expected output alike from a resource block, its cuts and the JFIF width.
    // The JFIF height is 96 in both, the same as the target's, so x alone has to differ.
    const auto file = [&](const Bytes& block, const std::vector<std::size_t>& cuts,
                          std::uint16_t x) {
        std::vector<Bytes> segments{JfifSegment(1, x, 96)};
        for (Bytes& segment : testing::PhotoshopSegments(block, cuts)) {
            segments.push_back(std::move(segment));
        }
        return BuildJpeg(segments);
    };
    // Cuts at a resource's edge, in ResolutionInfo's header, in hRes, and in three segments
    // before hResUnit and inside vRes.
    for (const std::vector<std::size_t>& cuts :
         std::vector<std::vector<std::size_t>>{{16}, {24}, {32}, {34, 40}, {1, 2, 3, 31, 44}}) {
        // The last cut differs from list to list, so it is enough to name the failing one.
        SCOPED_TRACE(cuts.back());
        const Bytes input = file(resources(300.5, 150, 1), cuts, 300);
        const FileStores found = ReadJpegStores(MemorySource(input, "x.jpg"));
        // JFIF and one Photoshop store: the pieces must be joined before they are parsed. Taken
        // one by one, a piece could begin in the middle of a number.
        ASSERT_EQ(found.stores.size(), 2u);
        EXPECT_EQ(found.stores[1].kind, kPhotoshopStore);
        EXPECT_EQ(found.stores[1].x, 300.5);
        EXPECT_EQ(found.stores[1].y, 150);
        const Bytes output =
            ApplyPlan(input, PlanJpegResolution(MemorySource(input, "x.jpg"), target));
        // Every byte but the resolution's is as it was: the segments' headers between the
        // pieces of the fields stay.
        EXPECT_EQ(output, file(resources(72.5, 96, 2), cuts, 73));
        EXPECT_TRUE(PlanJpegResolution(MemorySource(output, "x.jpg"), target).Empty());
    }
}

// The same two pieces as could be joined side by side, now with a comment between them. The first
// then ends inside a resource and is refused for the same reason as when the second is left out.
TEST(JpegStoresTest, PhotoshopSegmentsApartAreBlocksOfTheirOwn) {
    const Bytes block = testing::PhotoshopResources(300 * kFixedOne, 1, 300 * kFixedOne, 1);
    std::vector<Bytes> pieces = testing::PhotoshopSegments(block, {32});
    const Bytes comment = testing::JpegSegment(0xFE, {'h', 'i'});
    const testing::MalformedCase apart{"a comment between",
                                       BuildJpeg({pieces[0], comment, pieces[1]}), "its segment."};
    // The helper gets a reading and a planning call, as neither may accept the file.
    testing::ExpectRefusedAsMalformed(
        apart, "apart.jpg", [](const ByteSource& source) { ReadJpegStores(source); },
        [](const ByteSource& source) {
            PlanJpegResolution(source, {300, 300, false});
        });
    const testing::MalformedCase joined{"joined, cut short", BuildJpeg({pieces[0]}),
                                        "its segment."};
    testing::ExpectRefusedAsMalformed(
        joined, "cut.jpg", [](const ByteSource& source) { ReadJpegStores(source); },
        [](const ByteSource& source) {
            PlanJpegResolution(source, {300, 300, false});
        });

    // Two segments that are each complete may stand apart. They then give two stores, in file
    // order.
    const Bytes two = testing::PhotoshopSegment(150 * kFixedOne, 1, 150 * kFixedOne, 1);
    const FileStores found = ReadJpegStores(
        MemorySource(BuildJpeg({testing::PhotoshopSegment(300 * kFixedOne, 1, 300 * kFixedOne, 1),
                                comment, two}),
                     "x.jpg"));
    ASSERT_EQ(found.stores.size(), 2u);
    EXPECT_EQ(found.stores[0].x, 300);
    EXPECT_EQ(found.stores[1].x, 150);
}

// An XMP packet among Photoshop resources over two APP13 segments keeps its size by taking
// padding for longer values, or giving it for shorter ones. With the values in one segment and
// the padding in the other, both segments' sizes would change under their length fields: found
// by the fuzz target's segment generator, whose set wrote a file no reader could walk.
TEST(JpegStoresTest, XmpInPhotoshopResourcesKeepsEachSegmentsSize) {
    // The packet gets 40 bytes of padding, more than the two bytes by which the values can grow or
    // shrink, so padding itself never runs short in these cases.
    const auto xmpResource = [](const std::string& x) {
        const std::string packet = XmpPacketText(XmpAttributes(x, x, "2"), 40);
        Bytes resource{'8', 'B', 'I', 'M', 0x04, 0x24, 0, 0};
        testing::Append(resource, testing::BigEndian(packet.size(), 4));
        resource.insert(resource.end(), packet.begin(), packet.end());
        // The pad byte is not counted in the size field, which was written from the packet's
        // length before.
        if (packet.size() % 2 != 0) {
            resource.push_back(0);
        }
        return resource;
    };
    struct Case {
        const char* name;
        std::string x;
        TargetResolution target;
        // True where the cut falls between the values and the padding. Then one segment would grow
        // as the other shrinks, and the plan has to be refused.
        bool valuesAndPaddingApart;
    };
    // \"72/1\" to \"601/2\" (300.5) adds one character on each axis, and the second case takes the
    // same amount away. The third case has the lengths of the first but other segment borders.
    for (const Case& test : {
             Case{
                 "longer values, padding in the next segment", "72/1", {300.5, 300.5, false}, true},
             Case{"shorter values, padding in the next segment", "601/2", {72, 72, false}, true},
             Case{"longer values, all in the second segment", "72/1", {300.5, 300.5, false}, false},
         }) {
        SCOPED_TRACE(test.name);
        const Bytes resource = xmpResource(test.x);
        // The values lie in the first 400 bytes, the padding in the last 70.
        const std::size_t cut = test.valuesAndPaddingApart ? resource.size() - 70 : 4;
        // A cut at 4 leaves just the resource's signature in the first segment, so values and
        // padding lie together in the second although the resource still spans both.
        std::vector<Bytes> segments{JfifSegment(1, 72, 72)};
        for (Bytes& segment : testing::PhotoshopSegments(resource, {cut})) {
            segments.push_back(std::move(segment));
        }
        const Bytes input = BuildJpeg(segments);
        const MemorySource source(input, "split.jpg");
        // Reading succeeds in all three cases. The refusal concerns writing alone.
        ASSERT_EQ(ReadJpegStores(source).stores.size(), 2u);
        if (test.valuesAndPaddingApart) {
            EXPECT_THROW(PlanJpegResolution(source, test.target), UnsupportedFormatError);
            continue;
        }
        const Bytes output = ApplyPlan(input, PlanJpegResolution(source, test.target));
        // The padding takes up the difference within one segment, so neither length field has to
        // change and the file keeps its size.
        EXPECT_EQ(output.size(), input.size());
        const FileStores after = ReadJpegStores(MemorySource(output, "split.jpg"));
        ASSERT_EQ(after.stores.size(), 2u);
        EXPECT_EQ(after.stores[1].kind, kPhotoshopXmpStore);
        EXPECT_DOUBLE_EQ(after.stores[1].x, 300.5);
        EXPECT_TRUE(PlanJpegResolution(MemorySource(output, "split.jpg"), test.target).Empty());
    }
}

// JPEG allows extra 0xFF bytes before a marker, and some markers have no length field. A walk that
// read a length after TEM or RST3 would jump to a wrong place.
TEST(JpegStoresTest, FillBytesAndStandaloneMarkersAreSteppedOver) {
    const testing::JpegBase base = testing::PlainJpeg();
    Bytes file = base.soi;
    testing::Append(file, {0xFF, 0xFF, 0xFF});  // fill bytes before APP0's marker
    testing::Append(file, JfifSegment(1, 72, 72));
    testing::Append(file, {0xFF, 0x01, 0xFF, 0xD3});  // TEM, RST3
    testing::Append(file, base.rest);
    const FileStores found = ReadJpegStores(MemorySource(file, "x.jpg"));
    ASSERT_EQ(found.stores.size(), 1u);
    // SOI ends at 2 and the three fill bytes take 2 to 4, so the marker itself begins at 5.
    // Offsets of stores are relied on when a plan writes, as the lines below do.
    EXPECT_EQ(found.stores[0].offset, 5u);  // the 0xFF right before the code
    const Bytes output =
        ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), {300, 300, false}));
    EXPECT_EQ(ReadJpegStores(MemorySource(output, "x.jpg")).stores[0].x, 300);
}

// Bytes in memory that keep the range of every read.
class RecordingSource final : public ByteSource {
  public:
    // Keeps a view and no copy, so the bytes have to outlive the source.
    explicit RecordingSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    const std::string& Name() const override { return name_; }

    struct Read {
        std::uint64_t offset;
        std::uint64_t size;
    };
    // Mutable because DoRead is const: recording a read does not change what the source delivers.
    mutable std::vector<Read> reads;

  protected:
    // Notes the request in call order before it copies, so that a test can follow the path of the
    // reads. The range asked for has to lie inside bytes_.
    void DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const override {
        reads.push_back({offset, bytes.size()});
        std::copy_n(bytes_.begin() + static_cast<long>(offset), bytes.size(), bytes.begin());
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::string name_ = "x.jpg";
};

// A segment can stand among the scans, where only a forward read finds it: the walk reads from
// the first scan on once, in order and in blocks, up to the EOI.
TEST(JpegStoresTest, TheWalkReadsTheScansOnceForwardToTheEndOfImage) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        // The scan data runs to the end of the file, so the difference of the two sizes is where
        // the first SOS marker starts.
        const std::size_t scanOffset =
            layout.file.size() - testing::JpegScanData(layout.file).size();
        // Planning reads the stores too, and must keep to the same single pass.
        for (const bool planning : {false, true}) {
            const RecordingSource source(layout.file);
            if (planning) {
                PlanJpegResolution(source, {300, 300, false});
            } else {
                ReadJpegStores(source);
            }
            // SOS's marker is read by the walk before the scans, then again by the forward read.
            std::uint64_t readUpTo = scanOffset;
            std::size_t forwardReads = 0;
            for (const RecordingSource::Read& read : source.reads) {
                // Reads that end at or before the two bytes of the SOS marker belong to the walk
                // over the headers. One that goes further counts as part of the forward read.
                if (read.offset + read.size > scanOffset + 2) {
                    // Each read has to begin where the one before ended or later; together with
                    // the check after the loop this shows a pass without going back.
                    EXPECT_GE(read.offset, readUpTo) << "a byte of the scans read twice";
                    readUpTo = read.offset + read.size;
                    ++forwardReads;
                }
            }
            // The picture ends with the file in these layouts, so the last read has to reach the
            // final byte.
            EXPECT_EQ(readUpTo, layout.file.size());
            EXPECT_LE(forwardReads, 2u);  // the scans of a small file in one block or two
        }
    }
}

// A segment that would be a store ahead of the first scan, or that one reader may take for one, to
// be put between or after the scans.
struct AmongScansCase {
    const char* name;
    Bytes segment;
    const char* holds;  // what the message says the segment holds
};

std::vector<AmongScansCase> AmongScansCases() {
    using namespace std::string_literals;
    // No padding is needed, as the packet is never rewritten in this position.
    const std::string packet = XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 0);
    // The s suffix on the EXIF-like identifier keeps its two zero bytes. A plain literal turned
    // into a string would end at the first of them.
    return {
        {"JFIF", JfifSegment(1, 72, 72), "JFIF"},
        {"EXIF", ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 72, 72)), "EXIF"},
        {"XMP", XmpSegment(packet), "XMP"},
        {"Photoshop", PhotoshopSegment(72 * kFixedOne, 1, 72 * kFixedOne, 1),
         "Photoshop image resources"},
        {"EXIF-like", testing::App1Segment("exif\0\0"s, ExifBlock(ByteOrder::kBigEndian, 72, 72)),
         "EXIF-like data"},
    };
}

// libjpeg hands ImageMagick the APPn segments it meets while decoding, between scans or after
// the last, and ImageMagick takes a resolution from EXIF or Photoshop resources there (its
// oracle test shows it); every other reader stops at the first scan. So a store segment among
// the scans is a faulty part that check fails and set refuses; other segments there (a comment,
// an ICC profile) and a store after the EOI, in a trailer, change nothing.
TEST(JpegStoresTest, AStoreSegmentAmongTheScansIsAFaultyPartAndSetRefusesTheFile) {
    // A progressive file has several scans and a plain one may have a single scan, so the segment
    // is tried in both kinds of data.
    for (const char* base : {"jpeg/pillow-progressive.jpg", "jpeg/pillow-plain.jpg"}) {
        const Bytes input = BuildJpeg({JfifSegment(1, 300, 300)}, testing::PlainJpeg(base));
        for (const AmongScansCase& store : AmongScansCases()) {
            SCOPED_TRACE(std::string(base) + ", " + store.name);
            std::size_t offset = 0;
            const Bytes file = testing::WithSegmentAmongScans(input, store.segment, offset);
            const MemorySource source(file, "among.jpg");
            const FileStores found = ReadStoresKeepingFaultyParts(source, kJpegFormat);
            // The JFIF at the front stays the one store. The misplaced segment is listed as a
            // faulty part and does not count as a store too.
            EXPECT_EQ(found.stores.size(), 1u);
            ASSERT_EQ(found.faultyParts.size(), 1u);
            const FaultyPart& part = found.faultyParts[0];
            // The builder reports where it put the segment, and the reader has to name that same
            // place.
            EXPECT_EQ(part.offset, offset);
            EXPECT_EQ(part.faultClass, FaultClass::kUnsupported);
            ASSERT_TRUE(part.fault.has_value());
            EXPECT_EQ(part.fault->code, "jpeg.store-among-scans");
            EXPECT_NE(part.message.find("holds " + std::string(store.holds) + " in a segment at " +
                                        "offset " + std::to_string(offset)),
                      std::string::npos)
                << part.message;
            // The strict reading and the plan turn down the file that the lenient reading above
            // could still describe.
            EXPECT_THROW(ReadJpegStores(source), UnsupportedFormatError);
            EXPECT_THROW(PlanJpegResolution(source, {72, 72, false}), UnsupportedFormatError);
        }
        std::size_t offset = 0;
        // Two harmless segments, a comment and an APP2 segment of arbitrary bytes, are put in one
        // after the other.
        Bytes others =
            testing::WithSegmentAmongScans(input, testing::JpegSegment(0xFE, {'h', 'i'}), offset);
        others = testing::WithSegmentAmongScans(others, testing::JpegSegment(0xE2, Bytes(40, 7)),
                                                offset);
        Bytes trailer = input;
        // Appends a complete second JPEG with EXIF behind the EOI of the first. Its 9 dpi must not
        // become a store of the first picture.
        testing::Append(trailer, BuildJpeg({ExifSegment(ExifBlock(ByteOrder::kBigEndian, 9, 9))}));
        for (const Bytes& file : {others, trailer}) {
            const MemorySource source(file, "fine.jpg");
            EXPECT_TRUE(ReadStoresKeepingFaultyParts(source, kJpegFormat).faultyParts.empty());
            EXPECT_EQ(ReadJpegStores(source).stores.size(), 1u);
            // The file holds 300 dpi and the target is 72, so a plan without edits would mean that
            // the store was overlooked.
            EXPECT_FALSE(PlanJpegResolution(source, {72, 72, false}).Empty());
        }
    }
}

TEST(JpegStoresTest, BadFilesAreRefusedWithAMessageNamingThem) {
    const Bytes good = BuildJpeg({JfifSegment(1, 72, 72)});
    // Copies the good file and changes one byte. SOI is at 0, the JFIF segment from 2 to 19 with
    // its length at 4 and 5, and the next marker at 20; the offsets in the cases rest on this
    // layout.
    const auto withByte = [&](std::size_t offset, std::uint8_t value) {
        Bytes bytes = good;
        bytes.at(offset) = value;
        return bytes;
    };
    const testing::JpegBase base = testing::PlainJpeg();
    Bytes brokenPhotoshop = PhotoshopSegment(kFixedOne, 1, kFixedOne, 1);
    // The resource's 16 data bytes end the segment, so the byte before them is the low byte of its
    // big-endian size. The resource now claims 64 bytes where 16 follow.
    brokenPhotoshop[brokenPhotoshop.size() - 17] = 0x40;  // ResolutionInfo's size
    Bytes noFrame = base.soi;
    testing::Append(noFrame, JfifSegment(1, 72, 72));
    // A start-of-scan header with no content straight after JFIF. The picture's size comes from a
    // frame header, and none has been seen at this point.
    testing::Append(noFrame, {0xFF, 0xDA, 0x00, 0x02});
    // A length field of 1 cannot be right, as the field counts its own two bytes. A high byte of
    // 0xFF makes a length of more than 65000, far past the end of this small file.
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
    // Reading and planning must both refuse, with the file's name in the message.
    for (const testing::MalformedCase& bad : cases) {
        testing::ExpectRefusedAsMalformed(
            bad, "bad-file.jpg", [](const ByteSource& source) { ReadJpegStores(source); },
            [](const ByteSource& source) {
                PlanJpegResolution(source, {300, 300, false});
            });
    }
}

// Checks the machine-readable side of some of the faults above. Code, offset and class are
// compared apart from the wording, so a message may change without breaking this test.
TEST(JpegStoresTest, EachFaultCarriesItsCodeAndTheOffsetWhereItWasFound) {
    const Bytes good = BuildJpeg({JfifSegment(1, 72, 72)});
    Bytes notJpeg = good;
    notJpeg[1] = 0xD9;
    Bytes noMarker = good;
    noMarker[20] = 0;
    struct CodeCase {
        const char* name;
        Bytes file;
        const char* code;
        std::uint64_t offset;
        FaultClass faultClass;
    };
    // The cut at 30 bytes lies inside the segment that starts at 20. The offset is that segment's
    // start and not the end of the file, and the class is kCutShort where the others are kDamaged.
    const std::vector<CodeCase> cases{
        {"not a JPEG", notJpeg, "jpeg.no-soi", 0, FaultClass::kDamaged},
        {"no marker after a segment", noMarker, "jpeg.no-marker", 20, FaultClass::kDamaged},
        {"cut in the headers", Bytes(good.begin(), good.begin() + 30), "jpeg.segment-past-end", 20,
         FaultClass::kCutShort},
        {"XMP value that is not a number",
         BuildJpeg({XmpSegment(XmpPacketText(XmpAttributes("lots", "72/1", "2"), 4))}),
         "jpeg.xmp-value-not-number", 0, FaultClass::kDamaged},
    };
    for (const CodeCase& each : cases) {
        SCOPED_TRACE(each.name);
        try {
            ReadJpegStores(MemorySource(each.file, "coded.jpg"));
            // Reached when the file was read without an error. The catch below takes the base
            // class, so the class of the fault tells damage from a cut.
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, each.code);
            EXPECT_EQ(error.fault()->offset, each.offset);
            EXPECT_EQ(error.fault()->faultClass, each.faultClass);
        }
    }
}

// Readers disagree on an APP1 segment whose identifier is almost EXIF's: some take a resolution
// from it, or let it hide the EXIF segment after it. info and check list it as a faulty part;
// set refuses the file. A segment further from the identifier is no one's EXIF and stays unread.
TEST(JpegStoresTest, AnApp1SegmentAlmostLikeExifIsAFaultyPart) {
    // Its 150 dpi differs from the 300 in the proper stores, so the odd segment would matter to a
    // reader that used it.
    const Bytes block = ExifBlock(ByteOrder::kLittleEndian, 150, 150);
    for (const std::string& identifier : testing::ExifLikeIdentifiers()) {
        SCOPED_TRACE(testing::PrintableText(identifier));
        const Bytes file =
            BuildJpeg({JfifSegment(1, 300, 300), testing::App1Segment(identifier, block),
                       ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 300, 300))});
        const MemorySource source(file, "near.jpg");
        const FileStores found = ReadStoresKeepingFaultyParts(source, kJpegFormat);
        // JFIF and the true EXIF after the odd segment. The near miss must neither add a store nor
        // hide the one that follows.
        EXPECT_EQ(found.stores.size(), 2u);
        ASSERT_EQ(found.faultyParts.size(), 1u);
        const FaultyPart& part = found.faultyParts[0];
        // SOI takes 2 bytes and the JFIF segment 18.
        EXPECT_EQ(part.offset, 20u);
        EXPECT_EQ(part.faultClass, FaultClass::kUnsupported);
        ASSERT_TRUE(part.fault.has_value());
        EXPECT_EQ(part.fault->code, "jpeg.exif-like-identifier");
        EXPECT_NE(part.message.find("\"near.jpg\" has an APP1 segment at offset 20"),
                  std::string::npos)
            << part.message;
        EXPECT_THROW(ReadJpegStores(source), UnsupportedFormatError);
        EXPECT_THROW(PlanJpegResolution(source, {300, 300, false}), UnsupportedFormatError);
    }
    using namespace std::string_literals;
    // A changed letter, text in front and a name cut short. The s literals keep the zero bytes, so
    // these identifiers reach the file in full.
    for (const std::string& identifier : {"Exig\0\0"s, "abcdeExif\0\0"s, "Exi"s}) {
        SCOPED_TRACE(testing::PrintableText(identifier));
        const Bytes file =
            BuildJpeg({JfifSegment(1, 300, 300), testing::App1Segment(identifier, block)});
        const FileStores found =
            ReadStoresKeepingFaultyParts(MemorySource(file, "far.jpg"), kJpegFormat);
        // The JFIF alone: the EXIF block behind such an identifier is passed over without a
        // complaint.
        EXPECT_EQ(found.stores.size(), 1u);
        EXPECT_TRUE(found.faultyParts.empty());
    }
}

// An APP1 segment that exiftool reads as XMP without XMP's identifier: the others skip it, so
// it is a faulty part too; one that holds no TIFF property, or extended XMP, is not.
TEST(JpegStoresTest, AnApp1SegmentExiftoolReadsAsXmpIsAFaultyPart) {
    // Holds TIFF properties at 150 dpi, which makes the segment matter. The same kind of packet
    // without them is used below as the case to let pass.
    const std::string packet = XmpPacketText(XmpAttributes("150/1", "150/1", "2"), 20);
    const Bytes packetBytes(packet.begin(), packet.end());
    for (const std::string& identifier : testing::XmpLikeIdentifiers()) {
        SCOPED_TRACE(testing::PrintableText(identifier));
        const Bytes file =
            BuildJpeg({JfifSegment(1, 300, 300), testing::App1Segment(identifier, packetBytes)});
        const MemorySource source(file, "near.jpg");
        const FileStores found = ReadStoresKeepingFaultyParts(source, kJpegFormat);
        EXPECT_EQ(found.stores.size(), 1u);
        ASSERT_EQ(found.faultyParts.size(), 1u);
        ASSERT_TRUE(found.faultyParts[0].fault.has_value());
        EXPECT_EQ(found.faultyParts[0].fault->code, "jpeg.xmp-like-identifier");
        EXPECT_EQ(found.faultyParts[0].offset, 20u);
        EXPECT_THROW(PlanJpegResolution(source, {300, 300, false}), UnsupportedFormatError);
    }
    const std::string plain = XmpPacketText("<rdf:Description rdf:about=\"\"/>", 20);
    // The lengths 35 and 20 are given so that the closing zero byte becomes part of the
    // identifier. The first pair has the TIFF properties but is extended XMP with no main packet
    // that names it; the second has an unknown identifier and no TIFF property.
    for (const auto& [identifier, body] :
         {std::pair{std::string("http://ns.adobe.com/xmp/extension/\0", 35), packetBytes},
          std::pair{std::string("http://example.com/\0", 20), Bytes(plain.begin(), plain.end())}}) {
        SCOPED_TRACE(testing::PrintableText(identifier));
        const Bytes file =
            BuildJpeg({JfifSegment(1, 300, 300), testing::App1Segment(identifier, body)});
        const FileStores found =
            ReadStoresKeepingFaultyParts(MemorySource(file, "far.jpg"), kJpegFormat);
        EXPECT_TRUE(found.faultyParts.empty());
    }
}

// exiftool joins extended XMP (APP1 segments "http://ns.adobe.com/xmp/extension/", each a GUID,
// the full length, the piece's offset and the piece) to the main packet and lists a resolution
// from it; the other readers ignore it. Extended XMP holding the TIFF namespace, also split
// between two pieces, is a faulty part; extended XMP without it (Photoshop's history, Camera
// Raw settings) is not.
TEST(JpegStoresTest, ExtendedXmpWithTiffPropertiesIsAFaultyPart) {
    const std::string extension("http://ns.adobe.com/xmp/extension/\0", 35);
    const std::string text = XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 0);
    // Builds the piece of text from one position to another. The 32 letters stand where the GUID
    // goes and match the value in main, and the two numbers after them are the full length and
    // this piece's start.
    const auto piece = [&](std::size_t from, std::size_t to) {
        Bytes bytes(32, 'A');
        // Both numbers are 32 bits with the highest byte first, and the full length has to come
        // before the offset.
        for (const std::size_t field : {text.size(), from}) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                bytes.push_back(static_cast<std::uint8_t>(field >> shift));
            }
        }
        bytes.insert(bytes.end(), text.begin() + static_cast<long>(from),
                     text.begin() + static_cast<long>(to));
        return testing::App1Segment(extension, bytes);
    };
    // Falls five characters into the namespace's address, so neither piece holds it whole. A
    // search through single segments would miss it.
    const std::size_t split = text.find("ns.adobe.com/tiff") + 5;
    // Names the extension by the same 32 letters and has no TIFF property of its own, so the
    // finding can come from the extension alone.
    const Bytes main = XmpSegment(XmpPacketText(
        "<rdf:Description rdf:about=\"\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
        "xmpNote:HasExtendedXMP=\"" +
            std::string(32, 'A') + "\"/>",
        0));
    // In the second case the first piece stands ahead of the main packet, so the reader cannot
    // count on the packet coming first.
    const std::vector<std::pair<const char*, std::vector<Bytes>>> cases{
        {"whole", {main, piece(0, text.size())}},
        {"split in the namespace", {piece(0, split), main, piece(split, text.size())}},
    };
    for (const auto& [name, pieces] : cases) {
        SCOPED_TRACE(name);
        std::vector<Bytes> segments{JfifSegment(1, 300, 300)};
        segments.insert(segments.end(), pieces.begin(), pieces.end());
        const Bytes file = BuildJpeg(segments);
        const MemorySource source(file, "extended.jpg");
        // The faulty part is the extension segment the namespace was found in: the last.
        const std::uint64_t last =
            file.size() - testing::PlainJpeg().rest.size() - pieces.back().size();
        // One store is expected, the JFIF, beside the one faulty part.
        testing::ExpectOneUnsupportedPart(
            [&] { return ReadStoresKeepingFaultyParts(source, kJpegFormat); },
            [&] {
                return PlanJpegResolution(source, {300, 300, false});
            },
            1, "jpeg.extended-xmp-resolution", last);
    }
    // Extended XMP without the namespace, and with it where no main packet names its GUID
    // (exiftool: "Ignored non-standard extended XMP").
    const std::string history = XmpPacketText("<rdf:Description rdf:about=\"\"/>", 0);
    // The same layout as the pieces above, with the full length and the offset both zero, and a
    // packet without the TIFF namespace behind it.
    Bytes plain(32, 'A');
    plain.insert(plain.end(), 8, 0);
    plain.insert(plain.end(), history.begin(), history.end());
    // Each file lacks one of the two conditions: the first has no TIFF namespace, and the second
    // has no main packet to name the extension.
    for (const Bytes& file :
         {BuildJpeg({JfifSegment(1, 300, 300), main, testing::App1Segment(extension, plain)}),
          BuildJpeg({JfifSegment(1, 300, 300), piece(0, text.size())})}) {
        const MemorySource source(file, "plain.jpg");
        EXPECT_TRUE(ReadStoresKeepingFaultyParts(source, kJpegFormat).faultyParts.empty());
        // Also shows that the file can still be set, not just read: 300 dpi in JFIF against a
        // target of 72 gives edits.
        EXPECT_FALSE(PlanJpegResolution(source, {72, 72, false}).Empty());
    }
}

// A SPIFF header (APP8 "SPIFF\0", ISO/IEC 10918-3): exiftool 12.57 lists its XResolution,
// YResolution and ResolutionUnit ([SPIFF]), libjpeg's readers and Pillow skip it.
TEST(JpegStoresTest, ASpiffHeaderIsAFaultyPart) {
    // Version 1.2, profile, 3 components, 2 bytes exiftool skips, height and width (4 bytes
    // each), colour space, bits per sample, compression, unit 1 (inch), Y and X 72 (4 each).
    Bytes spiff{'S', 'P', 'I', 'F', 'F', 0, 1, 2, 1, 3, 0, 0, 0, 0, 0, 16, 0, 0, 0, 16, 3, 8, 5, 1};
    spiff.insert(spiff.end(), {0, 0, 0, 72, 0, 0, 0, 72});
    // The header is put directly after SOI, ahead of JFIF, which is why the faulty part is
    // expected at offset 2.
    const Bytes file = BuildJpeg({testing::JpegSegment(0xE8, spiff), JfifSegment(1, 300, 300)});
    const MemorySource source(file, "spiff.jpg");
    testing::ExpectOneUnsupportedPart(
        [&] { return ReadStoresKeepingFaultyParts(source, kJpegFormat); },
        [&] {
            return PlanJpegResolution(source, {300, 300, false});
        },
        1, "jpeg.spiff-header", 2);
}

// An APP0 segment "JFIF" without its zero byte: Pillow reads it, the others skip it.
TEST(JpegStoresTest, AnApp0SegmentAlmostLikeJfifIsAFaultyPart) {
    const Bytes file = BuildJpeg({testing::JfifWithoutZeroSegment(150),
                                  ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 300, 300))});
    const MemorySource source(file, "near.jpg");
    const FileStores found = ReadStoresKeepingFaultyParts(source, kJpegFormat);
    // The one store is the EXIF. The APP0 segment must not be read as JFIF, or there would be two.
    EXPECT_EQ(found.stores.size(), 1u);
    ASSERT_EQ(found.faultyParts.size(), 1u);
    ASSERT_TRUE(found.faultyParts[0].fault.has_value());
    EXPECT_EQ(found.faultyParts[0].fault->code, "jpeg.jfif-like-identifier");
    EXPECT_EQ(found.faultyParts[0].offset, 2u);
    EXPECT_THROW(PlanJpegResolution(source, {300, 300, false}), UnsupportedFormatError);
}

// Looks at the files directly in the folder and does not go into subfolders, so the damaged file
// under regressions stays out; the tests that use this list expect the files to read without
// error. The order of the files is not defined.
std::vector<testing::NamedBytes> RealWritersJpegs() {
    std::vector<testing::NamedBytes> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(BMPDPI_TEST_DATA_DIR) + "/jpeg")) {
        if (entry.path().extension() == ".jpg") {
            const std::string name = entry.path().filename().string();
            files.push_back({name, testing::ReadTestData("jpeg/" + name)});
        }
    }
    return files;
}

// Both reading and planning have to report the cut as TruncatedFileError, a type of its own, so a
// cut picture is not taken for one damaged in another way.
void ExpectCutShort(const Bytes& file) {
    const MemorySource source(file, "cut.jpg");
    for (const bool planning : {false, true}) {
        try {
            if (planning) {
                PlanJpegResolution(source, {300, 300, false});
            } else {
                ReadJpegStores(source);
            }
            ADD_FAILURE() << (planning ? "planned" : "read");
        } catch (const TruncatedFileError& error) {
            EXPECT_NE(std::string(error.what()).find("\"cut.jpg\" is cut short"), std::string::npos)
                << error.what();
        }
    }
}

TEST(JpegStoresTest, AFileCutShortIsRefusedWhereverItIsCut) {
    for (const testing::NamedBytes& file : RealWritersJpegs()) {
        SCOPED_TRACE(file.name);
        const std::size_t scan = file.bytes.size() - testing::JpegScanData(file.bytes).size();
        // The whole file has to read first, or an error on a shortened copy would prove nothing
        // about the cut.
        ASSERT_NO_THROW(ReadJpegStores(MemorySource(file.bytes, "whole.jpg")));
        // In a segment before the scan, in the scan's header, in the data, right before the
        // EOI and inside it.
        for (const std::size_t size :
             {scan / 2, scan + 3, scan + 20, (scan + file.bytes.size()) / 2, file.bytes.size() - 2,
              file.bytes.size() - 1}) {
            SCOPED_TRACE(size);
            ExpectCutShort(Bytes(file.bytes.begin(), file.bytes.begin() + static_cast<long>(size)));
        }
    }
    // A progressive file cut after a whole scan, at the next marker (tables for the next scan).
    const Bytes progressive = testing::ReadTestData("jpeg/cjpeg-progressive.jpg");
    // Where the first scan begins. The search for its end starts two bytes on, past the SOS
    // marker, which would otherwise be found at once.
    const std::size_t firstScan = progressive.size() - testing::JpegScanData(progressive).size();
    std::size_t nextMarker = firstScan + 2;
    // Inside scan data 0xFF 0x00 is a stuffed data byte and 0xFF 0xD0 to 0xFF 0xD7 are restart
    // markers, so neither ends the scan. The loop stops at the first 0xFF followed by something
    // else.
    while (!(progressive[nextMarker] == 0xFF && progressive[nextMarker + 1] != 0 &&
             (progressive[nextMarker + 1] < 0xD0 || progressive[nextMarker + 1] > 0xD7))) {
        ++nextMarker;
    }
    // Makes sure the marker found is not the EOI in the last two bytes. The cut has to fall
    // between scans for this case to differ from the ones above.
    ASSERT_LT(nextMarker, progressive.size() - 2);
    // All that is left parses as complete segments and a complete scan, so only the absence of the
    // EOI gives the cut away.
    ExpectCutShort(Bytes(progressive.begin(), progressive.begin() + static_cast<long>(nextMarker)));
}

TEST(JpegStoresTest, BytesAfterTheEndOfImageAreATrailerNotACut) {
    const std::string text = "trailer: a phone's appended data, \xFF\x00 or \xFF\xD8 inside";
    const Bytes trailer(text.begin(), text.end());
    for (const testing::NamedBytes& file : RealWritersJpegs()) {
        SCOPED_TRACE(file.name);
        Bytes withTrailer = file.bytes;
        testing::Append(withTrailer, trailer);
        const FileStores found = ReadJpegStores(MemorySource(withTrailer, "t.jpg"));
        const Plan plan = PlanJpegResolution(MemorySource(withTrailer, "t.jpg"), {300, 300, false});
        const Bytes output = ApplyPlan(withTrailer, plan);
        // Compared from the back: the trailer has to be the last thing in the output too, byte for
        // byte, though the plan may have moved it.
        EXPECT_TRUE(std::equal(trailer.rbegin(), trailer.rend(), output.rbegin()));
        // The picture and another one after it (a multi-picture file).
        Bytes two = file.bytes;
        // The second picture begins with an SOI behind the first one's EOI, a point the walk must
        // not go beyond.
        testing::Append(two, file.bytes);
        EXPECT_NO_THROW(ReadJpegStores(MemorySource(two, "two.jpg")));
        // A trailer after a cut picture does not make it whole.
        Bytes cut(file.bytes.begin(), file.bytes.end() - 2);
        testing::Append(cut, trailer);
        ExpectCutShort(cut);
    }
}

// The forward scan reads 64 KiB at a time: the EOI, a stuffed 0xFF 0x00 and a restart marker
// each cut by a block's edge are still read as what they are.
TEST(JpegStoresTest, TheForwardScanReadsMarkersAcrossItsBlocks) {
    const Bytes plain = BuildJpeg({JfifSegment(1, 72, 72)});
    const Bytes scan = testing::JpegScanData(plain);
    const std::size_t scanOffset = plain.size() - scan.size();
    // The length of the SOS header, needed to end the copied headers exactly where the compressed
    // data would begin.
    const std::size_t sosLength = SegmentLength(plain, scanOffset);
    const Bytes headers(plain.begin(),
                        plain.begin() + static_cast<long>(scanOffset + 2 + sosLength));
    constexpr std::size_t kBlock = 65536;
    const Bytes trailer{'e', 'n', 'd'};
    // Each sequence ends in an EOI, and three of them put something in front that could hide it: a
    // stuffed byte, a restart marker or a fill byte.
    for (const Bytes& straddling : {Bytes{0xFF, 0xD9}, Bytes{0xFF, 0x00, 0xFF, 0xD9},
                                    Bytes{0xFF, 0xD3, 0xFF, 0xD9}, Bytes{0xFF, 0xFF, 0xD9}}) {
        // With 1 the block ends after the first byte of the sequence, and with 2 after the second,
        // so the edge falls inside a marker or right behind a pair.
        for (const std::size_t before : {1u, 2u}) {
            SCOPED_TRACE(straddling.size() * 10 + before);
            // Starts from the headers alone. The filler added next is 0x5A, which has no 0xFF in
            // it, so the sequence holds the first marker after the SOS header.
            Bytes file = headers;
            // The first block begins at the SOS marker; straddling starts `before` bytes before
            // the block's end.
            file.resize(scanOffset + kBlock - before, 0x5A);
            testing::Append(file, straddling);
            Bytes complete = file;
            testing::Append(complete, trailer);
            EXPECT_NO_THROW(ReadJpegStores(MemorySource(complete, "x.jpg")));
            // With one byte less there is no complete EOI, and the trailer that follows must not
            // make up for it.
            file.resize(file.size() - 1);  // the EOI's second byte gone
            testing::Append(file, trailer);
            ExpectCutShort(file);
        }
    }
}

TEST(JpegStoresTest, TheForwardScanStepsOverAtMostTheSegmentLimit) {
    const Bytes plain = BuildJpeg({JfifSegment(1, 72, 72)});
    // Without the last two bytes, the EOI, so that segments can be added behind the scan and a new
    // EOI after them.
    const Bytes beforeEoi(plain.begin(), plain.end() - 2);
    // The first SOS is the first of the segments counted.
    for (const std::size_t segments : {kMaxJpegSegments - 1, kMaxJpegSegments}) {
        Bytes file = beforeEoi;
        for (std::size_t i = 0; i < segments; ++i) {
            // The length 2 counts just the length field, so such a comment is four bytes long and
            // the file stays small even at the limit.
            testing::Append(file, {0xFF, 0xFE, 0x00, 0x02});  // empty comments between scans
        }
        testing::Append(file, {0xFF, 0xD9, 't', 'a', 'i', 'l'});
        const MemorySource source(file, "x.jpg");
        // With kMaxJpegSegments - 1 comments the count, SOS included, is exactly the limit and is
        // accepted. One comment more goes past it.
        if (segments < kMaxJpegSegments) {
            EXPECT_NO_THROW(ReadJpegStores(source));
        } else {
            EXPECT_THROW(ReadJpegStores(source), UnsupportedFormatError);
        }
    }
}

TEST(JpegStoresTest, TooManyFillBytesAreRefused) {
    const testing::JpegBase base = testing::PlainJpeg();
    Bytes file = base.soi;
    // Two bytes past the limit, ahead of the first segment. The limit keeps a long run of 0xFF
    // from being stepped through without end.
    testing::Append(file, Bytes(kMaxJpegFillBytes + 2, 0xFF));
    testing::Append(file, base.rest);
    EXPECT_THROW(ReadJpegStores(MemorySource(file, "x.jpg")), UnsupportedFormatError);
}

TEST(JpegStoresTest, MoreStoreSegmentsThanTheLimitAreRefused) {
    // Repeated JFIF segments are each a store of their own, so a file can reach the limit with a
    // single kind.
    const std::vector<Bytes> atLimit(kMaxJpegStoreSegments, JfifSegment(1, 72, 72));
    EXPECT_EQ(ReadJpegStores(MemorySource(BuildJpeg(atLimit), "x.jpg")).stores.size(),
              kMaxJpegStoreSegments);
    std::vector<Bytes> overLimit = atLimit;
    // The extra segment is XMP, which shows that the limit counts the kinds together.
    overLimit.push_back(XmpSegment(XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 0)));
    EXPECT_THROW(ReadJpegStores(MemorySource(BuildJpeg(overLimit), "x.jpg")),
                 UnsupportedFormatError);
}

// The markers a file has before its first scan, standalone ones too.
std::size_t MarkersBeforeScan(const Bytes& jpeg) {
    // Counting starts behind the two bytes of SOI and goes from marker to marker by the length
    // fields. The file needs an SOS, which ends the loop.
    std::size_t markers = 0;
    for (std::size_t at = 2; jpeg[at + 1] != 0xDA; ++markers) {
        at += 2 + SegmentLength(jpeg, at);
    }
    return markers;
}

// What set does at each limit an added JFIF segment could cross: inside it writes a file the
// walk reads again; where the output would cross, the input is refused with the reason; past
// it, the input itself is refused.
TEST(JpegStoresTest, AnAddedJfifSegmentNeverTakesTheOutputPastALimit) {
    const TargetResolution target{300, 300, false};
    const Bytes exif = ExifSegment(ExifBlock(ByteOrder::kBigEndian, 72, 72));
    const Bytes comment = testing::JpegSegment(0xFE, {});
    // The plain file already has its tables and its frame ahead of the scan. They count towards
    // the segment limit, so they are taken off when the comments are numbered below.
    const std::size_t tableMarkers = MarkersBeforeScan(BuildJpeg({}));
    struct Case {
        const char* name;
        Bytes file;
        // False where the input can be read but an added JFIF segment would take the output past a
        // limit.
        bool planned;
    };
    const auto times = [](std::size_t count, const Bytes& segment) {
        return std::vector<Bytes>(count, segment);
    };
    // One below the limit in EXIF, plus a JFIF in front, makes exactly the limit. As JFIF is there
    // already, setting adds nothing and is allowed.
    std::vector<Bytes> jfifAndExif = times(kMaxJpegStoreSegments - 1, exif);
    jfifAndExif.insert(jfifAndExif.begin(), JfifSegment(1, 72, 72));
    // One below a limit leaves room for just the added JFIF. The comments reach the limit on all
    // segments without being stores, so the two limits are tested apart.
    const std::vector<Case> cases{
        {"EXIF segments one below the limit", BuildJpeg(times(kMaxJpegStoreSegments - 1, exif)),
         true},
        {"EXIF segments at the limit", BuildJpeg(times(kMaxJpegStoreSegments, exif)), false},
        {"JFIF and EXIF at the limit", BuildJpeg(jfifAndExif), true},
        {"segments one below the limit",
         BuildJpeg(times(kMaxJpegSegments - tableMarkers - 1, comment)), true},
        {"segments at the limit", BuildJpeg(times(kMaxJpegSegments - tableMarkers, comment)),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemorySource source(c.file, "many.jpg");
        // The inputs that cannot be planned must still be readable, so the refusal is due to the
        // added segment and not to the input.
        ASSERT_NO_THROW(ReadJpegStores(source));
        if (!c.planned) {
            try {
                PlanJpegResolution(source, target);
                ADD_FAILURE() << "planned";
            } catch (const UnsupportedFormatError& error) {
                EXPECT_NE(std::string(error.what()).find("no JFIF segment, and with one added"),
                          std::string::npos)
                    << error.what();
            }
            continue;
        }
        const Bytes output = ApplyPlan(c.file, PlanJpegResolution(source, target));
        const FileStores after = ReadJpegStores(MemorySource(output, "out.jpg"));
        // The added JFIF has to lead the stores, and the following plan finds nothing to do, even
        // with the file at its limit.
        EXPECT_EQ(after.stores[0].kind, kJfifStore);
        EXPECT_TRUE(PlanJpegResolution(MemorySource(output, "out.jpg"), target).Empty());
    }
    // One comment more than the file at the limit, so reading fails before there is a question of
    // adding anything.
    const Bytes pastTheLimit = BuildJpeg(times(kMaxJpegSegments - tableMarkers + 1, comment));
    EXPECT_THROW(ReadJpegStores(MemorySource(pastTheLimit, "x.jpg")), UnsupportedFormatError);
}

// An XMP segment that must grow by 2 bytes (72/1 to 300/1 twice, no padding): it may reach
// 65535 bytes, the most its length field holds, and no more.
TEST(JpegStoresTest, AGrowingXmpSegmentStopsAtItsLengthField) {
    const TargetResolution target{300, 300, false};
    const auto withLength = [](std::size_t length) {
        std::string packet = XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 0);
        // The filler comment brings the segment to the wanted length: 2 bytes for the length
        // field, 29 for the identifier, and 7 of the room for the comment's own delimiters.
        const std::size_t room = length - 2 - 29 - packet.size();
        packet.insert(packet.find("<rdf:RDF"), "<!--" + std::string(room - 7, 'c') + "-->");
        return BuildJpeg({JfifSegment(1, 300, 300), XmpSegment(packet)});
    };
    for (const std::size_t length : {65532u, 65533u, 65534u, 65535u}) {
        SCOPED_TRACE(length);
        const Bytes file = withLength(length);
        ASSERT_EQ(SegmentLength(file, 20), length);
        // 65533 grows to 65535 and is the last to pass. 65534 would need 65536, which 16 bits
        // cannot hold.
        if (length + 2 > 65535) {
            EXPECT_THROW(PlanJpegResolution(MemorySource(file, "x.jpg"), target),
                         UnsupportedFormatError);
            continue;
        }
        const Bytes output =
            ApplyPlan(file, PlanJpegResolution(MemorySource(file, "x.jpg"), target));
        // The length field has to tell the new size, or the walk would look for the next marker
        // two bytes too early.
        EXPECT_EQ(SegmentLength(output, 20), length + 2);
        EXPECT_EQ(ReadJpegStores(MemorySource(output, "x.jpg")).stores[1].x, 300);
        EXPECT_TRUE(PlanJpegResolution(MemorySource(output, "x.jpg"), target).Empty());
    }
}

TEST(JpegStoresTest, ResolutionsJfifCannotHoldAreRangeErrors) {
    // A file without stores, so the plan has to add a JFIF segment and its limits apply.
    const Bytes file = BuildJpeg({});
    const MemorySource source(file, "x.jpg");
    // 0.4 rounds to 0, which is no density, and 65536 is one more than a 16-bit field holds. 65535
    // is the largest that fits.
    EXPECT_THROW(PlanJpegResolution(source, {0.4, 300, false}), RangeError);
    EXPECT_THROW(PlanJpegResolution(source, {65536, 300, false}), RangeError);
    EXPECT_NO_THROW(PlanJpegResolution(source, {65535, 300, false}));
}

TEST(JpegStoresTest, AnXmpSegmentGrowsUpToTheSegmentLimit) {
    // "72/1" becomes "300/1" twice: 2 bytes more, to just inside, at and just past 65535.
    for (const std::size_t past : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(past);
        std::string packet = XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 0);
        // Starts from 65532 so that the growth by two bytes ends at 65534, 65535 and 65536 for the
        // three values of past.
        const std::size_t room = 65532 + past - 2 - 29 - packet.size();
        packet.insert(packet.find("<rdf:RDF"), "<!--" + std::string(room - 7, 'c') + "-->");
        const Bytes file = BuildJpeg({JfifSegment(1, 300, 300), XmpSegment(packet)});
        ASSERT_EQ(SegmentLength(file, 20), 65532 + past);
        const MemorySource source(file, "x.jpg");
        if (past < 2) {
            const Bytes output = ApplyPlan(file, PlanJpegResolution(source, {300, 300, false}));
            // The segment is as long as the two added characters require, with no padding put in
            // beside them.
            EXPECT_EQ(SegmentLength(output, 20), 65534 + past);
            EXPECT_EQ(ReadJpegStores(MemorySource(output, "out.jpg")).stores[1].rawText,
                      "300/1 x 300/1, ResolutionUnit 2");
        } else {
            EXPECT_THROW(PlanJpegResolution(source, {300, 300, false}), UnsupportedFormatError);
        }
    }
}

// Found by the fuzz target: an EXIF block whose IFD1 starts inside IFD0's entries, so that the
// ResolutionUnit written in IFD0's entry wrote into IFD1 too. Refused as damaged.
TEST(JpegStoresTest, ADirectoryOverIfd0sEntriesIsRefused) {
    // Loaded by its own name from the subfolder that RealWritersJpegs does not enter. The message
    // is checked and not just the type, since other damage would raise the same error.
    const Bytes file = testing::ReadTestData("jpeg/regressions/exif-ifd1-over-ifd0.jpg");
    try {
        PlanJpegResolution(MemorySource(file, "overlap.jpg"), {300, 300, false});
        ADD_FAILURE() << "planned";
    } catch (const MalformedFileError& error) {
        EXPECT_NE(std::string(error.what()).find("IFD1 over the entries of IFD0"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace bmpdpi::stores
