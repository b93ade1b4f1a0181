/*
 * Stretches an image without smoothing by looking up a source pixel for each device pixel the
 * destination covers. PixelsCentredIn turns the mapped edges into the columns and rows that lie on
 * the device, SourceIndices works out one source index per column and per row, and the drawing
 * loop combines the two tables into bands that the painter draws unscaled. Rotated or sheared
 * drawing, and engines other than raster, go to the painter's own scaling instead.
 * PainterStateKept undoes the painter changes on both ways, also when an allocation throws.
 */
#include "platform/gdi/StretchedImage.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace bmpdpi::gdi {

namespace {

// The device pixels [first, end) along one axis.
struct PixelSpan {
    int first = 0;
    int end = 0;
    int Count() const { return end - first; }
};

// The pixels in [0, limit) whose centres lie in [low, high).
PixelSpan PixelsCentredIn(double low, double high, int limit) {
    // Pixel n has its centre at n + 0.5, so low 1.2 and high 3.5 give first 1 and end 3: pixel 3,
    // centred exactly on high, is left to a neighbour that starts there. Clamping comes before the
    // cast because a double outside int's range cannot be converted.
    const double bound = static_cast<double>(std::max(limit, 0));
    return {static_cast<int>(std::clamp(std::ceil(low - 0.5), 0.0, bound)),
            static_cast<int>(std::clamp(std::ceil(high - 0.5), 0.0, bound))};
}

// For every device pixel of span, the source pixel under its centre, along an axis where the
// destination starts at low and is extent long (extent > 0) and the source is sourceSize long.
std::vector<int> SourceIndices(PixelSpan span, double low, double extent, int sourceSize,
                               bool mirrored) {
    std::vector<int> indices;
    indices.reserve(static_cast<std::size_t>(span.Count()));
    const double last = sourceSize - 1;
    for (int pixel = span.first; pixel < span.end; ++pixel) {
        // With low 10, extent 4 and 2 source pixels, pixels 10 to 13 give 0.25, 0.75, 1.25 and
        // 1.75, so indices 0, 0, 1, 1, or 1, 1, 0, 0 when mirrored. The clamp below catches
        // rounding that reaches sourceSize.
        const double along = (pixel + 0.5 - low) / extent * sourceSize;
        const int index = static_cast<int>(std::clamp(std::floor(along), 0.0, last));
        indices.push_back(mirrored ? sourceSize - 1 - index : index);
    }
    return indices;
}

// Keeps the painter's state for the life of the object: the transform and hints set while
// drawing are undone on every way out.
class PainterStateKept {
  public:
    explicit PainterStateKept(QPainter& painter) : painter_(painter) { painter_.save(); }
    ~PainterStateKept() { painter_.restore(); }
    PainterStateKept(const PainterStateKept&) = delete;
    PainterStateKept& operator=(const PainterStateKept&) = delete;

  private:
    QPainter& painter_;
};

bool Finite(const QRectF& area) {
    return std::isfinite(area.left()) && std::isfinite(area.top()) && std::isfinite(area.right()) &&
           std::isfinite(area.bottom());
}

}  // namespace

void DrawStretchedImage(QPainter& painter, const QRectF& destination, const QImage& image) {
    if (image.isNull() || destination.isEmpty()) {
        return;
    }
    const QTransform toDevice = painter.combinedTransform();
    const QPaintEngine* engine = painter.paintEngine();
    if (engine == nullptr || engine->type() != QPaintEngine::Raster ||
        toDevice.type() > QTransform::TxScale) {
        const PainterStateKept kept(painter);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(destination, image);
        return;
    }
    // mapRect returns a normalised rectangle, which hides a flip; the signs of m11 and m22 bring
    // it back below.
    const QRectF onDevice = toDevice.mapRect(destination);
    if (!Finite(onDevice) || onDevice.isEmpty()) {
        return;
    }
    const QPaintDevice* device = painter.device();
    const PixelSpan columns = PixelsCentredIn(onDevice.left(), onDevice.right(), device->width());
    const PixelSpan rows = PixelsCentredIn(onDevice.top(), onDevice.bottom(), device->height());
    if (columns.Count() <= 0 || rows.Count() <= 0) {
        return;
    }
    // Source and bands share one 32-bit format, so a pixel is copied as a whole QRgb.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.isNull()) {
        throw std::bad_alloc();
    }
    const std::vector<int> sourceColumns = SourceIndices(columns, onDevice.left(), onDevice.width(),
                                                         source.width(), toDevice.m11() < 0);
    const std::vector<int> sourceRows =
        SourceIndices(rows, onDevice.top(), onDevice.height(), source.height(), toDevice.m22() < 0);
    // For 2000 columns a band has 1048576 / 2000 = 524 rows; a device wider than the limit still
    // gets one row at a time.
    const int bandRows = static_cast<int>(
        std::clamp<std::int64_t>(kMaxStretchBandPixels / columns.Count(), 1, rows.Count()));

    const PainterStateKept kept(painter);
    // Both transforms are already part of onDevice, so they must be off here or the bands would be
    // scaled and moved twice.
    painter.setViewTransformEnabled(false);
    painter.setWorldTransform(QTransform());
    for (int bandTop = 0; bandTop < rows.Count(); bandTop += bandRows) {
        const int bandHeight = std::min(bandRows, rows.Count() - bandTop);
        QImage band(columns.Count(), bandHeight, QImage::Format_ARGB32_Premultiplied);
        if (band.isNull()) {
            throw std::bad_alloc();
        }
        for (int row = 0; row < bandHeight; ++row) {
            const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(
                sourceRows[static_cast<std::size_t>(bandTop) + static_cast<std::size_t>(row)]));
            auto* out = reinterpret_cast<QRgb*>(band.scanLine(row));
            for (int column = 0; column < columns.Count(); ++column) {
                out[column] = in[sourceColumns[static_cast<std::size_t>(column)]];
            }
        }
        painter.drawImage(QPoint(columns.first, rows.first + bandTop), band);
    }
}

}  // namespace bmpdpi::gdi
