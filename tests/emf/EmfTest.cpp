/*
 * Checks how TMetafile loads, draws, saves and refuses enhanced metafiles. Most pictures are made
 * in memory: Painting() or WithPen() puts the drawing objects in place, a test appends records,
 * Build() wraps them in a header and an end record, and the bytes go through LoadBytes and Render
 * before single pixels or counts of near-blue pixels are compared. Records act on state left by
 * earlier ones (selected objects, clip, transform, current position), so their order inside a
 * picture matters. Other tests damage a good file byte by byte, feed records with false sizes and
 * counts, limit the time spent on costly clips, or read files from the data folder.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "EmfBuilder.h"
#include "FuzzFindings.h"
#include "GuiApplication.h"
#include "HoleGrid.h"
#include "MetafileReference.h"
#include "ReferenceImage.h"
#include "ThreadCpuClock.h"
#include "WmfBuilder.h"
#include "formats/core/Errors.h"
#include "platform/metafile/Metafile.h"

namespace bmpdpi {
namespace {

// Initialising this constant is what registers the environment, before main runs the tests;
// nothing reads the pointer afterwards. GoogleTest takes ownership of the object, so it must not
// be deleted here.
const testing::Environment* const kApplication =
    testing::AddGlobalTestEnvironment(new test::GuiApplicationEnvironment);

// Ends in a slash, so a file or folder name can be appended directly, as the fuzzing test does
// with "regressions".
const std::string kDataDir = std::string(BMPDPI_TEST_DATA_DIR) + "/emf/";

// Pixels are compared whole, alpha included: 0 means that nothing was painted there, while the
// painted colours carry alpha 0xFF.
constexpr QRgb kTransparent = 0;
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kGreen = 0xFF00FF00;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kWhite = 0xFFFFFFFF;

// Converts a Qt colour to the metafile's order, red in the lowest byte and blue in the third, and
// drops the alpha. Ref(kBlue) is therefore 0xFF0000, the number that would read as red in Qt's
// order.
std::int64_t Ref(QRgb rgb) {
    return qRed(rgb) | qGreen(rgb) << 8 | qBlue(rgb) << 16;
}

// Record type numbers, written as the first word of a record. Several cases below give the same
// numbers as literals.
constexpr std::uint32_t kCreateBrush = 39;
constexpr std::uint32_t kSelectObject = 37;
constexpr std::uint32_t kRectangle = 43;
constexpr std::uint32_t kPolygon = 3;
constexpr std::uint32_t kMoveTo = 27;
constexpr std::uint32_t kExcludeClipRect = 29;
constexpr std::uint32_t kIntersectClipRect = 30;
constexpr std::uint32_t kSaveDc = 33;
constexpr std::uint32_t kRestoreDc = 34;
constexpr std::uint32_t kLineTo = 54;
constexpr std::uint32_t kBeginPath = 59;
constexpr std::uint32_t kEndPath = 60;
constexpr std::uint32_t kSelectClipPath = 67;
constexpr std::uint32_t kFillRgn = 71;
constexpr std::uint32_t kPaintRgn = 74;
// The RGN_* ways of combining a shape with the clip.
constexpr std::int64_t kRegionDiff = 4;
constexpr std::int64_t kRegionCopy = 5;
// Stock objects are named by the high bit plus an index and need no create record. The 64-bit type
// keeps the value positive until Add cuts it to 32 bits.
constexpr std::int64_t kNullPen = 0x80000008;
constexpr std::int64_t kSourceCopy = 0x00CC0020;

// A solid brush of the colour in slot 1 and the stock null pen, selected.
test::EmfBuilder Painting(QRgb brush = kRed) {
    // The null pen keeps outlines out of the picture, so a filled shape shows only the brush
    // colour. Returning by value gives each case a builder of its own to extend.
    test::EmfBuilder builder;
    builder.Add(kCreateBrush, {1, 0, Ref(brush), 0})
        .Add(kSelectObject, {1})
        .Add(kSelectObject, {kNullPen});
    return builder;
}

// Puts a solid pen in slot 2 and selects it in place of the pen selected before. The builder is
// taken by non-const reference, so callers need a named one, and the result refers to that same
// builder.
test::EmfBuilder& WithPen(test::EmfBuilder& builder, QRgb colour, int width) {
    return builder.Add(38, {2, 0, width, 0, Ref(colour)}).Add(kSelectObject, {2});
}

// Four different colours, so that a flipped, mirrored or channel-swapped bitmap shows at once: red
// and green on top, blue and white below. A row of two 24-bit pixels takes 6 bytes and is padded
// to 8, which gives 16 bytes of bits after the 40-byte header.
std::vector<std::uint8_t> Quadrants() {
    return test::MakePackedDib24(2, 2, [](int x, int y) -> std::uint32_t {
        return y == 0 ? (x == 0 ? 0xFF0000 : 0x00FF00) : (x == 0 ? 0x0000FF : 0xFFFFFF);
    });
}

// One pixel of the rendered picture and the exact value it must have.
struct Check {
    int x;
    int y;
    QRgb expected;
};

// Runs every case through the same steps: build, load, check size and saved bytes, render, compare
// pixels. A case usually has one point that must be painted and one just as telling that must not
// be.
TEST(EmfRecords, EachKindOfRecordDrawsWhereItShould) {
    using test::Float;
    using test::Point16;
    // The picture is built by a function, so that building happens in the loop, under the trace
    // that names the case. The lambdas' deduced return type drops the reference that Add returns,
    // so the builder is copied out before the temporary or local one dies.
    struct Case {
        const char* name;
        std::function<test::EmfBuilder()> build;
        std::vector<Check> checks;
    };
    const std::vector<std::int64_t> noBounds = {0, 0, 0, 0};
    const Case cases[] = {
        {"rectangle",
         [] {
             return Painting().Add(kRectangle, {10, 20, 50, 60});
         },
         {{30, 40, kRed}, {70, 40, kTransparent}}},
        {"ellipse",
         [] {
             // (22, 22) lies inside the bounding box but about 39 units from the centre, beyond
             // the radius of 30, so a box drawn in place of the ellipse would fail.
             return Painting().Add(42, {20, 20, 80, 80});
         },
         {{50, 50, kRed}, {22, 22, kTransparent}}},
        {"rounded rectangle",
         [] {
             // The corners have a radius of 15 about centres such as (35, 35). (21, 21) is about
             // 19 away from that centre and stays empty, while (50, 21) lies under the straight
             // top edge.
             return Painting().Add(44, {20, 20, 80, 80, 30, 30});
         },
         {{50, 21, kRed}, {21, 21, kTransparent}}},
        {"polygon, 16-bit points",
         [] {
             // After the four words of bounds come the point count and the points, two coordinates
             // to a word. The triangle ends at the line x + y = 100, so (20, 20) is in and (80,
             // 80) is out.
             return Painting().Add(
                 86, {0, 0, 0, 0, 3, Point16(10, 10), Point16(90, 10), Point16(10, 90)});
         },
         {{20, 20, kRed}, {80, 80, kTransparent}}},
        {"polygon, 32-bit points",
         [] {
             return Painting().Add(kPolygon, {0, 0, 0, 0, 3, 10, 10, 90, 10, 10, 90});
         },
         {{20, 20, kRed}, {80, 80, kTransparent}}},
        {"poly-polygon with a hole",
         [] {
             // Two polygons, eight points in all, four in each. Both rings run in the same
             // direction, so the hole appears only under the alternate fill rule, the default; the
             // winding rule would fill it.
             return Painting().Add(91, {0, 0, 0, 0, 2, 8, 4, 4, Point16(10, 10), Point16(90, 10),
                                        Point16(90, 90), Point16(10, 90), Point16(40, 40),
                                        Point16(60, 40), Point16(60, 60), Point16(40, 60)});
         },
         {{20, 20, kRed}, {50, 50, kTransparent}}},
        {"polyline",
         [] {
             auto b = Painting();
             return WithPen(b, kBlue, 6).Add(87, {0, 0, 0, 0, 2, Point16(10, 50), Point16(90, 50)});
         },
         {{50, 50, kBlue}, {50, 40, kTransparent}}},
        {"move and line",
         [] {
             auto b = Painting();
             return WithPen(b, kBlue, 4).Add(kMoveTo, {50, 10}).Add(kLineTo, {50, 90});
         },
         {{50, 50, kBlue}, {40, 50, kTransparent}}},
        {"geometric pen from ExtCreatePen",
         [] {
             // The pen is 8 wide, so the line about y = 50 covers 46 to 54: (50, 47) is blue,
             // which a thin line would miss, and (50, 40) is not. (5, 50) lies before the line's
             // start at x = 10.
             return Painting()
                 .Add(95, {3, 0, 0, 0, 0, 0x10200, 8, 0, Ref(kBlue), 0, 0})
                 .Add(kSelectObject, {3})
                 .Add(kMoveTo, {10, 50})
                 .Add(kLineTo, {90, 50});
         },
         {{50, 47, kBlue}, {50, 40, kTransparent}, {5, 50, kTransparent}}},
        {"filled path of lines",
         [] {
             // The figure is collected between records 59 and 60, with 61 closing it, and painted
             // by 62 only after the path has ended.
             return Painting()
                 .Add(59, {})
                 .Add(kMoveTo, {10, 10})
                 .Add(kLineTo, {90, 10})
                 .Add(kLineTo, {50, 90})
                 .Add(61, {})
                 .Add(60, {})
                 .Add(62, {0, 0, 0, 0});
         },
         {{50, 30, kRed}, {10, 80, kTransparent}}},
        {"filled path with a curve",
         [] {
             // The curve starts at the current position (10, 80) and takes two control points and
             // an end point. Its top is at y = (80 + 3 * 10 + 3 * 10 + 80) / 8 = 27.5, so (50, 40)
             // is inside the closed figure.
             return Painting()
                 .Add(59, {})
                 .Add(kMoveTo, {10, 80})
                 .Add(88, {0, 0, 0, 0, 3, Point16(10, 10), Point16(90, 10), Point16(90, 80)})
                 .Add(61, {})
                 .Add(60, {})
                 .Add(62, {0, 0, 0, 0});
         },
         {{50, 40, kRed}, {5, 5, kTransparent}}},
        {"arc",
         [] {
             // The last four words are a start point on the right and an end point on the left.
             // Arcs run counterclockwise by default, so this one passes over the top; the wrong
             // direction would swap the two results.
             auto b = Painting();
             return WithPen(b, kBlue, 4).Add(45, {10, 10, 90, 90, 90, 50, 10, 50});
         },
         {{50, 10, kBlue}, {50, 90, kTransparent}}},
        {"pie",
         [] {
             return Painting().Add(47, {10, 10, 90, 90, 90, 50, 10, 50});
         },
         {{50, 30, kRed}, {50, 70, kTransparent}}},
        {"chord",
         [] {
             // The arc runs from the right to the top and the chord joins its ends along x - y =
             // 40. (78, 28) gives 50 and lies beyond the chord, within the radius of 40; the
             // centre gives 0 and stays empty.
             return Painting().Add(46, {10, 10, 90, 90, 90, 50, 50, 10});
         },
         {{78, 28, kRed}, {50, 50, kTransparent}}},
        {"window and viewport extents",
         [] {
             // The map mode comes first because the extents take effect only in a mode that allows
             // them. With 1000 logical units on 96 pixels, x from 100 to 500 becomes 9.6 to 48 and
             // y from 200 to 600 becomes 19.2 to 57.6.
             return Painting()
                 .Add(17, {8})
                 .Add(9, {1000, 1000})
                 .Add(11, {96, 96})
                 .Add(kRectangle, {100, 200, 500, 600});
         },
         {{30, 40, kRed}, {70, 40, kTransparent}, {30, 70, kTransparent}}},
        {"viewport origin",
         [] {
             return Painting().Add(12, {50, 50}).Add(kRectangle, {0, 0, 20, 20});
         },
         {{60, 60, kRed}, {10, 10, kTransparent}}},
        {"window origin",
         [] {
             // The window origin is subtracted: -10 - (-50) = 40 and 10 - (-50) = 60, so the
             // rectangle covers 40 to 60 both ways. Adding it would move the shape out of the
             // picture.
             return Painting().Add(10, {-50, -50}).Add(kRectangle, {-10, -10, 10, 10});
         },
         {{50, 50, kRed}, {20, 20, kTransparent}}},
        {"metric map mode",
         [] {
             // Units are 0.1 mm and y grows upwards, hence the negative bottom. 100 units are 10
             // mm, about 37.8 pixels at 96 per inch.
             return Painting().Add(17, {2}).Add(kRectangle, {0, 0, 100, -100});
         },
         {{20, 20, kRed}, {60, 60, kTransparent}}},
        {"world transform",
         [] {
             // The four factors come first, then the shift: 0 to 80 becomes 0 * 0.5 + 10 = 10 to
             // 80 * 0.5 + 10 = 50.
             return Painting()
                 .Add(35, {Float(0.5f), 0, 0, Float(0.5f), Float(10), Float(10)})
                 .Add(kRectangle, {0, 0, 80, 80});
         },
         {{30, 30, kRed}, {70, 70, kTransparent}}},
        {"modified world transform",
         [] {
             // Doubling takes the 20-unit square to 40 pixels, so (30, 30) is painted only if the
             // transform was applied. The seventh word says how the matrix combines with the
             // current one.
             return Painting()
                 .Add(36, {Float(2), 0, 0, Float(2), 0, 0, 4})
                 .Add(kRectangle, {0, 0, 20, 20});
         },
         {{30, 30, kRed}, {50, 50, kTransparent}}},
        {"saved and restored state",
         [] {
             // -1 restores the state saved last. The green brush was selected after saving, so the
             // red one must be back for the rectangle.
             return Painting()
                 .Add(33, {})
                 .Add(kCreateBrush, {3, 0, Ref(kGreen), 0})
                 .Add(kSelectObject, {3})
                 .Add(34, {-1})
                 .Add(kRectangle, {10, 10, 60, 60});
         },
         {{30, 30, kRed}}},
        {"a deleted object cannot be selected",
         [] {
             // Slot 3 is empty by the time it is selected, so the selection must change nothing
             // and the red brush stays in use.
             return Painting()
                 .Add(kCreateBrush, {3, 0, Ref(kGreen), 0})
                 .Add(40, {3})
                 .Add(kSelectObject, {3})
                 .Add(kRectangle, {10, 10, 60, 60});
         },
         {{30, 30, kRed}}},
        {"stock brush",
         [] {
             return Painting().Add(kSelectObject, {0x80000004}).Add(kRectangle, {10, 10, 60, 60});
         },
         {{30, 30, 0xFF000000}}},
        {"intersected clip",
         [] {
             return Painting()
                 .Add(kIntersectClipRect, {0, 0, 50, 50})
                 .Add(kRectangle, {0, 0, 96, 96});
         },
         {{25, 25, kRed}, {75, 75, kTransparent}}},
        {"excluded clip",
         [] {
             return Painting()
                 .Add(kExcludeClipRect, {0, 0, 50, 50})
                 .Add(kRectangle, {0, 0, 96, 96});
         },
         {{25, 25, kTransparent}, {75, 75, kRed}}},
        {"clip region",
         [] {
             // The first two words are the byte count of the region data and the way of combining,
             // here copy. The data is a 32-byte header, which holds the rectangle count and the
             // bounds, and 16 bytes for each rectangle: 32 + 16 = 48.
             return Painting()
                 .Add(75, {48, 5, 32, 1, 1, 16, 0, 0, 50, 50, 0, 0, 50, 50})
                 .Add(kRectangle, {0, 0, 96, 96});
         },
         {{25, 25, kRed}, {75, 75, kTransparent}}},
        {"clip regions united",
         [] {
             // Way 2 adds the second square to the first. (75, 25) lies in neither, so clipping to
             // the bounds of the two together would fail.
             return Painting()
                 .Add(75, {48, 5, 32, 1, 1, 16, 0, 0, 50, 50, 0, 0, 50, 50})
                 .Add(75, {48, 2, 32, 1, 1, 16, 50, 50, 96, 96, 50, 50, 96, 96})
                 .Add(kRectangle, {0, 0, 96, 96});
         },
         {{25, 25, kRed}, {75, 75, kRed}, {75, 25, kTransparent}}},
        {"clip region of two rectangles, one excluded again",
         [] {
             // Two rectangles make 32 + 2 * 16 = 64 bytes. Their bounds span the whole picture,
             // but (75, 25) is in neither of them and must stay empty even before the exclusion is
             // considered.
             return Painting()
                 .Add(75, {64, 5, 32, 1, 2, 32, 0, 0, 96, 96, 0, 0, 50, 50, 50, 50, 96, 96})
                 .Add(kExcludeClipRect, {0, 0, 50, 50})
                 .Add(kRectangle, {0, 0, 96, 96});
         },
         {{25, 25, kTransparent}, {75, 75, kRed}, {75, 25, kTransparent}}},
        {"clip regions alternated",
         [] {
             // Way 3 keeps what lies in exactly one region, so the overlap from 40 to 60 drops out
             // and takes (50, 50) with it.
             return Painting()
                 .Add(75, {48, 5, 32, 1, 1, 16, 0, 0, 60, 60, 0, 0, 60, 60})
                 .Add(75, {48, 3, 32, 1, 1, 16, 40, 40, 96, 96, 40, 40, 96, 96})
                 .Add(kRectangle, {0, 0, 96, 96});
         },
         {{20, 20, kRed}, {50, 50, kTransparent}, {80, 80, kRed}, {80, 20, kTransparent}}},
        {"region filled with the brush it names",
         [] {
             // After the bounds and the size of the region data comes the object to fill with,
             // here slot 1.
             return Painting().Add(kFillRgn,
                                   {0, 0, 50, 50, 48, 1, 32, 1, 1, 16, 0, 0, 50, 50, 0, 0, 50, 50});
         },
         {{25, 25, kRed}, {75, 75, kTransparent}}},
        {"region filled with a stock brush it names",
         [] {
             // Red is the selected brush, so black shows that the brush named in the record is the
             // one used.
             return Painting().Add(kFillRgn, {0, 0, 50, 50, 48, 0x80000004, 32, 1, 1, 16, 0, 0, 50,
                                              50, 0, 0, 50, 50});
         },
         {{25, 25, 0xFF000000}, {75, 75, kTransparent}}},
        {"region whose named object is a pen is not filled",
         [] {
             // Slot 2 holds a pen. The record must draw nothing, not fall back on the selected red
             // brush.
             auto b = Painting();
             return WithPen(b, kBlue, 1)
                 .Add(kFillRgn, {0, 0, 50, 50, 48, 2, 32, 1, 1, 16, 0, 0, 50, 50, 0, 0, 50, 50});
         },
         {{25, 25, kTransparent}}},
        {"region of two rectangles painted with the selected brush",
         [] {
             // This record names no brush, so the size is followed at once by the region data.
             // (45, 45) lies between the two rectangles, though inside their bounds.
             return Painting().Add(kPaintRgn, {0,  0,  96, 96, 64, 32, 1,  2,  32, 0, 0,
                                               96, 96, 0,  0,  30, 30, 60, 60, 96, 96});
         },
         {{15, 15, kRed}, {80, 80, kRed}, {45, 45, kTransparent}}},
        {"unknown records are skipped",
         [] {
             // The size field lets a reader step over a type it doesn't draw, with or without
             // data; the rectangle after them shows that reading went on at the right place.
             return Painting().Add(70, {8, 1, 2}).Add(999, {}).Add(kRectangle, {10, 10, 60, 60});
         },
         {{30, 30, kRed}}},
        {"pixel",
         [] {
             return Painting().Add(15, {7, 5, Ref(kGreen)});
         },
         {{7, 5, kGreen}, {8, 5, kTransparent}}},
        {"BitBlt without a bitmap fills with the brush",
         [] {
             // Words 4 to 7 are the target's position and size. Words 19 to 22, which would locate
             // a bitmap, stay 0, so there is no source and the selected brush supplies the colour.
             std::vector<std::int64_t> words(23, 0);
             words[4] = 10;
             words[5] = 10;
             words[6] = 20;
             words[7] = 20;
             words[8] = 0x00F00021;
             return Painting().Add(76, words);
         },
         {{15, 15, kRed}, {35, 35, kTransparent}}},
        {"StretchDIBits",
         [] {
             // AddWithDib overwrites words 10 to 13 with the places and sizes of the header and
             // bits: the 18 words end at byte 80, so the header is at 80 and the bits at 120.
             // Stretching 2 x 2 to 40 x 40 makes each source pixel a square of 20, with the
             // borders at 30.
             return Painting().AddWithDib(
                 81, {0, 0, 0, 0, 10, 10, 0, 0, 2, 2, 0, 0, 0, 0, 0, kSourceCopy, 40, 40}, 10, 12,
                 Quadrants());
         },
         {{15, 15, kRed},
          {45, 15, kGreen},
          {15, 45, kBlue},
          {45, 45, kWhite},
          {70, 70, kTransparent}}},
        {"BitBlt",
         [] {
             std::vector<std::int64_t> words(23, 0);
             words[4] = 10;
             words[5] = 10;
             words[6] = 2;
             words[7] = 2;
             words[8] = kSourceCopy;
             // Words 11 and 14 are the scale factors of the source's transform; 1 in both, with
             // zeros around them, is the identity.
             words[11] = Float(1);
             words[14] = Float(1);
             return Painting().AddWithDib(76, words, 19, 21, Quadrants());
         },
         {{10, 10, kRed}, {11, 10, kGreen}, {10, 11, kBlue}, {12, 12, kTransparent}}},
        {"StretchBlt",
         [] {
             std::vector<std::int64_t> words(25, 0);
             words[4] = 10;
             words[5] = 10;
             words[6] = 40;
             words[7] = 40;
             words[8] = kSourceCopy;
             // This record carries the source's size in two words more than BitBlt has, so 2 x 2
             // pixels are stretched over 40 x 40.
             words[23] = 2;
             words[24] = 2;
             return Painting().AddWithDib(77, words, 19, 21, Quadrants());
         },
         {{15, 15, kRed}, {45, 15, kGreen}, {15, 45, kBlue}, {45, 45, kWhite}}},
        {"SetDIBitsToDevice",
         [] {
             // There is no target size in this record: the bitmap is drawn pixel for pixel, so
             // neighbouring picture pixels already differ in colour.
             return Painting().AddWithDib(80, {0, 0, 0, 0, 10, 10, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 2},
                                          10, 12, Quadrants());
         },
         {{10, 10, kRed}, {11, 10, kGreen}, {10, 11, kBlue}}},
        {"DIB pattern brush",
         [] {
             // The brush goes into slot 4 and still has to be selected. Its tile is one colour
             // throughout, so the result doesn't depend on where the pattern starts.
             return Painting()
                 .AddWithDib(94, {4, 0, 0, 0, 0, 0}, 2, 4,
                             test::MakePackedDib24(2, 2, [](int, int) { return 0x00FF00u; }))
                 .Add(kSelectObject, {4})
                 .Add(kRectangle, {10, 10, 60, 60});
         },
         {{30, 30, kGreen}, {80, 80, kTransparent}}},
        {"no drawing records at all",
         [] { return test::EmfBuilder().Add(17, {8}); },
         {{50, 50, kTransparent}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = c.build().Build();
        TMetafile metafile;
        test::LoadBytes(metafile, bytes);
        // Checked for every case, even the one that draws nothing: the frame of 2540 hundredths of
        // a millimetre is an inch, or 96 pixels, and saving must give back the very bytes loaded.
        EXPECT_TRUE(metafile.Enhanced());
        EXPECT_EQ(metafile.Width(), 96);
        EXPECT_EQ(metafile.Height(), 96);
        EXPECT_EQ(test::SavedBytes(metafile), bytes);
        const QImage image = test::Render(metafile);
        test::KeepRendering(image, std::string("emf-") + c.name);
        for (const Check& check : c.checks) {
            EXPECT_EQ(image.pixel(check.x, check.y), check.expected)
                << "at " << check.x << ", " << check.y;
        }
    }
}

TEST(EmfRecords, WideTextIsDrawnWithItsFontColourAndAdvances) {
    std::vector<std::int64_t> font = {2, -30, 0, 0, 0, 700, 0, 0};
    const std::u16string face = u"DejaVu Sans";
    // The face name fills a fixed field of 32 UTF-16 units, two to a word with the first in the
    // low half. The name has 11 units; the rest are written as 0, which also ends the string.
    for (std::size_t index = 0; index < 32; index += 2) {
        const std::int64_t low = index < face.size() ? face[index] : 0;
        const std::int64_t high = index + 1 < face.size() ? face[index + 1] : 0;
        font.push_back(low | high << 16);
    }
    // EMR_EXTTEXTOUTW: bounds, graphics mode, scales, then EMRTEXT with the string at byte 76 and
    // the advances after it.
    std::vector<std::int64_t> text = {0,
                                      0,
                                      0,
                                      0,
                                      1,
                                      test::Float(1),
                                      test::Float(1),
                                      10,
                                      10,
                                      2,
                                      76,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      80,
                                      'H' | 'I' << 16,
                                      40,
                                      40};
    // Colour, background mode and font must all be set before record 84, which draws with the
    // state it finds.
    const auto bytes = Painting()
                           .Add(24, {Ref(kBlue)})
                           .Add(18, {1})
                           .Add(82, font)
                           .Add(kSelectObject, {2})
                           .Add(84, text)
                           .Build();
    TMetafile metafile;
    test::LoadBytes(metafile, bytes);
    const QImage image = test::Render(metafile);
    test::KeepRendering(image, "emf-text");
    // Glyph shapes and smoothed edges vary with the font and renderer, so near-blue pixels are
    // counted in each letter's area instead of testing single ones.
    EXPECT_GT(test::CountNear(image, QRect(10, 10, 25, 30), kBlue), 30) << "the H";
    EXPECT_GT(test::CountNear(image, QRect(50, 10, 25, 30), kBlue), 10) << "the I, 40 units on";
    EXPECT_EQ(test::CountNear(image, QRect(0, 55, 96, 41), kBlue), 0) << "nothing below them";
}

TEST(EmfFiles, FilesWrittenByInkscapeAndLibreOfficeLoadSaveUnchangedAndDrawLikeTheReference) {
    test::ExpectLoadsSavesUnchangedAndDrawsLikeTheReference(
        kDataDir, "emf", true, "enhanced metafile",
        {{"inkscape-shapes", 200, 151}, {"libreoffice-shapes", 187, 137}});
}

// A good picture is loaded once and each damaged copy is then loaded into the same object, so
// every case also checks that the failed load left the earlier picture in place.
TEST(EmfFiles, BrokenFilesAreRefusedClearlyAndKeepThePreviousPicture) {
    const std::vector<std::uint8_t> good = Painting().Add(kRectangle, {10, 10, 60, 60}).Build();
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    struct Case {
        const char* name;
        Edit edit;
        // Selects the exception expected: true for MalformedFileError, a file that contradicts
        // itself, and false for UnsupportedFormatError, one beyond the supported size.
        bool malformed;
    };
    // The header Build() writes is 88 bytes long, so the first record starts here and its size
    // field is 4 bytes further on.
    constexpr std::size_t kFirstRecord = 88;
    const Case cases[] = {
        {"shorter than the header", [](auto& f) { f.resize(60); }, true},
        {"signature wrong", [](auto& f) { f[40] = 'X'; }, true},
        {"header record of 80 bytes", [](auto& f) { test::PutU32(f, 4, 80); }, true},
        {"header size not a multiple of 4", [](auto& f) { test::PutU32(f, 4, 90); }, true},
        {"header record past the end", [](auto& f) { test::PutU32(f, 4, 100000); }, true},
        {"nBytes past the end", [](auto& f) { test::PutU32(f, 48, 100000); }, true},
        {"nBytes smaller than the header", [](auto& f) { test::PutU32(f, 48, 40); }, true},
        {"no records counted", [](auto& f) { test::PutU32(f, 52, 0); }, true},
        {"more records counted than fit", [](auto& f) { test::PutU32(f, 52, 100000); }, true},
        {"record of 0 bytes would loop", [](auto& f) { test::PutU32(f, kFirstRecord + 4, 0); },
         true},
        {"record shorter than its header", [](auto& f) { test::PutU32(f, kFirstRecord + 4, 4); },
         true},
        {"record size not a multiple of 4", [](auto& f) { test::PutU32(f, kFirstRecord + 4, 26); },
         true},
        {"record past the end", [](auto& f) { test::PutU32(f, kFirstRecord + 4, 4000); }, true},
        {"record size overflowing", [](auto& f) { test::PutU32(f, kFirstRecord + 4, 0xFFFFFFFCu); },
         true},
        {"no EMR_EOF",
         [](auto& f) {
             // Cuts off the 20-byte end record, then corrects nBytes at offset 48; without that
             // the file would be refused for its length and the missing end would go untested.
             f.resize(f.size() - 20);
             test::PutU32(f, 48, static_cast<std::uint32_t>(f.size()));
         },
         true},
        {"neither frame nor bounds",
         [](auto& f) {
             // Clears bounds and frame, then sets the right bound to -16. Bounds include their
             // last pixel, so all zeros would still describe one pixel; a right edge left of the
             // left edge describes none.
             for (std::size_t at = 8; at < 40; at += 4) test::PutU32(f, at, 0);
             test::PutU32(f, 16, 0xFFFFFFF0u);
         },
         true},
        {"larger than supported", [](auto& f) { test::PutU32(f, 32, 10000000); }, false},
        {"no frame, and bounds whose size in pixels overflows 64 bits",
         [](auto& f) {
             // Clearing the frame leaves only the bounds to give a size. The right bound and the
             // reference device's width in millimetres are both set to 2147483647; their product
             // is about 4.6e18, and one more factor of 100 for hundredths of a millimetre no
             // longer fits in 64 bits.
             for (std::size_t at = 24; at < 40; at += 4) test::PutU32(f, at, 0);
             test::PutU32(f, 16, 0x7FFFFFFF);
             test::PutU32(f, 80, 0x7FFFFFFF);
         },
         false},
    };
    TMetafile metafile;
    test::LoadBytes(metafile, good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each edit works on a fresh copy, so damage doesn't add up from case to case.
        std::vector<std::uint8_t> bytes = good;
        c.edit(bytes);
        try {
            test::LoadBytes(metafile, bytes);
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const MalformedFileError& error) {
            EXPECT_TRUE(c.malformed) << error.what();
            // A rough check that the message is a sentence that explains something, not an empty
            // or one-word text.
            EXPECT_GT(std::string(error.what()).size(), 20u);
        } catch (const UnsupportedFormatError& error) {
            EXPECT_FALSE(c.malformed) << error.what();
            EXPECT_GT(std::string(error.what()).size(), 20u);
        }
        // Comparing the saved bytes would reveal even a partly replaced picture.
        EXPECT_EQ(test::SavedBytes(metafile), good);
        EXPECT_TRUE(metafile.Enhanced());
    }
}

TEST(EmfFiles, RecordsTooShortForTheirDataAreSkippedWithoutHarm) {
    test::EmfBuilder builder = Painting();
    // Each type is added with no data and then with six words, whose last two are huge where
    // several records keep a count. For some types six words are enough: for 35 they are a full
    // transform of four zeros and two NaNs, which must not take effect or the last rectangle would
    // vanish. Selecting objects (37) is left out, so the red brush stays selected.
    for (std::uint32_t type : {2u,  3u,  4u,  5u,  6u,  7u,  8u,  15u, 27u, 29u, 35u, 36u, 38u, 39u,
                               42u, 43u, 44u, 45u, 46u, 47u, 54u, 55u, 71u, 74u, 75u, 76u, 77u, 80u,
                               81u, 82u, 84u, 85u, 86u, 87u, 88u, 89u, 90u, 91u, 94u, 95u, 114u}) {
        builder.Add(type, {});
        builder.Add(type, {0, 0, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF});
    }
    // Offsets and counts that point outside their record.
    builder.Add(84, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1000, 0x7FFFFFF0, 0, 0, 0, 0, 0, 0x7FFFFFF0});
    // The header's offset lies far past the record and the bits' size is the largest 32-bit value,
    // so adding offset and size in 32 bits would wrap around to a small number.
    builder.Add(
        81, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0x7FFFFFF0, 40, 8, 0xFFFFFFFF, 0, kSourceCopy, 10, 10});
    // Claims 2147483647 polygons but holds only three words after the point total.
    builder.Add(91, {0, 0, 0, 0, 0x7FFFFFFF, 4, 1, 2, 3});
    // Regions that count more rectangles than they hold.
    builder.Add(kFillRgn, {0, 0, 50, 50, 48, 1, 32, 1, 0x7FFFFFFF, 16, 0, 0, 50, 50, 0, 0, 50, 50});
    // Here the byte count of the region data is what exceeds the record, while the rectangle count
    // inside is right.
    builder.Add(kPaintRgn, {0, 0, 50, 50, 0x7FFFFFFF, 32, 1, 1, 16, 0, 0, 50, 50});
    builder.Add(kRectangle, {10, 10, 60, 60});
    TMetafile metafile;
    test::LoadBytes(metafile, builder.Build());
    const QImage image = test::Render(metafile);
    EXPECT_EQ(image.pixel(30, 30), kRed) << "the last, whole record still draws";
}

// A clip of some two hundred rectangles, then twenty thousand lines: each line is clipped by it,
// and drawing must cost about what the lines cost, not the clip's work twenty thousand times.
TEST(EmfFiles, ManyLinesUnderAClipOfManyRectanglesDrawInBoundedTime) {
    using test::HoleGrid;
    constexpr int kSide = HoleGrid::kSide;
    constexpr int kLines = 5000;
    constexpr auto kLimit = std::chrono::seconds(5);
    // Adds each hole as a rectangle of the given record type, to exclude it or to put it in a
    // path. QRect's right and bottom are the last pixels inside, while the records take the edge
    // after them, hence the + 1.
    const auto holes = [&](test::EmfBuilder& builder, std::uint32_t type) {
        for (const QRect& h : HoleGrid::Holes()) {
            builder.Add(type, {h.left(), h.top(), h.right() + 1, h.bottom() + 1});
        }
    };
    // Lines from side to side, each one ending where the next starts.
    const auto line = [](int index) { return std::int64_t{(index * 37) % kSide}; };
    const auto lineEnd = [&](int index) {
        return std::vector<std::int64_t>{index % 2 == 0 ? kSide - 1 : 0, line(index)};
    };
    struct Case {
        const char* name;
        // Runs once, before the state is saved, so that a later restore brings this clip back.
        std::function<void(test::EmfBuilder&)> clip;
        // Records played before each line.
        std::function<void(test::EmfBuilder&, int line)> beforeLine;
        // False when the clip changes so often that the picture's clip budget runs out, and the
        // rest of the lines are left out.
        bool everyLineDrawn;
    };
    // Restoring the state also restores the current position, so the line is started again.
    const auto clipAgain = [&](test::EmfBuilder& b, int index, int right) {
        // Returns to the saved clip and saves it again at once, so the next line finds one to
        // restore. Without the restore, the intersections would pile up on each other.
        b.Add(kRestoreDc, {-1}).Add(kSaveDc, {}).Add(kIntersectClipRect, {0, 0, right, kSide});
        if (index > 0) {
            // The first line needs no move: the restored position is still the initial (0, 0),
            // where that line starts.
            b.Add(kMoveTo, lineEnd(index - 1));
        }
    };
    // In the last two cases the clip is set before each line. One sets an identical clip each
    // time; the other alternates between right edges of kSide and kSide - 1, so no line has the
    // clip of the line before it.
    const Case cases[] = {
        {"excluded rectangles", [&](auto& b) { holes(b, kExcludeClipRect); }, nullptr, true},
        {"clip path of rectangles",
         [&](auto& b) {
             // Clips to the whole picture first, to give the path something to be subtracted from.
             // Rectangles between the path records are collected, not drawn, and the last record
             // cuts them out of the clip.
             b.Add(kIntersectClipRect, {0, 0, kSide, kSide}).Add(kBeginPath, {});
             holes(b, kRectangle);
             b.Add(kEndPath, {}).Add(kSelectClipPath, {kRegionDiff});
         },
         nullptr, true},
        {"the same clip set again before every line", [&](auto& b) { holes(b, kExcludeClipRect); },
         [&](auto& b, int index) { clipAgain(b, index, kSide); }, true},
        {"one of two clips set before every line", [&](auto& b) { holes(b, kExcludeClipRect); },
         [&](auto& b, int index) { clipAgain(b, index, kSide - index % 2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EmfBuilder builder;
        WithPen(builder, kBlue, 1);
        c.clip(builder);
        // Saved after the clip is set and before any line, so that clipAgain always has a state
        // with the holes to go back to.
        builder.Add(kSaveDc, {}).Add(kMoveTo, {0, 0});
        for (int index = 0; index < kLines; ++index) {
            if (c.beforeLine) {
                c.beforeLine(builder, index);
            }
            builder.Add(kLineTo, lineEnd(index));
        }
        TMetafile metafile;
        test::LoadBytes(metafile, builder.Build(kSide));
        // Started after loading, so only rendering counts towards the limit.
        const auto start = test::ThreadCpuClock::now();
        const QImage image = test::Render(metafile);
        const auto elapsed = test::ThreadCpuClock::now() - start;
        EXPECT_LT(elapsed, kLimit);
        test::KeepRendering(image, std::string("emf-clip-") + c.name);
        // Holds in all cases: lines may be left out, but none may be drawn without its clip.
        EXPECT_EQ(HoleGrid::HolesDrawnInto(image, kBlue), 0);
        const QRect betweenHoles = HoleGrid::BetweenHoles();
        if (c.everyLineDrawn) {
            // Half of the strip between the holes is the dividing mark: more must be covered when
            // every line is drawn, and less, though not nothing, when the rest are left out.
            EXPECT_GT(test::CountNear(image, betweenHoles, kBlue),
                      betweenHoles.width() * kSide / 2);
        } else {
            EXPECT_GT(test::CountNear(image, betweenHoles, kBlue), 0)
                << "the first lines are drawn";
            EXPECT_LT(test::CountNear(image, betweenHoles, kBlue),
                      betweenHoles.width() * kSide / 2);
        }
    }
}

// Path arithmetic on a clip that crosses itself costs far more than its size suggests; a file
// that cuts such a clip again before each of thousands of lines must still draw in bounded time.
TEST(EmfFiles, ASelfCrossingClipCutBeforeEveryLineDrawsInBoundedTime) {
    constexpr int kSide = 480;
    constexpr int kStarPoints = 1001;
    constexpr int kLines = 13000;
    constexpr auto kLimit = std::chrono::seconds(5);
    // Each edge of the star runs nearly across it, crossing almost every other edge.
    std::vector<std::int64_t> star = {0, 0, 0, 0, kStarPoints};
    // Each step goes on by 500 of the 1001 points, nearly half a turn. The two numbers share no
    // factor, so every point is visited once before the star closes. The radius of 216 about (240,
    // 240) keeps it between 24 and 456.
    for (int point = 0; point < kStarPoints; ++point) {
        const double angle = 2 * std::numbers::pi * point * (kStarPoints / 2) / kStarPoints;
        star.push_back(std::lround(kSide / 2 + kSide * 0.45 * std::cos(angle)));
        star.push_back(std::lround(kSide / 2 + kSide * 0.45 * std::sin(angle)));
    }
    test::EmfBuilder builder;
    WithPen(builder, kBlue, 1);
    builder.Add(kBeginPath, {}).Add(kPolygon, star).Add(kEndPath, {});
    // The path replaces the clip, and the state is saved after that so each restore brings back
    // the whole star.
    builder.Add(kSelectClipPath, {kRegionCopy}).Add(kSaveDc, {});
    for (int index = 0; index < kLines; ++index) {
        // Runs from 360 down to 297 and starts over, so neighbouring lines never have the same
        // clip and each needs a new cut of the star.
        const std::int64_t right = kSide * 3 / 4 - index % 64;
        builder.Add(kRestoreDc, {-1})
            .Add(kSaveDc, {})
            .Add(kIntersectClipRect, {0, 0, right, kSide});
        // The restore has reset the current position, so each line sets its own start.
        builder.Add(kMoveTo, {0, index % kSide}).Add(kLineTo, {kSide - 1, (index * 37) % kSide});
    }
    TMetafile metafile;
    test::LoadBytes(metafile, builder.Build(kSide));
    const auto start = test::ThreadCpuClock::now();
    const QImage image = test::Render(metafile);
    EXPECT_LT(test::ThreadCpuClock::now() - start, kLimit);
    // Asks only for some blue, since how many lines are drawn before the work is cut short is left
    // open.
    EXPECT_GT(test::CountNear(image, QRect(0, 0, kSide, kSide), kBlue), 0)
        << "the first lines are drawn";
}

// Each file of the regressions folder once made the fuzz target fail.
TEST(EmfFiles, FilesFoundByFuzzingGiveWhatTheyShould) {
    const test::FuzzFinding findings[] = {
        {"bounds-size-overflow.emf", "larger than the 16384 x 16384 supported"},
    };
    test::ExpectFuzzFindingsGiveWhatTheyShould<TMetafile>(kDataDir + "regressions", "*.emf",
                                                          findings);
}

}  // namespace
}  // namespace bmpdpi
