#pragma once

#include <QFileDialog>
#include <QObject>
#include <QString>
#include <QStringList>

namespace bmpdpi {

// The file-type list of the picture dialogs, built from the picture model's kinds: first all
// kinds together (selected at the start), then each kind on its own, in the model's order.
QStringList PictureFileFilters();

// A modal file dialog for pictures with a preview pane beside the file list. It uses Qt's own
// dialog rather than the desktop's, so it looks and behaves the same everywhere. No default
// extension is added to a typed name.
class TPictureDialog : public QObject {
    Q_OBJECT

  public:
    // Shows the dialog and returns true when the user confirmed a file name, which FileName
    // then holds with its path; false when the user cancelled, leaving FileName as it was.
    bool Execute();

    QString FileName() const { return fileName_; }
    // The name the dialog starts with on its next Execute.
    void SetFileName(const QString& fileName) { fileName_ = fileName; }

  protected:
    TPictureDialog(QWidget* owner, QFileDialog::AcceptMode acceptMode);

  private:
    QWidget* owner_;
    QFileDialog::AcceptMode acceptMode_;
    QString fileName_;
};

// Asks for the picture to open. It accepts the name of a file that does not exist; opening it
// then reports the error.
class TOpenPictureDialog final : public TPictureDialog {
    Q_OBJECT

  public:
    explicit TOpenPictureDialog(QWidget* owner);
};

// Asks for the file to save to, and asks before it replaces an existing file.
class TSavePictureDialog final : public TPictureDialog {
    Q_OBJECT

  public:
    explicit TSavePictureDialog(QWidget* owner);
};

}  // namespace bmpdpi
