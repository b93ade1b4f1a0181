#pragma once

#include <QColorTransform>
#include <QImage>
#include <QRect>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "formats/bmp/BmpFormat.h"
#include "platform/graphic/Graphic.h"
#include "platform/stream/ByteBuffer.h"

namespace bmpdpi {

// A Windows BMP picture. It keeps the exact bytes it was loaded from and writes them back
// unchanged, so a load followed by a save is the identity. Pixels are decoded only when drawn,
// and only the part that is drawn.
class TBitmap final : public TGraphic {
  public:
    TBitmap();
    ~TBitmap() override;

    void SaveToStream(TStream& stream) const override;
    void LoadFromStream(TStream& stream) override;
    void Draw(QPainter& painter, QPoint topLeft) const override;
    int Width() const override;
    int Height() const override;
    bool Empty() const override { return bytes_->empty(); }
    std::string KindName() const override { return "bitmap"; }

    // The file image as loaded; empty for an empty bitmap.
    std::span<const std::uint8_t> Bytes() const { return *bytes_; }
    // The parsed header; only for a bitmap that is not empty.
    const bmp::BmpInfo& Info() const;

    // Decodes the part of the picture inside area (picture coordinates) into an image of that
    // area's size, in sRGB (pictures with an embedded colour profile are converted from it);
    // pixels outside the picture are transparent. Raises RangeError for an area of
    // more than bmp::kMaxDecodedPixels pixels.
    QImage DecodeArea(QRect area) const;

  private:
    // Immutable once loaded, and shared with memory streams instead of copied, so that reading
    // and setting the resolution of a large picture does not duplicate it.
    std::shared_ptr<const ByteBuffer> bytes_;
    std::unique_ptr<bmp::BmpDecoder> decoder_;  // borrows *bytes_
    // The embedded JPEG or PNG image, decoded on load; null for other pictures.
    std::shared_ptr<const QImage> embeddedImage_;
    // From the embedded ICC profile's colour space to sRGB; none for pictures drawn as stored.
    std::optional<QColorTransform> toSrgb_;
    // The area drawn last and its pixels, so that repainting the same view decodes nothing.
    mutable QRect cachedArea_;
    mutable QImage cachedPixels_;
};

}  // namespace bmpdpi
