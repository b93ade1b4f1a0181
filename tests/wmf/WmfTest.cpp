/*
 * Checks how TMetafile loads, sizes, saves and draws Windows metafiles, mostly by building a file
 * record by record, loading it, rendering it to an image and probing single pixels. Painting()
 * starts most pictures with two selected objects, so objects added after it count from slot 2. Box
 * and position parameters are written last argument first (bottom, right, top, left; y before x),
 * while polygon points keep x before y. The remaining tests cover real files with reference
 * pictures, refused files, short records, and limits on pixels and drawing time.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "FuzzFindings.h"
#include "GuiApplication.h"
#include "HoleGrid.h"
#include "MetafileReference.h"
#include "ReferenceImage.h"
#include "ThreadCpuClock.h"
#include "WmfBuilder.h"
#include "formats/core/Errors.h"
#include "platform/gdi/GdiPlayer.h"
#include "platform/metafile/Metafile.h"

namespace bmpdpi {
namespace {

// Registered while statics are initialised, because GoogleTest needs its environments before the
// tests start to run. GoogleTest owns the object and deletes it; the constant merely gives the
// call a place to run.
const testing::Environment* const kApplication =
    testing::AddGlobalTestEnvironment(new test::GuiApplicationEnvironment);

const std::string kDataDir = std::string(BMPDPI_TEST_DATA_DIR) + "/wmf/";

// Render fills its image with transparent before drawing, so this value at a probe means that
// nothing was painted there.
constexpr QRgb kTransparent = 0;
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kGreen = 0xFF00FF00;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kWhite = 0xFFFFFFFF;

// A COLORREF as the two parameter words records carry it, low word first.
std::vector<int> Colour(QRgb rgb) {
    // Red is the low byte and green the high byte of the first word, and blue is alone in the
    // second: kGreen gives {0xFF00, 0} and kBlue gives {0, 0xFF}.
    return {qRed(rgb) | qGreen(rgb) << 8, qBlue(rgb)};
}
std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> words;
    for (const auto& part : parts) {
        words.insert(words.end(), part.begin(), part.end());
    }
    return words;
}

constexpr std::uint16_t kCreateBrush = 0x02FC;
constexpr std::uint16_t kCreatePen = 0x02FA;
constexpr std::uint16_t kSelectObject = 0x012D;
constexpr std::uint16_t kRectangle = 0x041B;
const std::vector<int> srcCopy = {0x0020, 0x00CC};  // SRCCOPY, low word first

// Selects a solid brush of the colour and a null pen, in slots 0 and 1 of a fresh table.
constexpr std::uint16_t kCreateRegion = 0x06FF;
constexpr std::uint16_t kFillRegion = 0x0228;
constexpr std::uint16_t kPaintRegion = 0x012B;
constexpr std::uint16_t kSelectClipRegion = 0x012C;

// A region object of two squares, (0, 0)-(30, 30) and (60, 60)-(100, 100), one scan each.
std::vector<int> TwoSquareRegion() {
    // Eleven header words come first: the fifth is the size in bytes (23 words, so 46), followed
    // by the number of scans, the longest scan's count and the bounds. A scan is its coordinate
    // count, top, bottom, left and right, then the count once more. Whoever changes a scan has to
    // keep these numbers in step.
    return {0, 6, 0, 0, 46, 2, 2, 0, 0, 100, 100, 2, 0, 30, 0, 30, 2, 2, 60, 100, 60, 100, 2};
}

// Pen style 5 is the null pen, so shapes get no outline and a probe inside one sees the brush
// colour alone. Create records do not name a slot: the brush lands in 0 and the pen in 1 because
// the table is empty, and the next object lands in 2.
test::WmfBuilder Painting(QRgb brush = kRed) {
    test::WmfBuilder builder;
    builder.Add(kCreateBrush, Join({{0}, Colour(brush), {0}}))
        .Add(kSelectObject, {0})
        .Add(kCreatePen, Join({{5, 0, 0}, Colour(kBlue)}))
        .Add(kSelectObject, {1});
    return builder;
}

// A solid pen of the colour and width, selected.
void SelectPen(test::WmfBuilder& builder, QRgb colour, int width, int slot) {
    // The slot is the one the new pen will land in, which is the lowest free one: 2 after
    // Painting(), 0 in an empty builder. A wrong number would select some other object or none.
    builder.Add(kCreatePen, Join({{0, width, 0}, Colour(colour)})).Add(kSelectObject, {slot});
}

std::vector<std::uint8_t> Quadrants() {
    // Top row red and green, bottom row blue and white. Four different colours show up a picture
    // that is flipped, mirrored or has red and blue exchanged.
    return test::MakePackedDib24(2, 2, [](int x, int y) -> std::uint32_t {
        return y == 0 ? (x == 0 ? 0xFF0000 : 0x00FF00) : (x == 0 ? 0x0000FF : 0xFFFFFF);
    });
}

struct Check {
    int x;
    int y;
    QRgb expected;
};

// The cases use Build's default bounds of 100 by 100 units at 96 per inch, so one logical unit is
// one pixel and the probes can be read directly against the record's coordinates.
TEST(WmfRecords, EachKindOfRecordDrawsWhereItShould) {
    struct Case {
        const char* name;
        std::function<test::WmfBuilder()> build;
        std::vector<Check> checks;
    };

    const Case cases[] = {
        {"rectangle",
         [] {
             // Bottom 60, right 50, top 20, left 10: the rectangle covers x 10 to 50 and y 20 to
             // 60, so (30, 40) is inside and (70, 40) is to its right.
             return Painting().Add(kRectangle, {60, 50, 20, 10});
         },
         {{30, 40, kRed}, {70, 40, kTransparent}}},
        {"ellipse",
         [] {
             return Painting().Add(0x0418, {80, 80, 20, 20});
         },
         {{50, 50, kRed}, {22, 22, kTransparent}}},
        {"rounded rectangle",
         [] {
             // The first two words are the height and width of the corner ellipse. Its radius of
             // 15 puts the corner's centre at (35, 35), almost 20 pixels from (21, 21), so that
             // probe falls in the part cut off.
             return Painting().Add(0x061C, {30, 30, 80, 80, 20, 20});
         },
         {{50, 50, kRed}, {50, 21, kRed}, {21, 21, kTransparent}}},
        {"polygon",
         [] {
             // A count, then points with x first. The long side is the line x + y = 100, which
             // separates (20, 20) from (80, 80).
             return Painting().Add(0x0324, {3, 10, 10, 90, 10, 10, 90});
         },
         {{20, 20, kRed}, {80, 80, kTransparent}}},
        {"poly-polygon with a hole, alternate filling",
         [] {
             // The number of polygons, the point count of each, then all points. Alternate filling
             // is the default: a ray from the centre crosses both outlines, an even number, so the
             // inner square stays empty.
             return Painting().Add(
                 0x0538, {2, 4, 4, 10, 10, 90, 10, 90, 90, 10, 90, 40, 40, 60, 40, 60, 60, 40, 60});
         },
         {{20, 20, kRed}, {50, 50, kTransparent}}},
        {"poly-polygon with winding filling",
         [] {
             // The same squares with fill mode 2. Both run in the same direction, so the centre
             // has a winding number of two and is filled.
             return Painting()
                 .Add(0x0106, {2})
                 .Add(0x0538,
                      {2, 4, 4, 10, 10, 90, 10, 90, 90, 10, 90, 40, 40, 60, 40, 60, 60, 40, 60});
         },
         {{20, 20, kRed}, {50, 50, kRed}}},
        {"polyline",
         [] {
             auto b = Painting();
             SelectPen(b, kBlue, 6, 2);
             return b.Add(0x0325, {2, 10, 50, 90, 50});
         },
         {{50, 50, kBlue}, {50, 40, kTransparent}}},
        {"move and line",
         [] {
             // Both points are y first, so the line runs down x = 50 from y 10 to y 90. With the
             // coordinates exchanged it would be horizontal and cover (40, 50) as well.
             auto b = Painting();
             SelectPen(b, kBlue, 4, 2);
             return b.Add(0x0214, {10, 50}).Add(0x0213, {90, 50});
         },
         {{50, 50, kBlue}, {40, 50, kTransparent}}},
        {"arc, counter-clockwise from the right to the left",
         [] {
             // The words are end point, start point and box, each y first: from (90, 50) to (10,
             // 50) on a circle of radius 40. Counter-clockwise passes over the top at (50, 10);
             // the other direction would mark (50, 90).
             auto b = Painting();
             SelectPen(b, kBlue, 4, 2);
             return b.Add(0x0817, {50, 10, 50, 90, 90, 90, 10, 10});
         },
         {{50, 10, kBlue}, {50, 90, kTransparent}}},
        {"pie",
         [] {
             return Painting().Add(0x081A, {50, 10, 50, 90, 90, 90, 10, 10});
         },
         {{50, 30, kRed}, {50, 70, kTransparent}}},
        {"chord",
         [] {
             // The end point is the top of the circle here, so the chord is the line x - y = 40.
             // (78, 28) lies beyond it and inside the circle, while the centre is on the empty
             // side. A pie would have reached the centre.
             return Painting().Add(0x0830, {10, 50, 50, 90, 90, 90, 10, 10});
         },
         {{78, 28, kRed}, {50, 50, kTransparent}}},
        {"window extent scales",
         [] {
             // A window of 1000 units over 100 pixels divides by ten, so the rectangle lands on x
             // 10 to 50 and y 20 to 60.
             return Painting()
                 .Add(0x020B, {0, 0})
                 .Add(0x020C, {1000, 1000})
                 .Add(kRectangle, {600, 500, 200, 100});
         },
         {{30, 40, kRed}, {70, 40, kTransparent}, {30, 70, kTransparent}}},
        {"window origin moves",
         [] {
             // The window origin is subtracted: -10 to 10 becomes 40 to 60. The viewport origin in
             // the next case is added instead, moving 0 to 20 to 50 to 70.
             return Painting().Add(0x020B, {-50, -50}).Add(kRectangle, {10, 10, -10, -10});
         },
         {{50, 50, kRed}, {20, 20, kTransparent}}},
        {"viewport origin moves",
         [] {
             return Painting().Add(0x020D, {50, 50}).Add(kRectangle, {20, 20, 0, 0});
         },
         {{60, 60, kRed}, {10, 10, kTransparent}}},
        {"metric map mode counts y upwards",
         [] {
             // Mode 2 counts tenths of a millimetre, so 100 units are about 38 pixels at 96 per
             // inch, between the two probes. The bottom is -100 because y grows upwards; with y
             // downwards the rectangle would lie above the picture.
             return Painting().Add(0x0103, {2}).Add(kRectangle, {-100, 100, 0, 0});
         },
         {{20, 20, kRed}, {60, 60, kTransparent}}},
        {"saved and restored state",
         [] {
             // The green brush is selected after the save, so restoring (-1 is the latest saved
             // state) has to bring the red one back.
             return Painting()
                 .Add(0x001E, {})
                 .Add(kCreateBrush, Join({{0}, Colour(kGreen), {0}}))
                 .Add(kSelectObject, {2})
                 .Add(0x0127, {-1})
                 .Add(kRectangle, {60, 60, 10, 10});
         },
         {{30, 30, kRed}}},
        {"deleted slot is reused first",
         [] {
             // Slot 2 holds the green brush when slot 0 is deleted. The blue brush must take slot
             // 0, the lowest free one, and not slot 3, or selecting 0 would not give blue.
             return Painting()
                 .Add(kCreateBrush, Join({{0}, Colour(kGreen), {0}}))
                 .Add(0x01F0, {0})
                 .Add(kCreateBrush, Join({{0}, Colour(kBlue), {0}}))
                 .Add(kSelectObject, {0})
                 .Add(kRectangle, {60, 60, 10, 10});
         },
         {{30, 30, kBlue}}},
        {"intersected clip",
         [] {
             return Painting().Add(0x0416, {50, 50, 0, 0}).Add(kRectangle, {100, 100, 0, 0});
         },
         {{25, 25, kRed}, {75, 75, kTransparent}}},
        {"excluded clip",
         [] {
             return Painting().Add(0x0415, {50, 50, 0, 0}).Add(kRectangle, {100, 100, 0, 0});
         },
         {{25, 25, kTransparent}, {75, 75, kRed}}},
        {"region filled with the brush it names",
         [] {
             // The region is in slot 2 and the green brush in slot 3. The brush is never selected,
             // so red squares would mean that the record's own brush was ignored. The last two
             // probes lie inside the region's bounds but outside both squares.
             return Painting()
                 .Add(kCreateRegion, TwoSquareRegion())
                 .Add(kCreateBrush, Join({{0}, Colour(kGreen), {0}}))
                 .Add(kFillRegion, {2, 3});
         },
         {{15, 15, kGreen}, {80, 80, kGreen}, {45, 45, kTransparent}, {80, 15, kTransparent}}},
        {"region painted with the selected brush",
         [] { return Painting().Add(kCreateRegion, TwoSquareRegion()).Add(kPaintRegion, {2}); },
         {{15, 15, kRed}, {80, 80, kRed}, {45, 45, kTransparent}}},
        {"region selected as the clip",
         [] {
             return Painting()
                 .Add(kCreateRegion, TwoSquareRegion())
                 .Add(kSelectClipRegion, {2})
                 .Add(kRectangle, {100, 100, 0, 0});
         },
         {{15, 15, kRed}, {80, 80, kRed}, {45, 45, kTransparent}}},
        {"region cut short still takes its object slot",
         [] {
             std::vector<int> cut = TwoSquareRegion();
             // Dropping 7 of the 23 words removes the second scan and the closing count of the
             // first.
             cut.resize(cut.size() - 7);
             // The damaged region must still use up slot 2, as later records count on it. The
             // green rectangle proves that the brush landed in slot 3, and the empty (15, 15) that
             // filling the damaged region painted nothing.
             return Painting()
                 .Add(kCreateRegion, cut)
                 .Add(kCreateBrush, Join({{0}, Colour(kGreen), {0}}))
                 .Add(kFillRegion, {2, 3})
                 .Add(kSelectObject, {3})
                 .Add(kRectangle, {60, 60, 40, 40});
         },
         {{50, 50, kGreen}, {15, 15, kTransparent}}},
        {"unknown records are skipped",
         [] {
             // One skipped record carries parameters and one has none. The rectangle behind them
             // draws only if the reader steps over both by their stated sizes.
             return Painting()
                 .Add(0x0626, {1, 2, 3})
                 .Add(0x7777, {})
                 .Add(kRectangle, {60, 60, 10, 10});
         },
         {{30, 30, kRed}}},
        {"pixel",
         [] {
             // The colour comes first, then y 5 and x 7, hence the probe at (7, 5).
             return Painting().Add(0x041F, Join({Colour(kGreen), {5, 7}}));
         },
         {{7, 5, kGreen}, {8, 5, kTransparent}}},
        {"pattern fill",
         [] {
             // The raster operation 0x00F00021 (PATCOPY), low word first, paints the selected
             // brush over 20 by 20 pixels from (10, 10).
             return Painting().Add(0x061D, {0x0021, 0x00F0, 20, 20, 10, 10});
         },
         {{15, 15, kRed}, {35, 35, kTransparent}}},
        {"StretchDIB",
         [] {
             // After the operation come the colour usage, source height, width, y and x, then the
             // same four for the target. Two source pixels stretched to 40 make blocks of 20, so
             // the probes at 15 and 45 fall in different blocks.
             return Painting().AddBytes(0x0F43, Join({srcCopy, {0, 2, 2, 0, 0, 40, 40, 10, 10}}),
                                        Quadrants());
         },
         {{15, 15, kRed},
          {45, 15, kGreen},
          {15, 45, kBlue},
          {45, 45, kWhite},
          {70, 70, kTransparent}}},
        {"DIBStretchBlt",
         [] {
             // The same picture as StretchDIB, but this record has no colour usage word; an extra
             // 0 here would shift the parameters after it.
             return Painting().AddBytes(0x0B41, Join({srcCopy, {2, 2, 0, 0, 40, 40, 10, 10}}),
                                        Quadrants());
         },
         {{15, 15, kRed}, {45, 15, kGreen}, {15, 45, kBlue}, {45, 45, kWhite}}},
        {"DIBBitBlt",
         [] {
             // Source y and x, then height, width and target: there is no scaling, so neighbouring
             // pixels show neighbouring source colours and (12, 12) is already outside.
             return Painting().AddBytes(0x0940, Join({srcCopy, {0, 0, 2, 2, 10, 10}}), Quadrants());
         },
         {{10, 10, kRed}, {11, 10, kGreen}, {10, 11, kBlue}, {12, 12, kTransparent}}},
        {"SetDIBitsToDevice",
         [] {
             return Painting().AddBytes(0x0D33, {0, 2, 0, 0, 0, 2, 2, 10, 10}, Quadrants());
         },
         {{10, 10, kRed}, {11, 10, kGreen}, {10, 11, kBlue}}},
        {"DIB pattern brush",
         [] {
             return Painting()
                 .AddBytes(0x0142, {5, 0},
                           test::MakePackedDib24(2, 2, [](int, int) { return 0x00FF00u; }))
                 .Add(kSelectObject, {2})
                 .Add(kRectangle, {60, 60, 10, 10});
         },
         {{30, 30, kGreen}, {80, 80, kTransparent}}},
        {"no drawing records at all",
         [] { return test::WmfBuilder().Add(0x0103, {8}); },
         {{50, 50, kTransparent}}},
    };
    // Loading, size, unchanged saving and drawing are checked for each case. The probes compare
    // exact colours, so they have to stay clear of edges that may be smoothed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = c.build().Build();
        TMetafile metafile;
        test::LoadBytes(metafile, bytes);
        EXPECT_FALSE(metafile.Enhanced());
        EXPECT_EQ(metafile.Width(), 100);
        EXPECT_EQ(metafile.Height(), 100);
        EXPECT_EQ(test::SavedBytes(metafile), bytes);
        const QImage image = test::Render(metafile);
        test::KeepRendering(image, std::string("wmf-") + c.name);
        for (const Check& check : c.checks) {
            EXPECT_EQ(image.pixel(check.x, check.y), check.expected)
                << "at " << check.x << ", " << check.y;
        }
    }
}

// Counts pixels of a colour close to the given one inside a rectangle.
TEST(WmfRecords, TextIsDrawnWithItsFontColourAlignmentAndBackground) {
    // Five words of height, width, escapement, orientation and weight are followed by eight option
    // bytes left at zero and the face name. sizeof counts the terminating zero, so the name takes
    // 12 bytes, or six words. A negative height asks for a character height rather than a cell
    // height.
    const auto font = [](int height, int escapement) {
        std::vector<int> words = {height, 0, escapement, 0, 700, 0, 0, 0, 0};
        const char face[] = "DejaVu Sans";
        for (std::size_t index = 0; index < sizeof(face); index += 2) {
            words.push_back(face[index] | (index + 1 < sizeof(face) ? face[index + 1] : 0) << 8);
        }
        return words;
    };
    const auto text = Painting()
                          .Add(0x0209, Colour(kBlue))
                          .Add(0x0102, {1})
                          .Add(0x02FB, font(-30, 0))
                          .Add(kSelectObject, {2})
                          .Add(0x0521, {2, 'H' | 'I' << 8, 10, 10})
                          .Build();
    TMetafile metafile;
    test::LoadBytes(metafile, text);
    QImage image = test::Render(metafile);
    test::KeepRendering(image, "wmf-text");
    // Glyph shapes depend on the installed font, so the test counts bluish pixels in an area and
    // does not probe single ones.
    EXPECT_GT(test::CountNear(image, QRect(10, 10, 40, 35), kBlue), 40)
        << "the letters, top-aligned";
    EXPECT_EQ(test::CountNear(image, QRect(0, 50, 100, 50), kBlue), 0) << "nothing below them";

    // ExtTextOut with an opaque rectangle in the background colour, aligned at the baseline.
    const auto extText = Painting()
                             .Add(0x0201, Colour(kGreen))
                             .Add(0x012E, {24})
                             .Add(0x02FB, font(-20, 0))
                             .Add(kSelectObject, {2})
                             .Add(0x0A32, {60, 10, 1, 2, 0, 0, 30, 30, 'A'})
                             .Build();
    // In the ExtTextOut record, 2 is the opaque option and 0, 0, 30, 30 its rectangle, left first.
    // The text stands at (10, 60), outside the rectangle, so the pixel at (5, 5) tests the fill
    // alone. Alignment 24 puts y 60 at the baseline, hence the search above it.
    test::LoadBytes(metafile, extText);
    image = test::Render(metafile);
    test::KeepRendering(image, "wmf-exttext");
    EXPECT_EQ(image.pixel(5, 5), kGreen);
    EXPECT_GT(test::CountNear(image, QRect(10, 40, 20, 21), QColor(Qt::black).rgb()), 10)
        << "the letter above its baseline";
}

TEST(WmfFiles, FilesWrittenByInkscapeAndLibreOfficeLoadSaveUnchangedAndDrawLikeTheReference) {
    // The numbers are the expected width and height. A new entry needs NAME.wmf and
    // NAME.reference.png in the data folder.
    test::ExpectLoadsSavesUnchangedAndDrawsLikeTheReference(
        kDataDir, "wmf", false, "metafile",
        {{"inkscape-shapes", 200, 150}, {"libreoffice-shapes", 187, 137}});
}

TEST(WmfFiles, WithoutAPlaceableHeaderTheWindowGivesTheSize) {
    // The window extent is written height first, so {60, 80} makes a picture 80 wide and 60 high.
    // The rectangle fills its upper left quarter, which the two probes confirm.
    const auto bytes = Painting()
                           .Add(0x0103, {8})
                           .Add(0x020B, {0, 0})
                           .Add(0x020C, {60, 80})
                           .Add(kRectangle, {30, 40, 0, 0})
                           .Build(std::nullopt);
    TMetafile metafile;
    test::LoadBytes(metafile, bytes);
    EXPECT_EQ(metafile.Width(), 80);
    EXPECT_EQ(metafile.Height(), 60);
    const QImage image = test::Render(metafile);
    EXPECT_EQ(image.pixel(20, 15), kRed);
    EXPECT_EQ(image.pixel(60, 45), kTransparent);
}

// Without a placeable header or a window extent nothing states the picture's size: it is what
// the records draw, one logical unit to a pixel.
TEST(WmfFiles, WithoutAnySizeThePictureIsWhatItsRecordsDraw) {
    // The rectangles span x 20 to 60 and y 10 to 40, and x -15 to -5 and y -25 to -5. Together
    // they reach from -15 to 60 and from -25 to 40, which gives 75 by 65, with pixel (0, 0) at the
    // logical point (-15, -25).
    const auto bytes = Painting()
                           .Add(kRectangle, {40, 60, 10, 20})
                           .Add(kRectangle, {-5, -5, -25, -15})
                           .Build(std::nullopt);
    TMetafile metafile;
    test::LoadBytes(metafile, bytes);
    EXPECT_EQ(metafile.Width(), 75);
    EXPECT_EQ(metafile.Height(), 65);
    EXPECT_EQ(test::SavedBytes(metafile), bytes);
    const QImage image = test::Render(metafile);
    EXPECT_EQ(image.pixel(0, 0), kRed) << "the rectangle at (-15, -25)";
    EXPECT_EQ(image.pixel(74, 64), kRed) << "the rectangle's corner at (59, 39)";
    EXPECT_EQ(image.pixel(20, 30), kTransparent) << "between the two";

    TMetafile huge;
    // These corners span 60000 units each way, so the derived size has to be cut to the limit.
    test::LoadBytes(huge,
                    Painting().Add(kRectangle, {30000, 30000, -30000, -30000}).Build(std::nullopt));
    EXPECT_EQ(huge.Width(), 16384) << "the largest picture shown";
    EXPECT_EQ(huge.Height(), 16384);

    TMetafile drawsNothing;
    // A picture without extent is still a loaded file: its width is 0, yet it does not count as
    // empty.
    test::LoadBytes(drawsNothing, Painting().Build(std::nullopt));
    EXPECT_EQ(drawsNothing.Width(), 0);
    EXPECT_FALSE(drawsNothing.Empty());
}

TEST(WmfFiles, PlaceableBoundsAndUnitsPerInchGiveThePixelSizeAndTheDrawingIsClippedToIt) {
    // 1440 units at 1440 per inch are one inch, or 96 pixels, and 720 are 48. The rectangle
    // reaches beyond the bounds on all four sides, so clipping alone decides where red ends.
    const auto bytes = Painting()
                           .Add(kRectangle, {3000, 3000, -1000, -1000})
                           .Build(std::vector<int>{0, 0, 1440, 720}, 1440);
    TMetafile metafile;
    test::LoadBytes(metafile, bytes);
    EXPECT_EQ(metafile.Width(), 96);
    EXPECT_EQ(metafile.Height(), 48);
    // Drawn at (10, 20), the picture covers x 10 to 105 and y 20 to 67. The probes sit on its
    // first and last pixels and just outside them.
    const QImage canvas = test::Render(metafile, {10, 20}, {200, 200});
    EXPECT_EQ(canvas.pixel(10, 20), kRed);
    EXPECT_EQ(canvas.pixel(105, 67), kRed);
    EXPECT_EQ(canvas.pixel(9, 20), kTransparent);
    EXPECT_EQ(canvas.pixel(106, 50), kTransparent);
    EXPECT_EQ(canvas.pixel(50, 68), kTransparent);
}

TEST(WmfFiles, BrokenFilesAreRefusedClearlyAndKeepThePreviousPicture) {
    const std::vector<std::uint8_t> good = Painting().Add(kRectangle, {60, 60, 10, 10}).Build();
    const std::vector<std::uint8_t> bare = Painting().Build(std::nullopt);
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    // A case starts from base and applies edit, if there is one. The flag chooses the expected
    // exception: MalformedFileError when true, UnsupportedFormatError when false.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> base;
        Edit edit;
        bool malformed;
    };
    // The 22-byte placeable header and the 18-byte standard header put the first record at byte
    // 40. This holds for good, but not for bare, which has no placeable header.
    constexpr std::size_t kFirstRecord = 22 + 18;
    const Case cases[] = {
        {"placeable header cut short", good, [](auto& f) { f.resize(12); }, true},
        {"placeable checksum wrong", good, [](auto& f) { f[20] ^= 1; }, true},
        {"zero units per inch", good,
         [](auto& f) {
             test::PutU16(f, 14, 0);
             // XORing out the old value 96 keeps the checksum right, so the file is refused for
             // its zero units and not for a checksum mismatch.
             f[20] ^= static_cast<std::uint8_t>(96);
         },
         true},
        {"empty bounds", test::WmfBuilder().Build(std::vector<int>{5, 5, 5, 80}), nullptr, true},
        {"larger than supported",
         test::WmfBuilder().Build(std::vector<int>{-32000, -32000, 32000, 32000}, 1), nullptr,
         false},
        {"no standard header after it", good, [](auto& f) { f.resize(30); }, true},
        {"standard header of type 3", bare, [](auto& f) { f[0] = 3; }, true},
        {"standard header size not 9 words", bare, [](auto& f) { f[2] = 10; }, true},
        {"version 2.0", bare, [](auto& f) { test::PutU16(f, 4, 0x0200); }, false},
        {"record of 0 words would loop", good, [](auto& f) { test::PutU32(f, kFirstRecord, 0); },
         true},
        {"record shorter than its header", good, [](auto& f) { test::PutU32(f, kFirstRecord, 2); },
         true},
        {"record past the end", good, [](auto& f) { test::PutU32(f, kFirstRecord, 0x10000); },
         true},
        {"record size overflowing", good,
         [](auto& f) { test::PutU32(f, kFirstRecord, 0xFFFFFFFFu); }, true},
        {"file cut inside a record header", good, [](auto& f) { f.resize(kFirstRecord + 4); },
         true},
        {"file cut inside a record", good, [](auto& f) { f.resize(kFirstRecord + 10); }, true},
        {"neither kind of header",
         {'n', 'o', 't', ' ', 'a', ' ', 'm', 'e', 't', 'a',
          'f', 'i', 'l', 'e', '.', '.', '.', '.', '.', '.'},
         nullptr,
         true},
    };
    TMetafile metafile;
    // Loaded once, before the loop: a failed load that changed the picture would show in the check
    // after it.
    test::LoadBytes(metafile, good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.base;
        if (c.edit) {
            c.edit(bytes);
        }
        // Exceptions of another type are not caught here and fail the test. The length check
        // demands a message that says more than a word or two.
        try {
            test::LoadBytes(metafile, bytes);
            ADD_FAILURE() << "loaded";
        } catch (const MalformedFileError& error) {
            EXPECT_TRUE(c.malformed) << error.what();
            EXPECT_GT(std::string(error.what()).size(), 20u);
        } catch (const UnsupportedFormatError& error) {
            EXPECT_FALSE(c.malformed) << error.what();
            EXPECT_GT(std::string(error.what()).size(), 20u);
        }
        EXPECT_EQ(test::SavedBytes(metafile), good);
        EXPECT_EQ(metafile.Width(), 100);
    }
}

TEST(WmfFiles, RecordsTooShortForTheirParametersAreSkippedWithoutHarm) {
    // Each drawing record with fewer parameter words than it needs, and counts that promise more
    // points than the record holds.
    test::WmfBuilder builder = Painting();
    // Each function is added with no words, with one, and with four whose first is 32767, which
    // some of these records read as a count.
    for (std::uint16_t function : std::initializer_list<std::uint16_t>{
             0x041B, 0x0418, 0x061C,        0x0817,      0x081A,       0x0830,
             0x0324, 0x0325, 0x0538,        0x0521,      0x0A32,       0x0F43,
             0x0B41, 0x0940, 0x0D33,        0x0142,      0x02FA,       0x02FB,
             0x02FC, 0x061D, kCreateRegion, kFillRegion, kPaintRegion, kSelectClipRegion}) {
        builder.Add(function, {});
        builder.Add(function, {1});
        builder.Add(function, {0x7FFF, 1, 2, 3});
    }
    // In turn: 32767 polygons with one count given, 32767 points with one given, and a text of
    // 32767 characters with none given.
    builder.Add(0x0538, {0x7FFF, 0x7FFF});
    builder.Add(0x0324, {0x7FFF, 1, 1});
    builder.Add(0x0A32, {0, 0, 0x7FFF, 6, 1, 2, 3, 4});
    // Regions whose scans promise more than the record holds, or more rectangles than a clip may
    // have.
    builder.Add(kCreateRegion, {0, 6, 0, 0, 0, 3, 0, 0, 0, 10, 10, 2, 0, 10, 0, 10});
    // The region before this one announces three scans and carries part of one. This one's scan
    // announces 0x7FFE coordinates, or 16383 rectangles, and holds two coordinates.
    builder.Add(kCreateRegion, {0, 6, 0, 0, 0, 1, 0, 0, 0, 10, 10, 0x7FFE, 0, 10, 0, 10});
    builder.Add(kSelectClipRegion, {0x7FFF});
    // It draws red only if reading stayed in step and the records before it left the brush and the
    // clip usable.
    builder.Add(kRectangle, {60, 60, 10, 10});
    TMetafile metafile;
    test::LoadBytes(metafile, builder.Build());
    const QImage image = test::Render(metafile);
    EXPECT_EQ(image.pixel(30, 30), kRed) << "the last, whole record still draws";
}

TEST(WmfFiles, EmbeddedBitmapsShareOnePixelBudget) {
    // An RLE8 bitmap of 4096 x 4096 pixels in 46 bytes: header, one palette entry, end of bitmap.
    std::vector<std::uint8_t> huge;
    // Written by hand because MakePackedDib24 makes no compressed bitmaps. The values below are
    // compression 1 (RLE8), 2 data bytes, two resolutions, one colour used, none marked important,
    // and the palette entry. The closing pair 0, 1 ends the bitmap.
    for (std::uint32_t value : {40u, 4096u, 4096u}) test::WmfBuilder::Put32(huge, value);
    test::WmfBuilder::Put16(huge, 1);
    test::WmfBuilder::Put16(huge, 8);
    for (std::uint32_t value : {1u, 2u, 0u, 0u, 1u, 0u, 0x00FF00u}) {
        test::WmfBuilder::Put32(huge, value);
    }
    huge.insert(huge.end(), {0, 1});
    const std::uint64_t fitting = gdi::kMaxDibPixelsPerPicture / (4096 * 4096);
    // With one large bitmap fewer than fit, there is room for the small one; with all that fit,
    // fewer than its four pixels may remain. The large ones are drawn into the 4 by 4 corner, so
    // they cannot colour the probe at (15, 15).
    for (const std::uint64_t before : {fitting - 1, fitting}) {
        test::WmfBuilder builder = Painting();
        for (std::uint64_t index = 0; index < before; ++index) {
            builder.AddBytes(0x0F43, Join({srcCopy, {0, 4096, 4096, 0, 0, 4, 4, 0, 0}}), huge);
        }
        builder.AddBytes(0x0F43, Join({srcCopy, {0, 2, 2, 0, 0, 40, 40, 10, 10}}), Quadrants());
        TMetafile metafile;
        test::LoadBytes(metafile, builder.Build());
        const QImage image = test::Render(metafile);
        EXPECT_EQ(image.pixel(15, 15), before < fitting ? kRed : kTransparent)
            << before << " large bitmaps before it";
    }
}

// A clip of two hundred excluded rectangles, then thousands of lines: drawing must cost about
// what the lines cost, not the clip's work once per line.
TEST(WmfFiles, ManyLinesUnderAClipOfManyRectanglesDrawInBoundedTime) {
    using test::HoleGrid;
    constexpr int kSide = HoleGrid::kSide;
    constexpr int kLines = 5000;
    constexpr std::uint16_t kExcludeClipRect = 0x0415;
    constexpr std::uint16_t kIntersectClipRect = 0x0416;
    constexpr std::uint16_t kMoveTo = 0x0214;
    constexpr std::uint16_t kLineTo = 0x0213;
    constexpr std::uint16_t kSaveDc = 0x001E;
    constexpr std::uint16_t kRestoreDc = 0x0127;
    constexpr auto kLimit = std::chrono::seconds(5);
    // Lines from side to side, each one ending where the next starts; points are (y, x).
    const auto lineEnd = [](int index) {
        // y advances by 37 and wraps at kSide, while x alternates between the right and left edge,
        // so the lines cross the holes at many heights.
        return std::vector<int>{(index * 37) % kSide, index % 2 == 0 ? kSide - 1 : 0};
    };
    struct Case {
        const char* name;
        // Clips the picture before the line of that number with one of two clips, or not at all.
        bool clipChangedBeforeEveryLine;
    };
    for (const Case& c : {Case{"excluded rectangles", false},
                          Case{"one of two clips set before every line", true}}) {
        SCOPED_TRACE(c.name);
        test::WmfBuilder builder;
        // Slot 0, since this builder does not start from Painting().
        SelectPen(builder, kBlue, 1, 0);
        for (const QRect& h : HoleGrid::Holes()) {
            // QRect's bottom() and right() are the last pixels inside, while the record wants the
            // edges just past them, hence the + 1.
            builder.Add(kExcludeClipRect, {h.bottom() + 1, h.right() + 1, h.top(), h.left()});
        }
        // Saved after the holes are excluded, so that restoring brings back the clip with the
        // holes and not an open one.
        builder.Add(kSaveDc, {}).Add(kMoveTo, {0, 0});
        for (int index = 0; index < kLines; ++index) {
            if (c.clipChangedBeforeEveryLine) {
                // Restoring uses up the saved state, so it is saved again at once for the next
                // line. The right edge alternates between kSide and kSide - 1, so two lines in a
                // row never have the same clip.
                builder.Add(kRestoreDc, {-1})
                    .Add(kSaveDc, {})
                    .Add(kIntersectClipRect, {kSide, kSide - index % 2, 0, 0});
                // Restoring also resets the current position, so the line's start has to be set
                // again. The first line needs no move: the state was saved at the default
                // position, the origin.
                if (index > 0) {
                    builder.Add(kMoveTo, lineEnd(index - 1));
                }
            }
            builder.Add(kLineTo, lineEnd(index));
        }
        TMetafile metafile;
        test::LoadBytes(metafile, builder.Build(std::vector<int>{0, 0, kSide, kSide}, 96));
        ASSERT_EQ(metafile.Width(), kSide);
        // Loading is left out of the measurement, and the clock counts processor time of this
        // thread alone, so a busy machine does not fail the test.
        const auto start = test::ThreadCpuClock::now();
        const QImage image = test::Render(metafile);
        const auto elapsed = test::ThreadCpuClock::now() - start;
        EXPECT_LT(elapsed, kLimit);
        test::KeepRendering(image, std::string("wmf-clip-") + c.name);
        // Holds in both cases: running out of budget may leave lines out, but must not let them
        // draw over an excluded rectangle.
        EXPECT_EQ(HoleGrid::HolesDrawnInto(image, kBlue), 0);
        // Changing the clip that often spends the picture's clip budget, and the rest of the
        // lines are left out.
        const QRect betweenHoles = HoleGrid::BetweenHoles();
        const int drawn = test::CountNear(image, betweenHoles, kBlue);
        EXPECT_GT(drawn, 0);
        // The count must pass the threshold when the clip stays the same and must not when it
        // keeps changing, so this fails if the budget cuts off too early as well as if it has no
        // effect.
        EXPECT_EQ(drawn > betweenHoles.width() * kSide / 2, !c.clipChangedBeforeEveryLine) << drawn;
    }
}

// Each file of the regressions folder once made the fuzz target fail.
TEST(WmfFiles, FilesFoundByFuzzingGiveWhatTheyShould) {
    const test::FuzzFinding findings[] = {
        {"flipped-sliver-stretch.wmf", ""},
    };
    // The type argument names the class that the files are loaded into, the same one the other
    // tests use.
    test::ExpectFuzzFindingsGiveWhatTheyShould<TMetafile>(kDataDir + "regressions", "*.wmf",
                                                          findings);
}

}  // namespace
}  // namespace bmpdpi
