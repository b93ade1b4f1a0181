#include "platform/wmf/WmfPlayer.h"

#include <QImage>
#include <QList>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPen>
#include <QRect>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "formats/core/Errors.h"
#include "formats/dib/Dib.h"
#include "platform/gdi/GdiPlayer.h"

namespace bmpdpi::wmf {

namespace {

// RecordFunction values (the low byte names the function, the high byte is the usual count of
// parameter words).
enum Function : std::uint16_t {
    kSaveDc = 0x001E,
    kRestoreDc = 0x0127,
    kSetBkColor = 0x0201,
    kSetBkMode = 0x0102,
    kSetMapMode = 0x0103,
    kSetPolyFillMode = 0x0106,
    kSetTextColor = 0x0209,
    kSetTextAlign = 0x012E,
    kSetWindowOrg = 0x020B,
    kSetWindowExt = 0x020C,
    kSetViewportOrg = 0x020D,
    kSetViewportExt = 0x020E,
    kOffsetWindowOrg = 0x020F,
    kScaleWindowExt = 0x0410,
    kOffsetViewportOrg = 0x0211,
    kScaleViewportExt = 0x0412,
    kLineTo = 0x0213,
    kMoveTo = 0x0214,
    kExcludeClipRect = 0x0415,
    kIntersectClipRect = 0x0416,
    kArc = 0x0817,
    kEllipse = 0x0418,
    kPie = 0x081A,
    kRectangle = 0x041B,
    kRoundRect = 0x061C,
    kPatBlt = 0x061D,
    kSetPixel = 0x041F,
    kTextOut = 0x0521,
    kPolygon = 0x0324,
    kPolyline = 0x0325,
    kSelectClipRegion = 0x012C,
    kSelectObject = 0x012D,
    kChord = 0x0830,
    kPolyPolygon = 0x0538,
    kExtTextOut = 0x0A32,
    kDibBitBlt = 0x0940,
    kDibStretchBlt = 0x0B41,
    kStretchDib = 0x0F43,
    kSetDibToDev = 0x0D33,
    kDeleteObject = 0x01F0,
    kCreatePalette = 0x00F7,
    kCreatePatternBrush = 0x01F9,
    kCreatePenIndirect = 0x02FA,
    kCreateFontIndirect = 0x02FB,
    kCreateBrushIndirect = 0x02FC,
    kCreateRegion = 0x06FF,
    kFillRegion = 0x0228,
    kPaintRegion = 0x012B,
    kDibCreatePatternBrush = 0x0142,
};

constexpr std::uint16_t kDibRgbColours = 0;
constexpr std::size_t kFaceNameBytes = 32;

// A paint device that shows nothing and keeps the bounds, in its own coordinates, of what is
// drawn on it: shapes with the pen's width, images, and text (which arrives as shapes). Clips are
// not applied; the bounds are those of the drawing itself.
class DrawnBounds final : public QPaintDevice {
  public:
    explicit DrawnBounds(QSize size) : size_(size) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    QRectF Bounds() const { return engine_.bounds; }

  protected:
    int metric(PaintDeviceMetric metric) const override {
        constexpr double kMillimetresPerInch = 25.4;
        switch (metric) {
            case PdmWidth:
                return size_.width();
            case PdmHeight:
                return size_.height();
            case PdmWidthMM:
                return static_cast<int>(size_.width() * kMillimetresPerInch / kScreenPixelsPerInch);
            case PdmHeightMM:
                return static_cast<int>(size_.height() * kMillimetresPerInch /
                                        kScreenPixelsPerInch);
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return static_cast<int>(kScreenPixelsPerInch);
            case PdmDevicePixelRatioScaled:
                return static_cast<int>(devicePixelRatioFScale());
            default:
                return QPaintDevice::metric(metric);
        }
    }

  private:
    class Engine final : public QPaintEngine {
      public:
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        Type type() const override { return QPaintEngine::User; }
        void updateState(const QPaintEngineState& changed) override {
            if ((changed.state() & DirtyTransform) != 0) {
                transform_ = changed.transform();
            }
            if ((changed.state() & DirtyPen) != 0) {
                pen_ = changed.pen();
            }
        }
        void drawPath(const QPainterPath& path) override { AddStroked(path.boundingRect()); }
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode) override {
            AddStroked(QPolygonF(QList<QPointF>(points, points + count)).boundingRect());
        }
        void drawPixmap(const QRectF& rect, const QPixmap&, const QRectF&) override {
            Add(transform_.mapRect(rect));
        }
        void drawImage(const QRectF& rect, const QImage&, const QRectF&,
                       Qt::ImageConversionFlags) override {
            Add(transform_.mapRect(rect));
        }

        QRectF bounds;

      private:
        void AddStroked(const QRectF& shape) {
            QRectF area = transform_.mapRect(shape);
            if (pen_.style() != Qt::NoPen) {
                const double halfWidth =
                    (pen_.isCosmetic()
                         ? std::max(1.0, pen_.widthF())
                         : pen_.widthF() * std::sqrt(std::abs(transform_.determinant()))) /
                    2;
                area.adjust(-halfWidth, -halfWidth, halfWidth, halfWidth);
            }
            Add(area);
        }
        void Add(const QRectF& area) {
            if (std::isfinite(area.left()) && std::isfinite(area.top()) &&
                std::isfinite(area.right()) && std::isfinite(area.bottom())) {
                bounds = bounds.isNull() ? area : bounds.united(area);
            }
        }

        QTransform transform_;
        QPen pen_;
    };

    QSize size_;
    mutable Engine engine_;
};

// Record parameters, in 16-bit words after the record's size and function. Many records hold
// one point or size as (y, x), one 16-bit value, one 32-bit COLORREF, or one box (bottom, right,
// top, left) from word 0.
constexpr std::size_t kPointWords = 2;
constexpr std::size_t kValueWords = 1;
constexpr std::size_t kColourWords = 2;
constexpr std::size_t kColourWord = 0;
constexpr std::size_t kBoxWords = 4;
// META_SETPIXEL: the colour, then the point.
constexpr std::size_t kSetPixelPointWord = 2;
constexpr std::size_t kSetPixelWords = 4;
// META_PATBLT: the raster operation (32 bits), the size (height, width), the point.
constexpr std::size_t kPatBltOperationWord = 0;
constexpr std::size_t kPatBltSizeWord = 2;
constexpr std::size_t kPatBltPointWord = 4;
constexpr std::size_t kPatBltWords = 6;
// META_ROUNDRECT: the corner's height and width, then the box.
constexpr std::size_t kRoundRectCornerWord = 0;
constexpr std::size_t kRoundRectBoxWord = 2;
constexpr std::size_t kRoundRectWords = 6;
// META_ARC, META_PIE, META_CHORD: the end point, the start point, the box.
constexpr std::size_t kArcEndWord = 0;
constexpr std::size_t kArcStartWord = 2;
constexpr std::size_t kArcBoxWord = 4;
constexpr std::size_t kArcWords = 8;
// META_SCALEWINDOWEXT, META_SCALEVIEWPORTEXT: four values.
constexpr std::size_t kScaleWords = 4;
// META_POLYGON, META_POLYLINE: the point count, then (x, y) pairs.
constexpr std::size_t kPolyCountWord = 0;
constexpr std::size_t kPolyPointsWord = 1;

// Where the records that draw a DIB keep their fields, in words: points as (y, x) pairs, sizes
// as (height, width), the raster operation as a 32-bit value at 0; the DIB follows the words.
struct DibRecordLayout {
    std::size_t words;        // parameter words before the DIB
    bool hasRasterOperation;  // else SRCCOPY
    bool hasUsage;            // ColorUsage: only DIB_RGB_COLORS is drawn
    std::size_t usageWord;
    std::size_t sourcePoint;       // ySrc, xSrc
    std::size_t sourceSize;        // SrcHeight, SrcWidth; 0: the destination's size
    std::size_t destinationPoint;  // yDest, xDest
    std::size_t destinationSize;   // DestHeight, DestWidth; 0: the source's size
    // The DIB functions count the source's y from the bottom row of a bottom-up bitmap.
    bool sourceFromBottom;
    // The blits also come without a bitmap, as a pattern fill of the destination (with a
    // reserved word before it in META_DIBBITBLT); 0 words: never.
    std::size_t withoutBitmapWords;
    std::size_t withoutBitmapPoint;
    std::size_t withoutBitmapSize;
};

constexpr std::size_t kDibRasterOperationWord = 0;
// META_DIBBITBLT: dwRop, ySrc, xSrc, Height, Width, yDest, xDest.
constexpr DibRecordLayout kDibBitBltLayout{8, true, false, 0, 2, 0, 6, 4, false, 9, 7, 5};
// META_DIBSTRETCHBLT: dwRop, SrcHeight, SrcWidth, ySrc, xSrc, DestHeight, DestWidth, yDest, xDest.
constexpr DibRecordLayout kDibStretchBltLayout{10, true, false, 0, 4, 2, 8, 6, false, 10, 8, 6};
// META_STRETCHDIB: dwRop, ColorUsage, SrcHeight, SrcWidth, ySrc, xSrc, DestHeight, DestWidth,
// yDest, xDest.
constexpr DibRecordLayout kStretchDibLayout{11, true, true, 2, 5, 3, 9, 7, true, 0, 0, 0};
// META_SETDIBTODEV: ColorUsage, ScanCount, StartScan, ySrc, xSrc, Height, Width, yDest, xDest.
constexpr DibRecordLayout kSetDibToDevLayout{9, false, true, 0, 3, 5, 7, 0, true, 0, 0, 0};

const DibRecordLayout* DibRecordLayoutOf(std::uint16_t function) {
    switch (function) {
        case kDibBitBlt:
            return &kDibBitBltLayout;
        case kDibStretchBlt:
            return &kDibStretchBltLayout;
        case kStretchDib:
            return &kStretchDibLayout;
        case kSetDibToDev:
            return &kSetDibToDevLayout;
        default:
            return nullptr;
    }
}

// What a record does, and so which handler plays it.
enum class Family {
    kLines,        // points joined or filled, the current position moved, a pixel set
    kShapes,       // shapes in a bounding box
    kCoordinates,  // window, viewport, map mode
    kState,        // one value of the device context; saving and restoring it
    kClip,
    kObjects,  // the object table
    kText,
    kBitmaps,
    kIgnored,  // records that draw nothing here (escapes, palettes realised, and others)
};

Family FamilyOf(std::uint16_t function) {
    switch (function) {
        case kMoveTo:
        case kLineTo:
        case kPolygon:
        case kPolyline:
        case kPolyPolygon:
        case kSetPixel:
        case kPatBlt:
            return Family::kLines;
        case kEllipse:
        case kRectangle:
        case kRoundRect:
        case kArc:
        case kPie:
        case kChord:
            return Family::kShapes;
        case kSetWindowOrg:
        case kSetWindowExt:
        case kSetViewportOrg:
        case kSetViewportExt:
        case kOffsetWindowOrg:
        case kOffsetViewportOrg:
        case kScaleWindowExt:
        case kScaleViewportExt:
        case kSetMapMode:
            return Family::kCoordinates;
        case kSaveDc:
        case kRestoreDc:
        case kSetBkColor:
        case kSetTextColor:
        case kSetBkMode:
        case kSetPolyFillMode:
        case kSetTextAlign:
            return Family::kState;
        case kExcludeClipRect:
        case kIntersectClipRect:
        case kSelectClipRegion:
        case kFillRegion:
        case kPaintRegion:
            return Family::kClip;
        case kSelectObject:
        case kDeleteObject:
        case kCreatePenIndirect:
        case kCreateBrushIndirect:
        case kCreateFontIndirect:
        case kDibCreatePatternBrush:
        case kCreatePatternBrush:
        case kCreatePalette:
        case kCreateRegion:
            return Family::kObjects;
        case kTextOut:
        case kExtTextOut:
            return Family::kText;
        case kDibBitBlt:
        case kDibStretchBlt:
        case kStretchDib:
        case kSetDibToDev:
            return Family::kBitmaps;
        default:
            return Family::kIgnored;
    }
}

class Playback {
  public:
    Playback(gdi::Player& player, std::span<const std::uint8_t> file)
        : player_(player), file_(file) {}

    void Play(const Record& record) {
        const RecordParams p(file_, record);
        switch (FamilyOf(record.function)) {
            case Family::kLines:
                PlayLines(p, record.function);
                break;
            case Family::kShapes:
                PlayShape(p, record.function);
                break;
            case Family::kCoordinates:
                PlayCoordinates(p, record.function);
                break;
            case Family::kState:
                PlayState(p, record.function);
                break;
            case Family::kClip:
                PlayClip(p, record.function);
                break;
            case Family::kObjects:
                PlayObject(p, record.function);
                break;
            case Family::kText:
                if (record.function == kTextOut) {
                    TextOut(p);
                } else {
                    ExtTextOut(p);
                }
                break;
            case Family::kBitmaps:
                DrawDib(record, p);
                break;
            case Family::kIgnored:
                break;
        }
    }

  private:
    // Most records give points as (y, x): the last parameter first.
    static QPointF PointAt(const RecordParams& p, std::size_t word) {
        return QPointF(p.S16(word + 1), p.S16(word));
    }
    // Sizes too: (height, width).
    static QSizeF SizeAt(const RecordParams& p, std::size_t word) {
        return QSizeF(p.S16(word + 1), p.S16(word));
    }
    // Rectangles as bottom, right, top, left.
    static QRectF BoxAt(const RecordParams& p, std::size_t word) {
        return QRectF(QPointF(p.S16(word + 3), p.S16(word + 2)),
                      QPointF(p.S16(word + 1), p.S16(word)));
    }

    // Lines and polygons, the current position, a pixel, a rectangle filled with the brush.
    void PlayLines(const RecordParams& p, std::uint16_t function) {
        switch (function) {
            case kMoveTo:
                if (p.Has(kPointWords)) player_.MoveTo(PointAt(p, 0));
                break;
            case kLineTo:
                if (p.Has(kPointWords)) player_.LineTo(PointAt(p, 0));
                break;
            case kPolygon:
                player_.Polygon(Points(p, kPolyPointsWord, p.U16(kPolyCountWord)));
                break;
            case kPolyline:
                player_.Polyline(Points(p, kPolyPointsWord, p.U16(kPolyCountWord)));
                break;
            case kPolyPolygon:
                PolyPolygon(p);
                break;
            case kSetPixel:
                if (p.Has(kSetPixelWords)) {
                    player_.SetPixel(PointAt(p, kSetPixelPointWord),
                                     gdi::ColourFromRef(p.U32(kColourWord)));
                }
                break;
            case kPatBlt:
                if (p.Has(kPatBltWords)) {
                    player_.PatBlt(QRectF(PointAt(p, kPatBltPointWord), SizeAt(p, kPatBltSizeWord)),
                                   p.U32(kPatBltOperationWord));
                }
                break;
            default:
                break;
        }
    }

    // Shapes in a bounding box; arcs, chords and pies between a start and an end point.
    void PlayShape(const RecordParams& p, std::uint16_t function) {
        switch (function) {
            case kEllipse:
                if (p.Has(kBoxWords)) player_.Ellipse(BoxAt(p, 0));
                break;
            case kRectangle:
                if (p.Has(kBoxWords)) player_.Rectangle(BoxAt(p, 0));
                break;
            case kRoundRect:
                if (p.Has(kRoundRectWords)) {
                    player_.RoundRect(BoxAt(p, kRoundRectBoxWord), SizeAt(p, kRoundRectCornerWord));
                }
                break;
            case kArc:
            case kPie:
            case kChord:
                if (p.Has(kArcWords)) PlayArc(p, function);
                break;
            default:
                break;
        }
    }

    // META_ARC, META_PIE, META_CHORD: yEnd, xEnd, yStart, xStart, then the box.
    void PlayArc(const RecordParams& p, std::uint16_t function) {
        const QRectF box = BoxAt(p, kArcBoxWord);
        const QPointF start = PointAt(p, kArcStartWord);
        const QPointF end = PointAt(p, kArcEndWord);
        if (function == kArc) {
            player_.Arc(box, start, end);
        } else if (function == kPie) {
            player_.Pie(box, start, end);
        } else {
            player_.Chord(box, start, end);
        }
    }

    // The mapping from logical to device coordinates: window, viewport, map mode.
    void PlayCoordinates(const RecordParams& p, std::uint16_t function) {
        const bool hasPoint = p.Has(kPointWords);
        switch (function) {
            case kSetWindowOrg:
                if (hasPoint) player_.SetWindowOrigin(PointAt(p, 0));
                break;
            case kSetWindowExt:
                if (hasPoint) player_.SetWindowExtent(SizeAt(p, 0));
                break;
            case kSetViewportOrg:
                if (hasPoint) player_.SetViewportOrigin(PointAt(p, 0));
                break;
            case kSetViewportExt:
                if (hasPoint) player_.SetViewportExtent(SizeAt(p, 0));
                break;
            case kOffsetWindowOrg:
                if (hasPoint) player_.OffsetWindowOrigin(PointAt(p, 0));
                break;
            case kOffsetViewportOrg:
                if (hasPoint) player_.OffsetViewportOrigin(PointAt(p, 0));
                break;
            case kScaleWindowExt:
            case kScaleViewportExt:
                if (p.Has(kScaleWords)) PlayScale(p, function == kScaleViewportExt);
                break;
            case kSetMapMode:
                if (p.Has(kValueWords)) player_.SetMapMode(p.U16(0));
                break;
            default:
                break;
        }
    }

    // META_SCALEWINDOWEXT, META_SCALEVIEWPORTEXT: yDenom, yNum, xDenom, xNum.
    void PlayScale(const RecordParams& p, bool viewport) {
        const std::int16_t xNumerator = p.S16(3);
        const std::int16_t xDenominator = p.S16(2);
        const std::int16_t yNumerator = p.S16(1);
        const std::int16_t yDenominator = p.S16(0);
        if (viewport) {
            player_.ScaleViewportExtent(xNumerator, xDenominator, yNumerator, yDenominator);
        } else {
            player_.ScaleWindowExtent(xNumerator, xDenominator, yNumerator, yDenominator);
        }
    }

    // One value of the device context: a mode, an alignment, a colour; saving and restoring it.
    void PlayState(const RecordParams& p, std::uint16_t function) {
        gdi::DeviceContext& dc = player_.Dc();
        switch (function) {
            case kSaveDc:
                player_.SaveDc();
                break;
            case kRestoreDc:
                if (p.Has(kValueWords)) player_.RestoreDc(p.S16(0));
                break;
            case kSetBkColor:
                if (p.Has(kColourWords)) dc.backgroundColour = gdi::ColourFromRef(p.U32(0));
                break;
            case kSetTextColor:
                if (p.Has(kColourWords)) dc.textColour = gdi::ColourFromRef(p.U32(0));
                break;
            case kSetBkMode:
                if (p.Has(kValueWords)) dc.backgroundMode = p.U16(0);
                break;
            case kSetPolyFillMode:
                if (p.Has(kValueWords)) dc.polyFillMode = p.U16(0);
                break;
            case kSetTextAlign:
                if (p.Has(kValueWords)) dc.textAlign = p.U16(0);
                break;
            default:
                break;
        }
    }

    // The clip, and regions filled.
    void PlayClip(const RecordParams& p, std::uint16_t function) {
        switch (function) {
            case kExcludeClipRect:
                if (p.Has(kBoxWords)) player_.ExcludeClipRect(BoxAt(p, 0));
                break;
            case kIntersectClipRect:
                if (p.Has(kBoxWords)) player_.IntersectClipRect(BoxAt(p, 0));
                break;
            case kSelectClipRegion:
                SelectClipRegion(p);
                break;
            // META_FILLREGION: the region's slot, then the brush's.
            case kFillRegion:
                if (p.Has(2)) FillRegion(p.U16(0), player_.BrushInSlot(p.U16(1)));
                break;
            case kPaintRegion:
                if (p.Has(kValueWords)) FillRegion(p.U16(0), player_.Dc().brush);
                break;
            default:
                break;
        }
    }

    // The object table: objects made, selected and deleted by their slot.
    void PlayObject(const RecordParams& p, std::uint16_t function) {
        switch (function) {
            case kSelectObject:
                if (p.Has(kValueWords)) player_.SelectObject(p.U16(0));
                break;
            case kDeleteObject:
                if (p.Has(kValueWords)) player_.DeleteObject(p.U16(0));
                break;
            case kCreatePenIndirect:
                CreatePen(p);
                break;
            case kCreateBrushIndirect:
                CreateBrush(p);
                break;
            case kCreateFontIndirect:
                CreateFont(p);
                break;
            case kDibCreatePatternBrush:
                CreateDibPatternBrush(p);
                break;
            case kCreatePatternBrush: {
                gdi::Brush brush;
                brush.style = gdi::kBrushPattern;  // a device-dependent bitmap, not decoded
                player_.CreateObject(brush);
                break;
            }
            case kCreatePalette:
                player_.CreateObject(gdi::OtherObject{});
                break;
            case kCreateRegion:
                CreateRegion(p);
                break;
            default:
                break;
        }
    }

    // count points stored as (x, y) pairs from word on, as far as the record holds them.
    static std::vector<QPointF> Points(const RecordParams& p, std::size_t word, std::size_t count) {
        std::vector<QPointF> points;
        if (!p.Has(word + 2 * count)) {
            return points;
        }
        points.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            points.emplace_back(p.S16(word + 2 * index), p.S16(word + 2 * index + 1));
        }
        return points;
    }

    void PolyPolygon(const RecordParams& p) {
        const std::size_t polygons = p.U16(0);
        if (!p.Has(1 + polygons)) {
            return;
        }
        std::vector<std::vector<QPointF>> shapes;
        std::size_t word = 1 + polygons;
        for (std::size_t index = 0; index < polygons; ++index) {
            const std::size_t count = p.U16(1 + index);
            std::vector<QPointF> points = Points(p, word, count);
            if (points.size() != count) {
                return;  // the counts promise more points than the record holds
            }
            shapes.push_back(std::move(points));
            word += 2 * count;
        }
        player_.PolyPolygon(shapes);
    }

    static QString Text(std::span<const std::uint8_t> bytes, std::size_t length) {
        length = std::min(length, bytes.size());
        return QString::fromLatin1(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<qsizetype>(length));
    }

    void TextOut(const RecordParams& p) {
        const std::size_t length = p.U16(0);
        const std::size_t stringWords = (length + 1) / 2;
        if (!p.Has(1 + stringWords + 2)) {
            return;
        }
        const QString text = Text(p.BytesFrom(1), length);
        player_.TextOut(QPointF(p.S16(1 + stringWords + 1), p.S16(1 + stringWords)), text);
    }

    void ExtTextOut(const RecordParams& p) {
        if (!p.Has(4)) {
            return;
        }
        const QPointF reference(p.S16(1), p.S16(0));
        const std::size_t length = p.U16(2);
        const std::uint16_t options = p.U16(3);
        std::size_t word = 4;
        std::optional<QRectF> rect;
        if ((options & (gdi::kTextOptionOpaque | gdi::kTextOptionClipped)) != 0) {
            if (!p.Has(word + 4)) {
                return;
            }
            rect = QRectF(QPointF(p.S16(word), p.S16(word + 1)),
                          QPointF(p.S16(word + 2), p.S16(word + 3)));
            word += 4;
        }
        const std::size_t stringWords = (length + 1) / 2;
        if (!p.Has(word + stringWords)) {
            return;
        }
        const QString text = Text(p.BytesFrom(word), length);
        word += stringWords;
        std::vector<double> advances;
        if (p.Has(word + length)) {
            for (std::size_t index = 0; index < length; ++index) {
                advances.push_back(p.S16(word + index));
            }
        }
        player_.TextOut(reference, text, options, rect, advances);
    }

    void CreatePen(const RecordParams& p) {
        gdi::Pen pen;
        if (p.Has(5)) {
            pen.style = p.U16(0);
            pen.width = std::abs(p.S16(1));
            pen.cosmetic = pen.width == 0;
            pen.endCap = pen.style & gdi::kPenEndCapMask;
            pen.join = pen.style & gdi::kPenJoinMask;
            pen.colour = gdi::ColourFromRef(p.U32(3));
        }
        player_.CreateObject(pen);
    }

    void CreateBrush(const RecordParams& p) {
        gdi::Brush brush;
        if (p.Has(4)) {
            brush.style = p.U16(0);
            brush.colour = gdi::ColourFromRef(p.U32(1));
            brush.hatch = p.U16(3);
        }
        player_.CreateObject(brush);
    }

    void CreateFont(const RecordParams& p) {
        gdi::Font font;
        if (p.Has(9)) {
            font.height = p.S16(0);
            font.escapementDegrees = p.S16(2) / 10.0;
            font.weight = p.S16(4);
            const std::span<const std::uint8_t> flags = p.BytesFrom(5);
            font.italic = flags[0] != 0;
            font.underline = flags[1] != 0;
            font.strikeOut = flags[2] != 0;
            const std::span<const std::uint8_t> face = p.BytesFrom(9);
            std::size_t length = 0;
            while (length < face.size() && length < kFaceNameBytes && face[length] != 0) {
                ++length;
            }
            font.face = Text(face, length);
        }
        player_.CreateObject(font);
    }

    // META_CREATEREGION's Region object: nextInChain, ObjectType, ObjectCount (4 bytes),
    // RegionSize, ScanCount, maxScan, Bounds (left, top, right, bottom), then ScanCount scans,
    // each Count, Top, Bottom, Count / 2 pairs of (Left, Right) and Count again; all 16-bit. A
    // region that is cut short or has more rectangles than a clip may hold keeps its slot but
    // holds nothing, so that later object numbers still match.
    void CreateRegion(const RecordParams& p) {
        constexpr std::size_t kScanCountWord = 5;
        constexpr std::size_t kBoundsWord = 7;
        constexpr std::size_t kFirstScanWord = 11;
        constexpr std::size_t kMaxRectangles = gdi::kMaxClipElements / 5;
        if (!p.Has(kFirstScanWord)) {
            player_.CreateObject(gdi::OtherObject{});
            return;
        }
        const auto rectangle = [](double left, double top, double right, double bottom) {
            return QRectF(QPointF(left, top), QPointF(right, bottom));
        };
        gdi::Region region;
        // Rectangles of a region do not overlap, but a file's may: their union is meant.
        region.shape.setFillRule(Qt::WindingFill);
        const std::size_t scans = p.U16(kScanCountWord);
        if (scans == 0) {
            region.shape.addRect(rectangle(p.S16(kBoundsWord), p.S16(kBoundsWord + 1),
                                           p.S16(kBoundsWord + 2), p.S16(kBoundsWord + 3)));
        }
        std::size_t word = kFirstScanWord;
        std::size_t rectangles = 0;
        for (std::size_t scan = 0; scan < scans; ++scan) {
            if (!p.Has(word + 3)) {
                player_.CreateObject(gdi::OtherObject{});
                return;
            }
            const std::size_t pairs = p.U16(word) / 2;
            const double top = p.S16(word + 1);
            const double bottom = p.S16(word + 2);
            rectangles += pairs;
            if (rectangles > kMaxRectangles || !p.Has(word + 3 + 2 * pairs + 1)) {
                player_.CreateObject(gdi::OtherObject{});
                return;
            }
            for (std::size_t pair = 0; pair < pairs; ++pair) {
                const std::size_t at = word + 3 + 2 * pair;
                region.shape.addRect(rectangle(p.S16(at), top, p.S16(at + 1), bottom));
            }
            word += 3 + 2 * pairs + 1;
        }
        player_.CreateObject(std::move(region));
    }

    void FillRegion(std::uint16_t regionSlot, const std::optional<gdi::Brush>& brush) {
        const std::optional<QPainterPath> shape = player_.RegionInSlot(regionSlot);
        if (shape && brush) {
            player_.FillShape(*shape, *brush);
        }
    }

    // A region selected as the clip is taken in device units, as SelectClipRgn takes it; any
    // other object number removes the clip.
    void SelectClipRegion(const RecordParams& p) {
        const std::optional<QPainterPath> shape =
            p.Has(1) ? player_.RegionInSlot(p.U16(0)) : std::nullopt;
        if (shape) {
            player_.CombineClip(*shape, gdi::ClipCombination::Replace);
        } else {
            player_.ResetClip();
        }
    }

    void CreateDibPatternBrush(const RecordParams& p) {
        gdi::Brush brush;
        brush.style = gdi::kBrushDibPattern;
        if (p.Has(2) && p.U16(1) == kDibRgbColours) {
            brush.pattern = player_.ImageFromPackedDib(p.BytesFrom(2));
        }
        player_.CreateObject(brush);
    }

    void DrawDib(const Record& record, const RecordParams& p) {
        const DibRecordLayout* layout = DibRecordLayoutOf(record.function);
        if (layout == nullptr) {
            return;
        }
        // A record of just its usual parameter words carries no bitmap: it fills like PatBlt.
        const bool withoutBitmap = record.sizeBytes / 2 == (record.function >> 8) + 3u;
        if (withoutBitmap && layout->withoutBitmapWords != 0) {
            if (p.Has(layout->withoutBitmapWords)) {
                player_.PatBlt(QRectF(PointAt(p, layout->withoutBitmapPoint),
                                      SizeAt(p, layout->withoutBitmapSize)),
                               p.U32(kDibRasterOperationWord));
            }
            return;
        }
        if (!p.Has(layout->words) ||
            (layout->hasUsage && p.U16(layout->usageWord) != kDibRgbColours)) {
            return;
        }
        // One of the two sizes may stand for both.
        const QSizeF sourceSize =
            SizeAt(p, layout->sourceSize != 0 ? layout->sourceSize : layout->destinationSize);
        const QSizeF destinationSize =
            layout->destinationSize != 0 ? SizeAt(p, layout->destinationSize) : sourceSize;
        gdi::Player::BitmapPlacement placement;
        placement.source = QRectF(PointAt(p, layout->sourcePoint), sourceSize);
        placement.destination = QRectF(PointAt(p, layout->destinationPoint), destinationSize);
        placement.rasterOperation =
            layout->hasRasterOperation ? p.U32(kDibRasterOperationWord) : gdi::kRasterSourceCopy;
        placement.sourceFromBottom = layout->sourceFromBottom;
        player_.DrawPackedDib(p.BytesFrom(layout->words), placement);
    }

    gdi::Player& player_;
    std::span<const std::uint8_t> file_;
};

}  // namespace

Frame MeasureDrawnFrame(std::span<const std::uint8_t> file, const WmfFile& metafile) {
    // Logical units from -kMaxPictureSidePixels to +kMaxPictureSidePixels on both axes, one to
    // a pixel: the bounds of what is drawn, moved back by the margin, are what the records draw.
    constexpr std::int32_t kMargin = kMaxPictureSidePixels;
    WmfFile measured = metafile;
    measured.frame = Frame{.left = -kMargin,
                           .top = -kMargin,
                           .width = 2 * kMargin,
                           .height = 2 * kMargin,
                           .widthPixels = 2 * kMargin,
                           .heightPixels = 2 * kMargin};
    DrawnBounds device(QSize(2 * kMargin, 2 * kMargin));
    {
        QPainter painter(&device);
        PlayWmf(painter, QPoint(0, 0), file, measured);
    }
    const QRect drawn =
        device.Bounds().toAlignedRect().intersected(QRect(0, 0, 2 * kMargin, 2 * kMargin));
    if (drawn.isEmpty()) {
        return {};
    }
    // A drawing wider or taller than the largest picture shows its top-left part.
    const std::int32_t width = std::min(drawn.width(), kMaxPictureSidePixels);
    const std::int32_t height = std::min(drawn.height(), kMaxPictureSidePixels);
    return Frame{.left = drawn.left() - kMargin,
                 .top = drawn.top() - kMargin,
                 .width = width,
                 .height = height,
                 .widthPixels = width,
                 .heightPixels = height};
}

void PlayWmf(QPainter& painter, QPoint topLeft, std::span<const std::uint8_t> file,
             const WmfFile& metafile) {
    const Frame& frame = metafile.frame;
    if (frame.widthPixels <= 0 || frame.heightPixels <= 0) {
        return;
    }
    const QRect pictureArea(topLeft, QSize(frame.widthPixels, frame.heightPixels));
    painter.save();
    painter.setClipRect(pictureArea, Qt::IntersectClip);
    constexpr double kScreenPixelsPerMillimetre = kScreenPixelsPerInch / 25.4;
    {
        gdi::Player player(
            painter, QTransform::fromTranslate(topLeft.x(), topLeft.y()), pictureArea,
            QSizeF(kScreenPixelsPerMillimetre, kScreenPixelsPerMillimetre), metafile.objectCount);
        // The picture's frame is the viewport the records draw into, as a program that plays a
        // metafile into a rectangle sets it up; the records' own window settings then map their
        // logical units onto it.
        player.SetMapMode(gdi::kMapModeAnisotropic);
        player.SetWindowOrigin(QPointF(frame.left, frame.top));
        player.SetWindowExtent(QSizeF(frame.width, frame.height));
        player.SetViewportExtent(QSizeF(frame.widthPixels, frame.heightPixels));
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

}  // namespace bmpdpi::wmf
