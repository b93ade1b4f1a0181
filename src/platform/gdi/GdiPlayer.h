#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <variant>
#include <vector>

namespace bmpdpi::gdi {

// Plays the drawing commands of Windows metafiles (WMF and EMF records, already decoded into
// numbers by their format code) onto a QPainter, keeping the graphics state a Windows device
// context would: objects, map mode, window and viewport, saved states, current position, path.
// Values arrive as the files give them; everything a file can make absurd (zero extents, huge
// sizes, unknown styles) is tolerated or skipped rather than trusted.

// Windows constants as the records carry them.
constexpr int kMapModeText = 1;
constexpr int kMapModeLoMetric = 2;
constexpr int kMapModeHiMetric = 3;
constexpr int kMapModeLoEnglish = 4;
constexpr int kMapModeHiEnglish = 5;
constexpr int kMapModeTwips = 6;
constexpr int kMapModeIsotropic = 7;
constexpr int kMapModeAnisotropic = 8;

constexpr int kBackgroundTransparent = 1;
constexpr int kBackgroundOpaque = 2;

constexpr int kPolyFillAlternate = 1;
constexpr int kPolyFillWinding = 2;

constexpr std::uint32_t kTextAlignUpdateCp = 0x0001;
constexpr std::uint32_t kTextAlignRight = 0x0002;
constexpr std::uint32_t kTextAlignCenter = 0x0006;
constexpr std::uint32_t kTextAlignBottom = 0x0008;
constexpr std::uint32_t kTextAlignBaseline = 0x0018;

constexpr std::uint32_t kTextOptionOpaque = 0x0002;
constexpr std::uint32_t kTextOptionClipped = 0x0004;

// Limits on what a file can make the player keep.
constexpr std::size_t kMaxObjectSlots = 65536;
constexpr std::size_t kMaxSavedStates = 4096;
// Text taller than this many pixels is drawn at this size; nobody reads it and it costs time.
constexpr double kMaxFontPixels = 1024;
// A clip made of more path elements than this is not refined further: every later drawing
// command is clipped by it, so its cost multiplies.
constexpr int kMaxClipElements = 1024;
// Giving the painter a clip other than one rectangle makes it rasterize the clip, at a cost that
// grows with the clip's path elements (about 12 ms for 1000 elements on a 1000-pixel-high
// picture), so one picture may set clips of this many elements in all; a rectangle counts as
// one. The painter keeps a clip until the device context's clip changes, so drawing commands
// under an unchanged clip take nothing from this budget; a file that changes a complex clip
// between thousands of drawing commands spends it. Once it is spent, the rest of the picture is
// not drawn, as a bitmap past its pixel budget is left out: what shows is drawn right, and the
// picture is only incomplete, never drawn with a wrong clip.
constexpr std::int64_t kMaxClipElementsSetPerPicture = std::int64_t{1} << 16;
// Combining a clip with another shape costs time that grows with the elements of both, and much
// faster than that when a path crosses itself (a 1000-point star costs about 17 ms a step). One
// picture may combine shapes of this many elements in all, counting the clip and the other shape
// at each step; building a clip of 200 rectangles one at a time takes about 100 000 of it. When
// it is spent the rest of the picture is not drawn, as with the budget above.
constexpr std::int64_t kMaxClipElementsCombinedPerPicture = std::int64_t{1} << 18;

// How a shape is combined with the clip: the RGN_* values of the records that select a clip
// (EMR_SELECTCLIPPATH, EMR_EXTSELECTCLIPRGN).
enum class ClipCombination : int {
    Intersect = 1,  // RGN_AND
    Unite = 2,      // RGN_OR
    Alternate = 3,  // RGN_XOR
    Subtract = 4,   // RGN_DIFF
    Replace = 5,    // RGN_COPY
};
// Embedded bitmaps of one picture may decode to this many pixels in all; compressed bitmaps can
// claim millions of pixels in a few bytes, so the file's size alone does not bound them.
constexpr std::uint64_t kMaxDibPixelsPerPicture = std::uint64_t{32} << 20;

// Pen styles (PS_*): the line style in the low four bits, the end cap and the join above it.
constexpr int kPenStyleMask = 0x000F;
constexpr int kPenDash = 1;
constexpr int kPenDot = 2;
constexpr int kPenDashDot = 3;
constexpr int kPenDashDotDot = 4;
constexpr int kPenNull = 5;
constexpr int kPenEndCapMask = 0x0F00;
constexpr int kPenEndCapSquare = 0x0100;
constexpr int kPenEndCapFlat = 0x0200;
constexpr int kPenJoinMask = 0xF000;
constexpr int kPenJoinBevel = 0x1000;
constexpr int kPenJoinMiter = 0x2000;

// Brush styles (BS_*) and hatch styles (HS_*).
constexpr int kBrushSolid = 0;
constexpr int kBrushNull = 1;
constexpr int kBrushHatched = 2;
constexpr int kBrushPattern = 3;
constexpr int kBrushDibPattern = 5;
constexpr int kHatchHorizontal = 0;
constexpr int kHatchVertical = 1;
constexpr int kHatchForwardDiagonal = 2;
constexpr int kHatchBackwardDiagonal = 3;
constexpr int kHatchCross = 4;

// Stock objects a record may select by number (GetStockObject's indexes).
enum class StockObject : std::uint32_t {
    WhiteBrush = 0,
    LightGreyBrush = 1,
    GreyBrush = 2,
    DarkGreyBrush = 3,
    BlackBrush = 4,
    NullBrush = 5,
    WhitePen = 6,
    BlackPen = 7,
    NullPen = 8,
    OemFixedFont = 10,
    AnsiFixedFont = 11,
    AnsiVariableFont = 12,
    SystemFont = 13,
    DeviceDefaultFont = 14,
    SystemFixedFont = 16,
    DefaultGuiFont = 17,
};

// The raster operation that copies the source as it is (SRCCOPY).
constexpr std::uint32_t kRasterSourceCopy = 0x00CC0020;

// A COLORREF: 0x00BBGGRR.
QColor ColourFromRef(std::uint32_t colourRef);

struct Pen {
    int style = 0;     // PS_SOLID 0, PS_DASH 1, PS_DOT 2, PS_DASHDOT 3, PS_DASHDOTDOT 4, PS_NULL 5
    double width = 0;  // logical units; 0 is one pixel whatever the mapping
    bool cosmetic = false;
    int endCap = 0;  // PS_ENDCAP_ROUND 0, _SQUARE 0x100, _FLAT 0x200
    int join = 0;    // PS_JOIN_ROUND 0, _BEVEL 0x1000, _MITER 0x2000
    QColor colour = Qt::black;
};

struct Brush {
    int style = 0;  // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, BS_PATTERN 3, BS_DIBPATTERN 5 and 6
    int hatch = 0;  // HS_HORIZONTAL 0 .. HS_DIAGCROSS 5
    QColor colour = Qt::white;
    QImage pattern;  // for pattern brushes
};

struct Font {
    double height = 0;  // logical units: negative is the character height, positive the cell's
    double escapementDegrees = 0;
    int weight = 400;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    QString face;
};

// A region made of rectangles (WMF's region objects): logical units when filled, device units
// when selected as the clip, as the records that use it ask.
struct Region {
    QPainterPath shape;
};

// Palettes and objects this player only has to keep a slot for.
struct OtherObject {};

using Object = std::variant<OtherObject, Pen, Brush, Font, Region>;

struct DeviceContext {
    int mapMode = kMapModeText;
    QPointF windowOrigin{0, 0};
    QSizeF windowExtent{1, 1};
    QPointF viewportOrigin{0, 0};
    QSizeF viewportExtent{1, 1};
    QTransform world;  // logical to page space (EMF only)
    Pen pen;
    Brush brush;
    Font font;
    QColor textColour = Qt::black;
    QColor backgroundColour = Qt::white;
    int backgroundMode = kBackgroundOpaque;
    std::uint32_t textAlign = 0;
    int polyFillMode = kPolyFillAlternate;
    QPointF currentPosition{0, 0};
    bool clockwiseArcs = false;
    std::optional<QPainterPath> clip;  // in device units
};

class Player {
  public:
    // deviceToPicture maps the metafile's device units to the painter's coordinates (picture
    // pixels placed where the picture is drawn). devicePixelsPerMillimetre gives the sizes of
    // the fixed map modes. pictureArea is where the picture is drawn, in the painter's
    // coordinates: the device surface, which is the clip until the records set one.
    Player(QPainter& painter, const QTransform& deviceToPicture, const QRectF& pictureArea,
           QSizeF devicePixelsPerMillimetre, std::size_t objectSlots);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    DeviceContext& Dc() { return dc_; }

    // Takes pixels from the picture's budget for embedded bitmaps; false (and nothing taken)
    // when they do not fit, and the bitmap is then left out.
    bool SpendDibPixels(std::uint64_t pixels);
    // Decodes a bitmap a record embeds (a BITMAPINFO and its bits, or both packed together)
    // within that budget; bottomUp, when given, tells how its rows are stored. A null image when
    // the budget does not allow it or the bitmap cannot be decoded: the metafile was checked when
    // it was opened, and a bitmap inside it that cannot be shown is left out on purpose, so that
    // the rest of the picture still shows.
    QImage ImageFromDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits,
                        bool* bottomUp = nullptr);
    QImage ImageFromPackedDib(std::span<const std::uint8_t> packed, bool* bottomUp = nullptr);
    // True once the clip budget is spent: nothing more of the picture is drawn, and playing
    // the remaining records would only take time.
    bool ClipBudgetSpent() const { return clipBudgetSpent_; }
    // Combines a shape (device units) with the clip; a mode outside the RGN_* values replaces
    // it, as RGN_COPY does.
    void CombineClip(const QPainterPath& area, int mode);
    void CombineClip(const QPainterPath& area, ClipCombination how);

    // Objects. WMF puts a new object in the lowest free slot; EMF names the slot.
    void CreateObject(Object object);
    void CreateObjectAt(std::uint32_t slot, Object object);
    void SelectObject(std::uint32_t slot);
    void SelectStockObject(std::uint32_t stockIndex);
    void DeleteObject(std::uint32_t slot);
    // The brush an object slot holds, or a stock brush; nothing for any other object.
    std::optional<Brush> BrushInSlot(std::uint32_t slot) const;
    static std::optional<Brush> StockBrush(std::uint32_t stockIndex);
    // The shape of the region an object slot holds; nothing for any other object.
    std::optional<QPainterPath> RegionInSlot(std::uint32_t slot) const;

    void SaveDc();
    // relative < 0: that many states back; relative > 0: the state of that number (1 is the
    // first saved).
    void RestoreDc(int relative);

    // Mapping.
    void SetMapMode(int mapMode);
    void SetWindowOrigin(QPointF origin) { dc_.windowOrigin = origin; }
    void SetWindowExtent(QSizeF extent);
    void SetViewportOrigin(QPointF origin) { dc_.viewportOrigin = origin; }
    void SetViewportExtent(QSizeF extent);
    void OffsetWindowOrigin(QPointF delta) { dc_.windowOrigin += delta; }
    void OffsetViewportOrigin(QPointF delta) { dc_.viewportOrigin += delta; }
    void ScaleWindowExtent(double xNum, double xDenom, double yNum, double yDenom);
    void ScaleViewportExtent(double xNum, double xDenom, double yNum, double yDenom);
    // Where a logical point lands in the painter's coordinates.
    QTransform LogicalToPicture() const;

    // Clipping, in logical units.
    void IntersectClipRect(const QRectF& rect);
    void ExcludeClipRect(const QRectF& rect);
    void ResetClip() { dc_.clip.reset(); }
    // Combines the last closed path with the clip by an RGN_* mode.
    void SelectClipPath(int mode);

    // Drawing, in logical units.
    void MoveTo(QPointF point);
    void LineTo(QPointF point);
    void Polyline(const std::vector<QPointF>& points);
    void PolylineTo(const std::vector<QPointF>& points);
    void PolyBezier(const std::vector<QPointF>& points);
    void PolyBezierTo(const std::vector<QPointF>& points);
    void Polygon(const std::vector<QPointF>& points);
    void PolyPolygon(const std::vector<std::vector<QPointF>>& polygons);
    void PolyPolyline(const std::vector<std::vector<QPointF>>& polylines);
    void Rectangle(const QRectF& rect);
    void RoundRect(const QRectF& rect, QSizeF corner);
    void Ellipse(const QRectF& rect);
    void Arc(const QRectF& rect, QPointF start, QPointF end);
    void ArcTo(const QRectF& rect, QPointF start, QPointF end);
    void Chord(const QRectF& rect, QPointF start, QPointF end);
    void Pie(const QRectF& rect, QPointF start, QPointF end);
    void FillRect(const QRectF& rect, const Brush& brush);
    // Fills a shape in logical units without an outline, as FillRgn and PaintRgn do.
    void FillShape(const QPainterPath& shape, const Brush& brush);
    void PatBlt(const QRectF& rect, std::uint32_t rasterOperation);
    void SetPixel(QPointF point, QColor colour);
    // Text at a reference point; advances (logical units) place each character when given.
    void TextOut(QPointF reference, const QString& text, std::uint32_t options = 0,
                 std::optional<QRectF> rect = std::nullopt,
                 const std::vector<double>& advances = {});
    // An image (top row first) into a logical rectangle, from a source rectangle in its pixels.
    void DrawImage(const QRectF& destination, const QImage& image, const QRectF& source,
                   std::uint32_t rasterOperation);

    // Where a record draws its bitmap: into the destination (logical units) from the source (the
    // bitmap's pixels). The DIB functions (SetDIBitsToDevice, StretchDIBits) count the source's y
    // from the bottom row of a bottom-up bitmap; the blits count it from the top.
    struct BitmapPlacement {
        QRectF destination;
        QRectF source;
        std::uint32_t rasterOperation = kRasterSourceCopy;
        bool sourceFromBottom = false;
    };
    // Decodes the DIB within the picture's budget (ImageFromDib, ImageFromPackedDib) and draws it
    // where the record says; a DIB that cannot be shown is left out.
    void DrawDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits,
                 const BitmapPlacement& placement);
    void DrawPackedDib(std::span<const std::uint8_t> packed, const BitmapPlacement& placement);

    // Paths (EMF). While a path is open, drawing commands add to it instead of drawing.
    void BeginPath();
    void EndPath();
    void AbortPath();
    void CloseFigure();
    void FillPath();
    void StrokePath();
    void StrokeAndFillPath();

  private:
    enum class ArcClose { Open, Chord, Pie };

    QTransform PageToDevice() const;
    template <typename Decode>
    QImage DecodeWithinBudget(std::span<const std::uint8_t> info, bool* bottomUp, Decode decode);
    void DrawDibImage(const QImage& image, bool bottomUp, const BitmapPlacement& placement);
    // The path ended last (pathDone_, which must be set), taken out of it.
    QPainterPath TakeDonePath();
    // Sets the painter up for one drawing command in logical units (clip, transform); false
    // when the mapping is degenerate and nothing can be drawn.
    bool BeginPrimitive();
    void EndPrimitive();
    // Gives the painter's outer saved level the device context's clip, unless it has it already;
    // false when the clip budget does not allow it.
    bool UpdatePainterClip();
    void Draw(const QPainterPath& logicalPath, bool fill, bool stroke);
    void ContinuePathFromCurrent();
    QPen MakePen() const;
    void FillWithBrush(const QPainterPath& logicalPath, const Brush& brush);
    QPainterPath ArcPath(const QRectF& rect, QPointF start, QPointF end, ArcClose close) const;
    QFont MakeFont(double& pixelHeight, double& escapement) const;

    QPainter& painter_;
    QTransform base_;  // the painter's own transform when playing started
    QTransform deviceToPicture_;
    QSizeF devicePixelsPerMillimetre_;
    DeviceContext dc_;
    std::vector<DeviceContext> saved_;
    std::vector<std::optional<Object>> objects_;
    // WMF slots: every slot from nextUnusedSlot_ on is free, and the freed ones below it wait
    // here, lowest first.
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> freeSlots_;
    std::size_t nextUnusedSlot_ = 0;
    std::optional<QPainterPath> path_;      // being recorded
    std::optional<QPainterPath> pathDone_;  // closed by EndPath, waiting to be used
    std::uint64_t dibPixelsLeft_ = kMaxDibPixelsPerPicture;
    // The clip (device units) the painter's outer level holds. Each drawing command saves and
    // restores the painter on top of that level, which shares the clip instead of working it
    // out again.
    std::optional<QPainterPath> painterClip_;
    std::int64_t clipElementsLeft_ = kMaxClipElementsSetPerPicture;
    std::int64_t clipElementsToCombineLeft_ = kMaxClipElementsCombinedPerPicture;
    // The device surface in device units; combining a shape with "no clip" combines it with this.
    QPainterPath deviceSurface_;
    bool clipBudgetSpent_ = false;
};

}  // namespace bmpdpi::gdi
