/*
 * Loads a chosen picture file and paints it, shrunk if need be, in a small square with a line of
 * text below. ShowFile filters out unsuitable files, loads the rest and hands the graphic to the
 * canvas, which borrows it while the pane's picture_ owns it. Failures while loading and while
 * painting both end in Clear, with the reason as a tooltip.
 */
#include "platform/forms/PicturePreview.h"

#include <QFileInfo>
#include <QFrame>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <functional>

#include "platform/picture/PictureKinds.h"

namespace bmpdpi {

// Draws a graphic it does not own. Whoever frees the picture must first give the canvas another
// graphic or nullptr, or a later paint would use a dangling pointer.
class TPicturePreview::Canvas final : public QFrame {
  public:
    explicit Canvas(QWidget* parent) : QFrame(parent) {
        setFrameShape(QFrame::StyledPanel);
        setFixedSize(kCanvasSidePixels, kCanvasSidePixels);
    }

    void SetGraphic(const TGraphic* graphic) {
        graphic_ = graphic;
        update();
    }

    // Told the reason when the current picture fails to draw.
    void SetOnDrawFailed(std::function<void(const QString&)> onDrawFailed) {
        onDrawFailed_ = std::move(onDrawFailed);
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        QFrame::paintEvent(event);
        if (graphic_ == nullptr || graphic_->Empty()) {
            return;
        }
        const QRect area = contentsRect();
        const int width = graphic_->Width();
        const int height = graphic_->Height();
        if (width <= 0 || height <= 0 || area.isEmpty()) {
            return;
        }
        double scale = 1.0;
        // Widened to 64 bits before multiplying, since the product of two int sizes can overflow:
        // 65536 x 65536 is already 2 to the power of 32.
        if (static_cast<std::int64_t>(width) * height <= kMaxShrunkPixels) {
            // The tighter side decides, and the 1.0 keeps small pictures from being enlarged. In
            // an area of 150 x 150, a 600 x 300 picture gets min(1, 0.25, 0.5) = 0.25 and is shown
            // as 150 x 75.
            scale = std::min({1.0, static_cast<double>(area.width()) / width,
                              static_cast<double>(area.height()) / height});
        }
        QPainter painter(this);
        painter.setClipRect(area);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSizeF shown(width * scale, height * scale);
        // Centres the picture; one larger than the area would get a negative offset, so it starts
        // at the top-left corner instead. Translating before scaling keeps the offset in widget
        // pixels.
        painter.translate(area.left() + std::max(0.0, (area.width() - shown.width()) / 2),
                          area.top() + std::max(0.0, (area.height() - shown.height()) / 2));
        painter.scale(scale, scale);
        try {
            graphic_->Draw(painter, QPoint(0, 0));
        } catch (const std::exception& error) {
            // No error may leave a paint event. The pane shows the reason instead, once the
            // painting is over, since changing the pane repaints it.
            if (onDrawFailed_) {
                const QString reason = QString::fromStdString(error.what());
                QTimer::singleShot(0, this, [this, reason] {
                    if (onDrawFailed_) {
                        onDrawFailed_(reason);
                    }
                });
            }
            // Stops further repaints from failing on the same picture. The pane still owns the
            // picture until the delayed callback clears it.
            graphic_ = nullptr;
        }
    }

  private:
    const TGraphic* graphic_ = nullptr;
    std::function<void(const QString&)> onDrawFailed_;
};

TPicturePreview::TPicturePreview(QWidget* parent)
    : QWidget(parent), canvas_(new Canvas(this)), description_(new QLabel(this)) {
    setObjectName(QStringLiteral("picturePreview"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(tr("Preview"), this);
    layout->addWidget(title);
    layout->addWidget(canvas_);
    description_->setAlignment(Qt::AlignHCenter);
    description_->setWordWrap(true);
    description_->setFixedWidth(kCanvasSidePixels);
    layout->addWidget(description_);
    layout->addStretch();
    canvas_->setAccessibleName(tr("Preview"));
    // Clear empties the tooltip, so the reason has to be set after it.
    canvas_->SetOnDrawFailed([this](const QString& reason) {
        Clear(tr("No preview"));
        description_->setToolTip(reason);
    });
    Clear(QString());
}

void TPicturePreview::Clear(const QString& description) {
    // The canvas lets go of the graphic before reset destroys the picture that owns it.
    canvas_->SetGraphic(nullptr);
    picture_.reset();
    shownFile_.clear();
    description_->setText(description);
    description_->setToolTip(QString());
}

void TPicturePreview::ShowFile(const QString& fileName) {
    // The list and the name field can both report the same file. Requiring picture_ means a file
    // that failed to load is tried again when it is next selected.
    if (picture_ && fileName == shownFile_) {
        return;
    }
    const QFileInfo file(fileName);
    // A half-typed name, a folder or a file of no known kind simply empties the pane, without an
    // explanation.
    if (fileName.isEmpty() || !file.isFile() || FindPictureKind(fileName) == nullptr) {
        Clear(QString());
        return;
    }
    // Checked before anything is read. A file of exactly 64 MiB is still loaded.
    if (file.size() > kMaxPreviewFileBytes) {
        Clear(tr("Too large to preview"));
        return;
    }
    try {
        // Loaded into a separate object, and the canvas is switched to it before the assignment to
        // picture_ destroys the old picture, so the canvas never points at a freed one.
        auto picture = std::make_unique<TPicture>();
        picture->LoadFromFile(fileName);
        canvas_->SetGraphic(picture->Graphic());
        picture_ = std::move(picture);
        shownFile_ = fileName;
        const TGraphic* graphic = picture_->Graphic();
        description_->setText(graphic->Empty()
                                  ? tr("Empty picture")
                                  : tr("%1 x %2").arg(graphic->Width()).arg(graphic->Height()));
        description_->setToolTip(QString());
    } catch (const std::exception& error) {
        // The dialog does not interrupt the user with a box: opening the file reports the error.
        // Until then the reason is a tooltip on the pane.
        Clear(tr("No preview"));
        description_->setToolTip(QString::fromStdString(error.what()));
    }
}

QString TPicturePreview::Description() const {
    return description_->text();
}

const TGraphic* TPicturePreview::Graphic() const {
    // The pointer stays owned by the pane and is valid only until another picture is loaded or the
    // pane is cleared.
    return picture_ ? picture_->Graphic() : nullptr;
}

}  // namespace bmpdpi
