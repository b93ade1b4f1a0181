#pragma once

#include <QImage>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/icon/IconFormat.h"
#include "platform/graphic/Graphic.h"

namespace bmpdpi {

// A Windows icon (.ico, and cursors in the same container). It keeps the exact bytes it was
// loaded from and writes them back unchanged. Of the images in the file it shows one: the
// largest, then the one with the most bits per pixel, then the first; at its own size, with its
// transparency. That image is decoded once, on load, so a file whose image cannot be shown is
// refused there and not when it is drawn.
class TIcon final : public TGraphic {
  public:
    TIcon() = default;

    void SaveToStream(TStream& stream) const override;
    void LoadFromStream(TStream& stream) override;
    void Draw(QPainter& painter, QPoint topLeft) const override;
    int Width() const override { return image_.width(); }
    int Height() const override { return image_.height(); }
    bool Empty() const override { return bytes_.empty(); }
    std::string KindName() const override { return "icon"; }

    std::span<const std::uint8_t> Bytes() const { return bytes_; }
    // The image that is drawn, ARGB; null for an empty icon.
    const QImage& Image() const { return image_; }
    // How many images the file holds and which of them is drawn (0-based).
    std::size_t EntryCount() const { return entryCount_; }
    std::size_t DrawnEntry() const { return drawnEntry_; }

  private:
    std::vector<std::uint8_t> bytes_;
    QImage image_;
    std::size_t entryCount_ = 0;
    std::size_t drawnEntry_ = 0;
};

}  // namespace bmpdpi
