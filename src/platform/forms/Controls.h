#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>

#include "platform/picture/Picture.h"

namespace bmpdpi {

// A control that shows a caption. The caption is also its accessible name, so that a screen
// reader reads what the user sees.
class TCaptionedControl {
  public:
    virtual ~TCaptionedControl() = default;
    virtual void SetCaption(const QString& caption) = 0;
    virtual QString Caption() const = 0;
};

// A push button whose click runs one command through the application object, so that an error
// in the command is shown to the user instead of escaping into the event loop.
class TButton final : public QPushButton, public TCaptionedControl {
    Q_OBJECT

  public:
    explicit TButton(QWidget* parent);

    void SetCaption(const QString& caption) override;
    QString Caption() const override { return text(); }

    // The command of a click; its argument is the clicked button.
    void SetOnClick(std::function<void(QObject*)> onClick) { onClick_ = std::move(onClick); }

  private:
    void Clicked();

    std::function<void(QObject*)> onClick_;
};

// A line of text that sizes itself to its caption, keeping its top-left corner.
class TLabel final : public QLabel, public TCaptionedControl {
    Q_OBJECT

  public:
    explicit TLabel(QWidget* parent);

    void SetCaption(const QString& caption) override;
    QString Caption() const override { return text(); }
};

// A picture area: draws its picture at the picture's own size from the area's top-left corner,
// clipped to the area and never stretched, and redraws whenever the picture changes. Where no
// picture covers it, the form shows through.
class TImage final : public QWidget {
    Q_OBJECT

  public:
    explicit TImage(QWidget* parent);

    TPicture& Picture() { return picture_; }
    const TPicture& Picture() const { return picture_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void PictureChanged();

    TPicture picture_;
    // A picture that failed to draw is reported once, not on every repaint.
    bool drawErrorReported_ = false;
};

}  // namespace bmpdpi
