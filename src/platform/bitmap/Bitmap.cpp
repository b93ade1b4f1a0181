#include "platform/bitmap/Bitmap.h"

#include <QPaintDevice>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "formats/core/Errors.h"
#include "platform/bitmap/ColorProfile.h"
#include "platform/bitmap/EmbeddedImage.h"
#include "platform/stream/MemoryStream.h"

namespace bmpdpi {

namespace {

// The largest stream image a bitmap accepts; larger pictures are refused before any allocation.
constexpr std::int64_t kMaxBitmapFileBytes = std::int64_t{4} << 30;

// The whole paint device in device pixels, the unit that the painter's combined transform maps
// to: it scales by the device pixel ratio (never below 1). Images and pixmaps give their size in
// device pixels already; widgets and windows give theirs in logical pixels.
QRectF DeviceRectInDevicePixels(const QPaintDevice& device) {
    const bool sizedInDevicePixels =
        device.devType() == QInternal::Image || device.devType() == QInternal::Pixmap;
    const qreal ratio = sizedInDevicePixels ? 1.0 : std::max(1.0, device.devicePixelRatioF());
    return QRectF(0.0, 0.0, device.width() * ratio, device.height() * ratio);
}

}  // namespace

TBitmap::TBitmap() : bytes_(std::make_shared<const ByteBuffer>()) {}
TBitmap::~TBitmap() = default;

void TBitmap::SaveToStream(TStream& stream) const {
    if (bytes_->empty()) {
        return;
    }
    auto* memoryStream = dynamic_cast<TMemoryStream*>(&stream);
    if (memoryStream != nullptr && memoryStream->Size() == 0 && memoryStream->Position() == 0) {
        // The stream takes a share of the bytes; it copies them only if it is written to.
        memoryStream->AdoptBuffer(bytes_);
        memoryStream->SetPosition(memoryStream->Size());
        return;
    }
    const auto size = static_cast<std::int64_t>(bytes_->size());
    if (stream.Write(bytes_->data(), size) != size) {
        throw StreamError("The bitmap could not be written to the stream completely.");
    }
}

void TBitmap::LoadFromStream(TStream& stream) {
    const std::int64_t available = stream.Size() - stream.Position();
    if (available > kMaxBitmapFileBytes) {
        throw UnsupportedFormatError("The bitmap is too large: " + std::to_string(available) +
                                     " bytes, more than the " +
                                     std::to_string(kMaxBitmapFileBytes) + " supported.");
    }
    std::shared_ptr<const ByteBuffer> bytes;
    auto* memoryStream = dynamic_cast<TMemoryStream*>(&stream);
    if (memoryStream != nullptr && memoryStream->Position() == 0) {
        // Take a share of the stream's buffer rather than a copy; the stream copies it if it is
        // written to again.
        bytes = memoryStream->ShareBuffer();
        memoryStream->SetPosition(memoryStream->Size());
    } else {
        auto owned = std::make_shared<ByteBuffer>();
        if (available > 0) {
            try {
                owned->resize(static_cast<std::size_t>(available));
            } catch (const std::bad_alloc&) {
                throw StreamError("Out of memory while reading a bitmap of " +
                                  std::to_string(available) + " bytes.");
            }
            if (stream.Read(owned->data(), available) != available) {
                throw StreamError("The bitmap could not be read from the stream completely.");
            }
        }
        bytes = std::move(owned);
    }
    std::unique_ptr<bmp::BmpDecoder> decoder;
    if (!bytes->empty()) {
        decoder = std::make_unique<bmp::BmpDecoder>(*bytes);
    }
    // Embedded JPEG and PNG data can only be checked by decoding it, so it is decoded here,
    // within its limits, and a broken image is refused on load rather than when drawn.
    std::shared_ptr<const QImage> embeddedImage;
    if (decoder && decoder->IsEmbeddedImage()) {
        CheckEmbeddedImage(decoder->EmbeddedImage(), decoder->Info());
        embeddedImage = std::make_shared<const QImage>(
            DecodeEmbeddedImage(decoder->EmbeddedImage(), decoder->Info()));
    }
    std::optional<QColorTransform> toSrgb;
    if (decoder) {
        toSrgb = TransformToSrgb(decoder->EmbeddedProfile());
    }
    bytes_ = std::move(bytes);
    decoder_ = std::move(decoder);
    embeddedImage_ = std::move(embeddedImage);
    toSrgb_ = std::move(toSrgb);
    cachedArea_ = QRect();
    cachedPixels_ = QImage();
    Changed();
}

const bmp::BmpInfo& TBitmap::Info() const {
    if (!decoder_) {
        throw Error("An empty bitmap has no header.");
    }
    return decoder_->Info();
}

int TBitmap::Width() const {
    return decoder_ ? decoder_->Info().width : 0;
}
int TBitmap::Height() const {
    return decoder_ ? decoder_->Info().height : 0;
}

QImage TBitmap::DecodeArea(QRect area) const {
    if (area.isEmpty()) {
        return QImage();
    }
    if (static_cast<std::uint64_t>(area.width()) * static_cast<std::uint64_t>(area.height()) >
        bmp::kMaxDecodedPixels) {
        throw RangeError("An area of " + std::to_string(area.width()) + " x " +
                         std::to_string(area.height()) +
                         " pixels is more than a bitmap decodes at once.");
    }
    const QRect inside = area.intersected(QRect(0, 0, Width(), Height()));
    const bool hasAlpha =
        !decoder_ || decoder_->HasAlpha() || decoder_->IsEmbeddedImage() || inside != area;
    QImage image(area.size(), QImage::Format_ARGB32);
    if (image.isNull()) {
        throw StreamError("Out of memory while drawing a bitmap area of " +
                          std::to_string(area.width()) + " x " + std::to_string(area.height()) +
                          " pixels.");
    }
    if (inside != area) {
        image.fill(Qt::transparent);
    }
    if (!decoder_ || inside.isEmpty()) {
        return image;
    }
    const QPoint offset = inside.topLeft() - area.topLeft();
    if (decoder_->IsEmbeddedImage()) {
        const QImage& whole = *embeddedImage_;
        for (int row = 0; row < inside.height(); ++row) {
            std::memcpy(image.scanLine(offset.y() + row) + std::ptrdiff_t{offset.x()} * 4,
                        whole.constScanLine(inside.y() + row) + std::ptrdiff_t{inside.x()} * 4,
                        static_cast<std::size_t>(inside.width()) * 4);
        }
    } else {
        auto* first = reinterpret_cast<std::uint32_t*>(image.scanLine(offset.y())) + offset.x();
        decoder_->DecodeRegion({inside.x(), inside.y(), inside.width(), inside.height()}, first,
                               static_cast<std::size_t>(image.bytesPerLine() / 4));
        if (!hasAlpha) {
            image.reinterpretAsFormat(QImage::Format_RGB32);
        }
    }
    if (toSrgb_) {
        // Pixel by pixel, so a region converts exactly as it would inside the whole picture.
        image.applyColorTransform(*toSrgb_);
    }
    return image;
}

void TBitmap::Draw(QPainter& painter, QPoint topLeft) const {
    if (!decoder_) {
        return;
    }
    // Only the part of the picture that can show is decoded: the painter's clip or else its
    // device, both taken back through the painter's transform into picture coordinates.
    QRect area(topLeft, QSize(Width(), Height()));
    if (painter.hasClipping()) {
        area = area.intersected(painter.clipBoundingRect().toAlignedRect());
    }
    if (painter.device() != nullptr) {
        bool invertible = false;
        const QTransform toPicture = painter.combinedTransform().inverted(&invertible);
        if (invertible) {
            area = area.intersected(
                toPicture.mapRect(DeviceRectInDevicePixels(*painter.device())).toAlignedRect());
        }
    }
    if (area.isEmpty()) {
        return;
    }
    const QRect pictureArea = area.translated(-topLeft);
    const std::uint64_t pixels = static_cast<std::uint64_t>(pictureArea.width()) *
                                 static_cast<std::uint64_t>(pictureArea.height());
    if (pixels <= bmp::kMaxDecodedPixels) {
        if (pictureArea != cachedArea_ || cachedPixels_.isNull()) {
            cachedPixels_ = DecodeArea(pictureArea);
            cachedArea_ = pictureArea;
        }
        painter.drawImage(area.topLeft(), cachedPixels_);
        return;
    }
    // A view larger than one decode may hold is drawn in bands of whole rows.
    const int bandRows = std::max(
        1,
        static_cast<int>(bmp::kMaxDecodedPixels / static_cast<std::uint64_t>(pictureArea.width())));
    for (int top = 0; top < pictureArea.height(); top += bandRows) {
        const QRect band(pictureArea.x(), pictureArea.y() + top, pictureArea.width(),
                         std::min(bandRows, pictureArea.height() - top));
        painter.drawImage(band.topLeft() + topLeft, DecodeArea(band));
    }
}

}  // namespace bmpdpi
