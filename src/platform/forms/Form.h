#pragma once

#include <QRect>
#include <QWidget>
#include <functional>

#include "platform/forms/Layout.h"

namespace bmpdpi {

// Where a window's frame of that outer rectangle goes to lie inside the available area: its own
// position when it fits, else moved as little as needed; a frame larger than the area keeps the
// area's left or top edge, so that its caption stays reachable.
QPoint OuterPositionInside(const QRect& outer, const QRect& available);

// A top-level window built from a stored layout. Its controls are child widgets whose object
// names are the layout's control names.
class TForm : public QWidget {
    Q_OBJECT

  public:
    explicit TForm(QWidget* parent = nullptr);

    // Applies the layout to this form and to the children it names: position, size, caption,
    // tab order, font and accessible name. Raises Error when the layout names a control the form
    // does not have, or a child control has no entry, so that a layout cannot silently drift
    // from the class.
    void LoadLayout(const StoredLayout& layout);

    // Shows the form at its stored outer position and size, moved as little as needed to lie
    // inside its screen's available area (a scale factor shrinks that area in pixels of the form).
    void Show();

    // The stored outer rectangle, frame included.
    QRect StoredOuterGeometry() const { return storedOuterGeometry_; }

    // Called after the form has been closed.
    void SetOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void FitOuterSizeToFrame();

    QRect storedOuterGeometry_;
    bool fittedToFrame_ = false;
    std::function<void()> onClose_;
};

}  // namespace bmpdpi
