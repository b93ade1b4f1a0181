/*
 * Vets a PNG or JPEG image carried as the pixel data of a BMP file, or a PNG held on its own, by
 * reading its structure through a small cache. The entry points wrap their source in a ReadFileAt
 * and lay an EmbeddedBytes over it, which turns offsets within the image into offsets in the file
 * around it. The chunk or marker walk then yields the image's own size, which is compared with the
 * size the caller expects. For BMP files the signature is compared before the walk, and the
 * decoding budget is applied last. Failures leave as exceptions; a normal return means the checks
 * passed.
 */
#include "formats/bmp/EmbeddedImageHeader.h"

#include <algorithm>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "formats/core/FileBytes.h"
#include "formats/jpeg/JpegMarkers.h"
#include "formats/png/PngChunks.h"

namespace bmpdpi::bmp {

namespace {

// Bytes read from the file at a time while walking the chunks or segments.
constexpr std::size_t kReadBlockBytes = std::size_t{64} << 10;

// The embedded file as the walkers read it, from the file around it a block at a time.
class EmbeddedBytes final : public FileBytes {
  public:
    // Keeps references to read and what, not copies, so both must outlive this object.
    EmbeddedBytes(std::uint64_t start, std::uint64_t size, const ReadFileAt& read,
                  const std::string& what)
        : start_(start), size_(size), read_(read), what_(what) {}

    std::uint64_t Size() const override { return size_; }

    void Read(std::uint64_t offset, std::span<std::uint8_t> bytes) const override {
        // A request larger than a block goes straight to the caller's buffer and leaves the cached
        // block as it was.
        if (bytes.size() > kReadBlockBytes) {
            ReadFromFile(offset, bytes);
            return;
        }
        // The block is reused only if it holds the whole request. With bytes 0 to 65535 cached, 8
        // bytes at offset 65530 end at 65538, so a new block is read starting at 65530.
        if (offset < blockStart_ || offset + bytes.size() > blockStart_ + block_.size()) {
            // Near the end the block shrinks to what is left of the image. This needs offset <=
            // size_, or the subtraction would wrap.
            block_.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlockBytes, size_ - offset)));
            blockStart_ = offset;
            ReadFromFile(offset, block_);
        }
        std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(offset - blockStart_),
                    bytes.size(), bytes.begin());
    }

  private:
    // The walkers read only inside Size(), which the BMP headers have checked lies inside the
    // file: a short read is a file that shrank while it was read.
    void ReadFromFile(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
        if (read_(start_ + offset, bytes.data(), bytes.size()) != bytes.size()) {
            // blockStart_ and the block's length are already set for the failed read, so the block
            // is emptied; otherwise a later Read could take its unfilled bytes for file data.
            block_.clear();
            throw TruncatedFileError(what_ + " is cut short: it ends inside its data at offset " +
                                     std::to_string(offset) + ".");
        }
    }

    // Where the image begins in the surrounding file; offsets passed to Read, and those in error
    // messages, count from here.
    std::uint64_t start_;
    std::uint64_t size_;
    const ReadFileAt& read_;
    const std::string& what_;
    // The cache is mutable because Read is const, so even const use of one object from several
    // threads would need locking.
    mutable std::uint64_t blockStart_ = 0;
    mutable std::vector<std::uint8_t> block_;
};

// The image checked: how messages name it, and the size the file around it gives it.
struct Subject {
    std::string what;  // such as "The BMP file's embedded PNG image"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string sizeFrom;  // such as "its header"
};

void CheckSize(const Subject& subject, std::uint32_t width, std::uint32_t height) {
    // Both sides must match exactly: an image of 20 x 10 is refused where 10 x 20 is expected.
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
    // The larger of the two limits applies. 100 bytes of data would earn 409,600 decoded bytes, so
    // the 1 MiB floor rules and 512 x 512 just passes; 8000 x 8000 needs 256,000,000 decoded bytes
    // and so at least 62,500 bytes of data.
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

void CheckPng(const EmbeddedBytes& data, const Subject& subject) {
    // The visitor does nothing, as only the layout the walk returns is needed here.
    const png::ChunkLayout layout =
        png::WalkChunks(data, subject.what, [](const png::Chunk&, const png::ChunkLayout&) {});
    CheckSize(subject, layout.width, layout.height);
}

void CheckJpeg(const EmbeddedBytes& data, const Subject& subject) {
    const jpeg::MarkerLayout layout =
        jpeg::WalkMarkers(data, subject.what, [](const jpeg::MarkerSegment&) {});
    CheckSize(subject, layout.width, layout.height);
}

// Whether the embedded file starts with signature.
bool StartsWith(const EmbeddedBytes& data, std::span<const std::uint8_t> signature) {
    // An image shorter than the signature is simply not a match; without this test Read would be
    // asked for bytes past Size().
    if (!data.Contains(0, signature.size())) {
        return false;
    }
    std::vector<std::uint8_t> head(signature.size());
    data.Read(0, head);
    return std::equal(head.begin(), head.end(), signature.begin());
}

// Reads from bytes held in memory as from a file.
ReadFileAt ReaderOver(std::span<const std::uint8_t> file) {
    // The lambda copies the span but not the bytes, which must stay alive as long as the reader is
    // used.
    return [file](std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
        // Tested first so that the subtraction below cannot wrap and the cast to size_t cannot
        // lose bits.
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
    const bool isPng = info.encoding == PixelEncoding::Png;
    if (!isPng && info.encoding != PixelEncoding::Jpeg) {
        return;
    }
    // Declared before data, which refers to subject.what.
    const Subject subject{
        std::string("The BMP file's embedded ") + (isPng ? "PNG" : "JPEG") + " image",
        static_cast<std::uint32_t>(info.width), static_cast<std::uint32_t>(info.height),
        "its header"};
    const EmbeddedBytes data(info.pixelDataOffset, info.pixelDataSize, read, subject.what);
    if (!StartsWith(data, isPng ? std::span<const std::uint8_t>(png::kPngSignature)
                                : std::span<const std::uint8_t>(jpeg::kJpegSignature))) {
        throw MalformedFileError(std::string("The BMP file says it holds a ") +
                                 (isPng ? "PNG" : "JPEG") +
                                 " image, but its pixel data is not one.");
    }
    if (isPng) {
        CheckPng(data, subject);
    } else {
        CheckJpeg(data, subject);
    }
    // Comes after the size comparison because it counts pixels from the BMP header's width and
    // height, which only then are known to be the image's own.
    CheckBudget(isPng ? "PNG" : "JPEG", info);
}

void CheckEmbeddedImageHeader(const BmpInfo& info, std::span<const std::uint8_t> file) {
    // The temporary reader lives until the call returns, which is as long as the reference to it
    // is used.
    CheckEmbeddedImageHeader(info, ReaderOver(file));
}

// Applies no pixel budget, unlike the check for BMP files: the chunk walk and the size comparison
// are all it does.
void CheckPngChunks(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
                    const std::string& what) {
    const Subject subject{what, width, height, "its header"};
    const ReadFileAt read = ReaderOver(png);
    CheckPng(EmbeddedBytes(0, png.size(), read, subject.what), subject);
}

}  // namespace bmpdpi::bmp
