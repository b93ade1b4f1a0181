/*
 * Drives the small widget framework the program's windows are built on: forms laid out from
 * constant tables, buttons, labels, a picture control, open and save dialogs with a preview, and
 * the application object that dispatches commands and runs the event loop. Real widgets are shown,
 * then clicked, typed into or grabbed as images, and the result is compared with the table or the
 * decoded bitmap. Calls that open a modal window block, so such a test first gives a ModalDriver
 * its steps, then makes the call, then checks Done() before it trusts what the steps recorded. The
 * slots share one application object and one temporary folder, and run in the order they are
 * declared.
 */
#include <QAccessible>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "BmpBuilder.h"
#include "ModalDriver.h"
#include "formats/core/Errors.h"
#include "platform/bitmap/Bitmap.h"
#include "platform/forms/Application.h"
#include "platform/forms/Controls.h"
#include "platform/forms/Form.h"
#include "platform/forms/PictureDialogs.h"
#include "platform/forms/PicturePreview.h"
#include "platform/stream/MemoryStream.h"

namespace bmpdpi {
namespace {

// Each entry holds a name, left, top, width, height, caption and place in the tab order. The label
// has no place in it, so Tab goes from Go straight to Stop.
constexpr ControlLayout kSmallControls[] = {
    {"Go", 8, 8, 80, 30, "Go", 0},
    {"Text", 100, 8, 40, 13, "Text", std::nullopt},
    {"Stop", 8, 48, 80, 30, "Stop", 1},
};
// The rectangle is the outer one, window frame included. The font height is negative and comes out
// as a pixel size: -11 gives 11 pixels.
constexpr StoredLayout kSmallLayout{{"Small", 20, 30, 300, 200, "Small", {"MS Sans Serif", -11}},
                                    kSmallControls};

// A form like the program's, small enough to check what the form builder does.
class SmallForm final : public TForm {
  public:
    // The constructor names the controls as the table does but loads no layout, so a test can hand
    // LoadLayout a table of its own, including one that must be refused.
    SmallForm() : Go(this), Text(this), Stop(this) {
        Go.setObjectName(QStringLiteral("Go"));
        Text.setObjectName(QStringLiteral("Text"));
        Stop.setObjectName(QStringLiteral("Stop"));
    }
    TButton Go;
    TLabel Text;
    TButton Stop;
};

// The same form with its layout loaded in the constructor. LoadLayout comes last, once the
// controls exist and bear the names used in the table. The constructor takes no arguments, so
// Application.CreateForm can build the form too.
class BuiltSmallForm final : public TForm {
  public:
    BuiltSmallForm() : Go(this), Text(this), Stop(this) {
        Go.setObjectName(QStringLiteral("Go"));
        Text.setObjectName(QStringLiteral("Text"));
        Stop.setObjectName(QStringLiteral("Stop"));
        LoadLayout(kSmallLayout);
    }
    TButton Go;
    TLabel Text;
    TButton Stop;
};

// Asks for the name as assistive technology would get it, which can differ from the caption the
// control draws. A widget without an accessible interface gives an empty string, which fails a
// comparison with a real caption.
QString AccessibleName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

// Replaces the content of an existing graphic from memory. The write leaves the stream at its end,
// so it is rewound for loading to begin at the first byte.
void Load(TGraphic& graphic, const std::vector<std::uint8_t>& bytes) {
    TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    stream.SetPosition(0);
    graphic.LoadFromStream(stream);
}

}  // namespace

// Qt Test calls each private slot as a test. A slot whose name ends in _data runs before its
// namesake and supplies the rows, and the namesake then runs once for each row.
class FormsTest : public QObject {
    Q_OBJECT

  private:
    // Puts the bytes into the shared folder and returns the full path, ready for a picture or a
    // dialog.
    QString Write(const QString& name, const std::vector<std::uint8_t>& bytes) {
        const QString path = folder_.filePath(name);
        test::WriteFileBytes(path.toStdString(), bytes);
        return path;
    }

    // Lives as long as the test object and is deleted with it. Files from earlier tests are still
    // there in later ones, so a test that counts files makes a folder of its own.
    QTemporaryDir folder_;

  private slots:
    // Runs before the other tests. If a check fails here, Qt Test runs none of them.
    void initTestCase() {
        Application.Initialize();
        QVERIFY(folder_.isValid());
    }

    // Qt's own file dialog keeps its state under the name QtProject in the user's settings. The
    // object here just works out which file that would be; a path under .config in the home folder
    // would mean the dialog tests touch the user's own settings.
    void QtSettingsGoToAPrivateFolderNotTheUsers() {
        const QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
        const QString home = QDir::homePath();
        QVERIFY2(!settings.fileName().startsWith(home + QStringLiteral("/.config")),
                 qPrintable(settings.fileName()));
    }

    void ErrorEscapingACommandIsShownInAnErrorBox_data() {
        // Selects what the command throws: 0 a program error, 1 a standard exception, 2 a plain
        // int. The first two carry their own message; an int has none, so a fixed sentence is
        // expected.
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("expected");
        QTest::newRow("program error") << 0 << QStringLiteral("Cannot open \"x.bmp\": broken.");
        QTest::newRow("standard error") << 1 << QStringLiteral("vector too long");
        QTest::newRow("not an exception class")
            << 2 << QStringLiteral("An unexpected error occurred.");
    }

    void ErrorEscapingACommandIsShownInAnErrorBox() {
        QFETCH(int, which);
        QFETCH(QString, expected);
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        test::ModalDriver driver;
        // Prepared before Dispatch, because the box is modal and Dispatch does not return until it
        // is answered.
        driver.ReadMessageBox(&title, &text, QMessageBox::Ok, &icon);
        bool stepAfterErrorRan = false;
        Application.Dispatch([which, &stepAfterErrorRan] {
            if (which == 0) {
                throw MalformedFileError("Cannot open \"x.bmp\": broken.");
            }
            if (which == 1) {
                throw std::length_error("vector too long");
            }
            throw 42;
            stepAfterErrorRan = true;
        });
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(text, expected);
        // The box is titled with the file name of the running executable, without its folder, and
        // Application.Title() must agree.
        QCOMPARE(title, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QCOMPARE(title, Application.Title());
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY(!stepAfterErrorRan);
    }

    void ButtonClickRunsItsCommandAndAnErrorEndsOnlyThatCommand() {
        BuiltSmallForm form;
        form.show();
        int goRuns = 0;
        QObject* sender = nullptr;
        form.Go.SetOnClick([&](QObject* clicked) {
            sender = clicked;
            ++goRuns;
            // The exception leaves the handler while Qt is delivering the click. It has to be
            // caught on the way and shown, since Qt's event delivery does not support exceptions
            // passing through it.
            throw FileError("Cannot create \"out.bmp\".");
        });
        QString title;
        QString text;
        test::ModalDriver driver;
        driver.ReadMessageBox(&title, &text);
        QTest::mouseClick(&form.Go, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(text, QStringLiteral("Cannot create \"out.bmp\"."));
        // The handler receives the button that was clicked, so one handler could serve several
        // buttons.
        QCOMPARE(sender, &form.Go);
        // The event loop goes on: the next click runs the command again.
        driver.ReadMessageBox(&title, &text);
        QTest::mouseClick(&form.Go, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(goRuns, 2);
    }

    void LayoutPlacesCaptionsAndOrdersTabs() {
        BuiltSmallForm form;
        QCOMPARE(form.objectName(), QStringLiteral("Small"));
        QCOMPARE(form.windowTitle(), QStringLiteral("Small"));
        QCOMPARE(form.StoredOuterGeometry(), QRect(20, 30, 300, 200));
        QCOMPARE(form.font().family(), QStringLiteral("MS Sans Serif"));
        // The stored height of -11 has become a positive size in pixels.
        QCOMPARE(form.font().pixelSize(), 11);
        QCOMPARE(form.Go.geometry(), QRect(8, 8, 80, 30));
        QCOMPARE(form.Stop.geometry(), QRect(8, 48, 80, 30));
        QCOMPARE(form.Go.Caption(), QStringLiteral("Go"));
        QCOMPARE(AccessibleName(&form.Go), QStringLiteral("Go"));
        QCOMPARE(AccessibleName(&form.Text), QStringLiteral("Text"));
        // Only the corner is compared: the label takes its size from its caption, not from the 40
        // x 13 in the table.
        QCOMPARE(form.Text.pos(), QPoint(100, 8));
        QCOMPARE(form.Text.focusPolicy(), Qt::NoFocus);
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // Focus arrives some time after the window becomes active, hence the retrying comparison.
        // It starts at the control with tab place 0.
        QTRY_COMPARE(QApplication::focusWidget(), &form.Go);
        QTest::keyClick(&form, Qt::Key_Tab);
        // Tab has passed over the label. The next Tab wraps round from the last control to the
        // first.
        QCOMPARE(QApplication::focusWidget(), &form.Stop);
        QTest::keyClick(&form, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &form.Go);
        int stopRuns = 0;
        form.Stop.SetOnClick([&](QObject*) { ++stopRuns; });
        // Focus is on Go here, so this Tab moves it to Stop and the Space after it presses that
        // button from the keyboard.
        QTest::keyClick(&form, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(stopRuns, 1);
    }

    void LayoutThatDriftsFromTheClassIsRefused() {
        // One entry too many: Gone names a control the class does not have.
        constexpr ControlLayout missingControl[] = {
            {"Go", 8, 8, 80, 30, "Go", 0},
            {"Text", 100, 8, 40, 13, "Text", std::nullopt},
            {"Stop", 8, 48, 80, 30, "Stop", 1},
            {"Gone", 8, 88, 80, 30, "Gone", 2},
        };
        // One entry too few: the class has the label Text but the table does not place it.
        constexpr ControlLayout missingEntry[] = {
            {"Go", 8, 8, 80, 30, "Go", 0},
            {"Stop", 8, 48, 80, 30, "Stop", 1},
        };
        // SmallForm is used because BuiltSmallForm has already loaded the good table by the time
        // its constructor returns. Each bad table gets a fresh form, so nothing left by the first
        // refusal can affect the second.
        SmallForm first;
        QVERIFY_THROWS_EXCEPTION(Error,
                                 first.LoadLayout(StoredLayout{kSmallLayout.form, missingControl}));
        SmallForm second;
        QVERIFY_THROWS_EXCEPTION(Error,
                                 second.LoadLayout(StoredLayout{kSmallLayout.form, missingEntry}));
    }

    void WindowMovesAsLittleAsNeededToLieInsideTheScreen_data() {
        QTest::addColumn<QRect>("outer");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("expected");
        // Spans 247 to 649 across and 130 to 391 down, which the rows below compare with the edges
        // of the available area.
        const QRect stored(247, 130, 402, 261);
        QTest::newRow("fits") << stored << QRect(0, 0, 800, 600) << QPoint(247, 130);
        // 398 + 402 = 800 and 339 + 261 = 600: touching the right and bottom edges counts as
        // inside, so nothing moves.
        QTest::newRow("fits exactly")
            << QRect(398, 339, 402, 261) << QRect(0, 0, 800, 600) << QPoint(398, 339);
        // 1200 x 800 pixels at a scale factor of 2.
        QTest::newRow("past the right edge") << stored << QRect(0, 0, 600, 400) << QPoint(198, 130);
        // The bottom would be at 391, past 300, so the top moves up to 300 - 261 = 39. The left
        // stays, as 649 is within 800.
        QTest::newRow("past the bottom edge") << stored << QRect(0, 0, 800, 300) << QPoint(247, 39);
        QTest::newRow("past the left and top edges")
            << QRect(-50, -20, 402, 261) << QRect(0, 0, 800, 600) << QPoint(0, 0);
        // Aligning the right edge would put the left at 300 - 402 = -102. The left and top edges
        // take precedence, so the window starts at the corner and runs over on the other sides.
        QTest::newRow("larger than the screen") << stored << QRect(0, 0, 300, 200) << QPoint(0, 0);
        // The available area need not start at 0, 0. The left moves to 1920; the top stays at 130,
        // since it is below 24 and the bottom at 391 is above 1024.
        QTest::newRow("a screen right of another, below a panel")
            << stored << QRect(1920, 24, 1280, 1000) << QPoint(1920, 130);
    }

    void WindowMovesAsLittleAsNeededToLieInsideTheScreen() {
        QFETCH(QRect, outer);
        QFETCH(QRect, available);
        QFETCH(QPoint, expected);
        // The function returns a position alone, so a window that is too large is moved but not
        // shrunk.
        QCOMPARE(OuterPositionInside(outer, available), expected);
    }

    void LabelSizesItselfToItsCaptionKeepingItsCorner() {
        BuiltSmallForm form;
        form.Text.SetCaption(QStringLiteral("1665"));
        const QSize narrow = form.Text.size();
        form.Text.SetCaption(QStringLiteral("a much longer caption"));
        // The corner has stayed put through both captions, so the label grows to the right and
        // does not shift.
        QCOMPARE(form.Text.pos(), QPoint(100, 8));
        QCOMPARE(form.Text.size(), form.Text.sizeHint());
        QVERIFY(form.Text.width() > narrow.width());
        QCOMPARE(AccessibleName(&form.Text), QStringLiteral("a much longer caption"));
    }

    void ImageDrawsThePictureAtItsOwnSizeFromTheCornerClipped_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // The picture area below is 265 x 177. 10 x 5 leaves most of it uncovered, and 300 x 200
        // goes past it both ways.
        QTest::newRow("smaller than the area") << 10 << 5;
        QTest::newRow("larger than the area") << 300 << 200;
    }

    void ImageDrawsThePictureAtItsOwnSizeFromTheCornerClipped() {
        QFETCH(int, width);
        QFETCH(int, height);
        QWidget host;
        host.resize(400, 260);
        TImage image(&host);
        image.setGeometry(112, 32, 265, 177);
        host.show();
        // Taken while there is no picture, to show later what the uncovered part must still look
        // like.
        const QImage before = image.grab().toImage();
        image.Picture().LoadFromFile(
            Write(QStringLiteral("area.bmp"), test::MakeBmp24(width, height, 3780, 3780)));
        // Casting to a reference throws if the loaded graphic is of another kind, which ends the
        // test instead of reading through a wrong type.
        const auto& bitmap = dynamic_cast<const TBitmap&>(*image.Picture().Graphic());
        // Decoded straight from the bitmap, in picture coordinates. The picture is drawn unscaled
        // from the corner, so the same point must have the same colour in both images.
        const QImage expected = bitmap.DecodeArea(QRect(0, 0, width, height));
        const QImage shown = image.grab().toImage();
        // A grabbed image is measured in device pixels, so this size holds at a scale factor of 1.
        QCOMPARE(shown.size(), QSize(265, 177));
        // The part of the picture that shows. For 300 x 200 it is 265 x 177, so the far corner
        // tested is (264, 176) and the middle (132, 88); for 10 x 5 they are (9, 4) and (5, 2).
        const int coveredWidth = std::min(width, 265);
        const int coveredHeight = std::min(height, 177);
        for (const QPoint at :
             {QPoint(0, 0), QPoint(coveredWidth - 1, 0), QPoint(0, coveredHeight - 1),
              QPoint(coveredWidth - 1, coveredHeight - 1),
              QPoint(coveredWidth / 2, coveredHeight / 2)}) {
            QCOMPARE(shown.pixelColor(at).rgb(), expected.pixelColor(at).rgb());
        }
        // A point beside the picture exists only when the picture is narrower than the area. For
        // width 10 it is (12, 1), which must keep its earlier colour.
        if (width < 265) {
            const QPoint outside(width + 2, 1);
            QCOMPARE(shown.pixelColor(outside).rgb(), before.pixelColor(outside).rgb());
        }
    }

    void ImageRedrawsWhenItsPictureChanges() {
        QWidget host;
        TImage image(&host);
        image.setGeometry(0, 0, 100, 100);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        image.Picture().LoadFromFile(
            Write(QStringLiteral("first.bmp"), test::MakeBmp24(4, 4, 3780, 3780)));
        QTRY_VERIFY(image.grab().toImage().pixelColor(1, 1).isValid());
        int paints = 0;
        // Counts the paint events on their way to the image. Returning false lets them through, so
        // the control still draws itself.
        struct PaintCounter : QObject {
            int* count;
            explicit PaintCounter(int* target) : count(target) {}
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Paint) {
                    ++*count;
                }
                return false;
            }
        } counter(&paints);
        image.installEventFilter(&counter);
        // Delivers paints still pending from showing the window and loading the first picture. The
        // count then restarts at 0, so that a later paint can be put down to the change below.
        QCoreApplication::processEvents();
        paints = 0;
        // The graphic is reloaded in place and the control is not told directly, so the news of
        // the change has to reach it from the graphic.
        Load(*image.Picture().Graphic(), test::MakeBmp24(8, 8, 2835, 2835));
        QTRY_VERIFY(paints > 0);
        // The first picture was 4 x 4, so (7, 7) lay outside it. It is the last pixel of the new 8
        // x 8 picture and shows that the new size is drawn too.
        QCOMPARE(image.grab().toImage().pixelColor(7, 7).rgb(),
                 dynamic_cast<const TBitmap&>(*image.Picture().Graphic())
                     .DecodeArea(QRect(0, 0, 8, 8))
                     .pixelColor(7, 7)
                     .rgb());
        image.removeEventFilter(&counter);
    }

    void FileTypeListComesFromThePictureKinds() {
        const QStringList expected = {
            QStringLiteral("All (*.bmp *.ico *.emf *.wmf)"), QStringLiteral("Bitmaps (*.bmp)"),
            QStringLiteral("Icons (*.ico)"), QStringLiteral("Enhanced Metafiles (*.emf)"),
            QStringLiteral("Metafiles (*.wmf)")};
        QCOMPARE(PictureFileFilters(), expected);
        TOpenPictureDialog dialog(nullptr);
        QStringList shown;
        QString selected;
        // This value and the true below are the opposite of what is expected, so a step that never
        // ran could not pass the checks.
        QString defaultSuffix = QStringLiteral("unset");
        bool native = true;
        test::ModalDriver driver;
        driver.OnFileDialog([&](QFileDialog& fileDialog) {
            shown = fileDialog.nameFilters();
            selected = fileDialog.selectedNameFilter();
            defaultSuffix = fileDialog.defaultSuffix();
            // The steps reach into the dialog's own widgets, which works with Qt's dialog but not
            // with one drawn by the desktop.
            native = !fileDialog.testOption(QFileDialog::DontUseNativeDialog);
            fileDialog.reject();
        });
        QVERIFY(!dialog.Execute());
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(shown, expected);
        QCOMPARE(selected, expected.front());
        // With an empty default suffix Qt adds no extension to a name typed without one.
        QCOMPARE(defaultSuffix, QString());
        QVERIFY(!native);
    }

    void CancelledDialogReturnsFalseAndKeepsItsFileName() {
        TOpenPictureDialog dialog(nullptr);
        // No such file is created; the test is about the name the dialog keeps.
        dialog.SetFileName(folder_.filePath(QStringLiteral("before.bmp")));
        test::ModalDriver driver;
        driver.CancelFileDialog();
        QVERIFY(!dialog.Execute());
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(dialog.FileName(), folder_.filePath(QStringLiteral("before.bmp")));
    }

    void ConfirmedNameComesBackWithItsPathAndNoAddedExtension_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("typed");
        // The open dialog accepts a name with no file behind it, so reporting a missing file is
        // left to whoever opens it.
        QTest::newRow("open, missing file, no extension") << false << QStringLiteral("picture");
        QTest::newRow("open, existing bitmap") << false << QStringLiteral("there.bmp");
        QTest::newRow("save, new name, no extension") << true << QStringLiteral("saved");
        // An extension other than .bmp comes back as typed, neither replaced nor added to.
        QTest::newRow("save, other extension") << true << QStringLiteral("saved.ico");
    }

    void ConfirmedNameComesBackWithItsPathAndNoAddedExtension() {
        QFETCH(bool, save);
        QFETCH(QString, typed);
        Write(QStringLiteral("there.bmp"), test::MakeBmp24(2, 2, 2835, 2835));
        TOpenPictureDialog open(nullptr);
        TSavePictureDialog saveDialog(nullptr);
        // Both dialogs are used through their common base, so one body covers opening and saving.
        TPictureDialog& dialog = save ? static_cast<TPictureDialog&>(saveDialog) : open;
        test::ModalDriver driver;
        driver.OnFileDialog([&](QFileDialog& fileDialog) {
            // The folder is set before the name is typed, because a name without a path is taken
            // relative to the folder shown.
            fileDialog.setDirectory(folder_.path());
            test::ModalDriver::TypeInto(fileDialog, typed);
        });
        QVERIFY(dialog.Execute());
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(dialog.FileName(), folder_.filePath(typed));
    }

    void SaveDialogAsksBeforeReplacingAFile() {
        const QString existing = Write(QStringLiteral("keep.bmp"), {1, 2, 3});
        TSavePictureDialog dialog(nullptr);
        QString title;
        QString question;
        test::ModalDriver driver;
        // Answering No closes the question but leaves the file dialog open, so a third step has to
        // cancel it or Execute would not return.
        driver.TypeFileName(existing)
            .ReadMessageBox(&title, &question, QMessageBox::No)
            .CancelFileDialog();
        QVERIFY(!dialog.Execute());
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QVERIFY2(question.contains(QStringLiteral("keep.bmp")), qPrintable(question));
        // Answering Yes accepts the name and ends the dialog, so no cancelling step follows.
        driver.TypeFileName(existing).ReadMessageBox(&title, &question, QMessageBox::Yes);
        QVERIFY(dialog.Execute());
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(dialog.FileName(), existing);
    }

    void PreviewBesideTheListShowsTheSelectedPicture() {
        // A folder of its own, because the step below waits until the list holds exactly two rows
        // and the shared folder holds files from other tests.
        QTemporaryDir folder;
        test::WriteFileBytes(folder.filePath(QStringLiteral("shown.bmp")).toStdString(),
                             test::MakeBmp24(3, 2, 2835, 2835));
        // Starts with the bitmap signature but is four bytes long, too short for the headers, so
        // it is listed as a picture yet cannot be loaded.
        test::WriteFileBytes(folder.filePath(QStringLiteral("broken.bmp")).toStdString(),
                             {'B', 'M', 0, 0});
        TOpenPictureDialog dialog(nullptr);
        QString shownDescription;
        QString brokenDescription;
        bool beside = false;
        bool drawn = false;
        test::ModalDriver driver;
        driver.OnFileDialog([&](QFileDialog& fileDialog) {
            auto* preview = fileDialog.findChild<TPicturePreview*>();
            auto* list = fileDialog.findChild<QListView*>(QStringLiteral("listView"));
            // Ends the dialog if either widget is missing, since Execute would otherwise wait on.
            // The descriptions then stay empty and the checks after it fail.
            if (preview == nullptr || list == nullptr) {
                fileDialog.reject();
                return;
            }
            fileDialog.setDirectory(folder.path());
            (void)QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 2; });
            // Finds the row by the name it displays and scrolls to it first, because the click
            // lands at a position within the visible part of the list.
            const auto click = [&](const QString& name) {
                const QModelIndex root = list->rootIndex();
                for (int row = 0; row < list->model()->rowCount(root); ++row) {
                    const QModelIndex index = list->model()->index(row, 0, root);
                    if (index.data().toString() == name) {
                        list->scrollTo(index);
                        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                          list->visualRect(index).center());
                    }
                }
            };
            // The first file is chosen by typing its name and the second by a click, so both ways
            // of selecting must update the preview.
            QTest::keyClicks(fileDialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")),
                             QStringLiteral("shown.bmp"));
            (void)QTest::qWaitFor([&] { return preview->Graphic() != nullptr; });
            shownDescription = preview->Description();
            drawn = preview->grab().toImage() != QImage();
            // Both left edges are converted to the dialog's coordinates, as the two widgets may
            // have different parents.
            beside = preview->isVisible() && preview->mapTo(&fileDialog, QPoint(0, 0)).x() >
                                                 list->mapTo(&fileDialog, QPoint(0, 0)).x();
            // Clicked while the good picture is showing, so the preview has to drop its graphic
            // and not merely start without one.
            click(QStringLiteral("broken.bmp"));
            (void)QTest::qWaitFor([&] { return preview->Graphic() == nullptr; });
            brokenDescription = preview->Description();
            fileDialog.reject();
        });
        QVERIFY(!dialog.Execute());
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(shownDescription, QStringLiteral("3 x 2"));
        QVERIFY(drawn);
        QVERIFY(beside);
        QCOMPARE(brokenDescription, QStringLiteral("No preview"));
    }

    void ListShowsPicturesWhateverTheCaseOfTheirExtension() {
        QTemporaryDir folder;
        for (const char* name : {"lower.bmp", "UPPER.BMP", "Mixed.Bmp", "notes.txt"}) {
            // The files are empty: the list goes by their names, not their content.
            test::WriteFileBytes(folder.filePath(QString::fromUtf8(name)).toStdString(), {});
        }
        TOpenPictureDialog dialog(nullptr);
        QStringList listed;
        test::ModalDriver driver;
        driver.OnFileDialog([&](QFileDialog& fileDialog) {
            auto* list = fileDialog.findChild<QListView*>(QStringLiteral("listView"));
            fileDialog.setDirectory(folder.path());
            (void)QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) >= 3; });
            const QModelIndex root = list->rootIndex();
            for (int row = 0; row < list->model()->rowCount(root); ++row) {
                // A file that the filter excludes may still have a row in the model, so rows
                // hidden in the view are left out.
                if (!list->isRowHidden(row)) {
                    listed << list->model()->index(row, 0, root).data().toString();
                }
            }
            fileDialog.reject();
        });
        QVERIFY(!dialog.Execute());
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        // The list's own order is not under test. Sorting puts capitals before small letters,
        // which gives Mixed, UPPER, lower.
        listed.sort();
        QCOMPARE(listed, (QStringList{QStringLiteral("Mixed.Bmp"), QStringLiteral("UPPER.BMP"),
                                      QStringLiteral("lower.bmp")}));
    }

    // Last: Run ends with the forms destroyed.
    void RunShowsTheMainFormAndEndsWhenItCloses() {
        BuiltSmallForm* form = nullptr;
        // Stores the new form in the variable passed in. That variable must outlive Run, which
        // sets it back to null when the form is destroyed.
        Application.CreateForm<BuiltSmallForm>(form);
        QVERIFY(form != nullptr);
        QCOMPARE(Application.MainForm(), form);
        bool shownWhenRunning = false;
        // Run blocks until the event loop ends, so the look at the form and its closing are
        // scheduled beforehand and happen inside the loop.
        QTimer::singleShot(50, [&] {
            shownWhenRunning = form->isVisible();
            form->close();
        });
        bool timedOut = false;
        QTimer safety;
        safety.setSingleShot(true);
        // If closing the form does not end the loop, this ends it after 10 seconds, and the test
        // fails instead of hanging.
        connect(&safety, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        safety.start(10000);
        Application.Run();
        QVERIFY(!timedOut);
        QVERIFY(shownWhenRunning);
        // Run has destroyed the form and cleared both the caller's pointer and the application's,
        // so neither is left dangling.
        QCOMPARE(form, nullptr);
        QCOMPARE(Application.MainForm(), nullptr);
    }
};

}  // namespace bmpdpi

// Supplies main, which creates the Qt application and runs the slots. The include after it brings
// in the code Qt's moc generates for Q_OBJECT, needed here because the class is defined in a
// source file and not in a header.
QTEST_MAIN(bmpdpi::FormsTest)
#include "FormsTest.moc"
