#include "platform/emf/EmfPlayer.h"

#include <QImage>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/core/ByteReader.h"
#include "platform/core/Errors.h"
#include "platform/dib/Dib.h"
#include "platform/gdi/GdiPlayer.h"

namespace bmpdpi::emf {

namespace {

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

constexpr std::uint32_t kStockObjectFlag = 0x80000000u;
constexpr std::uint32_t kDibRgbColours = 0;
constexpr std::size_t kFaceNameCharacters = 32;
constexpr std::size_t kRegionHeaderSize = 32;  // RGNDATAHEADER

class Playback {
  public:
    Playback(gdi::Player& player, std::span<const std::uint8_t> file)
        : player_(player), file_(file) {}

    void Play(const Record& record) {
        const RecordData r(file_, record);
        gdi::DeviceContext& dc = player_.Dc();
        const auto point = [&r](std::size_t at) { return QPointF(r.S32(at), r.S32(at + 4)); };
        const auto size = [&r](std::size_t at) { return QSizeF(r.S32(at), r.S32(at + 4)); };
        const auto rect = [&r](std::size_t at) {
            return QRectF(QPointF(r.S32(at), r.S32(at + 4)),
                          QPointF(r.S32(at + 8), r.S32(at + 12)));
        };
        switch (record.type) {
            case kPolyBezier:
            case kPolygon:
            case kPolyline:
            case kPolyBezierTo:
            case kPolylineTo:
                Poly(record.type, Points(r, 28, r.U32(24), false));
                break;
            case kPolyBezier16:
                Poly(kPolyBezier, Points(r, 28, r.U32(24), true));
                break;
            case kPolygon16:
                Poly(kPolygon, Points(r, 28, r.U32(24), true));
                break;
            case kPolyline16:
                Poly(kPolyline, Points(r, 28, r.U32(24), true));
                break;
            case kPolyBezierTo16:
                Poly(kPolyBezierTo, Points(r, 28, r.U32(24), true));
                break;
            case kPolylineTo16:
                Poly(kPolylineTo, Points(r, 28, r.U32(24), true));
                break;
            case kPolyPolyline:
            case kPolyPolygon:
            case kPolyPolyline16:
            case kPolyPolygon16:
                PolyPoly(r, record.type);
                break;
            case kSetWindowExtEx:
                if (r.Has(16)) player_.SetWindowExtent(size(8));
                break;
            case kSetWindowOrgEx:
                if (r.Has(16)) player_.SetWindowOrigin(point(8));
                break;
            case kSetViewportExtEx:
                if (r.Has(16)) player_.SetViewportExtent(size(8));
                break;
            case kSetViewportOrgEx:
                if (r.Has(16)) player_.SetViewportOrigin(point(8));
                break;
            case kScaleViewportExtEx:
                if (r.Has(24)) {
                    player_.ScaleViewportExtent(r.S32(8), r.S32(12), r.S32(16), r.S32(20));
                }
                break;
            case kScaleWindowExtEx:
                if (r.Has(24)) {
                    player_.ScaleWindowExtent(r.S32(8), r.S32(12), r.S32(16), r.S32(20));
                }
                break;
            case kSetPixelV:
                if (r.Has(20)) player_.SetPixel(point(8), gdi::ColourFromRef(r.U32(16)));
                break;
            case kSetMapMode:
                if (r.Has(12)) player_.SetMapMode(r.S32(8));
                break;
            case kSetBkMode:
                if (r.Has(12)) dc.backgroundMode = r.S32(8);
                break;
            case kSetPolyFillMode:
                if (r.Has(12)) dc.polyFillMode = r.S32(8);
                break;
            case kSetTextAlign:
                if (r.Has(12)) dc.textAlign = r.U32(8);
                break;
            case kSetTextColor:
                if (r.Has(12)) dc.textColour = gdi::ColourFromRef(r.U32(8));
                break;
            case kSetBkColor:
                if (r.Has(12)) dc.backgroundColour = gdi::ColourFromRef(r.U32(8));
                break;
            case kMoveToEx:
                if (r.Has(16)) player_.MoveTo(point(8));
                break;
            case kLineTo:
                if (r.Has(16)) player_.LineTo(point(8));
                break;
            case kExcludeClipRect:
                if (r.Has(24)) player_.ExcludeClipRect(rect(8));
                break;
            case kIntersectClipRect:
                if (r.Has(24)) player_.IntersectClipRect(rect(8));
                break;
            case kFillRgn:
                FillRegion(r, true);
                break;
            case kPaintRgn:
                FillRegion(r, false);
                break;
            case kExtSelectClipRgn:
                SelectClipRegion(r);
                break;
            case kSaveDc:
                player_.SaveDc();
                break;
            case kRestoreDc:
                if (r.Has(12)) player_.RestoreDc(r.S32(8));
                break;
            case kSetWorldTransform:
                if (r.Has(32)) SetWorld(Transform(r, 8));
                break;
            case kModifyWorldTransform:
                if (r.Has(36)) ModifyWorld(Transform(r, 8), r.U32(32));
                break;
            case kSelectObject:
                if (r.Has(12)) {
                    const std::uint32_t index = r.U32(8);
                    if ((index & kStockObjectFlag) != 0) {
                        player_.SelectStockObject(index & ~kStockObjectFlag);
                    } else {
                        player_.SelectObject(index);
                    }
                }
                break;
            case kDeleteObject:
                if (r.Has(12)) player_.DeleteObject(r.U32(8));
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
                if (r.Has(12)) player_.CreateObjectAt(r.U32(8), gdi::OtherObject{});
                break;
            case kEllipse:
                if (r.Has(24)) player_.Ellipse(rect(8));
                break;
            case kRectangle:
                if (r.Has(24)) player_.Rectangle(rect(8));
                break;
            case kRoundRect:
                if (r.Has(32)) player_.RoundRect(rect(8), size(24));
                break;
            case kArc:
                if (r.Has(40)) player_.Arc(rect(8), point(24), point(32));
                break;
            case kArcTo:
                if (r.Has(40)) player_.ArcTo(rect(8), point(24), point(32));
                break;
            case kChord:
                if (r.Has(40)) player_.Chord(rect(8), point(24), point(32));
                break;
            case kPie:
                if (r.Has(40)) player_.Pie(rect(8), point(24), point(32));
                break;
            case kSetArcDirection:
                if (r.Has(12)) dc.clockwiseArcs = r.U32(8) == 2;
                break;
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
                if (r.Has(12)) player_.SelectClipPath(r.S32(8));
                break;
            case kExtTextOutA:
            case kExtTextOutW:
                TextOut(r, record.type == kExtTextOutW);
                break;
            case kBitBlt:
            case kStretchBlt:
            case kAlphaBlend:
            case kSetDiBitsToDevice:
            case kStretchDiBits:
                DrawBitmap(r, record.type);
                break;
            default:
                break;
        }
    }

  private:
    static std::vector<QPointF> Points(const RecordData& r, std::size_t at, std::uint64_t count,
                                       bool shortPoints) {
        const std::uint64_t bytesPerPoint = shortPoints ? 4 : 8;
        std::vector<QPointF> points;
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

    void PolyPoly(const RecordData& r, std::uint32_t type) {
        const bool shortPoints = type == kPolyPolyline16 || type == kPolyPolygon16;
        const std::uint64_t polygons = r.U32(24);
        const std::uint64_t total = r.U32(28);
        if (r.Slice(32, polygons * 4).size() != polygons * 4) {
            return;
        }
        const std::vector<QPointF> points = Points(r, 32 + polygons * 4, total, shortPoints);
        if (points.size() != total) {
            return;
        }
        std::vector<std::vector<QPointF>> shapes;
        std::uint64_t used = 0;
        for (std::size_t index = 0; index < polygons; ++index) {
            const std::uint64_t count = r.U32(32 + index * 4);
            if (count > total - used) {
                return;  // the counts promise more points than the record holds
            }
            shapes.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(used),
                                points.begin() + static_cast<std::ptrdiff_t>(used + count));
            used += count;
        }
        if (type == kPolyPolygon || type == kPolyPolygon16) {
            player_.PolyPolygon(shapes);
        } else {
            player_.PolyPolyline(shapes);
        }
    }

    static QTransform Transform(const RecordData& r, std::size_t at) {
        return QTransform(r.F32(at), r.F32(at + 4), r.F32(at + 8), r.F32(at + 12), r.F32(at + 16),
                          r.F32(at + 20));
    }

    void SetWorld(const QTransform& transform) {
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
                world.reset();
                break;
            case kLeftMultiply:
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
        if (!r.Has(16)) {
            return;
        }
        const std::uint32_t dataSize = r.U32(8);
        const int mode = r.S32(12);
        if (dataSize == 0) {
            if (mode == static_cast<int>(gdi::ClipCombination::Replace)) {
                player_.ResetClip();
            }
            return;
        }
        // The region is in device units here.
        if (const std::optional<QPainterPath> area = RegionPath(r.Slice(16, dataSize))) {
            player_.CombineClip(*area, mode);
        }
    }

    // EMR_FILLRGN (rclBounds, cbRgnData at 24, ihBrush at 28, the region at 32) and
    // EMR_PAINTRGN (the same without ihBrush, with the device context's brush): the region is in
    // logical units.
    void FillRegion(const RecordData& r, bool namesItsBrush) {
        const std::size_t regionOffset = namesItsBrush ? 32 : 28;
        if (!r.Has(regionOffset)) {
            return;
        }
        std::optional<gdi::Brush> brush = player_.Dc().brush;
        if (namesItsBrush) {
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
        constexpr std::size_t kRectangleBytes = 16;
        if (data.size() < kRegionHeaderSize) {
            return std::nullopt;
        }
        const RecordData region(data, Record{0, static_cast<std::uint32_t>(data.size()), 0});
        const std::uint64_t count = region.U32(8);
        if (region.Slice(kRegionHeaderSize, count * kRectangleBytes).size() !=
            count * kRectangleBytes) {
            return std::nullopt;
        }
        constexpr std::uint64_t kElementsPerRectangle = 5;
        if (count * kElementsPerRectangle > static_cast<std::uint64_t>(gdi::kMaxClipElements)) {
            return std::nullopt;
        }
        QPainterPath area;
        // The rectangles of a region do not overlap, but a file's may: their union is meant.
        area.setFillRule(Qt::WindingFill);
        for (std::size_t index = 0; index < count; ++index) {
            const std::size_t at = kRegionHeaderSize + index * kRectangleBytes;
            area.addRect(QRectF(QPointF(region.S32(at), region.S32(at + 4)),
                                QPointF(region.S32(at + 8), region.S32(at + 12))));
        }
        return area;
    }

    void CreatePen(const RecordData& r) {
        if (!r.Has(28)) {
            return;
        }
        gdi::Pen pen;
        pen.style = r.S32(12);
        pen.width = std::abs(static_cast<double>(r.S32(16)));
        pen.cosmetic = pen.width == 0;
        pen.endCap = pen.style & gdi::kPenEndCapMask;
        pen.join = pen.style & gdi::kPenJoinMask;
        pen.colour = gdi::ColourFromRef(r.U32(24));
        player_.CreateObjectAt(r.U32(8), pen);
    }

    void ExtCreatePen(const RecordData& r) {
        if (!r.Has(48)) {
            return;
        }
        constexpr std::uint32_t kGeometric = 0x00010000;
        gdi::Pen pen;
        const std::uint32_t style = r.U32(28);
        pen.style = static_cast<int>(style & gdi::kPenStyleMask);
        pen.width = r.U32(32);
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
        if (!r.Has(32)) {
            return;
        }
        gdi::Brush brush;
        brush.style = gdi::kBrushDibPattern;
        if (r.U32(12) == kDibRgbColours) {
            brush.pattern =
                player_.ImageFromDib(r.Slice(r.U32(16), r.U32(20)), r.Slice(r.U32(24), r.U32(28)));
        }
        player_.CreateObjectAt(r.U32(8), brush);
    }

    void CreateFont(const RecordData& r) {
        if (!r.Has(40)) {
            return;
        }
        gdi::Font font;
        font.height = r.S32(12);
        font.escapementDegrees = r.S32(20) / 10.0;
        font.weight = r.S32(28);
        font.italic = r.U8(32) != 0;
        font.underline = r.U8(33) != 0;
        font.strikeOut = r.U8(34) != 0;
        QString face;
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
                text.append(QChar(static_cast<char16_t>(bytes::U16(string, 2 * index))));
            }
        } else {
            text = QString::fromLatin1(reinterpret_cast<const char*>(string.data()),
                                       static_cast<qsizetype>(string.size()));
        }
        std::vector<double> advances;
        const std::span<const std::uint8_t> dx = r.Slice(advancesOffset, characters * 4);
        if (advancesOffset != 0 && dx.size() == characters * 4) {
            advances.reserve(static_cast<std::size_t>(characters));
            for (std::size_t index = 0; index < characters; ++index) {
                advances.push_back(bytes::S32(dx, 4 * index));
            }
        }
        player_.TextOut(reference, text, options,
                        (options & (gdi::kTextOptionOpaque | gdi::kTextOptionClipped)) != 0
                            ? std::optional<QRectF>(rect)
                            : std::nullopt,
                        advances);
    }

    void DrawBitmap(const RecordData& r, std::uint32_t type) {
        QRectF destination;
        QRectF source;
        std::uint32_t rop = gdi::kRasterSourceCopy;
        std::uint32_t usage = kDibRgbColours;
        std::uint32_t infoOffset = 0;
        std::uint32_t infoSize = 0;
        std::uint32_t bitsOffset = 0;
        std::uint32_t bitsSize = 0;
        bool sourceFromBottom = false;
        if (type == kBitBlt || type == kStretchBlt || type == kAlphaBlend) {
            if (!r.Has(type == kBitBlt ? 100 : 108)) {
                return;
            }
            destination = QRectF(QPointF(r.S32(24), r.S32(28)), QSizeF(r.S32(32), r.S32(36)));
            rop = type == kAlphaBlend ? gdi::kRasterSourceCopy : r.U32(40);
            const QPointF sourceOrigin(r.S32(44), r.S32(48));
            usage = r.U32(80);
            infoOffset = r.U32(84);
            infoSize = r.U32(88);
            bitsOffset = r.U32(92);
            bitsSize = r.U32(96);
            source = QRectF(sourceOrigin,
                            type == kBitBlt ? destination.size() : QSizeF(r.S32(100), r.S32(104)));
            if (infoSize == 0) {
                player_.PatBlt(destination, rop);  // no source bitmap: a pattern fill
                return;
            }
        } else if (type == kSetDiBitsToDevice) {
            if (!r.Has(76)) {
                return;
            }
            source = QRectF(QPointF(r.S32(32), r.S32(36)), QSizeF(r.S32(40), r.S32(44)));
            destination = QRectF(QPointF(r.S32(24), r.S32(28)), source.size());
            infoOffset = r.U32(48);
            infoSize = r.U32(52);
            bitsOffset = r.U32(56);
            bitsSize = r.U32(60);
            usage = r.U32(64);
            sourceFromBottom = true;
        } else {
            if (!r.Has(80)) {
                return;
            }
            source = QRectF(QPointF(r.S32(32), r.S32(36)), QSizeF(r.S32(40), r.S32(44)));
            infoOffset = r.U32(48);
            infoSize = r.U32(52);
            bitsOffset = r.U32(56);
            bitsSize = r.U32(60);
            usage = r.U32(64);
            rop = r.U32(68);
            destination = QRectF(QPointF(r.S32(24), r.S32(28)), QSizeF(r.S32(72), r.S32(76)));
            sourceFromBottom = true;
        }
        if (usage != kDibRgbColours) {
            return;
        }
        bool bottomUp = false;
        const QImage image = player_.ImageFromDib(r.Slice(infoOffset, infoSize),
                                                  r.Slice(bitsOffset, bitsSize), &bottomUp);
        if (image.isNull()) {
            return;
        }
        if (sourceFromBottom && bottomUp) {
            source.moveTop(image.height() - source.top() - source.height());
        }
        player_.DrawImage(destination, image, source.normalized(), rop);
    }

    gdi::Player& player_;
    std::span<const std::uint8_t> file_;
};

}  // namespace

void PlayEmf(QPainter& painter, QPoint topLeft, std::span<const std::uint8_t> file,
             const EmfFile& metafile) {
    const double pixelsPerMillimetreX =
        static_cast<double>(metafile.devicePixelsX) / metafile.deviceMillimetresX;
    const double pixelsPerMillimetreY =
        static_cast<double>(metafile.devicePixelsY) / metafile.deviceMillimetresY;
    // The frame on the reference device, in its pixels; without a usable frame, the bounds.
    QRectF frame(QPointF(metafile.frame.left / 100.0 * pixelsPerMillimetreX,
                         metafile.frame.top / 100.0 * pixelsPerMillimetreY),
                 QPointF(metafile.frame.right / 100.0 * pixelsPerMillimetreX,
                         metafile.frame.bottom / 100.0 * pixelsPerMillimetreY));
    if (!(frame.width() > 0 && frame.height() > 0)) {
        frame = QRectF(QPointF(metafile.bounds.left, metafile.bounds.top),
                       QPointF(metafile.bounds.right + 1.0, metafile.bounds.bottom + 1.0));
    }
    if (!(frame.width() > 0 && frame.height() > 0)) {
        return;
    }
    const QTransform deviceToPicture =
        QTransform::fromTranslate(-frame.left(), -frame.top()) *
        QTransform::fromScale(metafile.widthPixels / frame.width(),
                              metafile.heightPixels / frame.height()) *
        QTransform::fromTranslate(topLeft.x(), topLeft.y());
    const QRect pictureArea(topLeft, QSize(metafile.widthPixels, metafile.heightPixels));
    painter.save();
    painter.setClipRect(pictureArea, Qt::IntersectClip);
    {
        gdi::Player player(painter, deviceToPicture, pictureArea,
                           QSizeF(pixelsPerMillimetreX, pixelsPerMillimetreY), metafile.handles);
        Playback playback(player, file);
        for (const Record& record : metafile.records) {
            if (player.ClipBudgetSpent()) {
                break;  // nothing more would be drawn
            }
            playback.Play(record);
        }
    }
    painter.restore();
}

}  // namespace bmpdpi::emf
