/*
 * Replays GDI-style commands onto a QPainter. State calls change dc_, the device context that
 * SaveDc and RestoreDc copy whole, and shape calls build a path in logical units and hand it to
 * Draw. Draw either adds the path to the recording opened by BeginPath or paints it between
 * BeginPrimitive and EndPrimitive. Coordinates run from logical through world, page and device to
 * picture units, and then through the caller's own transform in base_. The clip is kept in device
 * units and reaches the painter only when something is about to be painted. Budgets for bitmap
 * pixels and clip elements bound the work a picture can ask for.
 */
#include "platform/gdi/GdiPlayer.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "formats/core/Errors.h"
#include "platform/dib/DibImage.h"
#include "platform/gdi/StretchedImage.h"

namespace bmpdpi::gdi {

namespace {

constexpr double kMillimetresPerInch = 25.4;
// The device surface, in device units, when the picture's mapping cannot say where it is.
constexpr double kUnboundedClip = 1e7;

// BitBlt raster operations that need no source.
constexpr std::uint32_t kRopPatCopy = 0x00F00021;
constexpr std::uint32_t kRopBlackness = 0x00000042;
constexpr std::uint32_t kRopWhiteness = 0x00FF0062;

// The rectangle a path is when it is one closed axis-aligned rectangle and nothing else, as
// clips made by IntersectClipRect usually are; combining such clips needs no path arithmetic.
std::optional<QRectF> AsRectangle(const QPainterPath& path) {
    // One move and four lines, the last of which returns to the start, as in (0,0), (10,0),
    // (10,5), (0,5), (0,0).
    constexpr int kClosedRectangleElements = 5;
    if (path.elementCount() != kClosedRectangleElements || !path.elementAt(0).isMoveTo()) {
        return std::nullopt;
    }
    const QRectF bounds = path.boundingRect();
    for (int index = 1; index < kClosedRectangleElements; ++index) {
        const QPainterPath::Element from = path.elementAt(index - 1);
        const QPainterPath::Element to = path.elementAt(index);
        const bool onCorner = (to.x == bounds.left() || to.x == bounds.right()) &&
                              (to.y == bounds.top() || to.y == bounds.bottom());
        // Exactly one coordinate may change per step, so a diagonal and a step of no length both
        // fail.
        const bool alongAnEdge = (from.x == to.x) != (from.y == to.y);
        if (!to.isLineTo() || !onCorner || !alongAnEdge) {
            return std::nullopt;
        }
    }
    // The loop starts at element 1, so this is also what ties element 0 to a corner.
    if (QPointF(path.elementAt(4)) != QPointF(path.elementAt(0))) {
        return std::nullopt;
    }
    return bounds;
}

// Extreme extents or world transforms can overflow to infinity or NaN, so BeginPrimitive and
// ArcPath ask this before they rely on a mapping.
bool Finite(const QTransform& t) {
    return std::isfinite(t.m11()) && std::isfinite(t.m12()) && std::isfinite(t.m21()) &&
           std::isfinite(t.m22()) && std::isfinite(t.dx()) && std::isfinite(t.dy());
}

double Length(QPointF vector) {
    return std::hypot(vector.x(), vector.y());
}

// Only the bits under kPenStyleMask count, and a style with no case here is drawn solid. Draw also
// uses the result to skip stroking when it is Qt::NoPen.
Qt::PenStyle PenStyleOf(int style) {
    switch (style & kPenStyleMask) {
        case kPenDash:
            return Qt::DashLine;
        case kPenDot:
            return Qt::DotLine;
        case kPenDashDot:
            return Qt::DashDotLine;
        case kPenDashDotDot:
            return Qt::DashDotDotLine;
        case kPenNull:
            return Qt::NoPen;
        default:
            return Qt::SolidLine;
    }
}

// An unknown hatch value falls into the diagonal cross, so a hatched brush still paints something.
Qt::BrushStyle HatchStyleOf(int hatch) {
    switch (hatch) {
        case kHatchHorizontal:
            return Qt::HorPattern;
        case kHatchVertical:
            return Qt::VerPattern;
        case kHatchForwardDiagonal:
            return Qt::FDiagPattern;
        case kHatchBackwardDiagonal:
            return Qt::BDiagPattern;
        case kHatchCross:
            return Qt::CrossPattern;
        default:
            return Qt::DiagCrossPattern;
    }
}

// The cast gives null both when there is no application object and when it is a plain
// QCoreApplication, so a console program without fonts is told apart from a GUI one.
bool HasGuiApplication() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

}  // namespace

// Red sits in the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255. The top byte is
// ignored.
QColor ColourFromRef(std::uint32_t colourRef) {
    return QColor(static_cast<int>(colourRef & 0xFF), static_cast<int>((colourRef >> 8) & 0xFF),
                  static_cast<int>((colourRef >> 16) & 0xFF));
}

// The painter must outlive the player, which keeps using it until the destructor. base_ is read
// before anything is changed, so it holds the caller's transform, and every mapping made here is
// multiplied onto it.
Player::Player(QPainter& painter, const QTransform& deviceToPicture, const QRectF& pictureArea,
               QSizeF devicePixelsPerMillimetre, std::size_t objectSlots)
    : painter_(painter),
      base_(painter.transform()),
      deviceToPicture_(deviceToPicture),
      devicePixelsPerMillimetre_(devicePixelsPerMillimetre) {
    // The picture area is taken back into device units because clips are combined there.
    // deviceSurface_ stands in for "everything" when a clip has to be subtracted from or
    // alternated with no clip set.
    if (deviceToPicture.isInvertible()) {
        deviceSurface_.addRect(deviceToPicture.inverted().mapRect(pictureArea));
    } else {
        deviceSurface_.addRect(-kUnboundedClip, -kUnboundedClip, 2 * kUnboundedClip,
                               2 * kUnboundedClip);
    }
    // The requested table size is only a starting size and is capped, so a huge count cannot force
    // a huge allocation. CreateObject and CreateObjectAt grow the table later if needed.
    objects_.resize(std::min(objectSlots, kMaxObjectSlots));
    dc_.pen.cosmetic = true;
    painter_.save();  // the level that holds the device context's clip
    // Drawing is antialiased, and the raster engine works every clip out again from the start
    // when antialiasing is switched on or off; switching it once here keeps the drawing
    // commands from doing that each time.
    painter_.setRenderHint(QPainter::Antialiasing, true);
}

// Pops the level saved in the constructor. UpdatePainterClip swaps that level for a new one but
// keeps the depth the same, so the caller gets its own painter state back.
Player::~Player() {
    painter_.restore();
}

// The comparison comes before the subtraction, so the unsigned budget cannot wrap. A refused
// request costs nothing: with 100 pixels left, asking for 101 fails and a later request for 100
// still succeeds.
bool Player::SpendDibPixels(std::uint64_t pixels) {
    if (pixels > dibPixelsLeft_) {
        return false;
    }
    dibPixelsLeft_ -= pixels;
    return true;
}

// Decoding is passed as a callable so that DecodeWithinBudget can price the image from its header
// before any pixel is unpacked.
QImage Player::ImageFromDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits,
                            bool* bottomUp) {
    return DecodeWithinBudget(info, bottomUp, [&] { return dib::DecodeDib(info, bits); });
}

// A packed bitmap has its header at the front of the same bytes, so the one span serves both for
// reading the layout and for decoding.
QImage Player::ImageFromPackedDib(std::span<const std::uint8_t> packed, bool* bottomUp) {
    return DecodeWithinBudget(packed, bottomUp, [&] { return dib::DecodePackedDib(packed); });
}

void Player::DrawDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits,
                     const BitmapPlacement& placement) {
    bool bottomUp = false;
    const QImage image = ImageFromDib(info, bits, &bottomUp);
    DrawDibImage(image, bottomUp, placement);
}

void Player::DrawPackedDib(std::span<const std::uint8_t> packed, const BitmapPlacement& placement) {
    bool bottomUp = false;
    const QImage image = ImageFromPackedDib(packed, &bottomUp);
    DrawDibImage(image, bottomUp, placement);
}

// A null image is how a failed or refused decode arrives here, and it is dropped without drawing.
void Player::DrawDibImage(const QImage& image, bool bottomUp, const BitmapPlacement& placement) {
    if (image.isNull()) {
        return;
    }
    QRectF source = placement.source;
    // The source rectangle was counted from the bottom row, while QImage counts from the top. In
    // an image 100 rows high, a source at 10 with height 20 moves to 100 - 10 - 20 = 70. The sum
    // also holds for a negative height, which is why normalizing waits until after it.
    if (placement.sourceFromBottom && bottomUp) {
        source.moveTop(image.height() - source.top() - source.height());
    }
    DrawImage(placement.destination, image, source.normalized(), placement.rasterOperation);
}

// Reads the header, charges width times height to the budget, and only then runs the decoder.
// Malformed and unsupported data give a null image, so one bad bitmap does not stop the replay;
// other exceptions pass through. The charge stands even if decoding then fails, and drawing the
// same bitmap again is charged again.
template <typename Decode>
QImage Player::DecodeWithinBudget(std::span<const std::uint8_t> info, bool* bottomUp,
                                  Decode decode) {
    if (info.empty()) {
        return {};
    }
    try {
        const dib::DibLayout layout = dib::ReadDibLayout(info);
        // This is set as soon as the layout is known, so it can be filled in even when the
        // returned image is null.
        if (bottomUp != nullptr) {
            *bottomUp = layout.height > 0;
        }
        // Height may be negative for top-down rows. Both sizes are widened before abs, because the
        // most negative 32-bit value has no positive counterpart in 32 bits.
        if (!SpendDibPixels(static_cast<std::uint64_t>(std::abs(std::int64_t{layout.width})) *
                            static_cast<std::uint64_t>(std::abs(std::int64_t{layout.height})))) {
            return {};
        }
        return dib::ImageFromPixels(decode());
    } catch (const MalformedFileError&) {
        return {};
    } catch (const UnsupportedFormatError&) {
        return {};
    }
}

// Takes the raw mode from a command. An unknown one is treated as Replace, because a value outside
// the enumeration would match no case in the overload below and leave an empty clip that hides all
// later drawing.
void Player::CombineClip(const QPainterPath& area, int mode) {
    const bool known = mode >= static_cast<int>(ClipCombination::Intersect) &&
                       mode <= static_cast<int>(ClipCombination::Replace);
    CombineClip(area, known ? static_cast<ClipCombination>(mode) : ClipCombination::Replace);
}

// Updates dc_.clip with an area already in device units. No clip means nothing is cut off, while a
// clip holding an empty path cuts off everything, so the two must not be confused. The cheap cases
// are settled first and cost no budget. Once clipBudgetSpent_ is set the clip stays as it is, and
// UpdatePainterClip refuses further primitives rather than paint with a wrong clip.
void Player::CombineClip(const QPainterPath& area, ClipCombination how) {
    if (clipBudgetSpent_) {
        return;
    }
    const std::optional<QRectF> areaRectangle = AsRectangle(area);
    if (how == ClipCombination::Intersect && areaRectangle && dc_.clip) {
        if (const std::optional<QRectF> clipRectangle = AsRectangle(*dc_.clip)) {
            QPainterPath both;
            // Rectangles that do not overlap leave an empty path in the clip, which rightly lets
            // nothing through.
            both.addRect(clipRectangle->intersected(*areaRectangle));
            dc_.clip = std::move(both);
            return;
        }
        // The area covers the whole clip already, so intersecting would change nothing.
        if (areaRectangle->contains(dc_.clip->boundingRect())) {
            return;
        }
    }
    // Taking away an area that does not touch the clip leaves it unchanged. Without a clip this
    // shortcut is skipped, and the area is cut from deviceSurface_ below.
    if (how == ClipCombination::Subtract && dc_.clip &&
        !area.boundingRect().intersects(dc_.clip->boundingRect())) {
        return;
    }
    // Path arithmetic grows with the number of elements, so both operands are priced: an area of 5
    // elements against a clip of 300 costs 305. The price is taken for every mode, Replace
    // included.
    const std::int64_t cost = area.elementCount() + (dc_.clip ? dc_.clip->elementCount() : 0);
    if (cost > clipElementsToCombineLeft_) {
        clipBudgetSpent_ = true;
        return;
    }
    clipElementsToCombineLeft_ -= cost;
    const QPainterPath& clip = dc_.clip ? *dc_.clip : deviceSurface_;
    QPainterPath combined;
    switch (how) {
        case ClipCombination::Intersect:
            // With no clip yet, the area itself is the intersection, so no path arithmetic is
            // needed.
            combined = dc_.clip ? clip.intersected(area) : area;
            break;
        case ClipCombination::Unite:
            if (!dc_.clip) {
                return;  // already everything
            }
            combined = clip.united(area);
            break;
        case ClipCombination::Alternate:
            // Alternate keeps what lies in exactly one of the two shapes: their union less their
            // overlap.
            combined = clip.united(area).subtracted(clip.intersected(area));
            break;
        case ClipCombination::Subtract:
            combined = clip.subtracted(area);
            break;
        case ClipCombination::Replace:
            combined = area;
            break;
    }
    // A result with too many elements is discarded and the previous clip stays in force, though
    // the elements charged above remain spent.
    if (combined.elementCount() <= kMaxClipElements) {
        dc_.clip = std::move(combined);
    }
}

// Picks the slot itself: a freed one if there is any, else the next never used. Later commands
// name objects by these numbers, so the choice must follow the order of creations and deletions.
void Player::CreateObject(Object object) {
    std::uint32_t slot = 0;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.top();
        freeSlots_.pop();
    } else if (nextUnusedSlot_ < kMaxObjectSlots) {
        slot = static_cast<std::uint32_t>(nextUnusedSlot_++);
    } else {
        return;  // the table is full; a later select of this object finds nothing
    }
    if (slot >= objects_.size()) {
        objects_.resize(slot + 1);
    }
    objects_[slot] = std::move(object);
}

// The caller names the slot here, and whatever it held is replaced. Neither freeSlots_ nor
// nextUnusedSlot_ changes, so these slots do not enter CreateObject's numbering.
void Player::CreateObjectAt(std::uint32_t slot, Object object) {
    if (slot >= kMaxObjectSlots) {
        return;
    }
    if (slot >= objects_.size()) {
        objects_.resize(slot + 1);
    }
    objects_[slot] = std::move(object);
}

// Pens, brushes and fonts are copied into dc_, so deleting or replacing the slot afterwards does
// not alter what is selected. An empty slot or one beyond the table leaves the state as it was.
void Player::SelectObject(std::uint32_t slot) {
    if (slot >= objects_.size() || !objects_[slot]) {
        return;
    }
    const Object& object = *objects_[slot];
    if (const Pen* pen = std::get_if<Pen>(&object)) {
        dc_.pen = *pen;
    } else if (const Brush* brush = std::get_if<Brush>(&object)) {
        dc_.brush = *brush;
    } else if (const Font* font = std::get_if<Font>(&object)) {
        dc_.font = *font;
    } else if (const Region* region = std::get_if<Region>(&object)) {
        CombineClip(region->shape, ClipCombination::Replace);  // as SelectClipRgn
    }
}

std::optional<Brush> Player::BrushInSlot(std::uint32_t slot) const {
    if (slot >= objects_.size() || !objects_[slot]) {
        return std::nullopt;
    }
    if (const Brush* brush = std::get_if<Brush>(&*objects_[slot])) {
        return *brush;
    }
    return std::nullopt;
}

std::optional<QPainterPath> Player::RegionInSlot(std::uint32_t slot) const {
    if (slot >= objects_.size() || !objects_[slot]) {
        return std::nullopt;
    }
    if (const Region* region = std::get_if<Region>(&*objects_[slot])) {
        return region->shape;
    }
    return std::nullopt;
}

// Gives nullopt for any index that is not a brush, which SelectStockObject uses to go on to pens
// and fonts.
std::optional<Brush> Player::StockBrush(std::uint32_t stockIndex) {
    Brush brush;
    switch (static_cast<StockObject>(stockIndex)) {
        case StockObject::WhiteBrush:
            brush.colour = Qt::white;
            return brush;
        case StockObject::LightGreyBrush:
            brush.colour = QColor(192, 192, 192);
            return brush;
        case StockObject::GreyBrush:
            brush.colour = QColor(128, 128, 128);
            return brush;
        case StockObject::DarkGreyBrush:
            brush.colour = QColor(64, 64, 64);
            return brush;
        case StockObject::BlackBrush:
            brush.colour = Qt::black;
            return brush;
        case StockObject::NullBrush:
            brush.style = kBrushNull;
            return brush;
        default:
            return std::nullopt;
    }
}

// Tries brushes first, then pens and fonts; an unknown index changes nothing.
void Player::SelectStockObject(std::uint32_t stockIndex) {
    if (const std::optional<Brush> brush = StockBrush(stockIndex)) {
        dc_.brush = *brush;
        return;
    }
    Pen pen;
    pen.cosmetic = true;
    switch (static_cast<StockObject>(stockIndex)) {
        case StockObject::WhitePen:
            pen.colour = Qt::white;
            dc_.pen = pen;
            break;
        case StockObject::BlackPen:
            // No colour is set here, so the black pen depends on the colour a new Pen starts with.
            dc_.pen = pen;
            break;
        case StockObject::NullPen:
            pen.style = kPenNull;
            dc_.pen = pen;
            break;
        case StockObject::OemFixedFont:
        case StockObject::AnsiFixedFont:
        case StockObject::AnsiVariableFont:
        case StockObject::SystemFont:
        case StockObject::DeviceDefaultFont:
        case StockObject::SystemFixedFont:
        case StockObject::DefaultGuiFont:
            // The stock fonts are not told apart: each one selects a default Font.
            dc_.font = Font();
            break;
        default:
            break;
    }
}

void Player::DeleteObject(std::uint32_t slot) {
    // A slot that is already empty is skipped. Otherwise deleting twice would put its number on
    // the free list twice, and two later objects would share one slot.
    if (slot < objects_.size() && objects_[slot]) {
        objects_[slot].reset();
        // Only slots that CreateObject has handed out go back to it. A higher one filled through
        // CreateObjectAt will be reached by nextUnusedSlot_ in its turn.
        if (slot < nextUnusedSlot_) {
            freeSlots_.push(slot);
        }
    }
}

// Copies the whole device context, clip and current position included, but not the object table or
// the recorded path. Beyond kMaxSavedStates the save is dropped, which bounds the memory held.
void Player::SaveDc() {
    if (saved_.size() < kMaxSavedStates) {
        saved_.push_back(dc_);
    }
}

// A negative number counts back from the newest state and a positive one counts from the oldest,
// starting at 1. With three states saved, -1 picks index 2 and 1 picks index 0. Zero or a number
// out of range does nothing.
void Player::RestoreDc(int relative) {
    const auto count = static_cast<std::int64_t>(saved_.size());
    const std::int64_t index = relative < 0 ? count + relative : std::int64_t{relative} - 1;
    if (relative == 0 || index < 0 || index >= count) {
        return;
    }
    dc_ = saved_[static_cast<std::size_t>(index)];
    // The restored state and those saved after it are dropped, so restoring index 0 of three
    // empties the stack.
    saved_.resize(static_cast<std::size_t>(index));
}

void Player::SetMapMode(int mapMode) {
    if (mapMode >= kMapModeText && mapMode <= kMapModeAnisotropic) {
        dc_.mapMode = mapMode;
    }
}

// A zero side is refused and the old extent kept, because PageToDevice divides by this extent.
void Player::SetWindowExtent(QSizeF extent) {
    if (extent.width() != 0 && extent.height() != 0) {
        dc_.windowExtent = extent;
    }
}

// A zero side would make the scale zero and the mapping impossible to invert, so the old extent is
// kept.
void Player::SetViewportExtent(QSizeF extent) {
    if (extent.width() != 0 && extent.height() != 0) {
        dc_.viewportExtent = extent;
    }
}

// Multiplies in floating point, so a width of 100 scaled by 3/2 becomes 150 with no rounding on
// the way. A zero denominator is ignored, and going through SetWindowExtent also refuses a result
// of zero.
void Player::ScaleWindowExtent(double xNum, double xDenom, double yNum, double yDenom) {
    if (xDenom != 0 && yDenom != 0) {
        SetWindowExtent(QSizeF(dc_.windowExtent.width() * xNum / xDenom,
                               dc_.windowExtent.height() * yNum / yDenom));
    }
}

void Player::ScaleViewportExtent(double xNum, double xDenom, double yNum, double yDenom) {
    if (xDenom != 0 && yDenom != 0) {
        SetViewportExtent(QSizeF(dc_.viewportExtent.width() * xNum / xDenom,
                                 dc_.viewportExtent.height() * yNum / yDenom));
    }
}

// Builds the page mapping afresh from the current state on each call, so changes to modes, origins
// and extents apply from the next use. Modes not named in the code keep a scale of 1 and only move
// the origin.
QTransform Player::PageToDevice() const {
    double millimetresPerUnit = 0;
    switch (dc_.mapMode) {
        case kMapModeLoMetric:
            millimetresPerUnit = 0.1;
            break;
        case kMapModeHiMetric:
            millimetresPerUnit = 0.01;
            break;
        case kMapModeLoEnglish:
            // One unit is a hundredth of an inch, 0.254 mm; at 4 device pixels per millimetre that
            // is 1.016 pixels.
            millimetresPerUnit = kMillimetresPerInch / 100;
            break;
        case kMapModeHiEnglish:
            millimetresPerUnit = kMillimetresPerInch / 1000;
            break;
        case kMapModeTwips:
            millimetresPerUnit = kMillimetresPerInch / 1440;
            break;
        default:
            break;
    }
    double scaleX = 1;
    double scaleY = 1;
    if (millimetresPerUnit > 0) {
        // The fixed modes count y upwards.
        scaleX = millimetresPerUnit * devicePixelsPerMillimetre_.width();
        scaleY = -millimetresPerUnit * devicePixelsPerMillimetre_.height();
    } else if (dc_.mapMode == kMapModeIsotropic || dc_.mapMode == kMapModeAnisotropic) {
        scaleX = dc_.viewportExtent.width() / dc_.windowExtent.width();
        scaleY = dc_.viewportExtent.height() / dc_.windowExtent.height();
        if (dc_.mapMode == kMapModeIsotropic) {
            // Isotropic mode uses the smaller scale on both axes but keeps each sign, so a flipped
            // axis stays flipped. A window of 100 by 100 on a viewport of 200 by -50 gives 2 and
            // -0.5, which become 0.5 and -0.5.
            const double magnitude = std::min(std::abs(scaleX), std::abs(scaleY));
            scaleX = std::copysign(magnitude, scaleX);
            scaleY = std::copysign(magnitude, scaleY);
        }
    }
    // QTransform products apply from left to right: the window origin is taken off, the rest is
    // scaled, and the viewport origin is added in device units.
    return QTransform::fromTranslate(-dc_.windowOrigin.x(), -dc_.windowOrigin.y()) *
           QTransform::fromScale(scaleX, scaleY) *
           QTransform::fromTranslate(dc_.viewportOrigin.x(), dc_.viewportOrigin.y());
}

// Stops at picture units and leaves out base_, which callers add when they set the painter's
// transform.
QTransform Player::LogicalToPicture() const {
    return dc_.world * PageToDevice() * deviceToPicture_;
}

// The rectangle is mapped to device units now, so later mapping changes do not move the clip. It
// is mapped as a polygon because the world transform may rotate or shear it.
void Player::IntersectClipRect(const QRectF& rect) {
    QPainterPath area;
    area.addPolygon((dc_.world * PageToDevice()).map(QPolygonF(rect.normalized())));
    area.closeSubpath();
    CombineClip(area, ClipCombination::Intersect);
}

void Player::ExcludeClipRect(const QRectF& rect) {
    QPainterPath area;
    area.addPolygon((dc_.world * PageToDevice()).map(QPolygonF(rect.normalized())));
    area.closeSubpath();
    CombineClip(area, ClipCombination::Subtract);
}

// Uses up the path finished by EndPath, so a second call does nothing. The path was recorded in
// logical units and is mapped with the transform in force now, not the one at recording time.
void Player::SelectClipPath(int mode) {
    if (!pathDone_) {
        return;
    }
    CombineClip((dc_.world * PageToDevice()).map(*pathDone_), mode);
    pathDone_.reset();
}

// Brings the painter's clip into line with dc_.clip just before painting, so clip changes with no
// drawing between them never reach the painter. It returns false when the budget is spent, and the
// primitive must then be skipped. It must not run between BeginPrimitive and EndPrimitive, because
// its restore would pop the primitive's level instead of the clip's.
bool Player::UpdatePainterClip() {
    if (clipBudgetSpent_) {
        return false;
    }
    if (painterClip_ == dc_.clip) {
        painterClip_ = dc_.clip;  // equal may not be shared; sharing makes the next check quick
        return true;
    }
    // One rectangle is a clip the painter keeps as a rectangle, at no cost worth counting; any
    // other shape is rasterized, at a cost that grows with its elements.
    const QPainterPath clip = dc_.clip ? deviceToPicture_.map(*dc_.clip) : QPainterPath();
    const QRectF bounds = clip.boundingRect();
    QPainterPath boundsPath;
    boundsPath.addRect(bounds);
    // Compared after mapping to picture units, since a rectangle that gets rotated on the way is
    // no longer one. An empty clip also equals its bounds and takes the cheap route.
    const bool rectangle = !dc_.clip || clip == boundsPath;
    const std::int64_t cost = rectangle ? 1 : clip.elementCount();
    if (cost > clipElementsLeft_) {
        clipBudgetSpent_ = true;
        return false;
    }
    clipElementsLeft_ -= cost;
    // Back to the painter's state as the caller gave it, then this clip within the caller's.
    painter_.restore();
    // A clip can only be narrowed with IntersectClip, so starting again from the caller's state is
    // what allows it to grow. The new level replaces the one just popped.
    painter_.save();
    painter_.setRenderHint(QPainter::Antialiasing, true);
    // The clip calls read their coordinates through the painter's current transform, so this has
    // to come before them.
    painter_.setTransform(base_);
    if (dc_.clip && rectangle) {
        painter_.setClipRect(bounds, Qt::IntersectClip);
    } else if (dc_.clip) {
        painter_.setClipPath(clip, Qt::IntersectClip);
    }
    painterClip_ = dc_.clip;
    return true;
}

// Sets the painter up to take logical coordinates. On true the caller must call EndPrimitive on
// every way out; on false nothing was saved and it must not. The mapping is checked before the
// clip, so an unusable one spends no clip budget.
bool Player::BeginPrimitive() {
    const QTransform full = LogicalToPicture();
    if (!Finite(full) || !full.isInvertible() || !UpdatePainterClip()) {
        return false;
    }
    painter_.save();
    painter_.setTransform(full * base_);
    painter_.setRenderHint(QPainter::Antialiasing, true);
    return true;
}

void Player::EndPrimitive() {
    painter_.restore();
}

QPen Player::MakePen() const {
    const Pen& pen = dc_.pen;
    QPen result(pen.colour);
    result.setStyle(PenStyleOf(pen.style));
    // The square root of the determinant is the mean scale of the two axes: scales of 4 and 1 give
    // 2, so a pen 3 units wide counts as 6 pixels.
    const double scale = std::sqrt(std::abs(LogicalToPicture().determinant()));
    const double deviceWidth = pen.width * scale;
    // A line that would come out at one pixel or less is drawn as a cosmetic one-pixel pen, so
    // thin lines do not fade away in small pictures.
    if (pen.cosmetic || !std::isfinite(deviceWidth) || deviceWidth <= 1) {
        result.setCosmetic(true);
        result.setWidthF(1);
    } else {
        // The width stays in logical units here because the painter's transform scales the stroke.
        result.setWidthF(pen.width);
    }
    switch (pen.endCap & kPenEndCapMask) {
        case kPenEndCapSquare:
            result.setCapStyle(Qt::SquareCap);
            break;
        case kPenEndCapFlat:
            result.setCapStyle(Qt::FlatCap);
            break;
        default:
            result.setCapStyle(Qt::RoundCap);
            break;
    }
    switch (pen.join & kPenJoinMask) {
        case kPenJoinBevel:
            result.setJoinStyle(Qt::BevelJoin);
            break;
        case kPenJoinMiter:
            result.setJoinStyle(Qt::MiterJoin);
            break;
        default:
            result.setJoinStyle(Qt::RoundJoin);
            break;
    }
    return result;
}

// Must run inside a primitive, because it reads the painter's transform. Both callers filter out
// kBrushNull first; that style has no test of its own here.
void Player::FillWithBrush(const QPainterPath& logicalPath, const Brush& brush) {
    // Hatches and patterns are laid in picture pixels, not scaled with the drawing.
    const QTransform toPixels = painter_.transform().inverted();
    if (brush.style == kBrushSolid) {
        painter_.fillPath(logicalPath, brush.colour);
    } else if (brush.style == kBrushHatched) {
        // In opaque mode the gaps between hatch lines show the background colour, so the area is
        // filled with it before the hatch goes on top.
        if (dc_.backgroundMode == kBackgroundOpaque) {
            painter_.fillPath(logicalPath, dc_.backgroundColour);
        }
        QBrush hatch(brush.colour, HatchStyleOf(brush.hatch));
        // Qt applies a brush's transform before the painter's, so the inverse cancels the mapping
        // and the hatch lines keep their spacing at any scale.
        hatch.setTransform(toPixels);
        painter_.fillPath(logicalPath, hatch);
    } else if (!brush.pattern.isNull()) {
        QBrush texture(brush.pattern);
        texture.setTransform(toPixels);
        painter_.fillPath(logicalPath, texture);
    }
}

// The shared way out for shapes. While a path is being recorded, the shape is only added to it,
// and fill and stroke are ignored until FillPath or one of its siblings paints the result.
void Player::Draw(const QPainterPath& shape, bool fill, bool stroke) {
    if (path_) {
        path_->addPath(shape);
        return;
    }
    if (!BeginPrimitive()) {
        return;
    }
    QPainterPath path = shape;
    // The fill rule is read when painting, on a copy, so a recorded path follows the mode in force
    // when it is filled.
    path.setFillRule(dc_.polyFillMode == kPolyFillWinding ? Qt::WindingFill : Qt::OddEvenFill);
    if (fill && dc_.brush.style != kBrushNull) {
        FillWithBrush(path, dc_.brush);
    }
    // Stroked after the fill, so the inner half of the outline is not covered.
    if (stroke && PenStyleOf(dc_.pen.style) != Qt::NoPen) {
        painter_.strokePath(path, MakePen());
    }
    EndPrimitive();
}

// Needs an open recording. It starts a new figure only when the path does not already end at the
// current position; an unconditional move would split a run of LineTo calls, and CloseFigure would
// then close only the last piece.
void Player::ContinuePathFromCurrent() {
    if (path_->elementCount() == 0 || path_->currentPosition() != dc_.currentPosition) {
        path_->moveTo(dc_.currentPosition);
    }
}

void Player::MoveTo(QPointF point) {
    dc_.currentPosition = point;
    if (path_) {
        path_->moveTo(point);
    }
}

void Player::LineTo(QPointF point) {
    if (path_) {
        ContinuePathFromCurrent();
        path_->lineTo(point);
    } else {
        QPainterPath line(dc_.currentPosition);
        line.lineTo(point);
        Draw(line, false, true);
    }
    // The position moves even when nothing could be painted, so later relative commands still
    // start from the right place.
    dc_.currentPosition = point;
}

// Neither reads nor moves the current position, unlike PolylineTo.
void Player::Polyline(const std::vector<QPointF>& points) {
    if (points.size() < 2) {
        return;
    }
    QPainterPath line(points.front());
    for (std::size_t index = 1; index < points.size(); ++index) {
        line.lineTo(points[index]);
    }
    if (path_) {
        path_->addPath(line);
    } else {
        Draw(line, false, true);
    }
}

void Player::PolylineTo(const std::vector<QPointF>& points) {
    if (points.empty()) {
        return;
    }
    std::vector<QPointF> line;
    line.reserve(points.size() + 1);
    line.push_back(dc_.currentPosition);
    line.insert(line.end(), points.begin(), points.end());
    if (path_) {
        // The points are added to the open figure one by one, since adding a whole path would
        // begin a new figure.
        ContinuePathFromCurrent();
        for (const QPointF& point : points) {
            path_->lineTo(point);
        }
    } else {
        Polyline(line);
    }
    dc_.currentPosition = points.back();
}

void Player::PolyBezier(const std::vector<QPointF>& points) {
    if (points.size() < 4) {
        return;
    }
    QPainterPath curve(points.front());
    // Each curve takes two control points and an end point. With 8 points the loop runs for index
    // 1 and 4, uses points 0 to 6 and ignores the last one.
    for (std::size_t index = 1; index + 2 < points.size(); index += 3) {
        curve.cubicTo(points[index], points[index + 1], points[index + 2]);
    }
    if (path_) {
        path_->addPath(curve);
    } else {
        Draw(curve, false, true);
    }
}

void Player::PolyBezierTo(const std::vector<QPointF>& points) {
    if (points.size() < 3) {
        return;
    }
    std::vector<QPointF> curve;
    curve.reserve(points.size() + 1);
    curve.push_back(dc_.currentPosition);
    curve.insert(curve.end(), points.begin(), points.end());
    if (path_) {
        ContinuePathFromCurrent();
        for (std::size_t index = 0; index + 2 < points.size(); index += 3) {
            path_->cubicTo(points[index], points[index + 1], points[index + 2]);
        }
    } else {
        PolyBezier(curve);
    }
    // curve has the old position at index 0, so this is the end of the last complete curve. With 7
    // points it is curve[6], which is points[5]; the left-over seventh point is not reached.
    dc_.currentPosition = curve[(points.size() / 3) * 3];
}

// Two points are enough: the closed figure has no area but still gets an outline.
void Player::Polygon(const std::vector<QPointF>& points) {
    if (points.size() < 2) {
        return;
    }
    QPainterPath shape;
    shape.addPolygon(QPolygonF(QList<QPointF>(points.begin(), points.end())));
    shape.closeSubpath();
    Draw(shape, true, true);
}

// The polygons go into one shape so that the fill rule works across them. Under the odd-even rule
// a polygon inside another becomes a hole, which separate drawing would fill in.
void Player::PolyPolygon(const std::vector<std::vector<QPointF>>& polygons) {
    QPainterPath shape;
    for (const auto& points : polygons) {
        if (points.size() >= 2) {
            shape.addPolygon(QPolygonF(QList<QPointF>(points.begin(), points.end())));
            shape.closeSubpath();
        }
    }
    Draw(shape, true, true);
}

void Player::PolyPolyline(const std::vector<std::vector<QPointF>>& polylines) {
    for (const auto& points : polylines) {
        Polyline(points);
    }
}

void Player::Rectangle(const QRectF& rect) {
    QPainterPath shape;
    shape.addRect(rect.normalized());
    Draw(shape, true, true);
}

// The corner gives the full width and height of the corner ellipse, while Qt wants radii: 20 by 10
// becomes 10 and 5.
void Player::RoundRect(const QRectF& rect, QSizeF corner) {
    QPainterPath shape;
    shape.addRoundedRect(rect.normalized(), std::abs(corner.width()) / 2,
                         std::abs(corner.height()) / 2);
    Draw(shape, true, true);
}

void Player::Ellipse(const QRectF& rect) {
    QPainterPath shape;
    shape.addEllipse(rect.normalized());
    Draw(shape, true, true);
}

// Returns the arc in logical units, or an empty path when the mapping is unusable or the box has
// no area. The start and end points need not lie on the ellipse; only their direction from the
// centre matters.
QPainterPath Player::ArcPath(const QRectF& rect, QPointF start, QPointF end, ArcClose close) const {
    // The angles are measured where the ellipse is drawn, in picture pixels, so that flipped
    // axes (the fixed map modes count y upwards) keep the arc running counter-clockwise.
    const QTransform toPicture = LogicalToPicture();
    if (!Finite(toPicture) || !toPicture.isInvertible()) {
        return {};
    }
    const QRectF box = toPicture.mapRect(rect.normalized());
    const double radiusX = box.width() / 2;
    const double radiusY = box.height() / 2;
    if (radiusX <= 0 || radiusY <= 0) {
        return {};
    }
    const QPointF centre = box.center();
    const auto angleOf = [&](QPointF logical) {
        const QPointF point = toPicture.map(logical);
        // Dividing by the radii turns the ellipse into a circle, which is how arcTo counts its
        // angles, and the minus sign makes up for y growing downwards. In a box of 200 by 100, a
        // point 100 right of and 50 above the centre gives 45 degrees.
        return std::atan2(-(point.y() - centre.y()) / radiusY, (point.x() - centre.x()) / radiusX) *
               180 / std::numbers::pi;
    };
    const double startAngle = angleOf(start);
    // The difference is brought to the sign of the arc direction. From 90 to 0 degrees it is -90,
    // which stays for clockwise arcs and becomes 270 otherwise. Equal angles give a full turn, not
    // an empty arc.
    double sweep = angleOf(end) - startAngle;
    if (dc_.clockwiseArcs) {
        while (sweep >= 0) {
            sweep -= 360;
        }
    } else {
        while (sweep <= 0) {
            sweep += 360;
        }
    }
    QPainterPath path;
    if (close == ArcClose::Pie) {
        path.moveTo(centre);
        path.arcTo(box, startAngle, sweep);
        path.closeSubpath();
    } else {
        path.arcMoveTo(box, startAngle);
        path.arcTo(box, startAngle, sweep);
        if (close == ArcClose::Chord) {
            path.closeSubpath();
        }
    }
    // Taken back to logical units, because Draw or a recorded path will be mapped again later.
    return toPicture.inverted().map(path);
}

void Player::Arc(const QRectF& rect, QPointF start, QPointF end) {
    Draw(ArcPath(rect, start, end, ArcClose::Open), false, true);
}

// Draws a line from the current position to the start of the arc, then the arc, as one connected
// figure. If no arc can be built, the current position stays where it is.
void Player::ArcTo(const QRectF& rect, QPointF start, QPointF end) {
    const QPainterPath arc = ArcPath(rect, start, end, ArcClose::Open);
    if (arc.elementCount() == 0) {
        return;
    }
    QPainterPath path(dc_.currentPosition);
    path.lineTo(arc.pointAtPercent(0));
    path.connectPath(arc);
    if (path_) {
        ContinuePathFromCurrent();
        // Connecting rather than adding keeps the arc in the open figure, so CloseFigure closes
        // all of it.
        path_->connectPath(path);
    } else {
        Draw(path, false, true);
    }
    dc_.currentPosition = arc.currentPosition();
}

void Player::Chord(const QRectF& rect, QPointF start, QPointF end) {
    Draw(ArcPath(rect, start, end, ArcClose::Chord), true, true);
}

void Player::Pie(const QRectF& rect, QPointF start, QPointF end) {
    Draw(ArcPath(rect, start, end, ArcClose::Pie), true, true);
}

void Player::FillRect(const QRectF& rect, const Brush& brush) {
    QPainterPath shape;
    shape.addRect(rect.normalized());
    FillShape(shape, brush);
}

// Uses the given brush and the shape's own fill rule, not those of the device context. It does not
// look at path_, so it paints even while a path is being recorded.
void Player::FillShape(const QPainterPath& shape, const Brush& brush) {
    if (brush.style == kBrushNull || !BeginPrimitive()) {
        return;
    }
    FillWithBrush(shape, brush);
    EndPrimitive();
}

// Only the three operations that need neither a source nor the existing pixels are carried out.
void Player::PatBlt(const QRectF& rect, std::uint32_t rasterOperation) {
    Brush brush;
    if (rasterOperation == kRopPatCopy) {
        brush = dc_.brush;
    } else if (rasterOperation == kRopBlackness) {
        brush.colour = Qt::black;
    } else if (rasterOperation == kRopWhiteness) {
        brush.colour = Qt::white;
    } else {
        return;  // inverting the screen has no meaning for a picture drawn on its own
    }
    FillRect(rect, brush);
}

void Player::SetPixel(QPointF point, QColor colour) {
    if (!BeginPrimitive()) {
        return;
    }
    const QPointF pixel = LogicalToPicture().map(point);
    // The mapping is taken off so that the pixel is one unit in size at any scale. A point that
    // maps to (10.7, 3.2) fills the cell at (10, 3). EndPrimitive puts the transform back.
    painter_.setTransform(base_);
    painter_.fillRect(QRectF(std::floor(pixel.x()), std::floor(pixel.y()), 1, 1), colour);
    EndPrimitive();
}

// Sizes the font in picture pixels, because TextOut draws without the logical scale. The final
// height comes back through pixelHeight; below 1 no pixel size is set for it, and the caller must
// not draw.
QFont Player::MakeFont(double& pixelHeight, double& escapement) const {
    const QTransform toPicture = LogicalToPicture();
    // The length of a mapped unit step is used, so rotated or flipped axes still give a positive
    // scale.
    const double verticalScale =
        Length(toPicture.map(QPointF(0, 1)) - toPicture.map(QPointF(0, 0)));
    const Font& font = dc_.font;
    constexpr double kDefaultFontPixels = 16;
    // A height of zero means the default of 16 pixels, which is not scaled with the drawing.
    pixelHeight = font.height == 0 ? kDefaultFontPixels : std::abs(font.height) * verticalScale;
    QFont result(font.face.isEmpty() ? QStringLiteral("Sans Serif") : font.face);
    result.setWeight(
        static_cast<QFont::Weight>(std::clamp(font.weight == 0 ? 400 : font.weight, 100, 900)));
    result.setItalic(font.italic);
    result.setUnderline(font.underline);
    result.setStrikeOut(font.strikeOut);
    if (!std::isfinite(pixelHeight)) {
        pixelHeight = 0;
    }
    pixelHeight = std::min(pixelHeight, kMaxFontPixels);
    if (pixelHeight >= 1 && font.height > 0) {
        // A positive height is the cell's (ascent and descent), not the character's.
        result.setPixelSize(static_cast<int>(std::lround(pixelHeight)));
        const QFontMetricsF metrics(result);
        const double cell = metrics.ascent() + metrics.descent();
        if (cell > 0) {
            // Shrinks the font by the ratio of the wanted cell to the measured one. If 20 pixels
            // are asked for and the cell at that size measures 25, the result is 20 * 20 / 25 =
            // 16.
            pixelHeight = pixelHeight * pixelHeight / cell;
        }
    }
    if (pixelHeight >= 1) {
        result.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelHeight))));
    }
    escapement = font.escapementDegrees;
    return result;
}

// Text is placed in picture pixels: only the anchor goes through the mapping, so flipped axes do
// not mirror the letters. Nothing is drawn or recorded while a path is open.
void Player::TextOut(QPointF reference, const QString& text, std::uint32_t options,
                     std::optional<QRectF> rect, const std::vector<double>& advances) {
    if (path_ || !HasGuiApplication()) {
        return;  // fonts need the application's font database
    }
    const bool updateCurrent = (dc_.textAlign & kTextAlignUpdateCp) != 0;
    if (updateCurrent) {
        reference = dc_.currentPosition;
    }
    if (!BeginPrimitive()) {
        return;
    }
    const QTransform toPicture = LogicalToPicture();
    // Done while the painter still takes logical coordinates, and before the empty-text test, so a
    // call without text can still fill its rectangle.
    if ((options & kTextOptionOpaque) != 0 && rect) {
        painter_.fillRect(rect->normalized(), dc_.backgroundColour);
    }
    if ((options & kTextOptionClipped) != 0 && rect) {
        QPainterPath clip;
        clip.addRect(rect->normalized());
        // This extra clip lasts until EndPrimitive restores the painter, so it leaves dc_.clip and
        // painterClip_ untouched.
        painter_.setClipPath(clip, Qt::IntersectClip);
    }
    double pixelHeight = 0;
    double escapement = 0;
    const QFont font = MakeFont(pixelHeight, escapement);
    if (pixelHeight < 1 || text.isEmpty()) {
        EndPrimitive();
        return;
    }
    const double horizontalScale =
        Length(toPicture.map(QPointF(1, 0)) - toPicture.map(QPointF(0, 0)));
    const QFontMetricsF metrics(font);
    double width = 0;
    if (!advances.empty()) {
        // Advances are in logical units and are scaled here, whereas the font metrics below are
        // already in pixels.
        for (double advance : advances) {
            width += advance * horizontalScale;
        }
    } else {
        width = metrics.horizontalAdvance(text);
    }
    const QPointF anchor = toPicture.map(reference);
    painter_.setTransform(QTransform::fromTranslate(anchor.x(), anchor.y()) * base_);
    // Qt turns clockwise for positive angles when y points down, so the sign is changed to make a
    // positive escapement turn counter-clockwise.
    painter_.rotate(-escapement);
    double x = 0;
    // In GDI the centre value contains the bit for right alignment, so it has to be compared whole
    // and first. The same holds for baseline and bottom below.
    if ((dc_.textAlign & kTextAlignCenter) == kTextAlignCenter) {
        x = -width / 2;
    } else if ((dc_.textAlign & kTextAlignRight) != 0) {
        x = -width;
    }
    // y is the baseline's distance from the anchor. By default the anchor is the top of the text,
    // so the baseline lies one ascent below it.
    double y = metrics.ascent();
    if ((dc_.textAlign & kTextAlignBaseline) == kTextAlignBaseline) {
        y = 0;
    } else if ((dc_.textAlign & kTextAlignBottom) != 0) {
        y = -metrics.descent();
    }
    if (dc_.backgroundMode == kBackgroundOpaque) {
        painter_.fillRect(QRectF(x, y - metrics.ascent(), width, metrics.height()),
                          dc_.backgroundColour);
    }
    painter_.setFont(font);
    painter_.setPen(dc_.textColour);
    if (!advances.empty()) {
        // A character followed by ones without an advance of their own (the rest of a ligature
        // such as "fi", or accents) is drawn together with them.
        const auto advanceAt = [&advances](qsizetype index) {
            return static_cast<std::size_t>(index) < advances.size()
                       ? advances[static_cast<std::size_t>(index)]
                       : 0.0;
        };
        double offset = 0;
        for (qsizetype index = 0; index < text.size();) {
            qsizetype end = index + 1;
            // With advances 5, 0 and 6, the first two characters are drawn together at 0 and the
            // third at 5 units. Characters beyond the end of the list count as 0, so they join the
            // last group.
            while (end < text.size() && advanceAt(end) == 0) {
                ++end;
            }
            painter_.drawText(QPointF(x + offset, y), text.mid(index, end - index));
            offset += advanceAt(index) * horizontalScale;
            index = end;
        }
    } else {
        painter_.drawText(QPointF(x, y), text);
    }
    EndPrimitive();
    if (updateCurrent && horizontalScale > 0) {
        // The width is in pixels and the position in logical units: 30 pixels at a scale of 2 move
        // it by 15.
        dc_.currentPosition = reference + QPointF(width / horizontalScale, 0);
    }
}

void Player::DrawImage(const QRectF& destination, const QImage& image, const QRectF& source,
                       std::uint32_t /*rasterOperation*/) {
    if (image.isNull() || path_) {
        return;
    }
    // Cutting the source to the image keeps the copy below from reading outside it, and a source
    // that misses the image altogether draws nothing.
    const QRectF within = source.intersected(QRectF(image.rect()));
    if (within.isEmpty() || destination.width() == 0 || destination.height() == 0) {
        return;
    }
    // A negative width or height mirrors the picture.
    const bool mirrorX = destination.width() < 0;
    // The signs must be read here, since normalizing the destination for the drawing call loses
    // them.
    const bool mirrorY = destination.height() < 0;
    // Rounded outwards to whole pixels: a source from 1.2 to 3.5 copies columns 1 to 3.
    QImage part = image.copy(within.toAlignedRect());
    if (mirrorX || mirrorY) {
        part = part.mirrored(mirrorX, mirrorY);
    }
    if (!BeginPrimitive()) {
        return;
    }
    DrawStretchedImage(painter_, destination.normalized(), part);
    EndPrimitive();
}

// path_ holds an open recording and pathDone_ a finished one. Dropping the finished one here means
// the two are not held at once, so painting a finished path cannot end up recorded in another.
void Player::BeginPath() {
    path_ = QPainterPath();
    pathDone_.reset();
}

// Without an open recording this does nothing, and a path finished earlier stays available.
void Player::EndPath() {
    if (path_) {
        pathDone_ = std::move(*path_);
        path_.reset();
    }
}

void Player::AbortPath() {
    path_.reset();
    pathDone_.reset();
}

// The current position is not moved. If it differs from the figure's start, the next LineTo begins
// a new figure there.
void Player::CloseFigure() {
    if (path_ && path_->elementCount() > 0) {
        path_->closeSubpath();
    }
}

// The path is taken out before it is drawn, so it can be painted only once, and it is used up even
// if BeginPrimitive refuses to draw.
void Player::FillPath() {
    if (pathDone_) {
        const QPainterPath path = TakeDonePath();
        Draw(path, true, false);
    }
}

void Player::StrokePath() {
    if (pathDone_) {
        const QPainterPath path = TakeDonePath();
        Draw(path, false, true);
    }
}

void Player::StrokeAndFillPath() {
    if (pathDone_) {
        const QPainterPath path = TakeDonePath();
        Draw(path, true, true);
    }
}

// The caller must have checked that pathDone_ holds a path. Afterwards it is empty, so a second
// fill, stroke or clip selection finds nothing to work on.
QPainterPath Player::TakeDonePath() {
    // QPainterPath has no move constructor: swapping leaves the path's data unshared and unused.
    QPainterPath path;
    path.swap(*pathDone_);
    pathDone_.reset();
    return path;
}

}  // namespace bmpdpi::gdi
