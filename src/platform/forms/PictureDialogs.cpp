/*
 * Runs a Qt file dialog with a picture preview built into it and keeps the chosen name for the
 * next run. Execute builds a fresh dialog each time, adds the preview to its layout and feeds it
 * from both the file list and the name field. The open and save dialogs differ only in the accept
 * mode they pass to the base class.
 */
#include "platform/forms/PictureDialogs.h"

#include <QDir>
#include <QGridLayout>
#include <QLineEdit>

#include "platform/forms/PicturePreview.h"
#include "platform/picture/PictureKinds.h"

namespace bmpdpi {

QStringList PictureFileFilters() {
    QStringList all;
    QStringList filters;
    for (const PictureKind& kind : PictureKinds()) {
        // The kind's extension carries no dot: bmp and png would give "*.bmp" and "*.png", and a
        // first entry "All (*.bmp *.png)".
        const QString pattern = QStringLiteral("*.") + kind.extension;
        all << pattern;
        filters << QStringLiteral("%1 (%2)").arg(kind.description, pattern);
    }
    filters.prepend(QStringLiteral("All (%1)").arg(all.join(QLatin1Char(' '))));
    return filters;
}

TPictureDialog::TPictureDialog(QWidget* owner, QFileDialog::AcceptMode acceptMode)
    : QObject(owner), owner_(owner), acceptMode_(acceptMode) {}

bool TPictureDialog::Execute() {
    QFileDialog dialog(owner_ != nullptr ? owner_->window() : nullptr);
    // The code below needs this: only Qt's own dialog has a layout and child widgets to which the
    // preview can be attached.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(acceptMode_);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList filters = PictureFileFilters();
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.front());
    if (!fileName_.isEmpty()) {
        dialog.selectFile(fileName_);
    }
    auto* preview = new TPicturePreview(&dialog);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()); grid != nullptr) {
        // Takes a new column right of the existing ones and spans all the rows.
        grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
    } else if (dialog.layout() != nullptr) {
        dialog.layout()->addWidget(preview);
    }
    // The list's current file, and the name typed into the file name field, which the list
    // highlights without making it current.
    connect(&dialog, &QFileDialog::currentChanged, preview, &TPicturePreview::ShowFile);
    // The object name comes from inside Qt's dialog. If no such field is found, the preview
    // follows the list alone.
    if (auto* nameEdit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        nameEdit != nullptr) {
        connect(
            nameEdit, &QLineEdit::textChanged, preview, [&dialog, preview](const QString& typed) {
                // A relative name is resolved against the folder the dialog shows, not the
                // program's working directory; an absolute path stays as typed.
                preview->ShowFile(
                    typed.isEmpty() ? QString() : QDir(dialog.directory()).absoluteFilePath(typed));
            });
    }
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    const QStringList selected = dialog.selectedFiles();
    if (selected.isEmpty()) {
        return false;
    }
    fileName_ = selected.front();
    return true;
}

TOpenPictureDialog::TOpenPictureDialog(QWidget* owner)
    : TPictureDialog(owner, QFileDialog::AcceptOpen) {}

TSavePictureDialog::TSavePictureDialog(QWidget* owner)
    : TPictureDialog(owner, QFileDialog::AcceptSave) {}

}  // namespace bmpdpi
