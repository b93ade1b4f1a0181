// The file header and every kind of information header: which sizes exist, what each field
// means for that kind, and whether the fields agree with each other and with the file's size.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdio>
#include <limits>
#include <string>

#include "formats/bmp/BmpFormat.h"
#include "formats/core/ByteReader.h"

#include "formats/core/Errors.h"

namespace bmpdpi::bmp {

namespace {

// Offsets inside the information header (from its first byte) of the fields after biSize.
constexpr std::size_t kWidthField = 4;
constexpr std::size_t kHeightField = 8;
constexpr std::size_t kPlanesField = 12;
constexpr std::size_t kBitCountField = 14;
constexpr std::size_t kCompressionField = 16;
constexpr std::size_t kSizeImageField = 20;
constexpr std::size_t kXPelsPerMeterField = 24;
constexpr std::size_t kYPelsPerMeterField = 28;
constexpr std::size_t kClrUsedField = 32;
// The masks are consecutive 32-bit words: red at 40, green at 44, blue at 48, alpha at 52. The
// same offsets serve when they follow a 40-byte header, because they then start exactly where that
// header ends.
constexpr std::size_t kRedMaskField = 40;
constexpr std::size_t kAlphaMaskField = 52;
// BITMAPCOREHEADER: bcWidth and bcHeight are unsigned 16-bit words.
constexpr std::size_t kCoreWidthField = 4;
constexpr std::size_t kCoreHeightField = 6;
constexpr std::size_t kCorePlanesField = 8;
constexpr std::size_t kCoreBitCountField = 10;

// The text takes 10 characters and a terminator, which fit in the buffer.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Sizes, offsets and the header's signed width and height alike.
std::string N(std::integral auto value) {
    return std::to_string(value);
}

// The bytes of the file that header parsing may look at: the prefix it was given, limited to the
// file's size. Asking for a byte past the end of the file is a malformed file; asking for one
// that the file has but the caller did not pass is the caller's mistake.
class HeaderBytes {
  public:
    HeaderBytes(std::span<const std::uint8_t> prefix, std::uint64_t fileSize)
        : bytes_(prefix.first(
              static_cast<std::size_t>(std::min<std::uint64_t>(prefix.size(), fileSize)))),
          fileSize_(fileSize) {}

    // Call this with the end of a field, counted from the start of the file, before reading the
    // field. The file size is tested first, so a short file is blamed on the file: with a 40-byte
    // header, end is 54, and a file of 30 bytes raises MalformedFileError. If the file is long
    // enough but the prefix is not, the plain Error is raised instead.
    void Need(std::uint64_t end, const std::string& what) const {
        if (end > fileSize_) {
            throw MalformedFileError("The BMP file is cut short: it ends after " + N(fileSize_) +
                                     " bytes, inside its " + what + " (which needs " + N(end) +
                                     " bytes).");
        }
        if (end > bytes_.size()) {
            throw Error("Internal error: BMP header parsing was given only " + N(bytes_.size()) +
                        " leading bytes of the file.");
        }
    }

    std::span<const std::uint8_t> Bytes() const { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t fileSize_;
};

// The OS/2 2.x header may be cut after any of its fields, all of which are 16 or 32 bits wide.
void CheckSignature(std::span<const std::uint8_t> bytes, std::uint64_t fileSize) {
    if (fileSize < 2) {
        throw MalformedFileError("This is not a BMP file: it is only " + N(fileSize) +
                                 " bytes long.");
    }
    const char first = static_cast<char>(bytes[0]);
    const char second = static_cast<char>(bytes[1]);
    if (bytes[0] == kBmpSignature[0] && bytes[1] == kBmpSignature[1]) {
        return;
    }
    const std::string signature{first, second};
    if (signature == "BA" || signature == "CI" || signature == "CP" || signature == "IC" ||
        signature == "PT") {
        throw UnsupportedFormatError(
            "This is an OS/2 bitmap array, icon or pointer file (it starts with \"" + signature +
            "\"), which is not supported; only plain BMP files (starting with \"BM\") are.");
    }
    throw MalformedFileError("This is not a BMP file: it does not start with \"BM\".");
}

bool IsSupportedBitCount(std::uint16_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 ||
           bits == 32 || bits == 64;
}

// A channel's mask must lie within the pixel and be one unbroken run of bits, because Channel in
// the decoder shifts it down and takes the result as the channel's largest value. A mask of 0
// means that the channel is absent and is accepted.
void CheckMask(const char* channel, std::uint32_t mask, std::uint16_t bitsPerPixel) {
    if (mask == 0) {
        return;
    }
    // The shift is made only below 32 bits, because shifting a 32-bit value by 32 is undefined; a
    // 32-bit pixel has no bits beyond the mask anyway.
    if (bitsPerPixel < 32 && (mask >> bitsPerPixel) != 0) {
        throw MalformedFileError(std::string("The BMP file's ") + channel + " mask " + Hex(mask) +
                                 " has bits beyond the " + N(bitsPerPixel) + " bits of a pixel.");
    }
    // With the trailing zeros gone, an unbroken run is one less than a power of two and shares no
    // bit with its successor. 0x7C00 becomes 0x1F, and 0x1F & 0x20 is 0; 0x5000 becomes 5, and 5 &
    // 6 is 4, so it is refused. A full 32-bit mask wraps to 0 and passes.
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    if ((shifted & (shifted + 1)) != 0) {
        throw MalformedFileError(std::string("The BMP file's ") + channel + " mask " + Hex(mask) +
                                 " is not one run of bits.");
    }
}

void CheckMasks(const BmpInfo& info) {
    CheckMask("red", info.redMask, info.bitsPerPixel);
    CheckMask("green", info.greenMask, info.bitsPerPixel);
    CheckMask("blue", info.blueMask, info.bitsPerPixel);
    CheckMask("alpha", info.alphaMask, info.bitsPerPixel);
    // Each pair is compared once. Absent channels are 0 and so overlap nothing.
    const std::uint32_t masks[] = {info.redMask, info.greenMask, info.blueMask, info.alphaMask};
    for (std::size_t first = 0; first < 4; ++first) {
        for (std::size_t second = first + 1; second < 4; ++second) {
            if ((masks[first] & masks[second]) != 0) {
                throw MalformedFileError("The BMP file's channel masks overlap (" +
                                         Hex(masks[first]) + " and " + Hex(masks[second]) + ").");
            }
        }
    }
}

// Settles the encoding that the later steps of ParseHeaders() branch on. Compressions 0, 1 and 2
// mean the same for every header kind and are handled first; the others depend on the kind. A core
// header has no compression field, so its value stays 0 and it leaves through the first case.
PixelEncoding ChooseEncoding(const BmpInfo& info) {
    const std::uint16_t bits = info.bitsPerPixel;
    const std::string bitsText = N(bits) + "-bit";
    auto requireBits = [&](std::uint16_t wanted, const char* name) {
        if (bits != wanted) {
            throw MalformedFileError(std::string("The BMP file says it is ") + name +
                                     " compressed, which needs " + N(wanted) +
                                     " bits per pixel, but it has " + N(bits) + ".");
        }
    };
    const bool os2 = info.headerKind != HeaderKind::Windows;
    switch (info.compression) {
        case kCompressionRgb:
            if (!IsSupportedBitCount(bits)) {
                throw MalformedFileError("The BMP file has an invalid bit count of " + N(bits) +
                                         " bits per pixel.");
            }
            if (bits <= 8) return PixelEncoding::Indexed;
            if (bits == 24) return PixelEncoding::Rgb24;
            if (bits == 64) return PixelEncoding::Rgb64;
            // What remains is 16 and 32 bits. Uncompressed pixels of these depths are decoded
            // through masks too, and ReadMasks() supplies the default ones.
            return PixelEncoding::BitFields;
        case kCompressionRle8:
            requireBits(8, "RLE8");
            return PixelEncoding::Rle8;
        case kCompressionRle4:
            requireBits(4, "RLE4");
            return PixelEncoding::Rle4;
        default:
            break;
    }
    if (os2) {
        if (info.compression == kCompressionOs2Huffman) {
            throw UnsupportedFormatError(
                "The BMP file uses OS/2 1-bit Huffman compression, which is not supported.");
        }
        if (info.compression == kCompressionOs2Rle24) {
            requireBits(24, "RLE24");
            return PixelEncoding::Rle24;
        }
    } else {
        switch (info.compression) {
            case kCompressionBitFields:
            case kCompressionAlphaBitFields:
                if (bits != 16 && bits != 32) {
                    throw MalformedFileError("The BMP file uses bit-field masks with " + bitsText +
                                             " pixels; masks need 16 or 32 bits per pixel.");
                }
                return PixelEncoding::BitFields;
            case kCompressionJpeg:
                // The bit count is taken as it stands for JPEG and PNG, since the embedded file
                // describes its own pixels.
                return PixelEncoding::Jpeg;
            case kCompressionPng:
                return PixelEncoding::Png;
            case kCompressionCmyk:
            case kCompressionCmykRle8:
            case kCompressionCmykRle4:
                throw UnsupportedFormatError("The BMP file holds CMYK pixels (compression " +
                                             N(info.compression) + "), which are not supported.");
            default:
                break;
        }
    }
    // Reached by every value that neither switch has settled, such as bit-field masks (3) under a
    // Windows header never, but compression 6 under an OS/2 header.
    throw UnsupportedFormatError("The BMP file uses compression method " + N(info.compression) +
                                 ", which is not a known BMP compression.");
}

// Works in 64 bits so that the unsigned 16-bit sizes of a core header and the signed 32-bit sizes
// of the others share the same checks. A core height cannot be negative, so such a picture is
// always bottom-up.
void ReadDimensions(std::span<const std::uint8_t> header, BmpInfo& info) {
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (info.headerKind == HeaderKind::Os2Core) {
        width = bytes::U16(header, kCoreWidthField);
        height = bytes::U16(header, kCoreHeightField);
    } else {
        width = bytes::S32(header, kWidthField);
        height = bytes::S32(header, kHeightField);
    }
    if (width <= 0) {
        throw MalformedFileError("The BMP file's width of " + std::to_string(width) +
                                 " pixels is not a positive number.");
    }
    // The lowest 32-bit value has no positive counterpart in 32 bits, so it is refused as invalid
    // here and not reported below as too large.
    if (height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
        throw MalformedFileError("The BMP file's height of " + std::to_string(height) +
                                 " pixels is not a valid height.");
    }
    // The sign carries only the row order: -100 becomes a height of 100 with topDown set. The flag
    // must be taken before the sign is dropped.
    info.topDown = height < 0;
    if (height < 0) {
        height = -height;
    }
    // Both limits are checked before the values are narrowed to 32 bits. They also keep the row
    // and size products in ReadPixelExtent() far below the 64-bit limit.
    if (width > kMaxWidthPixels || height > kMaxHeightPixels) {
        throw UnsupportedFormatError("The BMP picture is too large: " + std::to_string(width) +
                                     " x " + std::to_string(height) + " pixels, more than the " +
                                     N(kMaxWidthPixels) + " x " + N(kMaxHeightPixels) +
                                     " this program supports.");
    }
    info.width = static_cast<std::int32_t>(width);
    info.height = static_cast<std::int32_t>(height);
}

// Fills the channel masks of a BitFields picture and moves headersEnd past any mask words that
// follow the header, so that the palette and the pixel data offset are judged from the right
// place.
void ReadMasks(const HeaderBytes& bytes, BmpInfo& info, std::uint64_t& headersEnd) {
    if (info.encoding != PixelEncoding::BitFields) {
        return;
    }
    if (info.compression == kCompressionRgb) {
        // The 16-bit default gives five bits to each colour and leaves the top bit unused. In both
        // defaults alphaMask stays 0, so the spare bits do not make the picture transparent.
        if (info.bitsPerPixel == 16) {
            info.redMask = 0x7C00;
            info.greenMask = 0x03E0;
            info.blueMask = 0x001F;
        } else {
            info.redMask = 0x00FF0000;
            info.greenMask = 0x0000FF00;
            info.blueMask = 0x000000FF;
        }
        return;
    }
    // The masks stand in the header where it is long enough, else as words right after it.
    const std::uint32_t wordsWanted = info.compression == kCompressionAlphaBitFields ? 4 : 3;
    const std::uint32_t wordsInHeader = info.infoHeaderSize >= kV3HeaderSize   ? 4
                                        : info.infoHeaderSize >= kV2HeaderSize ? 3
                                                                               : 0;
    const std::uint64_t first = kFileHeaderSize + kRedMaskField;
    // A 40-byte header with compression 3 has three words after it, moving headersEnd from 54 to
    // 66. A 52-byte header with compression 6 lacks only the alpha word, which follows at 66, the
    // very place that kAlphaMaskField points to. Need() must succeed before the words are read.
    if (wordsInHeader < wordsWanted) {
        const std::uint64_t extraWords = wordsWanted - wordsInHeader;
        headersEnd += extraWords * 4;
        bytes.Need(headersEnd, "colour masks");
    }
    const auto data = bytes.Bytes();
    info.redMask = bytes::U32(data, first);
    info.greenMask = bytes::U32(data, first + 4);
    info.blueMask = bytes::U32(data, first + 8);
    // Headers of 56 bytes or more have an alpha field, which counts even when the compression asks
    // for only three masks. With a shorter header and compression 3, the bytes at that place lie
    // past the headers and must not be taken for a mask.
    if (wordsWanted == 4 || wordsInHeader == 4) {
        info.alphaMask = bytes::U32(data, kFileHeaderSize + kAlphaMaskField);
    }
    CheckMasks(info);
}

// Needs encoding to be chosen and pixelDataOffset to be at least headersEnd; otherwise the
// subtraction that gives room would wrap to a huge number.
void ReadPaletteExtent(BmpInfo& info, std::uint64_t headersEnd) {
    info.paletteOffset = headersEnd;
    info.paletteEntrySize = info.headerKind == HeaderKind::Os2Core ? 3 : 4;
    const bool indexed = info.encoding == PixelEncoding::Indexed ||
                         info.encoding == PixelEncoding::Rle8 ||
                         info.encoding == PixelEncoding::Rle4;
    if (!indexed) {
        // A palette before true-colour pixels is only a hint for screens of few colours.
        info.paletteEntriesDeclared = 0;
        info.paletteEntries = 0;
        return;
    }
    const std::uint32_t full = 1u << info.bitsPerPixel;
    info.paletteEntriesDeclared = info.colorsUsed != 0 ? info.colorsUsed : full;
    // Writers often leave out entries that no pixel uses; the pixel data offset tells how many
    // the file really holds. A palette longer than the bit depth can index (some writers store
    // 256 entries for 4-bit pictures, or more than 256) is valid: the entries past 2^bits are
    // never used, so they are not read.
    const std::uint64_t room = info.pixelDataOffset - headersEnd;
    // The smallest of the four limits wins. For an 8-bit picture with headers ending at 54, pixel
    // data at 118 and colorsUsed 0, the header asks for 256 entries, but the 64 bytes between hold
    // 16. BmpDecoder fills the remaining indexes itself.
    const std::uint64_t usable =
        std::min<std::uint64_t>({std::uint64_t{info.paletteEntriesDeclared}, std::uint64_t{full},
                                 std::uint64_t{kMaxPaletteEntries}, room / info.paletteEntrySize});
    info.paletteEntries = static_cast<std::uint32_t>(usable);
}

// Where the embedded profile is, when it can be used (see kMaxEmbeddedProfileBytes); a profile
// that cannot be used leaves the picture without colour management, never an error.
void ReadEmbeddedProfileExtent(std::span<const std::uint8_t> header, BmpInfo& info,
                               std::uint64_t headersEnd, std::uint64_t fileSize) {
    // Only the 124-byte header is long enough for the two profile fields, so its size must be
    // tested before they are read.
    if (info.infoHeaderSize != kV5HeaderSize ||
        bytes::U32(header, kColorSpaceTypeField) != kColorSpaceProfileEmbedded) {
        return;
    }
    // The stored offset counts from the information header, so the 14 bytes before it are added.
    // The sum is made in 64 bits, where an offset near the 32-bit limit cannot wrap round to a
    // small one.
    const std::uint64_t start =
        kFileHeaderSize + std::uint64_t{bytes::U32(header, kProfileDataField)};
    const std::uint32_t size = bytes::U32(header, kProfileSizeField);
    // start > fileSize must be tested before fileSize - start is computed, or the subtraction
    // would wrap and let a profile beyond the end through.
    if (size == 0 || size > kMaxEmbeddedProfileBytes || start < headersEnd || start > fileSize ||
        size > fileSize - start) {
        return;
    }
    info.embeddedProfileOffset = start;
    info.embeddedProfileSize = size;
}

// Needs pixelDataOffset to be no greater than fileSize, which ParseHeaders() checks first. For
// uncompressed pictures it proves that every row lies inside the file, so the decoder can read
// rows without checking again.
void ReadPixelExtent(BmpInfo& info, std::uint64_t fileSize) {
    const std::uint64_t available = fileSize - info.pixelDataOffset;
    switch (info.encoding) {
        case PixelEncoding::Indexed:
        case PixelEncoding::BitFields:
        case PixelEncoding::Rgb24:
        case PixelEncoding::Rgb64:
            break;
        case PixelEncoding::Jpeg:
        case PixelEncoding::Png:
            if (available == 0) {
                throw MalformedFileError(
                    "The BMP file's embedded image is missing: the file ends where it should "
                    "start.");
            }
            [[fallthrough]];
        // Run-length pictures come straight here, and for them an empty remainder of the file is
        // accepted.
        default:
            // Compressed data runs to the end of the file; biSizeImage is not trusted.
            info.pixelDataSize = available;
            return;
    }
    const std::uint64_t rowBits = static_cast<std::uint64_t>(info.width) * info.bitsPerPixel;
    // Rows are padded to a multiple of 4 bytes: 10 pixels at 24 bits are 240 bits, or 30 bytes,
    // and (240 + 31) / 32 * 4 gives 32. Two such rows need 32 + 30 = 62 bytes, as the last one
    // counts without padding.
    info.rowStrideBytes = (rowBits + 31) / 32 * 4;
    // The last row's padding is not needed: some writers leave it out.
    const std::uint64_t needed =
        info.rowStrideBytes * static_cast<std::uint64_t>(info.height - 1) + (rowBits + 7) / 8;
    if (needed > available) {
        throw MalformedFileError(
            "The BMP file's pixel data runs past the end of the file: " + N(info.width) + " x " +
            N(info.height) + " pixels at " + N(info.bitsPerPixel) + " bits need " + N(needed) +
            " bytes from offset " + N(info.pixelDataOffset) + ", but the file has only " +
            N(available) + " bytes there.");
    }
    info.pixelDataSize = needed;
}

}  // namespace

// The order of the steps matters: each one relies on values that the earlier ones have read and
// checked. The encoding decides how masks, palette and pixel data are read, and the masks can move
// the end of the headers, against which the pixel data offset is then tested. The first rule
// broken raises its error, so the order also decides which error a file with several faults gives.
BmpInfo ParseHeaders(std::span<const std::uint8_t> prefix, std::uint64_t fileSize) {
    const HeaderBytes bytes(prefix, fileSize);
    // Comes before the length check so that a short file of another type is reported as not being
    // a BMP file, not as one cut short.
    CheckSignature(bytes.Bytes(), fileSize);
    bytes.Need(kFileHeaderSize + 4, "file header");
    const auto data = bytes.Bytes();
    BmpInfo info;
    info.pixelDataOffset = bytes::U32(data, kPixelDataOffsetOffset);
    info.infoHeaderSize = bytes::U32(data, kInfoHeaderSizeOffset);
    const std::uint32_t headerSize = info.infoHeaderSize;
    if (headerSize == kCoreHeaderSize) {
        info.headerKind = HeaderKind::Os2Core;
    } else if (IsOs2V2HeaderSize(headerSize)) {
        info.headerKind = HeaderKind::Os2V2;
    } else if (IsWindowsHeaderSize(headerSize)) {
        info.headerKind = HeaderKind::Windows;
    } else if (headerSize < kCoreHeaderSize) {
        throw MalformedFileError("The BMP file's information header size of " + N(headerSize) +
                                 " bytes is too small for any BMP header.");
    } else {
        throw UnsupportedFormatError("The BMP file has an unknown information header size of " +
                                     N(headerSize) +
                                     " bytes; known sizes are 12, 16 to 64 (even), 108 and 124.");
    }
    // Measured from the start of the file: 54 for a 40-byte header. The size has been recognised
    // by now, so it is at most 124 and the sum stays small.
    std::uint64_t headersEnd = kFileHeaderSize + headerSize;
    bytes.Need(headersEnd, HeaderName(headerSize));
    const auto header = data.subspan(kFileHeaderSize, headerSize);

    // Fields that a cut OS/2 2.x header leaves out read as zero.
    auto field = [&](std::size_t offset) -> std::uint32_t {
        // The whole field must fit: a 16-byte or 18-byte header does not hold all of the
        // compression field at 16 to 19, so it reads as 0, uncompressed.
        return offset + 4 <= headerSize ? bytes::U32(header, offset) : 0;
    };
    ReadDimensions(header, info);
    if (info.headerKind == HeaderKind::Os2Core) {
        info.planes = bytes::U16(header, kCorePlanesField);
        info.bitsPerPixel = bytes::U16(header, kCoreBitCountField);
    } else {
        // These two are read directly because even the smallest header on this branch, 16 bytes,
        // reaches the end of the bit count.
        info.planes = bytes::U16(header, kPlanesField);
        info.bitsPerPixel = bytes::U16(header, kBitCountField);
        info.compression = field(kCompressionField);
        info.imageSize = field(kSizeImageField);
        info.colorsUsed = field(kClrUsedField);
        info.hasResolution = HeaderHasResolutionFields(headerSize);
        if (info.hasResolution) {
            info.xPelsPerMeter = static_cast<std::int32_t>(field(kXPelsPerMeterField));
            info.yPelsPerMeter = static_cast<std::int32_t>(field(kYPelsPerMeterField));
        }
    }
    if (info.planes != 1) {
        throw MalformedFileError("The BMP file says it has " + N(info.planes) +
                                 " colour planes; a BMP file has exactly 1.");
    }
    info.encoding = ChooseEncoding(info);
    // Top-down rows are allowed only for the four uncompressed encodings, so embedded JPEG and PNG
    // images are refused here as well as run-length data.
    if (info.topDown && info.encoding != PixelEncoding::Indexed &&
        info.encoding != PixelEncoding::BitFields && info.encoding != PixelEncoding::Rgb24 &&
        info.encoding != PixelEncoding::Rgb64) {
        throw MalformedFileError(
            "The BMP file says its compressed rows run top-down (negative height), which the "
            "format does not allow.");
    }
    ReadMasks(bytes, info, headersEnd);

    // This check and the next must precede the palette and pixel steps, which subtract these
    // values as unsigned numbers. It must also follow ReadMasks(): pixel data at 54 is fine after
    // a plain 40-byte header, but not when three mask words push the end to 66.
    if (info.pixelDataOffset < headersEnd) {
        throw MalformedFileError("The BMP file's pixel data offset of " + N(info.pixelDataOffset) +
                                 " points inside its headers, which end at " + N(headersEnd) + ".");
    }
    if (info.pixelDataOffset > fileSize) {
        throw MalformedFileError("The BMP file's pixel data offset of " + N(info.pixelDataOffset) +
                                 " is past the end of the file (" + N(fileSize) + " bytes).");
    }
    ReadPaletteExtent(info, headersEnd);
    ReadPixelExtent(info, fileSize);
    ReadEmbeddedProfileExtent(header, info, headersEnd, fileSize);
    return info;
}

// Returns string literals, so the caller has nothing to free and the pointer stays valid.
// ParseHeaders() uses the name to say which header a short file breaks off in.
const char* HeaderName(std::uint32_t infoHeaderSize) {
    switch (infoHeaderSize) {
        case kCoreHeaderSize:
            return "BITMAPCOREHEADER";
        case kInfoHeaderSize:
            return "BITMAPINFOHEADER";
        case kV2HeaderSize:
            return "BITMAPV2INFOHEADER";
        case kV3HeaderSize:
            return "BITMAPV3INFOHEADER";
        case kV4HeaderSize:
            return "BITMAPV4HEADER";
        case kV5HeaderSize:
            return "BITMAPV5HEADER";
        default:
            // The Windows sizes within the OS/2 range, 40, 52 and 56, have been caught by their
            // own cases above.
            return IsOs2V2HeaderSize(infoHeaderSize) ? "OS/2 BITMAPINFOHEADER2" : "unknown header";
    }
}

}  // namespace bmpdpi::bmp
