/*
 * Reads the JPEG or PNG picture stored as a BMP file's pixel data. CheckEmbeddedImage walks the
 * picture's own header through a callback, then asks Qt for the size without decoding.
 * DecodeEmbeddedImage decodes the whole picture and compares the size again. Both go through
 * EmbeddedReader, which sets the same format and allocation limit and borrows the caller's bytes.
 */
#include "platform/bitmap/EmbeddedImage.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <string>

#include "formats/bmp/EmbeddedImageHeader.h"
#include "formats/core/Errors.h"

namespace bmpdpi {

namespace {

// Four bytes for each ARGB32 pixel, in units of 2^20 bytes, which is how QImageReader counts its
// limit: a budget of 2^28 pixels would give 1024.
constexpr int kReaderAllocationLimitMegabytes =
    static_cast<int>(bmp::kMaxDecodedPixels * 4 / (std::uint64_t{1} << 20));

const char* KindName(const bmp::BmpInfo& info) {
    return info.encoding == bmp::PixelEncoding::Jpeg ? "JPEG" : "PNG";
}

// Reads through a buffer over the file's own bytes, without copying them.
class EmbeddedReader {
  public:
    EmbeddedReader(std::span<const std::uint8_t> data, const bmp::BmpInfo& info)
        : bytes_(QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                         static_cast<qsizetype>(data.size()))),
          buffer_(&bytes_) {
        buffer_.open(QIODevice::ReadOnly);
        reader_.setDevice(&buffer_);
        reader_.setFormat(info.encoding == bmp::PixelEncoding::Jpeg ? "jpeg" : "png");
        reader_.setDecideFormatFromContent(false);
        // An orientation stored in the image is not applied: turning a 300 x 200 photo to 200 x
        // 300 would make the size test after decoding fail.
        reader_.setAutoTransform(false);
        reader_.setAllocationLimit(kReaderAllocationLimitMegabytes);
    }
    QImageReader& Reader() { return reader_; }

  private:
    // The order matters: the buffer points at the bytes and the reader at the buffer, so they must
    // be destroyed in reverse.
    QByteArray bytes_;
    QBuffer buffer_;
    QImageReader reader_;
};

std::string SizeText(QSize size) {
    return std::to_string(size.width()) + " x " + std::to_string(size.height());
}

}  // namespace

void CheckEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info) {
    // data starts at the file's pixel data offset.
    bmp::CheckEmbeddedImageHeader(
        info, [data, &info](std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
            // This wraps when offset lies before the pixel data, so the next test covers that case
            // before inData is used. With pixel data at 54 and 100 bytes of it, offset 62 gives
            // inData 8 and at most 92 bytes.
            const std::uint64_t inData = offset - info.pixelDataOffset;
            if (offset < info.pixelDataOffset || inData >= data.size()) {
                return std::size_t{0};
            }
            const std::size_t available =
                std::min<std::size_t>(count, data.size() - static_cast<std::size_t>(inData));
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(inData), available, bytes);
            return available;
        });
    EmbeddedReader embedded(data, info);
    QImageReader& reader = embedded.Reader();
    if (!reader.canRead()) {
        throw MalformedFileError(std::string("The BMP file says it holds a ") + KindName(info) +
                                 " image, but its pixel data is not one.");
    }
    const QSize size = reader.size();
    if (!size.isValid()) {
        throw MalformedFileError(std::string("The size of the BMP file's embedded ") +
                                 KindName(info) + " image cannot be read.");
    }
    if (size != QSize(info.width, info.height)) {
        throw MalformedFileError(std::string("The BMP file's embedded ") + KindName(info) +
                                 " image is " + SizeText(size) + " pixels, but its header says " +
                                 SizeText(QSize(info.width, info.height)) + ".");
    }
}

QImage DecodeEmbeddedImage(std::span<const std::uint8_t> data, const bmp::BmpInfo& info) {
    EmbeddedReader embedded(data, info);
    QImage image;
    // The check on load decodes no pixels, so damaged image data can first show up here.
    if (!embedded.Reader().read(&image) || image.size() != QSize(info.width, info.height)) {
        throw MalformedFileError(
            std::string("The BMP file's embedded ") + KindName(info) +
            " image cannot be decoded: " + embedded.Reader().errorString().toStdString() + ".");
    }
    return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace bmpdpi
