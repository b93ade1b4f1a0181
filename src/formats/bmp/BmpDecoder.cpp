// Palette reading and the decoding of uncompressed rows: indexed, bit-field, 24-bit and 64-bit.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "formats/bmp/BmpFormat.h"
#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi::bmp {

namespace {

constexpr std::uint32_t kOpaque = 0xFF000000u;

// One channel under a bit-field mask, scaled exactly to 0..255 (a 5-bit 31 gives 255). An absent
// channel (mask 0) reads as 0. Channels of up to 8 bits, nearly all in practice, go through a
// table.
class Channel {
  public:
    // Fills the table once so that Scale() needs no division per pixel. A mask of 0 needs its own
    // values: countr_zero(0) is 32, and shifting a 32-bit value by 32 is undefined, while a
    // maximum of 1 keeps Exact() from dividing by zero. maximum_ must be declared before
    // useTable_, which is initialized from it.
    explicit Channel(std::uint32_t mask)
        : mask_(mask),
          shift_(mask == 0 ? 0 : std::countr_zero(mask)),
          maximum_(mask == 0 ? 1 : mask >> std::countr_zero(mask)),
          useTable_(maximum_ <= 0xFF) {
        if (useTable_) {
            for (std::uint64_t value = 0; value <= maximum_; ++value) {
                table_[value] = static_cast<std::uint8_t>(Exact(value));
            }
        }
    }

    std::uint32_t Scale(std::uint32_t pixel) const {
        const std::uint64_t value = (pixel & mask_) >> shift_;
        return useTable_ ? table_[value] : Exact(value);
    }

  private:
    // Adding half the divisor rounds to the nearest level: a 5-bit 16 gives (16 * 255 + 15) / 31 =
    // 132. The arithmetic is 64-bit because a mask may cover all 32 bits, whose values times 255
    // overflow 32 bits.
    std::uint32_t Exact(std::uint64_t value) const {
        return static_cast<std::uint32_t>((value * 255 + maximum_ / 2) / maximum_);
    }

    std::uint32_t mask_;
    int shift_;
    std::uint64_t maximum_;
    bool useTable_;
    std::array<std::uint8_t, 256> table_{};
};

// 64-bit pixels hold linear light as signed 2.13 fixed point; screens want sRGB.
std::uint32_t LinearFixedToSrgb(std::uint16_t raw) {
    // One entry for each step from 0.0 to 1.0, both included, hence 8193 and not 8192. The table
    // is built on the first call and shared by later ones, so std::pow does not run for each
    // pixel.
    static const std::array<std::uint8_t, 8193> table = [] {
        std::array<std::uint8_t, 8193> values{};
        for (std::size_t index = 0; index < values.size(); ++index) {
            const double linear = static_cast<double>(index) / 8192.0;
            const double encoded =
                linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
            values[index] = static_cast<std::uint8_t>(std::lround(encoded * 255.0));
        }
        return values;
    }();
    // The raw bits are reread as signed, then held to the range of the table: 0xFFFF is -1 and
    // gives 0, 0x4000 is 2.0 and gives 255. Without the clamp a negative value would become a huge
    // index.
    const auto value = static_cast<std::int16_t>(raw);
    return table[static_cast<std::size_t>(std::clamp<int>(value, 0, 8192))];
}

// Alpha is coverage, not light, so it is scaled in a straight line without the sRGB curve: 4096
// (0.5) gives 128 here, but 188 as a colour.
std::uint32_t LinearFixedToAlpha(std::uint16_t raw) {
    const auto value = std::clamp<int>(static_cast<std::int16_t>(raw), 0, 8192);
    return static_cast<std::uint32_t>((value * 255 + 4096) / 8192);
}

}  // namespace

// The whole file is passed as the prefix, so ParseHeaders() has every byte it may ask for. It
// raises an error before any pixel is read, and the offsets and sizes it leaves in info_ are what
// the unchecked reads below rely on. file_ and info_ must be set before the body runs.
BmpDecoder::BmpDecoder(std::span<const std::uint8_t> file)
    : file_(file), info_(ParseHeaders(file, file.size())) {
    switch (info_.encoding) {
        case PixelEncoding::Indexed:
        case PixelEncoding::Rle8:
        case PixelEncoding::Rle4: {
            const std::size_t size = std::size_t{1} << info_.bitsPerPixel;
            // One entry for every index the bit depth can express, so lookups need no bounds check
            // even when the file's palette is shorter.
            palette_.assign(size, kOpaque);
            const std::size_t entries = std::min<std::size_t>(info_.paletteEntries, size);
            if (entries == 0) {
                // A file without any palette entries: show grey levels, black to white, which is
                // what the commonest such files (1-bit masks) mean.
                for (std::size_t index = 0; index < size; ++index) {
                    // A 2-bit picture gets 0, 85, 170 and 255. The smallest size is 2, for 1 bit,
                    // so the divisor is not 0.
                    const auto level = static_cast<std::uint32_t>(index * 255 / (size - 1));
                    palette_[index] = kOpaque | level << 16 | level << 8 | level;
                }
            }
            for (std::size_t index = 0; index < entries; ++index) {
                // RGBQUAD / RGBTRIPLE: blue, green, red (, reserved).
                const std::size_t at = info_.paletteOffset + index * info_.paletteEntrySize;
                // Only the first three bytes of an entry are read, so the same code serves 3-byte
                // and 4-byte entries and the reserved byte never becomes alpha.
                palette_[index] = kOpaque | static_cast<std::uint32_t>(file[at + 2]) << 16 |
                                  static_cast<std::uint32_t>(file[at + 1]) << 8 | file[at];
            }
            break;
        }
        default:
            break;
    }
    // Many writers set an alpha mask but leave every alpha value 0; such a picture is meant to be
    // opaque, not invisible. The scan reads the pixel data once and stops at the first pixel
    // with any alpha.
    alphaUsed_ = info_.alphaMask != 0 && AnyAlpha();
    hasAlpha_ = alphaUsed_ || info_.encoding == PixelEncoding::Rgb64 ||
                info_.encoding == PixelEncoding::Rle8 || info_.encoding == PixelEncoding::Rle4 ||
                info_.encoding == PixelEncoding::Rle24;
}

// Runs only with a non-zero alpha mask, which ParseHeaders() sets only for 16-bit and 32-bit
// BitFields pictures, so a pixel is 2 or 4 bytes. Rows are scanned in file order, since their
// direction does not change the answer, and padding is left out because the last row may lack it.
bool BmpDecoder::AnyAlpha() const {
    const std::size_t bytesPerPixel = info_.bitsPerPixel / 8u;
    const std::size_t rowBytes = static_cast<std::size_t>(info_.width) * bytesPerPixel;
    for (std::int32_t row = 0; row < info_.height; ++row) {
        const auto rowData = file_.subspan(static_cast<std::size_t>(
            info_.pixelDataOffset + static_cast<std::uint64_t>(row) * info_.rowStrideBytes));
        for (std::size_t at = 0; at < rowBytes; at += bytesPerPixel) {
            const std::uint32_t value =
                bytesPerPixel == 2 ? bytes::U16(rowData, at) : bytes::U32(rowData, at);
            if ((value & info_.alphaMask) != 0) {
                return true;
            }
        }
    }
    return false;
}

std::span<const std::uint8_t> BmpDecoder::EmbeddedImage() const {
    if (!IsEmbeddedImage()) {
        return {};
    }
    // The span runs to the end of the file, so bytes that follow the embedded image are included.
    return file_.subspan(info_.pixelDataOffset, static_cast<std::size_t>(info_.pixelDataSize));
}

std::span<const std::uint8_t> BmpDecoder::EmbeddedProfile() const {
    if (info_.embeddedProfileSize == 0) {
        return {};
    }
    return file_.subspan(static_cast<std::size_t>(info_.embeddedProfileOffset),
                         info_.embeddedProfileSize);
}

void BmpDecoder::DecodeRegion(PixelRect region, std::uint32_t* out,
                              std::size_t strideInPixels) const {
    // The subtraction comes after x and y are known not to be negative, so it cannot overflow, as
    // region.x + region.width could.
    if (region.x < 0 || region.y < 0 || region.width < 0 || region.height < 0 ||
        region.width > info_.width - region.x || region.height > info_.height - region.y) {
        throw RangeError("The region to decode lies outside the " + std::to_string(info_.width) +
                         " x " + std::to_string(info_.height) + " picture.");
    }
    if (region.width == 0 || region.height == 0) {
        return;
    }
    switch (info_.encoding) {
        case PixelEncoding::Rle8:
        case PixelEncoding::Rle4:
        case PixelEncoding::Rle24:
            DecodeRunLength(region, out, strideInPixels);
            return;
        case PixelEncoding::Jpeg:
        case PixelEncoding::Png:
            throw UnsupportedFormatError(
                "The BMP file holds an embedded JPEG or PNG image, which this decoder does not "
                "decode itself.");
        default:
            DecodeUncompressed(region, out, strideInPixels);
            return;
    }
}

// Relies on DecodeRegion() for the bounds of region and on ParseHeaders() for the rows lying
// inside the file; nothing is checked again here. Each output row finds its row in the file, then
// one loop for the encoding expands its pixels.
void BmpDecoder::DecodeUncompressed(PixelRect region, std::uint32_t* out,
                                    std::size_t strideInPixels) const {
    const Channel red(info_.redMask);
    const Channel green(info_.greenMask);
    const Channel blue(info_.blueMask);
    // An ignored alpha mask is replaced by 0, which makes the channel read as 0 and leaves
    // opaqueBits to supply the alpha byte.
    const Channel alpha(alphaUsed_ ? info_.alphaMask : 0);
    // Without alpha every pixel is opaque.
    const std::uint32_t opaqueBits = alphaUsed_ ? 0 : kOpaque;
    const unsigned bits = info_.bitsPerPixel;
    // The condition keeps the shift below 32, since 1u << 32 is undefined; deeper pixels do not
    // use the mask.
    const std::uint32_t indexMask = bits <= 8 ? (1u << bits) - 1 : 0;
    const auto first = static_cast<std::size_t>(region.x);
    const auto count = static_cast<std::size_t>(region.width);
    for (std::int32_t row = 0; row < region.height; ++row) {
        const std::int32_t y = region.y + row;
        // Rows are stored bottom-up unless topDown is set: in a picture 100 rows high, y = 0 is
        // then file row 99.
        const std::uint64_t fileRow =
            static_cast<std::uint64_t>(info_.topDown ? y : info_.height - 1 - y);
        const auto rowData = file_.subspan(
            static_cast<std::size_t>(info_.pixelDataOffset + fileRow * info_.rowStrideBytes));
        std::uint32_t* target = out + static_cast<std::size_t>(row) * strideInPixels;
        switch (info_.encoding) {
            case PixelEncoding::Indexed:
                for (std::size_t column = 0; column < count; ++column) {
                    const std::size_t bitOffset = (first + column) * bits;
                    // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 3
                    // starts at bit 12: byte 1, shift 0, the low half. At 8 bits the shift is
                    // always 0.
                    const unsigned shift = 8 - bits - static_cast<unsigned>(bitOffset % 8);
                    target[column] =
                        palette_[(static_cast<unsigned>(rowData[bitOffset / 8]) >> shift) &
                                 indexMask];
                }
                break;
            case PixelEncoding::BitFields:
                for (std::size_t column = 0; column < count; ++column) {
                    const std::size_t x = first + column;
                    const std::uint32_t value =
                        bits == 16 ? bytes::U16(rowData, x * 2) : bytes::U32(rowData, x * 4);
                    target[column] = opaqueBits | alpha.Scale(value) << 24 |
                                     red.Scale(value) << 16 | green.Scale(value) << 8 |
                                     blue.Scale(value);
                }
                break;
            case PixelEncoding::Rgb24:
                for (std::size_t column = 0; column < count; ++column) {
                    const std::uint8_t* pixel = rowData.data() + (first + column) * 3;
                    target[column] = kOpaque | static_cast<std::uint32_t>(pixel[2]) << 16 |
                                     static_cast<std::uint32_t>(pixel[1]) << 8 | pixel[0];
                }
                break;
            case PixelEncoding::Rgb64:
                for (std::size_t column = 0; column < count; ++column) {
                    const std::size_t at = (first + column) * 8;
                    target[column] = LinearFixedToAlpha(bytes::U16(rowData, at + 6)) << 24 |
                                     LinearFixedToSrgb(bytes::U16(rowData, at + 4)) << 16 |
                                     LinearFixedToSrgb(bytes::U16(rowData, at + 2)) << 8 |
                                     LinearFixedToSrgb(bytes::U16(rowData, at));
                }
                break;
            // DecodeRegion() sends the run-length and embedded encodings elsewhere.
            default:
                break;
        }
    }
}

}  // namespace bmpdpi::bmp
