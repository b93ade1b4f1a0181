#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "platform/picture/Picture.h"

namespace bmpdpi {

// The preview pane of the picture dialogs: loads the selected file through the picture model,
// whatever kind it is, and draws it shrunk to fit, with its size in pixels below it.
class TPicturePreview final : public QWidget {
    Q_OBJECT

  public:
    // Files larger than this are not read for a preview: selecting a file should never cost
    // the memory of a huge one.
    static constexpr std::int64_t kMaxPreviewFileBytes = std::int64_t{64} << 20;
    // Pictures with more pixels than this are drawn at their own size, clipped, rather than
    // shrunk, so that only the visible part is ever decoded.
    static constexpr std::int64_t kMaxShrunkPixels = std::int64_t{4096} * 4096;
    static constexpr int kCanvasSidePixels = 160;

    explicit TPicturePreview(QWidget* parent);

    // Shows the picture of fileName, or says why there is none. The file shown already is not
    // read again.
    void ShowFile(const QString& fileName);

    // What the pane shows below the picture: its size ("3 x 2") or why there is no preview.
    QString Description() const;
    // The previewed picture object; nullptr when there is none.
    const TGraphic* Graphic() const;

  private:
    class Canvas;

    void Clear(const QString& description);

    QString shownFile_;  // the file whose picture is shown; empty when none
    std::unique_ptr<TPicture> picture_;
    Canvas* canvas_;
    QLabel* description_;
};

}  // namespace bmpdpi
