/*
 * Runs the real main window through simulated clicks and keys, and checks the label, the picture
 * and the files it writes. Each test gets a fresh temporary folder and a fresh form. A ModalDriver
 * is told beforehand how to answer the dialogs that a click will open, and afterwards reports
 * whether all went as planned. The expected files are the input bytes with only the two resolution
 * fields changed, so any other change to a saved file fails the comparison.
 */
#include <QAccessible>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

#include "BmpBuilder.h"
#include "ModalDriver.h"
#include "mainwindow/Unit1.h"
#include "mainwindow/Unit1Layout.h"
#include "platform/bitmap/Bitmap.h"
#include "platform/forms/Application.h"
#include "resolution/GraphicDpi.h"

namespace bmpdpi {

using Bytes = std::vector<std::uint8_t>;

class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    QString PathOf(const QString& name) const { return folder_->filePath(name); }

    QString Write(const QString& name, const Bytes& bytes) {
        test::WriteFileBytes(PathOf(name).toStdString(), bytes);
        return PathOf(name);
    }

    Bytes Read(const QString& name) const {
        return test::ReadFileBytes(PathOf(name).toStdString());
    }

    // Sorted by name and without subfolders, so that the result can be compared with a fixed list.
    QStringList FilesInFolder() const {
        return QDir(folder_->path()).entryList(QDir::Files, QDir::Name);
    }

    // Presses "Open BMP" and types the name into the open dialog.
    void Open(const QString& name) {
        // The driver has to be ready before the click, because the dialog is modal and is answered
        // while the click is still being handled.
        test::ModalDriver driver;
        driver.TypeFileName(PathOf(name));
        QTest::mouseClick(&form_->Button1, Qt::LeftButton);
        // A failed QVERIFY2 returns only from this helper. The failure is recorded, but the
        // calling test goes on.
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
    }

    // Presses "Open BMP", types the name and reads the error box that follows.
    QString OpenExpectingError(const QString& name) {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        test::ModalDriver driver;
        driver.TypeFileName(PathOf(name)).ReadMessageBox(&title, &text, QMessageBox::Ok, &icon);
        QTest::mouseClick(&form_->Button1, Qt::LeftButton);
        if (!driver.Done()) {
            return QStringLiteral("driver: ") + driver.Failures();
        }
        if (title != Application.Title() || icon != QMessageBox::Critical) {
            return QStringLiteral("not the error box: ") + title;
        }
        return text;
    }

    // Presses "Add/Save" and types the name into the save dialog.
    void AddSave(const QString& name) {
        test::ModalDriver driver;
        driver.TypeFileName(PathOf(name));
        QTest::mouseClick(&form_->Button3, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
    }

    // Reads the resolution from the picture held by the window, which can differ from the label. A
    // picture must have been loaded, as the pointer is dereferenced.
    std::int32_t DpiInWindow() const { return GetGraphicDpi(*form_->Image1.Picture().Graphic()); }

    static QString AccessibleName(QWidget* widget) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
    }

    // The file as "Add/Save" should write it: 2835 in both whole 32-bit fields.
    static Bytes At72Dpi(Bytes bytes) {
        test::PutU32(bytes, 38, 2835);
        test::PutU32(bytes, 42, 2835);
        return bytes;
    }

    // Declared before the form and therefore destroyed after it, the same order as in cleanup().
    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<TForm1> form_;
    // 3780 pixels per metre * 0.0254 = 96.01, which the label shows as 96.
    const Bytes bmp96_ = test::MakeBmp24(20, 10, 3780, 3780);

  private slots:
    // Qt Test calls this once, before the first test creates a form.
    void initTestCase() { Application.Initialize(); }

    // Called before each test function and each data row. If a check fails here, Qt Test does not
    // run that test.
    void init() {
        folder_ = std::make_unique<QTemporaryDir>();
        QVERIFY(folder_->isValid());
        form_ = std::make_unique<TForm1>();
        form_->Show();
        // Clicks and keys are sent only once the window is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    // The form goes first, so that no window is left while its folder is being removed.
    void cleanup() {
        form_.reset();
        folder_.reset();
    }

    void LayoutIsTheStoredOne() {
        TForm1& form = *form_;
        QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
        QCOMPARE(form.StoredOuterGeometry(), QRect(247, 130, 402, 261));
        // The offscreen platform draws no frame, so the outer size is the client size.
        QCOMPARE(form.frameGeometry(), QRect(247, 130, 402, 261));
        QCOMPARE(form.font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(form.font().pixelSize(), 11);
        QCOMPARE(form.Button1.font().pixelSize(), 11);
        QCOMPARE(form.Button1.geometry(), QRect(8, 8, 97, 41));
        QCOMPARE(form.Button3.geometry(), QRect(8, 56, 97, 41));
        QCOMPARE(form.Image1.geometry(), QRect(112, 32, 265, 177));
        QCOMPARE(form.Label1.pos(), QPoint(112, 8));
        // The label's size is compared with its size hint instead of fixed numbers, because it
        // depends on the font found on the machine.
        QCOMPARE(form.Label1.size(), form.Label1.sizeHint());
        QCOMPARE(form.Button1.text(), QStringLiteral("Open BMP"));
        QCOMPARE(form.Button3.text(), QStringLiteral("Add/Save"));
        QCOMPARE(form.Label1.text(), QStringLiteral("Label1"));
        QCOMPARE(form.Image1.Picture().Graphic(), nullptr);
        // The table itself keeps the label's stored size; the label then sizes itself to its text.
        QCOMPARE(kForm1Controls[0].name, std::string_view("Label1"));
        QCOMPARE(kForm1Controls[0].width, 32);
        QCOMPARE(kForm1Controls[0].height, 13);
        // Members in their declared order.
        const std::vector<const void*> members = {&form.Button1, &form.Image1,
                                                  &form.Button3, &form.OpenPictureDialog1,
                                                  &form.Label1,  &form.SavePictureDialog1};
        // Members declared later have higher addresses, so sorted addresses prove the order of
        // declaration. std::less is used because it orders pointers reliably even where a plain <
        // need not.
        QVERIFY(std::is_sorted(members.begin(), members.end(), std::less<const void*>()));
    }

    // The window carries the icon installed in the hicolor theme (data/icons), at each size drawn
    // for it, and names the desktop entry that the window system matches it with.
    void WindowHasTheApplicationIcon() {
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.bmpdpi.bmpdpi"));
        const QIcon icon = form_->windowIcon();
        QVERIFY(!icon.isNull());
        for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
            QVERIFY2(icon.availableSizes().contains(QSize(side, side)),
                     qPrintable(QString::number(side)));
        }
        const QImage drawn = icon.pixmap(QSize(256, 256)).toImage();
        const QImage installed(
            QStringLiteral(BMPDPI_SOURCE_DIR "/data/icons/org.bmpdpi.bmpdpi-256.png"));
        // A missing file would give a null image, and this tells that apart from an icon that
        // looks different.
        QVERIFY(!installed.isNull());
        // Both are brought to one format so that only the pixels decide, not the way each was
        // stored.
        QCOMPARE(drawn.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 installed.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }

    void ButtonsAreReachedWithTabAndNamedForScreenReaders() {
        TForm1& form = *form_;
        QCOMPARE(AccessibleName(&form.Button1), QStringLiteral("Open BMP"));
        QCOMPARE(AccessibleName(&form.Button3), QStringLiteral("Add/Save"));
        QCOMPARE(AccessibleName(&form.Label1), QStringLiteral("Label1"));
        QCOMPARE(AccessibleName(&form.Image1), QStringLiteral("Picture"));
        // Keyboard focus needs an active window, and it may arrive a little later, hence the
        // retrying comparison that follows.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QTRY_COMPARE(QApplication::focusWidget(), &form.Button1);
        QTest::keyClick(&form, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &form.Button3);
        // The second Tab returns to the first button, so nothing else in the window takes part in
        // the tab order.
        QTest::keyClick(&form, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), &form.Button1);
        // Space on the focused "Open BMP" runs the command like a click.
        Write(QStringLiteral("key.bmp"), bmp96_);
        test::ModalDriver driver;
        driver.TypeFileName(PathOf(QStringLiteral("key.bmp")));
        QTest::keyClick(&form.Button1, Qt::Key_Space);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(form.Label1.text(), QStringLiteral("96"));
        // The accessible name has to follow the label's text when it changes, or a screen reader
        // would go on saying "Label1".
        QCOMPARE(AccessibleName(&form.Label1), QStringLiteral("96"));
    }

    void CancelledOpenChangesNothing() {
        Write(QStringLiteral("first.bmp"), bmp96_);
        Open(QStringLiteral("first.bmp"));
        // Comparing the pointer later shows that the picture is still the same object, not an
        // equal one loaded again.
        const TGraphic* before = form_->Image1.Picture().Graphic();
        test::ModalDriver driver;
        driver.CancelFileDialog();
        QTest::mouseClick(&form_->Button1, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(form_->Image1.Picture().Graphic(), before);
        QCOMPARE(form_->Label1.text(), QStringLiteral("96"));
    }

    void FailedOpenShowsTheErrorAndKeepsPictureAndLabel_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<QString>("expectedInMessage");
        QTest::newRow("extension of no picture kind")
            << QStringLiteral("notes.txt") << Bytes{'h', 'i'} << QStringLiteral("\".txt\"");
        QTest::newRow("missing file")
            << QStringLiteral("missing.bmp") << Bytes{} << QStringLiteral("missing.bmp");
        QTest::newRow("not a bitmap inside")
            << QStringLiteral("fake.bmp") << Bytes{'G', 'I', 'F'} << QStringLiteral("fake.bmp");
    }

    void FailedOpenShowsTheErrorAndKeepsPictureAndLabel() {
        QFETCH(QString, name);
        QFETCH(Bytes, content);
        QFETCH(QString, expectedInMessage);
        Write(QStringLiteral("good.bmp"), bmp96_);
        Open(QStringLiteral("good.bmp"));
        const TGraphic* before = form_->Image1.Picture().Graphic();
        // Empty content means that the file is not written at all, which makes the "missing file"
        // row.
        if (!content.empty()) {
            Write(name, content);
        }
        const QString message = OpenExpectingError(name);
        QVERIFY2(message.contains(expectedInMessage), qPrintable(message));
        // The old picture may be replaced only after the new file has loaded completely.
        QCOMPARE(form_->Image1.Picture().Graphic(), before);
        QCOMPARE(form_->Label1.text(), QStringLiteral("96"));
    }

    // A file of 0 bytes opens without an error. It gives a graphic that exists but is empty,
    // unlike the null pointer before the first open.
    void EmptyBitmapFileShowsZero() {
        Write(QStringLiteral("empty.bmp"), {});
        Open(QStringLiteral("empty.bmp"));
        QVERIFY(form_->Image1.Picture().Graphic() != nullptr);
        QVERIFY(form_->Image1.Picture().Graphic()->Empty());
        QCOMPARE(form_->Label1.text(), QStringLiteral("0"));
    }

    void AddSaveWritesOnlyTheResolutionAndKeepsTheLabel() {
        Write(QStringLiteral("photo.bmp"), bmp96_);
        Open(QStringLiteral("photo.bmp"));
        QCOMPARE(form_->Label1.text(), QStringLiteral("96"));
        AddSave(QStringLiteral("photo72.bmp"));
        // Compares the whole file, so the header, pixels and length must be unchanged apart from
        // the two fields.
        QCOMPARE(Read(QStringLiteral("photo72.bmp")), At72Dpi(bmp96_));
        QCOMPARE(Read(QStringLiteral("photo.bmp")), bmp96_);
        // The label still shows what was read on opening, although the picture in the window is
        // now at 72. Only opening the new file brings the label to 72.
        QCOMPARE(form_->Label1.text(), QStringLiteral("96"));
        QCOMPARE(DpiInWindow(), 72);
        Open(QStringLiteral("photo72.bmp"));
        QCOMPARE(form_->Label1.text(), QStringLiteral("72"));
    }

    void FieldsPastSixteenBitsAreReadAndSetWhole() {
        // 0x00010EC4 is 69316, and 69316 * 0.0254 = 1760.6, shown as 1761. Its low half alone is
        // 3780, so reading only 16 bits would show 96, and writing only 16 bits would leave the 1
        // in the upper half.
        const Bytes highHalf = test::MakeBmp24(4, 4, 0x00010EC4, 0x00010EC4);
        Write(QStringLiteral("scan.bmp"), highHalf);
        Open(QStringLiteral("scan.bmp"));
        QCOMPARE(form_->Label1.text(), QStringLiteral("1761"));
        AddSave(QStringLiteral("scan72.bmp"));
        QCOMPARE(Read(QStringLiteral("scan72.bmp")), At72Dpi(highHalf));
    }

    void CancelledSaveKeeps72InTheWindowAndALaterSaveWritesIt() {
        Write(QStringLiteral("photo.bmp"), bmp96_);
        Open(QStringLiteral("photo.bmp"));
        test::ModalDriver driver;
        driver.CancelFileDialog();
        QTest::mouseClick(&form_->Button3, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(FilesInFolder(), QStringList{QStringLiteral("photo.bmp")});
        // The resolution is set before the save dialog appears, and cancelling does not take it
        // back.
        QCOMPARE(DpiInWindow(), 72);
        QCOMPARE(form_->Label1.text(), QStringLiteral("96"));
        AddSave(QStringLiteral("later.bmp"));
        QCOMPARE(Read(QStringLiteral("later.bmp")), At72Dpi(bmp96_));
    }

    void SavingUnderAnotherExtensionStillWritesABitmap() {
        Write(QStringLiteral("photo.bmp"), bmp96_);
        Open(QStringLiteral("photo.bmp"));
        // The extension does not choose the format: the .ico file must hold the bitmap's bytes.
        AddSave(QStringLiteral("photo.ico"));
        QCOMPARE(Read(QStringLiteral("photo.ico")), At72Dpi(bmp96_));
    }

    void AddSaveBeforeAnyPictureSaysSoAndStops() {
        QString title;
        QString text;
        test::ModalDriver driver;
        // Only the message is expected. The driver has no step for a save dialog, because the
        // command has to stop after the box.
        driver.ReadMessageBox(&title, &text);
        QTest::mouseClick(&form_->Button3, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(text, QString::fromUtf8(kNoPictureToSaveMessage));
        QCOMPARE(title, Application.Title());
        QVERIFY(FilesInFolder().isEmpty());
        QCOMPARE(form_->Label1.text(), QStringLiteral("Label1"));
    }

    void PictureWithoutResolutionFieldsIsSavedUnchanged_data() {
        QTest::addColumn<Bytes>("content");
        QTest::newRow("empty bitmap") << Bytes{};
        // The OS/2 core header has only 12 bytes and ends before any resolution field, so there is
        // nowhere to put the 72.
        QTest::newRow("OS/2 core header")
            << test::ReadFileBytes(test::TestDataPath("bmpsuite/g/pal8os2.bmp"));
    }

    void PictureWithoutResolutionFieldsIsSavedUnchanged() {
        QFETCH(Bytes, content);
        Write(QStringLiteral("plain.bmp"), content);
        Open(QStringLiteral("plain.bmp"));
        // Remembered instead of fixed, because the same checks run for two different files.
        const QString label = form_->Label1.text();
        QString title;
        QString text;
        test::ModalDriver driver;
        // Here the message comes first and the save dialog still follows, unlike the case with no
        // picture, where the command ends.
        driver.ReadMessageBox(&title, &text).TypeFileName(PathOf(QStringLiteral("copy.bmp")));
        QTest::mouseClick(&form_->Button3, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(text, QString::fromUtf8(kNoResolutionFieldsMessage));
        QCOMPARE(Read(QStringLiteral("copy.bmp")), content);
        QCOMPARE(form_->Label1.text(), label);
    }

    void SaveAsksBeforeReplacingAFile() {
        Write(QStringLiteral("photo.bmp"), bmp96_);
        const Bytes precious = {1, 2, 3, 4};
        Write(QStringLiteral("precious.bmp"), precious);
        Open(QStringLiteral("photo.bmp"));
        QString title;
        QString question;
        test::ModalDriver driver;
        // Answering No leads back to the open save dialog, so that has to be cancelled before the
        // click can finish.
        driver.TypeFileName(PathOf(QStringLiteral("precious.bmp")))
            .ReadMessageBox(&title, &question, QMessageBox::No)
            .CancelFileDialog();
        QTest::mouseClick(&form_->Button3, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(Read(QStringLiteral("precious.bmp")), precious);
        // The same driver takes a new list of steps after the first one is done. This time the
        // answer is Yes and the file is replaced.
        driver.TypeFileName(PathOf(QStringLiteral("precious.bmp")))
            .ReadMessageBox(&title, &question, QMessageBox::Yes);
        QTest::mouseClick(&form_->Button3, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QCOMPARE(Read(QStringLiteral("precious.bmp")), At72Dpi(bmp96_));
    }

    void SaveThatCannotCreateTheFileShowsTheErrorAndLosesNothing() {
        Write(QStringLiteral("photo.bmp"), bmp96_);
        Open(QStringLiteral("photo.bmp"));
        QString title;
        QString text;
        test::ModalDriver driver;
        // The folder does not exist, so the file cannot be created and an error box naming it has
        // to follow.
        driver.TypeFileName(PathOf(QStringLiteral("no-such-folder/out.bmp")))
            .ReadMessageBox(&title, &text);
        QTest::mouseClick(&form_->Button3, Qt::LeftButton);
        QVERIFY2(driver.Done(), qPrintable(driver.Failures()));
        QVERIFY2(text.contains(QStringLiteral("out.bmp")), qPrintable(text));
        QCOMPARE(FilesInFolder(), QStringList{QStringLiteral("photo.bmp")});
        // The picture stays in the window with its new resolution, so the user can save it again
        // elsewhere.
        QCOMPARE(DpiInWindow(), 72);
    }
};

}  // namespace bmpdpi

// Supplies main(), which creates the application object and runs the private slots. The .moc file
// is included after it because a class with Q_OBJECT declared in a source file needs its generated
// code in the same place.
QTEST_MAIN(bmpdpi::MainWindowTest)
#include "MainWindowTest.moc"
