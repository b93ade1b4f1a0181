#include "formats/bmp/EmbeddedImageHeader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "formats/core/Errors.h"

namespace bmpdpi::bmp {

namespace {

// Bytes read from the file at a time while walking the chunks or segments.
constexpr std::size_t kReadBlockBytes = std::size_t{64} << 10;

constexpr std::uint32_t kPngIhdr = 0x49484452;  // "IHDR"
constexpr std::uint32_t kPngIdat = 0x49444154;  // "IDAT"

constexpr std::uint8_t kJpegMarkerPrefix = 0xFF;
constexpr std::uint8_t kJpegSoi = 0xD8;
constexpr std::uint8_t kJpegEoi = 0xD9;
constexpr std::uint8_t kJpegSos = 0xDA;
constexpr std::uint8_t kJpegTem = 0x01;
constexpr std::uint8_t kJpegFirstRst = 0xD0;
constexpr std::uint8_t kJpegLastRst = 0xD7;
constexpr std::uint8_t kJpegFirstSof = 0xC0;
constexpr std::uint8_t kJpegLastSof = 0xCF;
// In the SOFn range but not frame headers: DHT, JPG (reserved) and DAC.
constexpr std::uint8_t kJpegDht = 0xC4;
constexpr std::uint8_t kJpegJpg = 0xC8;
constexpr std::uint8_t kJpegDac = 0xCC;
constexpr std::size_t kJpegLengthBytes = 2;
constexpr std::size_t kJpegFrameHeightOffset = 3;  // after the length and the precision
constexpr std::size_t kJpegFrameSizeBytes = 7;     // length, precision, height, width

// The embedded file as a sequence of bytes, read from the file around it a block at a time.
class EmbeddedBytes {
  public:
    EmbeddedBytes(std::uint64_t start, std::uint64_t size, const ReadFileAt& read)
        : start_(start), size_(size), read_(read) {}

    std::uint64_t Size() const { return size_; }

    // The byte at offset (from the start of the embedded file), or nothing past its end.
    std::optional<std::uint8_t> At(std::uint64_t offset) {
        if (offset >= size_) {
            return std::nullopt;
        }
        if (offset < blockStart_ || offset >= blockStart_ + block_.size()) {
            blockStart_ = offset;
            block_.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlockBytes, size_ - offset)));
            block_.resize(read_(start_ + offset, block_.data(), block_.size()));
            if (block_.empty()) {
                return std::nullopt;
            }
        }
        return block_[static_cast<std::size_t>(offset - blockStart_)];
    }

    // count bytes as one big-endian number, or nothing when they run past the end.
    std::optional<std::uint32_t> BigEndian(std::uint64_t offset, std::size_t count) {
        std::uint32_t value = 0;
        for (std::size_t index = 0; index < count; ++index) {
            const std::optional<std::uint8_t> byte = At(offset + index);
            if (!byte) {
                return std::nullopt;
            }
            value = value << 8 | *byte;
        }
        return value;
    }

    template <std::size_t N>
    bool StartsWith(const std::uint8_t (&signature)[N]) {
        for (std::size_t index = 0; index < N; ++index) {
            if (At(index) != signature[index]) {
                return false;
            }
        }
        return true;
    }

  private:
    std::uint64_t start_;
    std::uint64_t size_;
    const ReadFileAt& read_;
    std::uint64_t blockStart_ = 0;
    std::vector<std::uint8_t> block_;
};

// The image checked: how messages name it, and the size the file around it gives it.
struct Subject {
    std::string what;  // such as "The BMP file's embedded PNG image"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string sizeFrom;  // such as "its header"
};

[[noreturn]] void ThrowTruncated(const Subject& subject) {
    throw MalformedFileError(subject.what +
                             " is cut short: a part of it runs past the end of the file.");
}

void CheckSize(const Subject& subject, std::uint32_t width, std::uint32_t height) {
    if (width != subject.width || height != subject.height) {
        throw MalformedFileError(subject.what + " is " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels, but " + subject.sizeFrom +
                                 " says " + std::to_string(subject.width) + " x " +
                                 std::to_string(subject.height) + ".");
    }
}

// The image's size is the header's by now (CheckSize).
void CheckBudget(const char* kind, const BmpInfo& info) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height);
    const std::string size = std::to_string(info.width) + " x " + std::to_string(info.height);
    if (pixels * 4 > std::max<std::uint64_t>(kMinEmbeddedBudgetBytes,
                                             info.pixelDataSize * kMaxEmbeddedExpansion)) {
        throw MalformedFileError(std::string("The BMP file's embedded ") + kind + " image claims " +
                                 size + " pixels, more than its " +
                                 std::to_string(info.pixelDataSize) + " bytes of data can hold.");
    }
    if (pixels > kMaxDecodedPixels) {
        throw UnsupportedFormatError(std::string("The BMP file's embedded ") + kind + " image of " +
                                     size + " pixels is larger than this program decodes (" +
                                     std::to_string(kMaxDecodedPixels) + " pixels).");
    }
}

void CheckPng(EmbeddedBytes& data, const Subject& subject) {
    std::uint64_t offset = sizeof kPngSignature;
    bool first = true;
    bool imageDataSeen = false;
    while (true) {
        const std::optional<std::uint32_t> length = data.BigEndian(offset, 4);
        const std::optional<std::uint32_t> type = data.BigEndian(offset + 4, 4);
        if (!length || !type) {
            ThrowTruncated(subject);
        }
        const std::uint64_t chunkEnd =
            offset + kPngChunkLengthAndTypeBytes + *length + kPngChunkCrcBytes;
        if (first) {
            if (*type != kPngIhdr || *length != kPngIhdrDataBytes) {
                throw MalformedFileError(subject.what +
                                         " does not start with its header chunk (IHDR).");
            }
            if (chunkEnd > data.Size()) {
                ThrowTruncated(subject);
            }
            const std::uint64_t fields = offset + kPngChunkLengthAndTypeBytes;
            CheckSize(subject, *data.BigEndian(fields, 4), *data.BigEndian(fields + 4, 4));
            first = false;
        } else if (*type == kPngIdat) {
            imageDataSeen = true;
        }
        if (chunkEnd > data.Size()) {
            ThrowTruncated(subject);
        }
        // Readers read the chunk after the image data (IEND at the latest) to know that the
        // image data has ended.
        if (imageDataSeen && *type != kPngIdat) {
            return;
        }
        offset = chunkEnd;
    }
}

bool IsJpegFrameHeader(std::uint8_t marker) {
    return marker >= kJpegFirstSof && marker <= kJpegLastSof && marker != kJpegDht &&
           marker != kJpegJpg && marker != kJpegDac;
}

void CheckJpeg(EmbeddedBytes& data, const Subject& subject) {
    std::uint64_t offset = 2;  // after SOI
    bool frameSeen = false;
    while (true) {
        // As JPEG readers do: bytes before a marker are skipped, as are fill bytes (0xFF) and
        // 0xFF 0x00, which is no marker.
        std::optional<std::uint8_t> marker;
        while (true) {
            const std::optional<std::uint8_t> byte = data.At(offset++);
            if (!byte) {
                ThrowTruncated(subject);
            }
            if (*byte != kJpegMarkerPrefix) {
                continue;
            }
            std::optional<std::uint8_t> next = data.At(offset);
            while (next == kJpegMarkerPrefix) {
                next = data.At(++offset);
            }
            if (!next) {
                ThrowTruncated(subject);
            }
            ++offset;
            if (*next != 0) {
                marker = next;
                break;
            }
        }
        if (*marker == kJpegEoi || *marker == kJpegSoi) {
            throw MalformedFileError(subject.what +
                                     " has no image data: it ends before its first scan.");
        }
        if (*marker == kJpegTem || (*marker >= kJpegFirstRst && *marker <= kJpegLastRst)) {
            continue;  // standalone markers, without a length
        }
        const std::optional<std::uint32_t> length = data.BigEndian(offset, kJpegLengthBytes);
        if (!length || *length < kJpegLengthBytes || offset + *length > data.Size()) {
            ThrowTruncated(subject);
        }
        if (IsJpegFrameHeader(*marker)) {
            if (*length < kJpegFrameSizeBytes) {
                ThrowTruncated(subject);
            }
            const std::uint32_t height = *data.BigEndian(offset + kJpegFrameHeightOffset, 2);
            const std::uint32_t width = *data.BigEndian(offset + kJpegFrameHeightOffset + 2, 2);
            CheckSize(subject, width, height);
            frameSeen = true;
        } else if (*marker == kJpegSos) {
            if (!frameSeen) {
                throw MalformedFileError(subject.what + " starts a scan before its frame header.");
            }
            return;
        }
        offset += *length;
    }
}

// Reads from bytes held in memory as from a file.
ReadFileAt ReaderOver(std::span<const std::uint8_t> file) {
    return [file](std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
        if (offset >= file.size()) {
            return std::size_t{0};
        }
        const std::size_t available =
            std::min<std::size_t>(count, file.size() - static_cast<std::size_t>(offset));
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), available, bytes);
        return available;
    };
}

}  // namespace

void CheckEmbeddedImageHeader(const BmpInfo& info, const ReadFileAt& read) {
    const bool png = info.encoding == PixelEncoding::Png;
    if (!png && info.encoding != PixelEncoding::Jpeg) {
        return;
    }
    const Subject subject{
        std::string("The BMP file's embedded ") + (png ? "PNG" : "JPEG") + " image",
        static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height),
        "its header"};
    EmbeddedBytes data(info.pixelDataOffset, info.pixelDataSize, read);
    if (png ? !data.StartsWith(kPngSignature) : !data.StartsWith(kJpegSignature)) {
        throw MalformedFileError(std::string("The BMP file says it holds a ") +
                                 (png ? "PNG" : "JPEG") + " image, but its pixel data is not one.");
    }
    if (png) {
        CheckPng(data, subject);
    } else {
        CheckJpeg(data, subject);
    }
    CheckBudget(png ? "PNG" : "JPEG", info);
}

void CheckEmbeddedImageHeader(const BmpInfo& info, std::span<const std::uint8_t> file) {
    CheckEmbeddedImageHeader(info, ReaderOver(file));
}

void CheckPngChunks(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
                    const std::string& what) {
    const Subject subject{what, width, height, "its header"};
    const ReadFileAt read = ReaderOver(png);
    EmbeddedBytes data(0, png.size(), read);
    if (!data.StartsWith(kPngSignature)) {
        throw MalformedFileError(what + " does not start with the PNG signature.");
    }
    CheckPng(data, subject);
}

}  // namespace bmpdpi::bmp
