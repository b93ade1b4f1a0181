#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <utility>

namespace bmpdpi::test {

// Plays the user's part in the modal dialogs and message boxes that a command opens: each step
// waits for the next modal window of its kind and acts on it as a person would (types a name,
// presses Enter, reads a box and presses a button). A modal of the wrong kind, or none within
// the time limit, is a failure, and the driver closes whatever is open so that the test never
// hangs.
class ModalDriver : public QObject {
  public:
    static constexpr int kPollMilliseconds = 5;
    static constexpr int kStepTimeoutMilliseconds = 10000;
    static constexpr int kStrayMilliseconds = 500;

    ModalDriver() {
        timer_.setInterval(kPollMilliseconds);
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start();
    }

    ModalDriver& OnFileDialog(std::function<void(QFileDialog&)> act) {
        steps_.push_back(
            {"a file dialog",
             [](QWidget& modal) { return qobject_cast<QFileDialog*>(&modal) != nullptr; },
             [act](QWidget& modal) { act(*qobject_cast<QFileDialog*>(&modal)); }});
        Start();
        return *this;
    }

    ModalDriver& OnMessageBox(std::function<void(QMessageBox&)> act) {
        steps_.push_back(
            {"a message box",
             [](QWidget& modal) { return qobject_cast<QMessageBox*>(&modal) != nullptr; },
             [act](QWidget& modal) { act(*qobject_cast<QMessageBox*>(&modal)); }});
        Start();
        return *this;
    }

    // Types the name into the dialog's file name field and presses Enter.
    ModalDriver& TypeFileName(const QString& name) {
        return OnFileDialog([name](QFileDialog& dialog) { TypeInto(dialog, name); });
    }

    ModalDriver& CancelFileDialog() {
        return OnFileDialog([](QFileDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
    }

    // Reads the box's caption, text and icon, then presses the given button.
    ModalDriver& ReadMessageBox(QString* title, QString* text,
                                QMessageBox::StandardButton press = QMessageBox::Ok,
                                QMessageBox::Icon* icon = nullptr) {
        return OnMessageBox([=](QMessageBox& box) {
            *title = box.windowTitle();
            *text = box.text();
            if (icon != nullptr) {
                *icon = box.icon();
            }
            Press(box, press);
        });
    }

    static void TypeInto(QFileDialog& dialog, const QString& name) {
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (edit == nullptr) {
            return;
        }
        edit->setFocus();
        edit->clear();
        QTest::keyClicks(edit, name);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    static void Press(QMessageBox& box, QMessageBox::StandardButton which) {
        if (QAbstractButton* button = box.button(which); button != nullptr) {
            QTest::mouseClick(button, Qt::LeftButton);
        } else {
            box.reject();
        }
    }

    // True when every step ran on a modal of its kind; Failures() says what went wrong.
    bool Done() const { return steps_.empty() && failures_.isEmpty(); }
    QString Failures() const {
        QStringList all = failures_;
        for (const Step& step : steps_) {
            all << QStringLiteral("never saw %1").arg(QString::fromUtf8(step.kind));
        }
        return all.join(QStringLiteral("; "));
    }

  private:
    struct Step {
        const char* kind;
        std::function<bool(QWidget&)> matches;
        std::function<void(QWidget&)> act;
    };

    static QString Describe(QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        return QString::fromUtf8(modal->metaObject()->className()) +
               (box != nullptr ? QStringLiteral(" saying: ") + box->text() : QString());
    }

    void Start() {
        if (steps_.size() == 1) {
            stepDeadline_.setRemainingTime(kStepTimeoutMilliseconds);
        }
    }

    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        const bool unseen = modal != nullptr && modal->isVisible() && modal != lastHandled_.data();
        if (!unseen) {
            strayModal_ = nullptr;
        }
        if (steps_.empty()) {
            // A modal nobody expected would wait for a user forever. It has to stay a moment:
            // while a box closes, the dialog beneath it can show as the active modal briefly.
            if (unseen && strayModal_.data() != modal) {
                strayModal_ = modal;
                strayDeadline_.setRemainingTime(kStrayMilliseconds);
            } else if (unseen && strayDeadline_.hasExpired()) {
                failures_ << QStringLiteral("unexpected %1").arg(Describe(modal));
                lastHandled_ = modal;
                strayModal_ = nullptr;
                QTimer::singleShot(0, modal, [modal] { modal->close(); });
            }
            return;
        }
        if (stepDeadline_.hasExpired()) {
            failures_ << QStringLiteral("timed out waiting for %1%2")
                             .arg(QString::fromUtf8(steps_.front().kind),
                                  modal != nullptr
                                      ? QStringLiteral(" while showing ") + Describe(modal)
                                      : QString());
            steps_.clear();
            if (modal != nullptr) {
                QTimer::singleShot(0, modal, [modal] { modal->close(); });
            }
            return;
        }
        if (!unseen || !steps_.front().matches(*modal)) {
            return;
        }
        lastHandled_ = modal;
        Step step = std::move(steps_.front());
        steps_.pop_front();
        stepDeadline_.setRemainingTime(kStepTimeoutMilliseconds);
        // Acting may open a nested modal; it runs outside this timer's slot so that polling
        // goes on meanwhile.
        QPointer<QWidget> target(modal);
        QTimer::singleShot(0, this, [this, target, step] {
            if (target.isNull()) {
                failures_ << QStringLiteral("%1 closed before it could be used")
                                 .arg(QString::fromUtf8(step.kind));
                return;
            }
            step.act(*target);
        });
    }

    std::deque<Step> steps_;
    QStringList failures_;
    QTimer timer_;
    QDeadlineTimer stepDeadline_;
    QPointer<QWidget> lastHandled_;
    QPointer<QWidget> strayModal_;
    QDeadlineTimer strayDeadline_;
};

}  // namespace bmpdpi::test
