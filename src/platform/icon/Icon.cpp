/*
 * Keeps an icon file in two forms: its bytes, which saving writes back unchanged, and one decoded
 * image, which drawing uses. Loading reads the rest of the stream, parses the directory, picks a
 * single entry and decodes it as PNG or DIB into premultiplied ARGB. Bytes, image, entry count and
 * entry index describe the same file, so they are replaced together, after every step that can
 * fail.
 */
#include "platform/icon/Icon.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>
#include <new>
#include <string>

#include "formats/bmp/EmbeddedImageHeader.h"
#include "formats/core/Errors.h"
#include "platform/dib/DibImage.h"

namespace bmpdpi {

namespace {

// Qt's readers refuse to allocate more than this many megabytes for one image; the icon's own
// pixel limit comes first, this is the reader's own guard.
constexpr int kPngAllocationLimitMegabytes = 4 * static_cast<int>(ico::kMaxIconPixels >> 20) + 1;

QImage DecodePng(std::span<const std::uint8_t> file, const ico::IconEntry& entry) {
    // As the command checks it, before Qt's reader reads it.
    bmp::CheckPngChunks(file.subspan(entry.offset, entry.size),
                        static_cast<std::uint32_t>(entry.width),
                        static_cast<std::uint32_t>(entry.height), "The icon's PNG image");
    // fromRawData does not copy, so the buffer reads straight from the file's bytes; they outlive
    // it because decoding finishes before this function returns.
    const QByteArray data =
        QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()) + entry.offset,
                                static_cast<qsizetype>(entry.size));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAllocationLimit(kPngAllocationLimitMegabytes);
    // The size comes from the PNG header without decoding the pixels, so an image that disagrees
    // with its directory entry is refused before memory is spent on it.
    const QSize size = reader.size();
    if (size != QSize(entry.width, entry.height)) {
        throw MalformedFileError("The icon's PNG image cannot be read: its header is damaged.");
    }
    QImage image = reader.read();
    if (image.isNull()) {
        throw MalformedFileError(
            "The icon's PNG image cannot be read: " + reader.errorString().toStdString() + ".");
    }
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage DecodeDib(std::span<const std::uint8_t> file, const ico::IconEntry& entry) {
    const dib::DibPixels pixels = ico::DecodeDibEntry(file, entry);
    const QImage image = dib::ImageFromPixels(pixels);
    // The entry has been decoded into pixels by now, so a null image is reported as lack of memory
    // and not as a damaged file.
    if (image.isNull()) {
        throw StreamError("Out of memory while decoding an icon of " +
                          std::to_string(pixels.width) + " x " + std::to_string(pixels.height) +
                          " pixels.");
    }
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

void TIcon::SaveToStream(TStream& stream) const {
    if (bytes_.empty()) {
        return;
    }
    const auto size = static_cast<std::int64_t>(bytes_.size());
    if (stream.Write(bytes_.data(), size) != size) {
        throw StreamError("The icon could not be written to the stream completely.");
    }
}

// Works on locals until nothing can throw, so a failed load leaves the old icon in place, though
// the stream is not moved back. With no bytes left in the stream, the locals stay empty and the
// load succeeds: the icon becomes empty and the holder is still told.
void TIcon::LoadFromStream(TStream& stream) {
    const std::int64_t available = stream.Size() - stream.Position();
    std::vector<std::uint8_t> bytes;
    QImage image;
    std::size_t entryCount = 0;
    std::size_t drawnEntry = 0;
    if (available > 0) {
        // The limit is checked before the buffer is sized, so an oversized stream costs no
        // allocation; available is positive here, which makes the unsigned cast exact.
        if (static_cast<std::uint64_t>(available) > ico::kMaxIconFileBytes) {
            throw UnsupportedFormatError("The icon is too large: " + std::to_string(available) +
                                         " bytes, more than the " +
                                         std::to_string(ico::kMaxIconFileBytes) + " supported.");
        }
        try {
            bytes.resize(static_cast<std::size_t>(available));
        } catch (const std::bad_alloc&) {
            throw StreamError("Out of memory while reading an icon of " +
                              std::to_string(available) + " bytes.");
        }
        if (stream.Read(bytes.data(), available) != available) {
            throw StreamError("The icon could not be read from the stream completely.");
        }
        const ico::IconDirectory directory = ico::ParseIconFile(bytes);
        entryCount = directory.entries.size();
        drawnEntry = ico::BestEntryIndex(directory);
        // entry refers into directory and its offset counts from the start of bytes, so both must
        // stay as they are until decoding is done.
        const ico::IconEntry& entry = directory.entries[drawnEntry];
        image = entry.encoding == ico::EntryEncoding::Png ? DecodePng(bytes, entry)
                                                          : DecodeDib(bytes, entry);
    }
    bytes_ = std::move(bytes);
    image_ = std::move(image);
    entryCount_ = entryCount;
    drawnEntry_ = drawnEntry;
    // Comes last because the holder's callback may ask for the new content at once.
    Changed();
}

void TIcon::Draw(QPainter& painter, QPoint topLeft) const {
    if (!image_.isNull()) {
        painter.drawImage(topLeft, image_);
    }
}

}  // namespace bmpdpi
