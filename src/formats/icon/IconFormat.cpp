/*
 * Checks icon and cursor files held in memory, chooses the image to draw and decodes those stored
 * as bitmaps. ParseIconFile validates the directory and takes each entry's size and depth from the
 * image's own header, PNG or DIB; BestEntryIndex then compares those values. DecodeDibEntry works
 * from the same file bytes and a parsed entry, whose range it does not check again. It reads the
 * DIB layout anew through ReadDibEntryLayout, because IconEntry does not keep it, and combines the
 * colour rows with stored alpha or the AND mask.
 */
#include "formats/icon/IconFormat.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi::ico {

namespace {

// Offsets from the start of the PNG: 8 signature bytes and a 4-byte chunk length put the type at
// 12 and its data at 16. All of them lie below kPngHeaderEnd, so one size check covers every read.
constexpr std::size_t kPngIhdrTypeOffset = 12;
constexpr std::size_t kPngWidthOffset = 16;
constexpr std::size_t kPngHeightOffset = 20;
constexpr std::size_t kPngBitDepthOffset = 24;
constexpr std::size_t kPngColourTypeOffset = 25;
// BITMAPINFOHEADER.biSizeImage, present in every header of 24 bytes or more.
constexpr std::size_t kDibSizeImageOffset = 20;

// Counts from 1 for the reader of the message: index 0 is "image 1 of the icon".
std::string EntryName(std::size_t index) {
    return "image " + std::to_string(index + 1) + " of the icon";
}

bool IsPng(std::span<const std::uint8_t> image) {
    return image.size() >= kPngSignatureSize &&
           std::equal(std::begin(png::kPngSignature), std::end(png::kPngSignature), image.begin());
}

// Depth times channels: RGBA at 8 bits gives 32, at 16 bits 64. An unknown colour type gives 0
// instead of an error, so the entry loses to one of equal area with a known depth.
std::uint16_t PngBitsPerPixel(std::uint8_t bitDepth, std::uint8_t colourType) {
    switch (colourType) {
        case 0:
            return bitDepth;  // grey
        case 2:
            return bitDepth * 3;  // RGB
        case 3:
            return bitDepth;  // palette
        case 4:
            return bitDepth * 2;  // grey and alpha
        case 6:
            return bitDepth * 4;  // RGBA
        default:
            return 0;
    }
}

// Takes 64-bit values so that a PNG side of 2^31 or more is reported as it stands and not as a
// negative number. Once this returns, both sides lie in 1 to 4096, which the later casts and
// products rely on.
void CheckSize(std::int64_t width, std::int64_t height, const std::string& name) {
    if (width <= 0 || height <= 0) {
        throw MalformedFileError(name + " has a size of " + std::to_string(width) + " x " +
                                 std::to_string(height) + " pixels.");
    }
    if (width > kMaxIconSidePixels || height > kMaxIconSidePixels) {
        throw UnsupportedFormatError(name + " is " + std::to_string(width) + " x " +
                                     std::to_string(height) + " pixels, larger than the " +
                                     std::to_string(kMaxIconSidePixels) + " x " +
                                     std::to_string(kMaxIconSidePixels) + " supported.");
    }
}

void ReadPngHeader(std::span<const std::uint8_t> image, IconEntry& entry, const std::string& name) {
    // The size test must come first, as the comparison reads bytes 12 to 15.
    if (image.size() < kPngHeaderEnd ||
        !std::equal(image.begin() + kPngIhdrTypeOffset, image.begin() + kPngIhdrTypeOffset + 4,
                    std::begin("IHDR"))) {
        throw MalformedFileError(name + " is a PNG image without a complete IHDR header.");
    }
    const std::uint32_t width = bytes::U32BigEndian(image, kPngWidthOffset);
    const std::uint32_t height = bytes::U32BigEndian(image, kPngHeightOffset);
    CheckSize(width, height, name);
    entry.encoding = EntryEncoding::Png;
    entry.width = static_cast<std::int32_t>(width);
    entry.height = static_cast<std::int32_t>(height);
    entry.bitsPerPixel = PngBitsPerPixel(image[kPngBitDepthOffset], image[kPngColourTypeOffset]);
}

// The layout as the header gives it, beside the figures that hold for the icon's picture.
// layout.height keeps the doubled value; code that wants the picture's rows uses height.
struct DibEntryLayout {
    dib::DibLayout layout;
    std::int32_t height = 0;  // of the picture: half the header's, which counts the mask too
    std::uint64_t xorBytes = 0;
    std::uint64_t andStrideBytes = 0;
};

DibEntryLayout ReadDibEntryLayout(std::span<const std::uint8_t> image, const std::string& name) {
    DibEntryLayout result;
    // The error is raised again as the same type, with the entry's name in front, so callers can
    // still tell a damaged image from an unsupported one.
    try {
        result.layout = dib::ReadDibLayout(image);
    } catch (const MalformedFileError& error) {
        throw MalformedFileError(name + ": " + error.what());
    } catch (const UnsupportedFormatError& error) {
        throw UnsupportedFormatError(name + ": " + error.what());
    }
    const dib::DibLayout& layout = result.layout;
    // Tested before halving, since -1 / 2 is 0 and would be reported as an empty picture instead.
    if (layout.height < 0) {
        throw MalformedFileError(name + " stores its rows top-down, which icons cannot.");
    }
    // A 32 x 32 icon has 64 in its header: 32 colour rows and 32 mask rows. A header height of 1
    // becomes 0 and is refused by CheckSize.
    result.height = layout.height / 2;
    CheckSize(layout.width, result.height, name);
    if (layout.compression != bmp::kCompressionRgb &&
        layout.compression != bmp::kCompressionBitFields) {
        throw UnsupportedFormatError(name + " uses BMP compression " +
                                     std::to_string(layout.compression) +
                                     ", which icons do not use and this program does not show.");
    }
    result.xorBytes = layout.rowStrideBytes * static_cast<std::uint64_t>(result.height);
    // One bit per pixel, rounded up to whole 4-byte units: a width of 48 gives 79 / 32 = 2 units,
    // so 8 bytes a row.
    result.andStrideBytes = (static_cast<std::uint64_t>(layout.width) + 31) / 32 * 4;
    // Only the colour rows have to be present. A missing mask is accepted here and dealt with in
    // DecodeDibEntry.
    if (!bytes::Fits(layout.bitsOffset, result.xorBytes, image.size())) {
        throw MalformedFileError(name + ": its pixels run past the end of its data.");
    }
    return result;
}

}  // namespace

IconDirectory ParseIconFile(std::span<const std::uint8_t> file) {
    if (file.size() < kIconDirSize) {
        throw MalformedFileError("The file is too short to be an icon (" +
                                 std::to_string(file.size()) + " bytes).");
    }
    IconDirectory directory;
    const std::uint16_t reserved = bytes::U16(file, 0);
    directory.type = bytes::U16(file, 2);
    const std::uint16_t count = bytes::U16(file, 4);
    if (reserved != 0 || (directory.type != kTypeIcon && directory.type != kTypeCursor)) {
        throw MalformedFileError(
            "This is not an icon: its directory does not start with 0, then 1 (icon) or 2 "
            "(cursor).");
    }
    if (count == 0) {
        throw MalformedFileError("The icon holds no images.");
    }
    if (count > kMaxIconEntries) {
        throw UnsupportedFormatError("The icon lists " + std::to_string(count) +
                                     " images, more than the " + std::to_string(kMaxIconEntries) +
                                     " supported.");
    }
    // Three images end the directory at 6 + 3 * 16 = 54. Checking this end once, before the loop,
    // keeps all the record reads below inside the file.
    const std::uint64_t directoryEnd = kIconDirSize + std::uint64_t{count} * kIconDirEntrySize;
    if (directoryEnd > file.size()) {
        throw MalformedFileError("The icon's directory of " + std::to_string(count) +
                                 " images runs past the end of the file.");
    }
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t at = kIconDirSize + index * kIconDirEntrySize;
        const std::string name = EntryName(index);
        IconEntry entry;
        // Only the byte count and the offset are used from the record; its width, height and bit
        // count are passed over in favour of the image's header.
        entry.size = bytes::U32(file, at + 8);
        entry.offset = bytes::U32(file, at + 12);
        if (entry.size == 0) {
            throw MalformedFileError(name + " has a size of 0 bytes.");
        }
        if (entry.offset < directoryEnd) {
            throw MalformedFileError(name + " starts inside the icon's directory.");
        }
        // Has to precede subspan, which does not check its range.
        if (!bytes::Fits(entry.offset, entry.size, file.size())) {
            throw MalformedFileError(name + " runs past the end of the file.");
        }
        const std::span<const std::uint8_t> image = file.subspan(entry.offset, entry.size);
        if (IsPng(image)) {
            ReadPngHeader(image, entry, name);
        } else {
            const DibEntryLayout layout = ReadDibEntryLayout(image, name);
            entry.width = layout.layout.width;
            entry.height = layout.height;
            entry.bitsPerPixel = layout.layout.bitsPerPixel;
        }
        directory.entries.push_back(entry);
    }
    return directory;
}

// Starts from entry 0 and moves only on a strictly better one, so equal entries leave the earlier
// in place. Among 32 x 32 at 8 bits, 32 x 32 at 32 bits and 16 x 16 at 32 bits, the second wins.
// An empty directory also gives 0, which is no valid index; ParseIconFile never returns one.
std::size_t BestEntryIndex(const IconDirectory& directory) {
    std::size_t best = 0;
    for (std::size_t index = 1; index < directory.entries.size(); ++index) {
        const IconEntry& candidate = directory.entries[index];
        const IconEntry& current = directory.entries[best];
        const std::uint64_t candidateArea = static_cast<std::uint64_t>(candidate.width) *
                                            static_cast<std::uint64_t>(candidate.height);
        const std::uint64_t currentArea =
            static_cast<std::uint64_t>(current.width) * static_cast<std::uint64_t>(current.height);
        if (candidateArea > currentArea ||
            (candidateArea == currentArea && candidate.bitsPerPixel > current.bitsPerPixel)) {
            best = index;
        }
    }
    return best;
}

// The entry must come from ParseIconFile on this same file and be stored as a DIB.
dib::DibPixels DecodeDibEntry(std::span<const std::uint8_t> file, const IconEntry& entry) {
    const std::span<const std::uint8_t> image = file.subspan(entry.offset, entry.size);
    const std::string name = "the icon's image";
    const DibEntryLayout entryLayout = ReadDibEntryLayout(image, name);
    const dib::DibLayout& layout = entryLayout.layout;

    // The bitmap code sees a BMP of the picture's own height, without the mask rows.
    std::vector<std::uint8_t> info(image.begin(),
                                   image.begin() + static_cast<std::ptrdiff_t>(layout.bitsOffset));
    // Writes the low width bytes of value in little-endian order: 32 over two bytes becomes 20 00
    // in hexadecimal.
    const auto put = [&info](std::size_t offset, std::uint64_t value, int width) {
        for (int index = 0; index < width; ++index) {
            info[offset + static_cast<std::size_t>(index)] =
                static_cast<std::uint8_t>(value >> (8 * index));
        }
    };
    // The core header keeps its height as 2 bytes at offset 6, the later headers as 4 bytes at
    // offset 8. Left doubled, the height would claim rows that xorBits does not hold.
    if (layout.headerSize == bmp::kCoreHeaderSize) {
        put(6, static_cast<std::uint64_t>(entryLayout.height), 2);
    } else {
        put(8, static_cast<std::uint64_t>(entryLayout.height), 4);
        // A shorter header has no such field, and writing it would overwrite the bytes that follow
        // the header.
        if (layout.headerSize >= kDibSizeImageOffset + 4) {
            put(kDibSizeImageOffset, entryLayout.xorBytes, 4);
        }
    }
    const std::span<const std::uint8_t> xorBits =
        image.subspan(layout.bitsOffset, static_cast<std::size_t>(entryLayout.xorBytes));
    dib::DibPixels pixels;
    try {
        pixels = dib::DecodeBmpFileImage(dib::MakeBmpFileImage(info, layout, xorBits));
    } catch (const MalformedFileError& error) {
        throw MalformedFileError(name + ": " + error.what());
    } catch (const UnsupportedFormatError& error) {
        throw UnsupportedFormatError(name + ": " + error.what());
    }

    const auto width = static_cast<std::size_t>(pixels.width);
    const auto height = static_cast<std::size_t>(pixels.height);
    // In a 32-bit image without masks the fourth byte of each pixel is its alpha; an image whose
    // fourth bytes are all zero predates alpha and relies on the AND mask alone.
    bool useStoredAlpha = false;
    // A single non-zero fourth byte is enough, and the search stops there. Stored alpha then
    // applies to the whole picture, including pixels whose alpha is 0.
    if (layout.bitsPerPixel == 32 && layout.compression == bmp::kCompressionRgb) {
        for (std::size_t row = 0; row < height && !useStoredAlpha; ++row) {
            const std::size_t rowStart = static_cast<std::size_t>(layout.rowStrideBytes) * row;
            for (std::size_t column = 0; column < width; ++column) {
                if (xorBits[rowStart + column * 4 + 3] != 0) {
                    useStoredAlpha = true;
                    break;
                }
            }
        }
    }
    for (std::size_t y = 0; y < height; ++y) {
        // The decoded pixels run top first, so in a picture of 32 rows output row 0 takes its
        // alpha from file row 31.
        const std::size_t fileRow = height - 1 - y;  // icons store rows bottom-up
        for (std::size_t x = 0; x < width; ++x) {
            std::uint32_t& pixel = pixels.argb[y * width + x];
            // Stored alpha replaces the top byte: 0x00123456 with alpha 0x80 becomes 0x80123456.
            // Without it, pixels are made opaque unless the decoder already found alpha, which is
            // then kept.
            if (useStoredAlpha) {
                const std::uint8_t alpha =
                    xorBits[static_cast<std::size_t>(layout.rowStrideBytes) * fileRow + x * 4 + 3];
                pixel = (pixel & 0x00FFFFFFu) | static_cast<std::uint32_t>(alpha) << 24;
            } else if (!pixels.hasAlpha) {
                pixel |= 0xFF000000u;
            }
        }
    }
    // The AND mask: one bit per pixel, rows bottom-up and padded to 4 bytes. An image cut off
    // before its mask is shown opaque, as the bits it has allow.
    const std::uint64_t maskOffset = layout.bitsOffset + entryLayout.xorBytes;
    const std::uint64_t maskBytes = entryLayout.andStrideBytes * height;
    // The mask counts only where no alpha was found, and only if it is there in full; a partial
    // one is ignored as a whole. It must run after the opaque fill above, which would otherwise
    // make the cleared pixels black.
    if (!useStoredAlpha && !pixels.hasAlpha && bytes::Fits(maskOffset, maskBytes, image.size())) {
        for (std::size_t y = 0; y < height; ++y) {
            const std::size_t rowStart = static_cast<std::size_t>(
                maskOffset + entryLayout.andStrideBytes * (height - 1 - y));
            for (std::size_t x = 0; x < width; ++x) {
                // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
                if ((image[rowStart + x / 8] >> (7 - x % 8)) & 1) {
                    // The colour goes too, so a pixel that Windows would draw by inverting the
                    // screen (mask set, colour not black) is simply transparent here.
                    pixels.argb[y * width + x] = 0;
                }
            }
        }
    }
    // Set last, because the tests above need the decoder's own answer. By now each pixel's top
    // byte holds a real alpha.
    pixels.hasAlpha = true;
    return pixels;
}

}  // namespace bmpdpi::ico
