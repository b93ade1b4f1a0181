/*
 * Turns a stored layout into a working window and keeps its outer rectangle true to the stored
 * one. LoadLayout checks the layout against the form's existing children in both directions while
 * applying it, and remembers the outer rectangle. Show uses that rectangle to place the window,
 * and event corrects the size once the frame's thickness is known. The child controls must
 * therefore exist, with their object names set, before LoadLayout is called.
 */
#include "platform/forms/Form.h"

#include <QCloseEvent>
#include <QFont>
#include <QScreen>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "platform/forms/Controls.h"

namespace bmpdpi {

namespace {

QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string LayoutError(const StoredLayout& layout, const std::string& what) {
    return "The stored layout of " + std::string(layout.form.name) + " " + what + ".";
}

}  // namespace

QPoint OuterPositionInside(const QRect& outer, const QRect& available) {
    const auto placed = [](int position, int size, int start, int end) {
        // The end limit is applied first and the start limit last, so the start wins when both
        // cannot hold. In an area from 0 to 1920, a window 400 wide at 1800 moves to 1520; one
        // 2000 wide gives -80 and then 0.
        return std::max(start, std::min(position, end - size));
    };
    // The far edges are computed as left plus width because QRect::right() and bottom() are one
    // pixel short of the true edge.
    return {
        placed(outer.left(), outer.width(), available.left(), available.left() + available.width()),
        placed(outer.top(), outer.height(), available.top(), available.top() + available.height())};
}

TForm::TForm(QWidget* parent) : QWidget(parent) {}

// Changes are applied as the entries are read, so an Error thrown part way leaves the form partly
// laid out.
void TForm::LoadLayout(const StoredLayout& layout) {
    const FormLayout& form = layout.form;
    setObjectName(ToQString(form.name));
    setWindowTitle(ToQString(form.caption));
    setAccessibleName(ToQString(form.caption));
    QFont font(ToQString(form.font.family));
    // The stored family may be missing here; a sans-serif of the same pixel size stands in.
    font.setStyleHint(QFont::SansSerif);
    // Stored heights are negative, while Qt accepts only a pixel size above zero: -11 becomes 11.
    font.setPixelSize(std::abs(form.font.height));
    setFont(font);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    storedOuterGeometry_ = QRect(form.left, form.top, form.width, form.height);
    // Lets the next show, move or resize event fit the size again for the new layout.
    fittedToFrame_ = false;
    move(form.left, form.top);
    // Until the window system tells the frame's size, the client area takes the whole size.
    resize(form.width, form.height);

    std::set<QString> named;
    // Sorted by tab order, so the focus chain below does not depend on the order of the layout's
    // entries, and gaps in the numbers do no harm.
    std::map<int, QWidget*> tabOrder;
    for (const ControlLayout& control : layout.controls) {
        const QString name = ToQString(control.name);
        auto* widget = findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
        if (widget == nullptr) {
            throw Error(LayoutError(
                layout, "names a control it does not have: " + std::string(control.name)));
        }
        named.insert(name);
        widget->setGeometry(control.left, control.top, control.width, control.height);
        if (control.tabOrder) {
            if (!tabOrder.emplace(*control.tabOrder, widget).second) {
                throw Error(LayoutError(layout, "gives one tab order to two controls"));
            }
            widget->setFocusPolicy(Qt::StrongFocus);
        } else {
            widget->setFocusPolicy(Qt::NoFocus);
        }
        // Set before the caption, since SetCaption in TButton and TLabel also writes the
        // accessible name: where an entry has both, the caption wins.
        if (!control.accessibleName.empty()) {
            widget->setAccessibleName(ToQString(control.accessibleName));
        }
        if (!control.caption.empty()) {
            auto* captioned = dynamic_cast<TCaptionedControl*>(widget);
            if (captioned == nullptr) {
                throw Error(LayoutError(layout, "gives a caption to a control without one: " +
                                                    std::string(control.name)));
            }
            captioned->SetCaption(ToQString(control.caption));
        }
    }
    // The reverse check: each direct child needs an entry. Children that are windows themselves,
    // such as dialogs, are not part of the layout.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow()) {
            continue;
        }
        if (!named.contains(child->objectName())) {
            throw Error(LayoutError(
                layout, "has no entry for the control " + child->objectName().toStdString()));
        }
    }
    QWidget* previous = nullptr;
    for (const auto& [order, widget] : tabOrder) {
        if (previous != nullptr) {
            // Qt links two widgets at a time, so the pairs must be made in ascending order: orders
            // 0, 2 and 5 give 0 to 2, then 2 to 5.
            QWidget::setTabOrder(previous, widget);
        }
        previous = widget;
    }
    if (!tabOrder.empty()) {
        tabOrder.begin()->second->setFocus(Qt::OtherFocusReason);
    }
}

void TForm::Show() {
    // The rectangle is invalid until a layout has been loaded; such a form is shown wherever Qt
    // puts it.
    if (isWindow() && storedOuterGeometry_.isValid()) {
        if (const QScreen* shownOn = screen(); shownOn != nullptr) {
            move(OuterPositionInside(storedOuterGeometry_, shownOn->availableGeometry()));
        }
    }
    show();
}

void TForm::FitOuterSizeToFrame() {
    if (fittedToFrame_ || !isWindow() || !storedOuterGeometry_.isValid()) {
        return;
    }
    // The difference between outer and client size is the frame. A stored 400 x 300 with a frame
    // of 8 x 31 leaves a client area of 392 x 269. While the difference is zero the frame is not
    // known yet, and a later event tries again.
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame.width() <= 0 && frame.height() <= 0) {
        return;
    }
    // Set before the resize, which can send another Resize event through event() and back into
    // this method. It also keeps later resizing by the user from being undone.
    fittedToFrame_ = true;
    resize(storedOuterGeometry_.size() - frame);
}

bool TForm::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
            FitOuterSizeToFrame();
            break;
        default:
            break;
    }
    return handled;
}

void TForm::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && onClose_) {
        onClose_();
    }
}

}  // namespace bmpdpi
