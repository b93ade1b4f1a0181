#pragma once

#include <QPoint>
#include <functional>
#include <string>

#include "platform/stream/Stream.h"

class QPainter;

namespace bmpdpi {

// A picture object: one picture of some kind (bitmap, icon, metafile ...) that can write its
// stream image, take a new one, and draw itself.
class TGraphic {
  public:
    virtual ~TGraphic() = default;

    // Writes the picture's stream image at the stream's position. An empty picture writes nothing.
    virtual void SaveToStream(TStream& stream) const = 0;

    // Replaces the content with the image read from the stream's position to its end. On error
    // it raises and keeps its previous content; on success it tells its holder that it changed.
    virtual void LoadFromStream(TStream& stream) = 0;

    // Draws the picture at its own size with its top-left corner at topLeft. Only the part
    // inside the painter's clip needs to be decoded.
    virtual void Draw(QPainter& painter, QPoint topLeft) const = 0;

    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual bool Empty() const = 0;

    // A short name of the kind for messages, such as "bitmap".
    virtual std::string KindName() const = 0;

    // Called after every successful change of content; the holder uses it to redraw.
    void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    TGraphic() = default;
    TGraphic(const TGraphic&) = delete;
    TGraphic& operator=(const TGraphic&) = delete;

  protected:
    void Changed() const;

  private:
    std::function<void()> onChange_;
};

}  // namespace bmpdpi
