/*
 * Turns a bitmap stored without a file header into decoded pixels by rebuilding the BMP file it
 * would have been and passing that to the ordinary BMP decoder. The layout step comes first: it
 * works out from the information header where the colour table ends, and throws if that point lies
 * past the data. The rebuilding step copies that many bytes unchecked, so it must get a layout
 * read from the same bytes. Size limits are applied once the decoder has read the header, before
 * the pixel buffer is allocated.
 */
#include "formats/dib/Dib.h"

#include <string>

#include "formats/bmp/BmpFormat.h"
#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi::dib {

namespace {

// A colour table never needs more entries than a 16-bit index can reach.
constexpr std::uint64_t kMaxColourTableEntries = 65536;

}  // namespace

DibLayout ReadDibLayout(std::span<const std::uint8_t> info) {
    if (info.size() < 4) {
        throw MalformedFileError("The embedded bitmap is too short to hold a header.");
    }
    DibLayout layout;
    layout.headerSize = bytes::U32(info, 0);
    if (!bmp::IsKnownHeaderSize(layout.headerSize)) {
        throw UnsupportedFormatError("The embedded bitmap has a header of " +
                                     std::to_string(layout.headerSize) +
                                     " bytes, which no bitmap format uses.");
    }
    // From here on the whole declared header is known to be inside info, so the field reads below
    // need only compare offsets with headerSize.
    if (layout.headerSize > info.size()) {
        throw MalformedFileError("The embedded bitmap's header of " +
                                 std::to_string(layout.headerSize) + " bytes runs past its data (" +
                                 std::to_string(info.size()) + " bytes).");
    }
    std::uint64_t colours = 0;
    std::uint64_t bytesPerColour = 4;
    std::uint64_t maskBytes = 0;
    if (layout.headerSize == bmp::kCoreHeaderSize) {
        layout.width = bytes::U16(info, 4);
        layout.height = bytes::U16(info, 6);
        layout.bitsPerPixel = bytes::U16(info, 10);
        // Colour entries after the core header take 3 bytes, not 4, and the header has no count,
        // so the depth alone sets it: 8 bits give 256 entries, 768 bytes.
        bytesPerColour = 3;
        if (layout.bitsPerPixel <= 8) {
            colours = std::uint64_t{1} << layout.bitsPerPixel;
        }
    } else {
        layout.width = bytes::S32(info, 4);
        layout.height = bytes::S32(info, 8);
        layout.bitsPerPixel = bytes::U16(info, 14);
        // A header too short to hold a field gets its default: uncompressed here, and a colour
        // count of 0 below.
        layout.compression = layout.headerSize >= 20 ? bytes::U32(info, 16) : bmp::kCompressionRgb;
        const std::uint32_t coloursUsed = layout.headerSize >= 36 ? bytes::U32(info, 32) : 0;
        // A stored count of 0 means a full table at palette depths, so 4 bits give 16 entries. At
        // other depths the stored count stands, since a table present there still pushes the bits
        // further back.
        if (layout.bitsPerPixel >= 1 && layout.bitsPerPixel <= 8 && coloursUsed == 0) {
            colours = std::uint64_t{1} << layout.bitsPerPixel;
        } else {
            colours = coloursUsed;
        }
        // The three (or four) mask words follow only the 40-byte header; later headers hold them.
        if (layout.headerSize == bmp::kInfoHeaderSize) {
            if (layout.compression == bmp::kCompressionBitFields) {
                maskBytes = 12;
            } else if (layout.compression == bmp::kCompressionAlphaBitFields) {
                maskBytes = 16;
            }
        }
    }
    if (colours > kMaxColourTableEntries) {
        throw MalformedFileError("The embedded bitmap claims a colour table of " +
                                 std::to_string(colours) + " entries.");
    }
    // A 40-byte header with 256 colours and no masks gives 40 + 0 + 256 * 4 = 1064.
    const std::uint64_t bitsOffset = layout.headerSize + maskBytes + colours * bytesPerColour;
    if (bitsOffset > info.size()) {
        throw MalformedFileError("The embedded bitmap's colour table runs past its data.");
    }
    layout.bitsOffset = static_cast<std::size_t>(bitsOffset);
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::uint64_t width =
        layout.width < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(layout.width))
                         : static_cast<std::uint64_t>(layout.width);
    // Rounds the row's bits up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31)
    // / 32 = 4 words, 16 bytes.
    layout.rowStrideBytes = (width * layout.bitsPerPixel + 31) / 32 * 4;
    return layout;
}

std::vector<std::uint8_t> MakeBmpFileImage(std::span<const std::uint8_t> info,
                                           const DibLayout& layout,
                                           std::span<const std::uint8_t> bits) {
    const std::uint64_t total =
        bmp::kFileHeaderSize + std::uint64_t{layout.bitsOffset} + bits.size();
    // The file header stores the total in 32 bits, so a larger one could not be written below.
    if (total > 0xFFFFFFFFu) {
        throw UnsupportedFormatError("The embedded bitmap is larger than 4 GiB.");
    }
    std::vector<std::uint8_t> image;
    image.reserve(static_cast<std::size_t>(total));
    // Appends the low 32 bits, lowest byte first, as BMP stores its numbers.
    const auto put32 = [&image](std::uint64_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            image.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    image.push_back('B');
    image.push_back('M');
    put32(total);
    put32(0);  // bfReserved1, bfReserved2
    // The pixel offset counts from the start of the file, so the file header's own size is added
    // to the layout's offset.
    put32(bmp::kFileHeaderSize + layout.bitsOffset);
    image.insert(image.end(), info.begin(),
                 info.begin() + static_cast<std::ptrdiff_t>(layout.bitsOffset));
    image.insert(image.end(), bits.begin(), bits.end());
    return image;
}

DibPixels DecodeBmpFileImage(std::span<const std::uint8_t> bmpFileImage) {
    const bmp::BmpDecoder decoder(bmpFileImage);
    const bmp::BmpInfo& info = decoder.Info();
    // Both sides and their product are bounded: 4096 x 4096 is exactly the pixel limit and passes,
    // while 32768 x 32768 passes the side test but not the product.
    if (info.width <= 0 || info.height <= 0 || info.width > kMaxDibSidePixels ||
        info.height > kMaxDibSidePixels ||
        static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height) >
            kMaxDibPixels) {
        throw UnsupportedFormatError("The embedded bitmap of " + std::to_string(info.width) +
                                     " x " + std::to_string(info.height) +
                                     " pixels is larger than this program shows.");
    }
    DibPixels pixels;
    pixels.width = info.width;
    pixels.height = info.height;
    pixels.hasAlpha = decoder.HasAlpha();
    // The buffer holds exactly width * height pixels, which is why the row stride given to
    // DecodeRegion is the width.
    pixels.argb.assign(static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height),
                       0);
    decoder.DecodeRegion({0, 0, info.width, info.height}, pixels.argb.data(),
                         static_cast<std::size_t>(info.width));
    return pixels;
}

DibPixels DecodeDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits) {
    const DibLayout layout = ReadDibLayout(info);
    return DecodeBmpFileImage(MakeBmpFileImage(info, layout, bits));
}

DibPixels DecodePackedDib(std::span<const std::uint8_t> packed) {
    const DibLayout layout = ReadDibLayout(packed);
    // ReadDibLayout has ensured that bitsOffset is at most packed.size(), which subspan requires.
    return DecodeBmpFileImage(MakeBmpFileImage(packed, layout, packed.subspan(layout.bitsOffset)));
}

}  // namespace bmpdpi::dib
