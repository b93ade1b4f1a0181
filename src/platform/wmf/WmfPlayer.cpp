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

#include "platform/core/Errors.h"
#include "platform/dib/Dib.h"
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

class Playback {
  public:
    Playback(gdi::Player& player, std::span<const std::uint8_t> file)
        : player_(player), file_(file) {}

    void Play(const Record& record) {
        const RecordParams p(file_, record);
        // Most records give points as (y, x): the last parameter first.
        const auto yx = [&p](std::size_t word) { return QPointF(p.S16(word + 1), p.S16(word)); };
        const auto rect = [&p](std::size_t word) {
            // bottom, right, top, left
            return QRectF(QPointF(p.S16(word + 3), p.S16(word + 2)),
                          QPointF(p.S16(word + 1), p.S16(word)));
        };
        gdi::DeviceContext& dc = player_.Dc();
        switch (record.function) {
            case kSaveDc:
                player_.SaveDc();
                break;
            case kRestoreDc:
                if (p.Has(1)) player_.RestoreDc(p.S16(0));
                break;
            case kSetBkColor:
                if (p.Has(2)) dc.backgroundColour = gdi::ColourFromRef(p.U32(0));
                break;
            case kSetBkMode:
                if (p.Has(1)) dc.backgroundMode = p.U16(0);
                break;
            case kSetMapMode:
                if (p.Has(1)) player_.SetMapMode(p.U16(0));
                break;
            case kSetPolyFillMode:
                if (p.Has(1)) dc.polyFillMode = p.U16(0);
                break;
            case kSetTextColor:
                if (p.Has(2)) dc.textColour = gdi::ColourFromRef(p.U32(0));
                break;
            case kSetTextAlign:
                if (p.Has(1)) dc.textAlign = p.U16(0);
                break;
            case kSetWindowOrg:
                if (p.Has(2)) player_.SetWindowOrigin(yx(0));
                break;
            case kSetWindowExt:
                if (p.Has(2)) player_.SetWindowExtent(QSizeF(p.S16(1), p.S16(0)));
                break;
            case kSetViewportOrg:
                if (p.Has(2)) player_.SetViewportOrigin(yx(0));
                break;
            case kSetViewportExt:
                if (p.Has(2)) player_.SetViewportExtent(QSizeF(p.S16(1), p.S16(0)));
                break;
            case kOffsetWindowOrg:
                if (p.Has(2)) player_.OffsetWindowOrigin(yx(0));
                break;
            case kOffsetViewportOrg:
                if (p.Has(2)) player_.OffsetViewportOrigin(yx(0));
                break;
            case kScaleWindowExt:
                if (p.Has(4)) player_.ScaleWindowExtent(p.S16(3), p.S16(2), p.S16(1), p.S16(0));
                break;
            case kScaleViewportExt:
                if (p.Has(4)) player_.ScaleViewportExtent(p.S16(3), p.S16(2), p.S16(1), p.S16(0));
                break;
            case kMoveTo:
                if (p.Has(2)) player_.MoveTo(yx(0));
                break;
            case kLineTo:
                if (p.Has(2)) player_.LineTo(yx(0));
                break;
            case kExcludeClipRect:
                if (p.Has(4)) player_.ExcludeClipRect(rect(0));
                break;
            case kIntersectClipRect:
                if (p.Has(4)) player_.IntersectClipRect(rect(0));
                break;
            case kSelectClipRegion:
                SelectClipRegion(p);
                break;
            case kFillRegion:
                if (p.Has(2)) FillRegion(p.U16(0), player_.BrushInSlot(p.U16(1)));
                break;
            case kPaintRegion:
                if (p.Has(1)) FillRegion(p.U16(0), player_.Dc().brush);
                break;
            case kArc:
                if (p.Has(8)) player_.Arc(rect(4), yx(2), yx(0));
                break;
            case kPie:
                if (p.Has(8)) player_.Pie(rect(4), yx(2), yx(0));
                break;
            case kChord:
                if (p.Has(8)) player_.Chord(rect(4), yx(2), yx(0));
                break;
            case kEllipse:
                if (p.Has(4)) player_.Ellipse(rect(0));
                break;
            case kRectangle:
                if (p.Has(4)) player_.Rectangle(rect(0));
                break;
            case kRoundRect:
                if (p.Has(6)) player_.RoundRect(rect(2), QSizeF(p.S16(1), p.S16(0)));
                break;
            case kPatBlt:
                if (p.Has(6)) {
                    player_.PatBlt(QRectF(yx(4), QSizeF(p.S16(3), p.S16(2))), p.U32(0));
                }
                break;
            case kSetPixel:
                if (p.Has(4)) player_.SetPixel(yx(2), gdi::ColourFromRef(p.U32(0)));
                break;
            case kPolygon:
            case kPolyline: {
                const std::vector<QPointF> points = Points(p, 1, p.U16(0));
                if (record.function == kPolygon) {
                    player_.Polygon(points);
                } else {
                    player_.Polyline(points);
                }
                break;
            }
            case kPolyPolygon:
                PolyPolygon(p);
                break;
            case kTextOut:
                TextOut(p);
                break;
            case kExtTextOut:
                ExtTextOut(p);
                break;
            case kSelectObject:
                if (p.Has(1)) player_.SelectObject(p.U16(0));
                break;
            case kDeleteObject:
                if (p.Has(1)) player_.DeleteObject(p.U16(0));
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
            case kDibBitBlt:
            case kDibStretchBlt:
            case kStretchDib:
            case kSetDibToDev:
                DrawDib(record, p);
                break;
            default:
                break;
        }
    }

  private:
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
        // A record of just its usual parameter words carries no bitmap: it fills like PatBlt.
        const bool withoutBitmap = record.sizeBytes / 2 == (record.function >> 8) + 3u;
        std::uint32_t rasterOperation = 0;
        QRectF source;
        QRectF destination;
        std::size_t dibWord = 0;
        bool sourceFromBottom = false;
        switch (record.function) {
            case kDibBitBlt:
                if (withoutBitmap) {
                    if (p.Has(9)) {
                        player_.PatBlt(
                            QRectF(QPointF(p.S16(8), p.S16(7)), QSizeF(p.S16(6), p.S16(5))),
                            p.U32(0));
                    }
                    return;
                }
                if (!p.Has(8)) return;
                rasterOperation = p.U32(0);
                destination = QRectF(QPointF(p.S16(7), p.S16(6)), QSizeF(p.S16(5), p.S16(4)));
                source = QRectF(QPointF(p.S16(3), p.S16(2)), destination.size());
                dibWord = 8;
                break;
            case kDibStretchBlt:
                if (withoutBitmap) {
                    if (p.Has(10)) {
                        player_.PatBlt(
                            QRectF(QPointF(p.S16(9), p.S16(8)), QSizeF(p.S16(7), p.S16(6))),
                            p.U32(0));
                    }
                    return;
                }
                if (!p.Has(10)) return;
                rasterOperation = p.U32(0);
                source = QRectF(QPointF(p.S16(5), p.S16(4)), QSizeF(p.S16(3), p.S16(2)));
                destination = QRectF(QPointF(p.S16(9), p.S16(8)), QSizeF(p.S16(7), p.S16(6)));
                dibWord = 10;
                break;
            case kStretchDib:
                if (!p.Has(11) || p.U16(2) != kDibRgbColours) return;
                rasterOperation = p.U32(0);
                source = QRectF(QPointF(p.S16(6), p.S16(5)), QSizeF(p.S16(4), p.S16(3)));
                destination = QRectF(QPointF(p.S16(10), p.S16(9)), QSizeF(p.S16(8), p.S16(7)));
                dibWord = 11;
                sourceFromBottom = true;
                break;
            case kSetDibToDev:
                if (!p.Has(9) || p.U16(0) != kDibRgbColours) return;
                rasterOperation = gdi::kRasterSourceCopy;
                source = QRectF(QPointF(p.S16(4), p.S16(3)), QSizeF(p.S16(6), p.S16(5)));
                destination = QRectF(QPointF(p.S16(8), p.S16(7)), QSizeF(p.S16(6), p.S16(5)));
                dibWord = 9;
                sourceFromBottom = true;
                break;
            default:
                return;
        }
        bool bottomUp = false;
        const QImage image = player_.ImageFromPackedDib(p.BytesFrom(dibWord), &bottomUp);
        if (image.isNull()) {
            return;
        }
        if (sourceFromBottom && bottomUp) {
            // The DIB functions count the source's y from the bottom row of a bottom-up bitmap.
            source.moveTop(image.height() - source.top() - source.height());
        }
        player_.DrawImage(destination, image, source.normalized(), rasterOperation);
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
