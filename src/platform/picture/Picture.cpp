/*
 * Loads a picture file into the graphic kind its extension names, and saves the current graphic
 * back to a file. A load fills a new graphic first and swaps it in once that has succeeded, so a
 * failure leaves the old one in place.
 */
#include "platform/picture/Picture.h"

#include <QFileInfo>
#include <new>
#include <string>

#include "formats/core/Errors.h"
#include "platform/picture/PictureKinds.h"
#include "platform/stream/FileStream.h"

namespace bmpdpi {

namespace {

std::string Quoted(const QString& fileName) {
    return "\"" + fileName.toStdString() + "\"";
}

// ".bmp, .ico, .emf, .wmf", for messages.
std::string KnownExtensions() {
    std::string list;
    for (const PictureKind& kind : PictureKinds()) {
        list += (list.empty() ? "." : ", .") + kind.extension.toStdString();
    }
    return list;
}

}  // namespace

void TPicture::LoadFromFile(const QString& fileName) {
    const PictureKind* kind = FindPictureKind(fileName);
    const QString extension = QFileInfo(fileName).suffix();
    if (kind == nullptr) {
        const std::string reason =
            extension.isEmpty()
                ? std::string("the name has no extension, so its picture kind is unknown.")
                : "the extension \"." + extension.toStdString() +
                      "\" names no picture kind this program knows (" + KnownExtensions() + ").";
        throw UnsupportedFormatError("Cannot open " + Quoted(fileName) + ": " + reason);
    }
    std::unique_ptr<TGraphic> graphic = kind->create();
    // Opened outside the try block: errors from opening already name the file and would otherwise
    // name it twice.
    TFileReadStream stream(fileName);
    try {
        graphic->LoadFromStream(stream);
    } catch (const Error& error) {
        // Raise the same kind of error, now naming the file it came from.
        const std::string message = "Cannot open " + Quoted(fileName) + ": " + error.what();
        // The subclass is restored by hand so that callers catching by type still match; an error
        // of another class ends as a plain Error.
        if (dynamic_cast<const MalformedFileError*>(&error) != nullptr) {
            throw MalformedFileError(message);
        }
        if (dynamic_cast<const UnsupportedFormatError*>(&error) != nullptr) {
            throw UnsupportedFormatError(message);
        }
        if (dynamic_cast<const FileError*>(&error) != nullptr) {
            throw FileError(message);
        }
        throw Error(message);
    } catch (const std::bad_alloc&) {
        throw Error("Cannot open " + Quoted(fileName) +
                    ": there is not enough memory to hold this picture.");
    }
    graphic_ = std::move(graphic);
    // Attached after loading, so the swap is reported once, by the call below. The captured this
    // stays valid because TPicture owns the graphic and cannot be copied or moved.
    graphic_->SetOnChange([this] { NotifyChanged(); });
    NotifyChanged();
}

void TPicture::SaveToFile(const QString& fileName) const {
    if (!graphic_) {
        return;
    }
    TAtomicFileWriteStream stream(fileName);
    graphic_->SaveToStream(stream);
    // Reached only if SaveToStream did not throw, so a failed save leaves the earlier file as it
    // was.
    stream.Commit();
}

void TPicture::SetOnChange(std::function<void()> onChange) {
    onChange_ = std::move(onChange);
}

void TPicture::NotifyChanged() const {
    if (onChange_) {
        onChange_();
    }
}

}  // namespace bmpdpi
