/*
 * Plays the records of an EMF metafile onto a QPainter. PlayEmf works out how the recording
 * device's pixels map to the picture, clips to the picture and hands the records to a Playback in
 * file order. Playback sorts a record into a family, reads its fields at byte offsets counted from
 * the record's start, and calls the gdi::Player, which carries the device context, objects, path
 * and clip from one record to the next. The order must therefore be kept. Handlers commonly pass
 * over a record that is too short for its fields, so that the rest of the picture still plays.
 */
#include "platform/emf/EmfPlayer.h"

#include <QImage>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/dib/Dib.h"
#include "platform/gdi/GdiPlayer.h"

namespace bmpdpi::emf {

namespace {

// The values are the record type numbers stored in the file, so they must not be renumbered. A
// type without an entry here falls through FamilyOf to kIgnored.
enum Type : std::uint32_t {
    kPolyBezier = 2,
    kPolygon = 3,
    kPolyline = 4,
    kPolyBezierTo = 5,
    kPolylineTo = 6,
    kPolyPolyline = 7,
    kPolyPolygon = 8,
    kSetWindowExtEx = 9,
    kSetWindowOrgEx = 10,
    kSetViewportExtEx = 11,
    kSetViewportOrgEx = 12,
    kSetPixelV = 15,
    kSetMapMode = 17,
    kSetBkMode = 18,
    kSetPolyFillMode = 19,
    kSetTextAlign = 22,
    kSetTextColor = 24,
    kSetBkColor = 25,
    kMoveToEx = 27,
    kExcludeClipRect = 29,
    kIntersectClipRect = 30,
    kScaleViewportExtEx = 31,
    kScaleWindowExtEx = 32,
    kSaveDc = 33,
    kRestoreDc = 34,
    kSetWorldTransform = 35,
    kModifyWorldTransform = 36,
    kSelectObject = 37,
    kCreatePen = 38,
    kCreateBrushIndirect = 39,
    kDeleteObject = 40,
    kEllipse = 42,
    kRectangle = 43,
    kRoundRect = 44,
    kArc = 45,
    kChord = 46,
    kPie = 47,
    kCreatePalette = 49,
    kLineTo = 54,
    kArcTo = 55,
    kSetArcDirection = 57,
    kBeginPath = 59,
    kEndPath = 60,
    kCloseFigure = 61,
    kFillPath = 62,
    kStrokeAndFillPath = 63,
    kStrokePath = 64,
    kSelectClipPath = 67,
    kAbortPath = 68,
    kFillRgn = 71,
    kPaintRgn = 74,
    kExtSelectClipRgn = 75,
    kBitBlt = 76,
    kStretchBlt = 77,
    kSetDiBitsToDevice = 80,
    kStretchDiBits = 81,
    kExtCreateFontIndirectW = 82,
    kExtTextOutA = 83,
    kExtTextOutW = 84,
    kPolyBezier16 = 85,
    kPolygon16 = 86,
    kPolyline16 = 87,
    kPolyBezierTo16 = 88,
    kPolylineTo16 = 89,
    kPolyPolyline16 = 90,
    kPolyPolygon16 = 91,
    kCreateMonoBrush = 93,
    kCreateDibPatternBrushPt = 94,
    kExtCreatePen = 95,
    kAlphaBlend = 114,
};

// Set in an object index that names one of the system's stock objects instead of a slot in the
// file's own table; the other bits are then the stock object's number, so 0x80000005 means stock
// object 5.
constexpr std::uint32_t kStockObjectFlag = 0x80000000u;
// The usage value of a DIB whose colour table holds real colours. Bitmaps and pattern brushes with
// another usage get no pixels.
constexpr std::uint32_t kDibRgbColours = 0;
// The face name in a LOGFONTW is a field of 32 UTF-16 units, ended by a zero when the name is
// shorter.
constexpr std::size_t kFaceNameCharacters = 32;
constexpr std::size_t kRegionHeaderSize = 32;  // RGNDATAHEADER

// Fields after a record's type and size (8 bytes). Many records hold one point or size (ptl,
// szlExtent), one 32-bit value (iMode, crColor, ihObject, iRelative), or one box (rclBox), here.
constexpr std::size_t kFirstField = 8;
// The sizes count the 8 bytes of type and size as well: 8 + 2 * 4 is 16 for a point, 8 + 4 is 12
// for one value and 8 + 4 * 4 is 24 for a box. They are minimums, so a longer record is played
// too.
constexpr std::size_t kPointRecordSize = 16;
constexpr std::size_t kValueRecordSize = 12;
constexpr std::size_t kBoxRecordSize = 24;
// EMR_SETPIXELV: ptlPixel at 8, crColor at 16.
constexpr std::size_t kSetPixelColourField = 16;
constexpr std::size_t kSetPixelRecordSize = 20;
// EMR_ROUNDRECT: rclBox, then szlCorner at 24.
constexpr std::size_t kRoundRectCornerField = 24;
constexpr std::size_t kRoundRectRecordSize = 32;
// EMR_ARC, EMR_ARCTO, EMR_CHORD, EMR_PIE: rclBox, then ptlStart at 24 and ptlEnd at 32.
constexpr std::size_t kArcStartField = 24;
constexpr std::size_t kArcEndField = 32;
constexpr std::size_t kArcRecordSize = 40;
// EMR_SCALEVIEWPORTEXTEX, EMR_SCALEWINDOWEXTEX: four 32-bit values from 8.
constexpr std::size_t kScaleRecordSize = 24;
// EMR_SETWORLDTRANSFORM: an XFORM of six floats at 8; EMR_MODIFYWORLDTRANSFORM: then iMode at 32.
constexpr std::size_t kSetTransformRecordSize = 32;
constexpr std::size_t kModifyTransformModeField = 32;
constexpr std::size_t kModifyTransformRecordSize = 36;
// EMR_POLY... records: rclBounds (16) at 8, cptl at 24, then the points at 28.
constexpr std::size_t kPolyCountField = 24;
constexpr std::size_t kPolyPointsField = 28;
// EMR_SETARCDIRECTION: AD_CLOCKWISE.
constexpr std::uint32_t kArcDirectionClockwise = 2;

// What a record does, and so which handler plays it.
enum class Family {
    kLines,        // points joined or filled, the current position moved, a pixel set
    kShapes,       // shapes in a bounding box
    kCoordinates,  // window, viewport, map mode, world transform
    kState,        // one value of the device context; saving and restoring it
    kClip,
    kObjects,  // the object table
    kPath,
    kText,
    kBitmaps,
    kIgnored,  // records that draw nothing here (comments, palettes realised, and others)
};

// Adding a record type takes three steps: its number in the enum, a case here, and a case in the
// handler of its family. Leaving out either of the last two makes the record do nothing, without
// an error, because the switches end in a default.
Family FamilyOf(std::uint32_t type) {
    switch (type) {
        case kPolyBezier:
        case kPolygon:
        case kPolyline:
        case kPolyBezierTo:
        case kPolylineTo:
        case kPolyPolyline:
        case kPolyPolygon:
        case kPolyBezier16:
        case kPolygon16:
        case kPolyline16:
        case kPolyBezierTo16:
        case kPolylineTo16:
        case kPolyPolyline16:
        case kPolyPolygon16:
        case kMoveToEx:
        case kLineTo:
        case kSetPixelV:
            return Family::kLines;
        case kEllipse:
        case kRectangle:
        case kRoundRect:
        case kArc:
        case kArcTo:
        case kChord:
        case kPie:
            return Family::kShapes;
        case kSetWindowExtEx:
        case kSetWindowOrgEx:
        case kSetViewportExtEx:
        case kSetViewportOrgEx:
        case kScaleViewportExtEx:
        case kScaleWindowExtEx:
        case kSetMapMode:
        case kSetWorldTransform:
        case kModifyWorldTransform:
            return Family::kCoordinates;
        case kSetBkMode:
        case kSetPolyFillMode:
        case kSetTextAlign:
        case kSetTextColor:
        case kSetBkColor:
        case kSetArcDirection:
        case kSaveDc:
        case kRestoreDc:
            return Family::kState;
        case kExcludeClipRect:
        case kIntersectClipRect:
        case kExtSelectClipRgn:
        case kFillRgn:
        case kPaintRgn:
            return Family::kClip;
        case kSelectObject:
        case kDeleteObject:
        case kCreatePen:
        case kExtCreatePen:
        case kCreateBrushIndirect:
        case kCreateMonoBrush:
        case kCreateDibPatternBrushPt:
        case kExtCreateFontIndirectW:
        case kCreatePalette:
            return Family::kObjects;
        case kBeginPath:
        case kEndPath:
        case kCloseFigure:
        case kFillPath:
        case kStrokeAndFillPath:
        case kStrokePath:
        case kAbortPath:
        case kSelectClipPath:
            return Family::kPath;
        case kExtTextOutA:
        case kExtTextOutW:
            return Family::kText;
        case kBitBlt:
        case kStretchBlt:
        case kAlphaBlend:
        case kSetDiBitsToDevice:
        case kStretchDiBits:
            return Family::kBitmaps;
        default:
            return Family::kIgnored;
    }
}

// The record with 32-bit points that a ...16 record stands for.
std::uint32_t WithLongPoints(std::uint32_t type) {
    // The caller passes just the five single-shape types with 16-bit points, so the default stands
    // for kPolylineTo16. The 16-bit poly-polygon and poly-polyline records do not come through
    // here; PolyPoly handles both point sizes itself.
    switch (type) {
        case kPolyBezier16:
            return kPolyBezier;
        case kPolygon16:
            return kPolygon;
        case kPolyline16:
            return kPolyline;
        case kPolyBezierTo16:
            return kPolyBezierTo;
        default:
            return kPolylineTo;
    }
}

// Translates records into calls on the player. It keeps nothing between records itself: what one
// record changes for the next lives in the player. It borrows both the player and the file's
// bytes, which must outlive it.
class Playback {
  public:
    Playback(gdi::Player& player, std::span<const std::uint8_t> file)
        : player_(player), file_(file) {}

    void Play(const Record& record) {
        // The record's view is made once here and shared by the handlers, so that their offsets
        // count from the start of the record and not of the file.
        const RecordData r(file_, record);
        switch (FamilyOf(record.type)) {
            case Family::kLines:
                PlayLines(r, record.type);
                break;
            case Family::kShapes:
                PlayShape(r, record.type);
                break;
            case Family::kCoordinates:
                PlayCoordinates(r, record.type);
                break;
            case Family::kState:
                PlayState(r, record.type);
                break;
            case Family::kClip:
                PlayClip(r, record.type);
                break;
            case Family::kObjects:
                PlayObject(r, record.type);
                break;
            case Family::kPath:
                PlayPath(r, record.type);
                break;
            case Family::kText:
                TextOut(r, record.type == kExtTextOutW);
                break;
            case Family::kBitmaps:
                DrawBitmap(r, record.type);
                break;
            case Family::kIgnored:
                break;
        }
    }

  private:
    // Reads x at the given offset and y four bytes after it. The caller checks first that the
    // record reaches 8 bytes past the offset.
    static QPointF PointAt(const RecordData& r, std::size_t at) {
        return QPointF(r.S32(at), r.S32(at + 4));
    }
    static QSizeF SizeAt(const RecordData& r, std::size_t at) {
        return QSizeF(r.S32(at), r.S32(at + 4));
    }
    // Takes four values in the order left, top, right, bottom, 16 bytes in all. The corners are
    // used as they stand: 10, 20, 110, 70 gives a box 100 wide and 50 high, and corners given the
    // wrong way round give a negative width or height.
    static QRectF BoxAt(const RecordData& r, std::size_t at) {
        return QRectF(PointAt(r, at), PointAt(r, at + 8));
    }

    // Lines and polygons given by their points, 32-bit or (the ...16 records) 16-bit.
    void PlayLines(const RecordData& r, std::uint32_t type) {
        switch (type) {
            case kPolyBezier:
            case kPolygon:
            case kPolyline:
            case kPolyBezierTo:
            case kPolylineTo:
                // The count comes straight from the record. Points compares it with the bytes that
                // are there and gives an empty list when they do not match, so a false count draws
                // none of the record's points.
                Poly(type, Points(r, kPolyPointsField, r.U32(kPolyCountField), false));
                break;
            case kPolyBezier16:
            case kPolygon16:
            case kPolyline16:
            case kPolyBezierTo16:
            case kPolylineTo16:
                // Once the points are read, a 16-bit record is the same as its 32-bit partner, so
                // the type is changed and Poly needs to know one form only.
                Poly(WithLongPoints(type),
                     Points(r, kPolyPointsField, r.U32(kPolyCountField), true));
                break;
            case kPolyPolyline:
            case kPolyPolygon:
            case kPolyPolyline16:
            case kPolyPolygon16:
                PolyPoly(r, type);
                break;
            case kMoveToEx:
                if (r.Has(kPointRecordSize)) player_.MoveTo(PointAt(r, kFirstField));
                break;
            case kLineTo:
                if (r.Has(kPointRecordSize)) player_.LineTo(PointAt(r, kFirstField));
                break;
            case kSetPixelV:
                if (r.Has(kSetPixelRecordSize)) {
                    player_.SetPixel(PointAt(r, kFirstField),
                                     gdi::ColourFromRef(r.U32(kSetPixelColourField)));
                }
                break;
            default:
                break;
        }
    }

    // Shapes in a bounding box (rclBox): ellipses, rectangles, and the arcs, chords and pies cut
    // from an ellipse between a start and an end point (ptlStart, ptlEnd).
    void PlayShape(const RecordData& r, std::uint32_t type) {
        switch (type) {
            case kEllipse:
                if (r.Has(kBoxRecordSize)) player_.Ellipse(BoxAt(r, kFirstField));
                break;
            case kRectangle:
                if (r.Has(kBoxRecordSize)) player_.Rectangle(BoxAt(r, kFirstField));
                break;
            case kRoundRect:
                if (r.Has(kRoundRectRecordSize)) {
                    player_.RoundRect(BoxAt(r, kFirstField), SizeAt(r, kRoundRectCornerField));
                }
                break;
            case kArc:
            case kArcTo:
            case kChord:
            case kPie:
                if (r.Has(kArcRecordSize)) {
                    PlayArc(type, BoxAt(r, kFirstField), PointAt(r, kArcStartField),
                            PointAt(r, kArcEndField));
                }
                break;
            default:
                break;
        }
    }

    // PlayShape passes only the four arc types, which share one record layout, so the default here
    // is the pie.
    void PlayArc(std::uint32_t type, const QRectF& box, QPointF start, QPointF end) {
        switch (type) {
            case kArc:
                player_.Arc(box, start, end);
                break;
            case kArcTo:
                player_.ArcTo(box, start, end);
                break;
            case kChord:
                player_.Chord(box, start, end);
                break;
            default:
                player_.Pie(box, start, end);
                break;
        }
    }

    // The mapping from logical to device coordinates: window and viewport, map mode, world
    // transform.
    void PlayCoordinates(const RecordData& r, std::uint32_t type) {
        // Worked out once because four of the records below hold a single pair of values. The
        // others have sizes of their own and test for them.
        const bool hasPoint = r.Has(kPointRecordSize);
        switch (type) {
            case kSetWindowExtEx:
                if (hasPoint) player_.SetWindowExtent(SizeAt(r, kFirstField));
                break;
            case kSetWindowOrgEx:
                if (hasPoint) player_.SetWindowOrigin(PointAt(r, kFirstField));
                break;
            case kSetViewportExtEx:
                if (hasPoint) player_.SetViewportExtent(SizeAt(r, kFirstField));
                break;
            case kSetViewportOrgEx:
                if (hasPoint) player_.SetViewportOrigin(PointAt(r, kFirstField));
                break;
            case kScaleViewportExtEx:
            case kScaleWindowExtEx:
                if (r.Has(kScaleRecordSize)) PlayScale(r, type == kScaleViewportExtEx);
                break;
            case kSetMapMode:
                if (r.Has(kValueRecordSize)) player_.SetMapMode(r.S32(kFirstField));
                break;
            case kSetWorldTransform:
                if (r.Has(kSetTransformRecordSize)) SetWorld(Transform(r, kFirstField));
                break;
            case kModifyWorldTransform:
                if (r.Has(kModifyTransformRecordSize)) {
                    ModifyWorld(Transform(r, kFirstField), r.U32(kModifyTransformModeField));
                }
                break;
            default:
                break;
        }
    }

    // EMR_SCALEVIEWPORTEXTEX, EMR_SCALEWINDOWEXTEX: xNum, xDenom, yNum, yDenom.
    void PlayScale(const RecordData& r, bool viewport) {
        // As in GDI, an extent is multiplied by the numerator and divided by the denominator for
        // each axis on its own: an x extent of 200 scaled by 3 over 2 becomes 300. The values are
        // signed, since an extent may be negative to turn an axis round.
        const std::int32_t xNumerator = r.S32(kFirstField);
        const std::int32_t xDenominator = r.S32(kFirstField + 4);
        const std::int32_t yNumerator = r.S32(kFirstField + 8);
        const std::int32_t yDenominator = r.S32(kFirstField + 12);
        if (viewport) {
            player_.ScaleViewportExtent(xNumerator, xDenominator, yNumerator, yDenominator);
        } else {
            player_.ScaleWindowExtent(xNumerator, xDenominator, yNumerator, yDenominator);
        }
    }

    // One value of the device context: a mode, an alignment, a colour; and saving the context.
    void PlayState(const RecordData& r, std::uint32_t type) {
        gdi::DeviceContext& dc = player_.Dc();
        // This must come before the length test: EMR_SAVEDC has no fields, so its 8 bytes would
        // fail the 12-byte test below and the matching restore would find nothing saved.
        if (type == kSaveDc) {
            player_.SaveDc();
            return;
        }
        if (!r.Has(kValueRecordSize)) {
            return;
        }
        // Read as unsigned for flags and colours. The records whose value is a signed number read
        // the same field again with S32.
        const std::uint32_t value = r.U32(kFirstField);
        switch (type) {
            // The value is signed because a restore is normally relative: in GDI, -1 means the
            // context saved last and -2 the one before it.
            case kRestoreDc:
                player_.RestoreDc(r.S32(kFirstField));
                break;
            case kSetBkMode:
                dc.backgroundMode = r.S32(kFirstField);
                break;
            case kSetPolyFillMode:
                dc.polyFillMode = r.S32(kFirstField);
                break;
            case kSetTextAlign:
                dc.textAlign = value;
                break;
            case kSetTextColor:
                // A colour is stored as 0x00BBGGRR, with red in the lowest byte, so 0x000000FF is
                // pure red. Using the number directly as 0xRRGGBB would swap red and blue.
                dc.textColour = gdi::ColourFromRef(value);
                break;
            case kSetBkColor:
                dc.backgroundColour = gdi::ColourFromRef(value);
                break;
            case kSetArcDirection:
                // Any value other than AD_CLOCKWISE counts as counterclockwise. The setting
                // applies to the arcs that follow, not to those already played.
                dc.clockwiseArcs = value == kArcDirectionClockwise;
                break;
            default:
                break;
        }
    }

    // The clip: rectangles cut out or kept, regions, and filled regions.
    void PlayClip(const RecordData& r, std::uint32_t type) {
        switch (type) {
            case kExcludeClipRect:
                if (r.Has(kBoxRecordSize)) player_.ExcludeClipRect(BoxAt(r, kFirstField));
                break;
            case kIntersectClipRect:
                if (r.Has(kBoxRecordSize)) player_.IntersectClipRect(BoxAt(r, kFirstField));
                break;
            case kExtSelectClipRgn:
                SelectClipRegion(r);
                break;
            case kFillRgn:
                // The flag tells FillRegion whether the record names a brush of its own, which
                // also moves the region data by four bytes.
                FillRegion(r, true);
                break;
            case kPaintRgn:
                FillRegion(r, false);
                break;
            default:
                break;
        }
    }

    // The object table: pens, brushes, fonts and palettes made, selected and deleted (ihObject).
    void PlayObject(const RecordData& r, std::uint32_t type) {
        switch (type) {
            case kSelectObject:
                // The index may stand for a stock object, so it goes through the method below.
                // Deleting takes a plain slot number and goes straight to the player.
                if (r.Has(kValueRecordSize)) SelectObject(r.U32(kFirstField));
                break;
            case kDeleteObject:
                if (r.Has(kValueRecordSize)) player_.DeleteObject(r.U32(kFirstField));
                break;
            case kCreatePen:
                CreatePen(r);
                break;
            case kExtCreatePen:
                ExtCreatePen(r);
                break;
            case kCreateBrushIndirect:
                CreateBrush(r);
                break;
            case kCreateMonoBrush:
            case kCreateDibPatternBrushPt:
                CreatePatternBrush(r);
                break;
            case kExtCreateFontIndirectW:
                CreateFont(r);
                break;
            case kCreatePalette:
                // The palette's entries are not read. A placeholder still takes up its slot, so
                // that later records which select or delete this index find an object there.
                if (r.Has(kValueRecordSize)) {
                    player_.CreateObjectAt(r.U32(kFirstField), gdi::OtherObject{});
                }
                break;
            default:
                break;
        }
    }

    void SelectObject(std::uint32_t index) {
        // The flag has to be cleared before the call: 0x80000007 becomes stock object 7, while a
        // plain 7 is slot 7 of the file's table.
        if ((index & kStockObjectFlag) != 0) {
            player_.SelectStockObject(index & ~kStockObjectFlag);
        } else {
            player_.SelectObject(index);
        }
    }

    // Paths: begun, ended, closed, drawn, dropped or made the clip.
    void PlayPath(const RecordData& r, std::uint32_t type) {
        // Apart from EMR_SELECTCLIPPATH, which carries a combination mode, these records are
        // played without reading a field, so they need no length test. They work on the path that
        // the player has gathered from the drawing records before them.
        switch (type) {
            case kBeginPath:
                player_.BeginPath();
                break;
            case kEndPath:
                player_.EndPath();
                break;
            case kCloseFigure:
                player_.CloseFigure();
                break;
            case kFillPath:
                player_.FillPath();
                break;
            case kStrokeAndFillPath:
                player_.StrokeAndFillPath();
                break;
            case kStrokePath:
                player_.StrokePath();
                break;
            case kAbortPath:
                player_.AbortPath();
                break;
            case kSelectClipPath:
                if (r.Has(kValueRecordSize)) player_.SelectClipPath(r.S32(kFirstField));
                break;
            default:
                break;
        }
    }

    // Reads count points from offset at, as pairs of 16-bit or 32-bit signed values. An empty
    // result means either a count of zero or points that do not fit in the record. For three short
    // points at 28 it needs 12 bytes and reads at 28, 32 and 36.
    static std::vector<QPointF> Points(const RecordData& r, std::size_t at, std::uint64_t count,
                                       bool shortPoints) {
        const std::uint64_t bytesPerPoint = shortPoints ? 4 : 8;
        std::vector<QPointF> points;
        // The test comes before the reserve, so a huge count in a small record allocates nothing.
        // The count is held in 64 bits, so even the largest 32-bit count times 8 does not wrap.
        if (r.Slice(at, count * bytesPerPoint).size() != count * bytesPerPoint) {
            return points;
        }
        points.reserve(static_cast<std::size_t>(count));
        for (std::size_t index = 0; index < count; ++index) {
            const std::size_t offset = at + index * static_cast<std::size_t>(bytesPerPoint);
            if (shortPoints) {
                points.emplace_back(r.S16(offset), r.S16(offset + 2));
            } else {
                points.emplace_back(r.S32(offset), r.S32(offset + 4));
            }
        }
        return points;
    }

    // Expects one of the five types with 32-bit points; a 16-bit type must go through
    // WithLongPoints first, or it would end in the default and be drawn as a polyline from the
    // current position.
    void Poly(std::uint32_t type, const std::vector<QPointF>& points) {
        switch (type) {
            case kPolyBezier:
                player_.PolyBezier(points);
                break;
            case kPolygon:
                player_.Polygon(points);
                break;
            case kPolyline:
                player_.Polyline(points);
                break;
            case kPolyBezierTo:
                player_.PolyBezierTo(points);
                break;
            default:
                player_.PolylineTo(points);
                break;
        }
    }

    // Splits one run of points into several shapes. The number of shapes is at 24, the total of
    // points at 28 and the point count of each shape from 32 on; the points follow the counts.
    // With two shapes of 3 and 4 points, the counts are at 32 and 36, the points start at 40, and
    // the shapes take points 0 to 2 and 3 to 6.
    void PolyPoly(const RecordData& r, std::uint32_t type) {
        const bool shortPoints = type == kPolyPolyline16 || type == kPolyPolygon16;
        const std::uint64_t polygons = r.U32(24);
        const std::uint64_t total = r.U32(28);
        // The table of counts must be complete, since its length decides where the points begin.
        // The product is made in 64 bits and cannot wrap.
        if (r.Slice(32, polygons * 4).size() != polygons * 4) {
            return;
        }
        const std::vector<QPointF> points = Points(r, 32 + polygons * 4, total, shortPoints);
        // Points gives an empty list on failure, so a different size means that the points were
        // cut short. The whole record is then dropped, as the shapes could not be cut from it.
        if (points.size() != total) {
            return;
        }
        std::vector<std::vector<QPointF>> shapes;
        std::uint64_t used = 0;
        for (std::size_t index = 0; index < polygons; ++index) {
            const std::uint64_t count = r.U32(32 + index * 4);
            // used is at most total here, so the subtraction cannot wrap, and the iterators below
            // stay inside the list. Counts that add up to less than total are accepted, and the
            // points left over are not drawn.
            if (count > total - used) {
                return;  // the counts promise more points than the record holds
            }
            shapes.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(used),
                                points.begin() + static_cast<std::ptrdiff_t>(used + count));
            used += count;
        }
        // The point size no longer matters here; what is left to choose is whether the shapes are
        // filled or just outlined.
        if (type == kPolyPolygon || type == kPolyPolygon16) {
            player_.PolyPolygon(shapes);
        } else {
            player_.PolyPolyline(shapes);
        }
    }

    static QTransform Transform(const RecordData& r, std::size_t at) {
        // An XFORM holds eM11, eM12, eM21, eM22, eDx and eDy, the same order as the six arguments
        // of QTransform. Both treat a point as a row vector, so nothing has to be transposed.
        return QTransform(r.F32(at), r.F32(at + 4), r.F32(at + 8), r.F32(at + 12), r.F32(at + 16),
                          r.F32(at + 20));
    }

    void SetWorld(const QTransform& transform) {
        // A transform that flattens the picture to a line or a point is ignored and the previous
        // one stays in force. The second test is needed for NaN and infinite values, which are not
        // zero and so may pass the first.
        if (transform.isInvertible() && std::isfinite(transform.determinant())) {
            player_.Dc().world = transform;
        }
    }

    void ModifyWorld(const QTransform& transform, std::uint32_t mode) {
        constexpr std::uint32_t kIdentity = 1;
        constexpr std::uint32_t kLeftMultiply = 2;
        constexpr std::uint32_t kRightMultiply = 3;
        constexpr std::uint32_t kSet = 4;
        QTransform& world = player_.Dc().world;
        switch (mode) {
            case kIdentity:
                // The record's matrix plays no part in this mode, so it is not checked either.
                world.reset();
                break;
            case kLeftMultiply:
                // In a QTransform product the left factor is applied first. With a world that
                // moves by 10 and a record that doubles, x = 3 becomes 3 * 2 + 10 = 16 here, but
                // (3 + 10) * 2 = 26 in the right-multiply case below. Swapping the factors would
                // misplace everything drawn afterwards.
                SetWorld(transform * world);
                break;
            case kRightMultiply:
                SetWorld(world * transform);
                break;
            case kSet:
                SetWorld(transform);
                break;
            default:
                break;
        }
    }

    void SelectClipRegion(const RecordData& r) {
        // The region's size is at 8 and the combination mode at 12; the region data starts at 16.
        if (!r.Has(16)) {
            return;
        }
        const std::uint32_t dataSize = r.U32(8);
        const int mode = r.S32(12);
        // A record without a region takes the clip away when its mode is to replace it. With other
        // modes there is nothing to combine, so the clip stays as it is.
        if (dataSize == 0) {
            if (mode == static_cast<int>(gdi::ClipCombination::Replace)) {
                player_.ResetClip();
            }
            return;
        }
        // The region is in device units here.
        if (const std::optional<QPainterPath> area = RegionPath(r.Slice(16, dataSize))) {
            // Reached only with a usable region; a damaged one leaves the clip unchanged.
            player_.CombineClip(*area, mode);
        }
    }

    // EMR_FILLRGN (rclBounds, cbRgnData at 24, ihBrush at 28, the region at 32) and
    // EMR_PAINTRGN (the same without ihBrush, with the device context's brush): the region is in
    // logical units.
    void FillRegion(const RecordData& r, bool namesItsBrush) {
        // Without the brush index the region data moves up by four bytes, from 32 to 28.
        const std::size_t regionOffset = namesItsBrush ? 32 : 28;
        if (!r.Has(regionOffset)) {
            return;
        }
        // Starts with the brush in use, which is the one EMR_PAINTRGN means. EMR_FILLRGN replaces
        // it below with its own, and if that index yields no brush, nothing is filled; the brush
        // in use is not a fallback.
        std::optional<gdi::Brush> brush = player_.Dc().brush;
        if (namesItsBrush) {
            // Works like SelectObject, but fetches the brush without selecting it, so the device
            // context keeps its own for the records that follow.
            const std::uint32_t index = r.U32(28);
            brush = (index & kStockObjectFlag) != 0
                        ? gdi::Player::StockBrush(index & ~kStockObjectFlag)
                        : player_.BrushInSlot(index);
        }
        const std::optional<QPainterPath> area = RegionPath(r.Slice(regionOffset, r.U32(24)));
        if (brush && area) {
            player_.FillShape(*area, *brush);
        }
    }

    // RGNDATA: the header (dwSize, iType, nCount, nRgnSize, rcBound), then nCount rectangles
    // (left, top, right, bottom). Nothing for a region that is cut short or has more rectangles
    // than a clip may hold.
    static std::optional<QPainterPath> RegionPath(std::span<const std::uint8_t> data) {
        // Left, top, right and bottom, four bytes each.
        constexpr std::size_t kRectangleBytes = 16;
        if (data.size() < kRegionHeaderSize) {
            return std::nullopt;
        }
        // Treats the region as a record that starts at offset 0 of its own bytes, so the same
        // field readers work and the offsets below count from the RGNDATA header.
        const RecordData region(data, Record{0, static_cast<std::uint32_t>(data.size()), 0});
        // nCount is the third 32-bit field of the header. It is kept in 64 bits for the two
        // multiplications that follow.
        const std::uint64_t count = region.U32(8);
        if (region.Slice(kRegionHeaderSize, count * kRectangleBytes).size() !=
            count * kRectangleBytes) {
            return std::nullopt;
        }
        // QPainterPath::addRect adds one move and four lines, so 100 rectangles make 500 elements.
        // Testing the count first avoids building a path that is over the limit.
        constexpr std::uint64_t kElementsPerRectangle = 5;
        if (count * kElementsPerRectangle > static_cast<std::uint64_t>(gdi::kMaxClipElements)) {
            return std::nullopt;
        }
        QPainterPath area;
        // The rectangles of a region do not overlap, but a file's may: their union is meant.
        area.setFillRule(Qt::WindingFill);
        for (std::size_t index = 0; index < count; ++index) {
            const std::size_t at = kRegionHeaderSize + index * kRectangleBytes;
            // Rectangles are added corner to corner, so the right and bottom edges bound the area:
            // 0 to 10 is 10 units wide, not 11.
            area.addRect(QRectF(QPointF(region.S32(at), region.S32(at + 4)),
                                QPointF(region.S32(at + 8), region.S32(at + 12))));
        }
        return area;
    }

    void CreatePen(const RecordData& r) {
        // The fields are the slot at 8, the style at 12, the width as a point at 16, of which only
        // x counts, and the colour at 24.
        if (!r.Has(28)) {
            return;
        }
        gdi::Pen pen;
        pen.style = r.S32(12);
        // Converted to double before abs, because the smallest 32-bit integer has no positive
        // counterpart as an int.
        pen.width = std::abs(static_cast<double>(r.S32(16)));
        // In GDI a pen of width 0 is one pixel wide whatever the mapping, which is what a cosmetic
        // pen is.
        pen.cosmetic = pen.width == 0;
        // The end cap and join are bit fields inside the style value, so they are masked out of
        // it.
        pen.endCap = pen.style & gdi::kPenEndCapMask;
        pen.join = pen.style & gdi::kPenJoinMask;
        pen.colour = gdi::ColourFromRef(r.U32(24));
        player_.CreateObjectAt(r.U32(8), pen);
    }

    void ExtCreatePen(const RecordData& r) {
        // The slot is at 8, followed by four fields for a pattern bitmap that are not read; the
        // pen itself starts at 28 with its style, width, brush style and colour.
        if (!r.Has(48)) {
            return;
        }
        // PS_GEOMETRIC, the style bit of a pen whose width is in logical units and so grows with
        // the mapping.
        constexpr std::uint32_t kGeometric = 0x00010000;
        gdi::Pen pen;
        const std::uint32_t style = r.U32(28);
        pen.style = static_cast<int>(style & gdi::kPenStyleMask);
        pen.width = r.U32(32);
        // A pen is geometric only when it has both the bit and a width. A width of 5 without the
        // bit stays cosmetic, and so does a width of 0 with it.
        pen.cosmetic = (style & kGeometric) == 0 || pen.width == 0;
        pen.endCap = static_cast<int>(style & gdi::kPenEndCapMask);
        pen.join = static_cast<int>(style & gdi::kPenJoinMask);
        pen.colour = gdi::ColourFromRef(r.U32(40));
        // elpBrushStyle: a pen drawn with the null brush draws nothing.
        if (r.U32(36) == static_cast<std::uint32_t>(gdi::kBrushNull)) {
            pen.style = gdi::kPenNull;
        }
        player_.CreateObjectAt(r.U32(8), pen);
    }

    void CreateBrush(const RecordData& r) {
        // A slot at 8, then a LOGBRUSH: style at 12, colour at 16 and hatch at 20. The three are
        // stored as they come, and the style decides later which of them matter.
        if (!r.Has(24)) {
            return;
        }
        gdi::Brush brush;
        brush.style = r.S32(12);
        brush.colour = gdi::ColourFromRef(r.U32(16));
        brush.hatch = r.S32(20);
        player_.CreateObjectAt(r.U32(8), brush);
    }

    void CreatePatternBrush(const RecordData& r) {
        // The slot is at 8 and the usage at 12. The offset and size of the DIB's header follow at
        // 16 and 20, and those of its pixels at 24 and 28, with both offsets counted from the
        // start of the record.
        if (!r.Has(32)) {
            return;
        }
        gdi::Brush brush;
        brush.style = gdi::kBrushDibPattern;
        // With another usage the brush is still created, without a pattern, so that its slot is
        // filled when a later record selects it.
        if (r.U32(12) == kDibRgbColours) {
            brush.pattern =
                player_.ImageFromDib(r.Slice(r.U32(16), r.U32(20)), r.Slice(r.U32(24), r.U32(28)));
        }
        player_.CreateObjectAt(r.U32(8), brush);
    }

    void CreateFont(const RecordData& r) {
        // A LOGFONTW starts at 12, after the slot at 8, and its face name starts at 40. The record
        // must hold everything before the name; the name itself may be cut short.
        if (!r.Has(40)) {
            return;
        }
        gdi::Font font;
        font.height = r.S32(12);
        // LOGFONTW gives angles in tenths of a degree: 900 is 90 degrees, text that runs upwards.
        font.escapementDegrees = r.S32(20) / 10.0;
        font.weight = r.S32(28);
        font.italic = r.U8(32) != 0;
        font.underline = r.U8(33) != 0;
        font.strikeOut = r.U8(34) != 0;
        QString face;
        // Stops at the end of the name field, at the end of the record or, below, at the first
        // zero, whichever comes first. The second condition tests for the two bytes about to be
        // read.
        for (std::size_t index = 0; index < kFaceNameCharacters && r.Has(40 + 2 * index + 2);
             ++index) {
            const char16_t character = r.U16(40 + 2 * index);
            if (character == 0) {
                break;
            }
            face.append(QChar(character));
        }
        font.face = face;
        player_.CreateObjectAt(r.U32(8), font);
    }

    void TextOut(const RecordData& r, bool wide) {
        // EMRTEXT at 36: ptlReference (8), nChars (4), offString (4), fOptions (4), rcl (16),
        // offDx (4).
        if (!r.Has(76)) {
            return;
        }
        const QPointF reference(r.S32(36), r.S32(40));
        // Kept in 64 bits, so that the products with 2 and 4 below cannot wrap to a small number
        // and pass the size tests.
        const std::uint64_t characters = r.U32(44);
        const std::uint32_t stringOffset = r.U32(48);
        const std::uint32_t options = r.U32(52);
        const QRectF rect(QPointF(r.S32(56), r.S32(60)), QPointF(r.S32(64), r.S32(68)));
        const std::uint32_t advancesOffset = r.U32(72);
        const std::span<const std::uint8_t> string =
            r.Slice(stringOffset, characters * (wide ? 2 : 1));
        if (string.size() != characters * (wide ? 2 : 1)) {
            return;
        }
        QString text;
        if (wide) {
            text.reserve(static_cast<qsizetype>(characters));
            for (std::size_t index = 0; index < characters; ++index) {
                // The units are copied one by one, so a character outside the basic plane stays
                // the pair of surrogates that QString uses too.
                text.append(QChar(static_cast<char16_t>(bytes::U16(string, 2 * index))));
            }
        } else {
            // One byte becomes one character, which keeps the character count equal to the number
            // of advances.
            text = QString::fromLatin1(reinterpret_cast<const char*>(string.data()),
                                       static_cast<qsizetype>(string.size()));
        }
        std::vector<double> advances;
        const std::span<const std::uint8_t> dx = r.Slice(advancesOffset, characters * 4);
        // The advances are optional. An offset of 0 or an array that is cut short leaves the list
        // empty, and the text is still passed on, without given distances. Otherwise there is
        // exactly one advance for each character.
        if (advancesOffset != 0 && dx.size() == characters * 4) {
            advances.reserve(static_cast<std::size_t>(characters));
            for (std::size_t index = 0; index < characters; ++index) {
                advances.push_back(bytes::S32(dx, 4 * index));
            }
        }
        // The rectangle is passed on only if an option uses it, as a background to fill or as a
        // clip. Otherwise its fields may hold anything, so they must not reach the player.
        player_.TextOut(reference, text, options,
                        (options & (gdi::kTextOptionOpaque | gdi::kTextOptionClipped)) != 0
                            ? std::optional<QRectF>(rect)
                            : std::nullopt,
                        advances);
    }

    // EMR_BITBLT, EMR_STRETCHBLT, EMR_ALPHABLEND: rclBounds (16) at 8; xDest, yDest, cxDest, cyDest
    // at 24; dwRop at 40; xSrc, ySrc at 44; xformSrc (24) and crBkColorSrc at 52; iUsageSrc at 80;
    // offBmiSrc, cbBmiSrc, offBitsSrc, cbBitsSrc at 84; then (not for EMR_BITBLT) cxSrc, cySrc
    // at 100. EMR_ALPHABLEND's dwRop holds its blend function instead.
    // EMR_SETDIBITSTODEVICE: rclBounds; xDest, yDest at 24; xSrc, ySrc, cxSrc, cySrc at 32;
    // offBmiSrc, cbBmiSrc, offBitsSrc, cbBitsSrc at 48; iUsageSrc at 64.
    // EMR_STRETCHDIBITS: as EMR_SETDIBITSTODEVICE, then dwRop at 68 and cxDest, cyDest at 72.
    void DrawBitmap(const RecordData& r, std::uint32_t type) {
        // Byte offsets in the two record layouts described above. The kBlit names belong to the
        // first layout and the kDib names to the second, while the destination is at 24 in both.
        constexpr std::size_t kDestinationField = 24;
        constexpr std::size_t kBlitRopField = 40;
        constexpr std::size_t kBlitSourceField = 44;
        constexpr std::size_t kBlitUsageField = 80;
        constexpr std::size_t kBlitDibFields = 84;
        constexpr std::size_t kBlitSourceSizeField = 100;
        constexpr std::size_t kBitBltRecordSize = 100;
        constexpr std::size_t kStretchBltRecordSize = 108;
        constexpr std::size_t kDibSourceField = 32;
        constexpr std::size_t kDibDibFields = 48;
        constexpr std::size_t kDibUsageField = 64;
        constexpr std::size_t kDibRopField = 68;
        constexpr std::size_t kDibDestinationSizeField = 72;
        constexpr std::size_t kSetDiBitsRecordSize = 76;
        constexpr std::size_t kStretchDiBitsRecordSize = 80;

        gdi::Player::BitmapPlacement placement;
        std::size_t dibFields = 0;
        std::uint32_t usage = kDibRgbColours;
        if (type == kBitBlt || type == kStretchBlt || type == kAlphaBlend) {
            // EMR_BITBLT ends before the source size, so it needs 100 bytes and the other two need
            // 108. Reading the source size from an EMR_BITBLT would run into whatever follows its
            // fixed fields.
            if (!r.Has(type == kBitBlt ? kBitBltRecordSize : kStretchBltRecordSize)) {
                return;
            }
            placement.destination =
                QRectF(PointAt(r, kDestinationField), SizeAt(r, kDestinationField + 8));
            // The field of EMR_ALPHABLEND is no raster operation, and reading it as one would
            // select an arbitrary operation, so the bitmap is placed with a plain copy.
            placement.rasterOperation =
                type == kAlphaBlend ? gdi::kRasterSourceCopy : r.U32(kBlitRopField);
            // EMR_BITBLT does not scale, so its source is as large as its destination: a
            // destination of 40 x 30 takes 40 x 30 from the source position.
            placement.source = QRectF(
                PointAt(r, kBlitSourceField),
                type == kBitBlt ? placement.destination.size() : SizeAt(r, kBlitSourceSizeField));
            usage = r.U32(kBlitUsageField);
            dibFields = kBlitDibFields;
            // This is cbBmiSrc at 88, the size of the bitmap's header. It is tested before the
            // usage, which means nothing without a bitmap.
            if (r.U32(dibFields + 4) == 0) {
                // No source bitmap: a pattern fill.
                player_.PatBlt(placement.destination, placement.rasterOperation);
                return;
            }
        } else {
            const bool stretch = type == kStretchDiBits;
            if (!r.Has(stretch ? kStretchDiBitsRecordSize : kSetDiBitsRecordSize)) {
                return;
            }
            placement.source = QRectF(PointAt(r, kDibSourceField), SizeAt(r, kDibSourceField + 8));
            // EMR_SETDIBITSTODEVICE has no destination size, so the picture is drawn at the size
            // of its source rectangle. EMR_STRETCHDIBITS brings its own at 72.
            placement.destination =
                QRectF(PointAt(r, kDestinationField),
                       stretch ? SizeAt(r, kDibDestinationSizeField) : placement.source.size());
            // EMR_SETDIBITSTODEVICE has no raster operation either, and the placement keeps its
            // default. In that record the bytes from 68 on mean something else.
            if (stretch) {
                placement.rasterOperation = r.U32(kDibRopField);
            }
            usage = r.U32(kDibUsageField);
            dibFields = kDibDibFields;
            // In both DIB records the source rectangle is measured from the lower-left corner of
            // the bitmap, unlike in the blit records above. Without this flag a partial source
            // would be taken from the wrong rows.
            placement.sourceFromBottom = true;
        }
        // Other usages mean that the colour table holds indices into a palette. Palette entries
        // are not kept, so there are no colours to draw with.
        if (usage != kDibRgbColours) {
            return;
        }
        // offBmiSrc, cbBmiSrc, offBitsSrc, cbBitsSrc.
        player_.DrawDib(r.Slice(r.U32(dibFields), r.U32(dibFields + 4)),
                        r.Slice(r.U32(dibFields + 8), r.U32(dibFields + 12)), placement);
    }

    // Borrowed from PlayEmf, which creates the player before the Playback and so destroys it
    // after.
    gdi::Player& player_;
    std::span<const std::uint8_t> file_;
};

}  // namespace

// Draws the metafile with its upper-left corner at topLeft, scaled to the size in pixels that the
// parsed header gives. The painter's state is restored at the end. A file with neither a usable
// frame nor usable bounds draws nothing.
void PlayEmf(QPainter& painter, QPoint topLeft, std::span<const std::uint8_t> file,
             const EmfFile& metafile) {
    // The reference device's resolution, needed because the frame is in hundredths of a
    // millimetre. A device of 1920 pixels over 480 mm has 4 pixels to the millimetre, so a frame
    // edge at 2500 is 25 mm, or pixel 100.
    const double pixelsPerMillimetreX =
        static_cast<double>(metafile.devicePixelsX) / metafile.deviceMillimetresX;
    const double pixelsPerMillimetreY =
        static_cast<double>(metafile.devicePixelsY) / metafile.deviceMillimetresY;
    // The frame on the reference device, in its pixels; without a usable frame, the bounds.
    QRectF frame(QPointF(metafile.frame.left / 100.0 * pixelsPerMillimetreX,
                         metafile.frame.top / 100.0 * pixelsPerMillimetreY),
                 QPointF(metafile.frame.right / 100.0 * pixelsPerMillimetreX,
                         metafile.frame.bottom / 100.0 * pixelsPerMillimetreY));
    // Written as a negated test so that a NaN size, for which the comparisons are false, also
    // counts as unusable.
    if (!(frame.width() > 0 && frame.height() > 0)) {
        // The bounds include their last pixel, hence the 1 added on the right and at the bottom: 0
        // to 99 is 100 pixels wide.
        frame = QRectF(QPointF(metafile.bounds.left, metafile.bounds.top),
                       QPointF(metafile.bounds.right + 1.0, metafile.bounds.bottom + 1.0));
    }
    if (!(frame.width() > 0 && frame.height() > 0)) {
        return;
    }
    // Applied from left to right: move the frame's corner to the origin, scale, then move to
    // topLeft. For a frame starting at 100 and 200 wide, shown 400 pixels wide at x = 10, device x
    // 150 becomes 50, then 100, then 110.
    const QTransform deviceToPicture =
        QTransform::fromTranslate(-frame.left(), -frame.top()) *
        QTransform::fromScale(metafile.widthPixels / frame.width(),
                              metafile.heightPixels / frame.height()) *
        QTransform::fromTranslate(topLeft.x(), topLeft.y());
    const QRect pictureArea(topLeft, QSize(metafile.widthPixels, metafile.heightPixels));
    painter.save();
    // Intersecting keeps the caller's own clip in force, so records that draw outside the frame
    // cannot paint over the picture's surroundings or beyond that clip.
    painter.setClipRect(pictureArea, Qt::IntersectClip);
    {
        // The player lives only in this inner block, so it is destroyed while the painter's saved
        // state is still pending, before the restore below.
        gdi::Player player(painter, deviceToPicture, pictureArea,
                           QSizeF(pixelsPerMillimetreX, pixelsPerMillimetreY), metafile.handles);
        Playback playback(player, file);
        for (const Record& record : metafile.records) {
            // Asked before each record, so that a file that has used up the budget ends early
            // instead of running through the rest of its records.
            if (player.ClipBudgetSpent()) {
                break;  // nothing more would be drawn
            }
            playback.Play(record);
        }
    }
    painter.restore();
}

}  // namespace bmpdpi::emf
