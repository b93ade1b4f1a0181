/*
 * Ties three Qt widgets to the program's own handling of captions, clicks and errors. A click runs
 * its command through Application.Dispatch, and a picture change reaches PictureChanged through a
 * callback set in the constructor, which schedules a repaint.
 */
#include "platform/forms/Controls.h"

#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/forms/Application.h"

namespace bmpdpi {

TButton::TButton(QWidget* parent) : QPushButton(parent) {
    connect(this, &QPushButton::clicked, this, &TButton::Clicked);
}

void TButton::SetCaption(const QString& caption) {
    setText(caption);
    setAccessibleName(caption);
}

void TButton::Clicked() {
    if (onClick_) {
        Application.Dispatch([this] { onClick_(this); });
    }
}

TLabel::TLabel(QWidget* parent) : QLabel(parent) {
    // Without this, Qt guesses the format, and a caption that looks like markup would be rendered
    // as rich text.
    setTextFormat(Qt::PlainText);
}

void TLabel::SetCaption(const QString& caption) {
    setText(caption);
    setAccessibleName(caption);
    resize(sizeHint());
}

TImage::TImage(QWidget* parent) : QWidget(parent) {
    picture_.SetOnChange([this] { PictureChanged(); });
}

void TImage::PictureChanged() {
    // A changed picture gets one error report of its own, even if the previous one had already
    // failed.
    drawErrorReported_ = false;
    update();
}

void TImage::paintEvent(QPaintEvent* event) {
    const TGraphic* graphic = picture_.Graphic();
    if (graphic == nullptr) {
        return;
    }
    QPainter painter(this);
    painter.setClipRect(event->rect().intersected(rect()));
    try {
        graphic->Draw(painter, QPoint(0, 0));
    } catch (const std::exception& error) {
        // Painting runs inside Qt's event loop: the error is shown once, after this paint.
        if (!drawErrorReported_) {
            drawErrorReported_ = true;
            const std::string text = std::string("Cannot draw the picture: ") + error.what();
            // The lambda copies the text because error is gone once the handler ends. With this as
            // context, Qt drops the call if the image is destroyed first.
            QTimer::singleShot(0, this,
                               [text] { Application.ShowException(std::runtime_error(text)); });
        }
    }
}

}  // namespace bmpdpi
