// The named limits, each at and past its edge, and the attacks that BMP readers have fallen to:
// sizes that overflow, heights that cannot be negated, offsets and header sizes that lie, masks
// that make no sense. Each file is refused with the error its fault calls for, or shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "BmpTestSupport.h"
#include "formats/core/Errors.h"

namespace bmpdpi::test {
namespace {

// Builds BMP files in memory, most with a single field set to an edge or a false value, and checks
// that each one opens or is refused with the expected kind of error and wording. Helpers fill a
// BmpParts for MakeBmp, and some then overwrite bytes in the result. RunCases takes the tables of
// files, sends each through Judge, which constructs a decoder and reads two corner regions, and
// then through ParseHeaders, which must reach the same outcome and message. The last two tests
// call ParseHeaders directly: one on a prefix that is too short, the other on BMP Suite files cut
// at many lengths.
enum class Outcome { Opens, Malformed, Unsupported };

// messagePart is a fragment of the expected error text. Cases that open leave it empty, which
// matches whatever the message is.
struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    Outcome outcome;
    std::string messagePart;
};

// Turns the decoder's exceptions into an Outcome. message is written only on refusal, so it stays
// empty for a file that opens. An exception of another type is not caught here and fails the
// running test.
Outcome Judge(const std::vector<std::uint8_t>& bytes, std::string& message) {
    try {
        const bmp::BmpDecoder decoder(bytes);
        if (!decoder.IsEmbeddedImage()) {
            // Decoding the corners proves the checked extent covers every pixel read.
            const auto& info = decoder.Info();
            // Capping the region at 4 x 4 keeps the buffer to 16 pixels even for a picture at the
            // size limits. A picture 1 pixel wide gives w = 1.
            const std::int32_t w = std::min(info.width, 4);
            const std::int32_t h = std::min(info.height, 4);
            std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w * h));
            decoder.DecodeRegion({0, 0, w, h}, pixels.data(), static_cast<std::size_t>(w));
            // This region ends exactly at the last column and row. Where a side is 4 pixels or
            // less the origin is 0, so both calls cover the same span on that axis.
            decoder.DecodeRegion({info.width - w, info.height - h, w, h}, pixels.data(),
                                 static_cast<std::size_t>(w));
        }
        return Outcome::Opens;
    } catch (const MalformedFileError& error) {
        message = error.what();
        return Outcome::Malformed;
    } catch (const UnsupportedFormatError& error) {
        message = error.what();
        return Outcome::Unsupported;
    }
}

// Checks each case twice, through the decoder and through header parsing alone. The EXPECT macros
// let the remaining cases run after a mismatch, and the trace names the case that failed.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        EXPECT_EQ(Judge(c.bytes, message), c.outcome) << message;
        // Searching for an empty string finds it at position 0, even in an empty message, so cases
        // that open pass here.
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
        // Header-only parsing of the first bytes judges every file the same way.
        std::string headerMessage;
        Outcome headerOutcome = Outcome::Opens;
        try {
            // The second argument is the size of the whole file, not of the prefix, so the parser
            // can judge offsets that lie beyond the bytes it was given.
            bmp::ParseHeaders(
                std::span(c.bytes).first(std::min(c.bytes.size(), bmp::kMaxHeaderPrefixBytes)),
                c.bytes.size());
        } catch (const MalformedFileError& error) {
            headerOutcome = Outcome::Malformed;
            headerMessage = error.what();
        } catch (const UnsupportedFormatError& error) {
            headerOutcome = Outcome::Unsupported;
            headerMessage = error.what();
        }
        EXPECT_EQ(headerOutcome, c.outcome);
        // The full texts must be equal here, not just the fragment in messagePart, so a difference
        // in wording between the two paths fails the case.
        EXPECT_EQ(headerMessage, message);
    }
}

// A 1-bit picture of the given size with all its rows present.
std::vector<std::uint8_t> OneBit(std::int32_t width, std::int32_t height) {
    BmpParts parts;
    parts.width = width;
    parts.height = height;
    parts.bitsPerPixel = 1;
    parts.palette = PaletteBytes({0, 0xFFFFFF});
    // Rows are padded to 4 bytes: a width of 1 gives 32 / 32 * 4 = 4 bytes, and a width of 33
    // gives 64 / 32 * 4 = 8.
    const std::size_t stride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    // A negative height means top-down rows, so its magnitude gives the row count. Negating is
    // defined for every int32 value except the lowest, which must not be passed here.
    parts.pixels.assign(stride * static_cast<std::size_t>(height < 0 ? -height : height), 0x55);
    return MakeBmp(parts);
}

// Only the headers, with a few bytes of pixels: what a hostile file that lies about its size is.
std::vector<std::uint8_t> Claiming(std::int32_t width, std::int32_t height, std::uint16_t bits,
                                   std::uint32_t compression = 0) {
    BmpParts parts;
    parts.width = width;
    parts.height = height;
    parts.bitsPerPixel = bits;
    parts.compression = compression;
    // The amount of data is fixed whatever size is claimed. Read as RLE8 codes, the 64 zero bytes
    // are 32 row ends, which write no pixels, so the huge RLE picture can open.
    parts.pixels.assign(64, 0);
    return MakeBmp(parts);
}

BmpParts OnePixel24() {
    BmpParts parts;
    // Three colour bytes and one padding byte make up a full 4-byte row.
    parts.pixels = {1, 2, 3, 0};
    return parts;
}

std::vector<std::uint8_t> WithHeaderSize(std::uint32_t size) {
    auto bytes = MakeBmp(OnePixel24());
    // Offset 14, just after the file header, holds the information header's size. Only this field
    // changes; the rest of the file keeps the layout MakeBmp gave it.
    PutU32(bytes, 14, size);
    return bytes;
}

std::vector<std::uint8_t> WithPixelOffset(std::uint32_t offset) {
    BmpParts parts = OnePixel24();
    // The flag is separate from the value, so that 0 can be requested as a real offset.
    parts.overridePixelDataOffset = true;
    parts.pixelDataOffset = offset;
    return MakeBmp(parts);
}

std::vector<std::uint8_t> WithMasks(std::uint16_t bits, std::vector<std::uint32_t> masks) {
    BmpParts parts;
    parts.bitsPerPixel = bits;
    // The number of masks selects the compression: four include alpha, otherwise the file uses
    // plain bit fields. The count has to be read before masks is moved from below.
    parts.compression =
        masks.size() == 4 ? bmp::kCompressionAlphaBitFields : bmp::kCompressionBitFields;
    parts.masks = std::move(masks);
    // Four bytes fill the row at either depth: one 32-bit pixel, or one 16-bit pixel and two bytes
    // of padding.
    parts.pixels.assign(4, 0xFF);
    return MakeBmp(parts);
}

// The claimed palette count and the number of entries really stored are separate, so a file can
// claim 0xFFFFFFFF colours and hold 16. Each stored entry takes 4 bytes.
std::vector<std::uint8_t> Indexed8(std::uint32_t colorsUsed, std::size_t entriesStored) {
    BmpParts parts;
    parts.bitsPerPixel = 8;
    parts.colorsUsed = colorsUsed;
    parts.palette.assign(entriesStored * 4, 0x40);
    // The pixel uses index 255, the highest that 8 bits can hold. With 16 entries stored it points
    // past the palette, and the file must still open.
    parts.pixels = {255, 0, 0, 0};
    return MakeBmp(parts);
}

TEST(BmpLimits, EachLimitAtAndPastItsEdge) {
    RunCases({
        {"widest picture", OneBit(bmp::kMaxWidthPixels, 1), Outcome::Opens, ""},
        {"one pixel too wide", OneBit(bmp::kMaxWidthPixels + 1, 1), Outcome::Unsupported,
         "too large"},
        {"tallest picture", OneBit(1, bmp::kMaxHeightPixels), Outcome::Opens, ""},
        {"tallest top-down picture", OneBit(1, -bmp::kMaxHeightPixels), Outcome::Opens, ""},
        {"one pixel too tall", OneBit(1, bmp::kMaxHeightPixels + 1), Outcome::Unsupported,
         "too large"},
        {"one pixel too tall, top-down", OneBit(1, -bmp::kMaxHeightPixels - 1),
         Outcome::Unsupported, "too large"},
        {"largest palette", Indexed8(bmp::kMaxPaletteEntries, bmp::kMaxPaletteEntries),
         Outcome::Opens, ""},
        {"palette longer than 8 bits can index", Indexed8(300, 300), Outcome::Opens, ""},
        {"palette count far past what the file holds", Indexed8(0xFFFFFFFF, 16), Outcome::Opens,
         ""},
        {"largest header",
         [] {
             BmpParts parts = OnePixel24();
             // Set before MakeBmp runs, so the file is built for this header size, unlike in
             // WithHeaderSize, which alters the field afterwards.
             parts.headerSize = bmp::kMaxInfoHeaderSize;
             return MakeBmp(parts);
         }(),
         Outcome::Opens, ""},
        {"header one byte larger", WithHeaderSize(bmp::kMaxInfoHeaderSize + 1),
         Outcome::Unsupported, "unknown information header size of 125"},
    });
}

TEST(BmpLimits, SizesThatOverflowOrCannotBeHeld) {
    // The magnitude of kMin, 2147483648, does not fit in 32 signed bits. Such a height has to be
    // refused before it is negated, and the expected message quotes the original value.
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    // 65536 x 65536 pixels at 4 bytes each is 2^34 bytes, which is 0 in 32-bit arithmetic and
    // would seem to fit any file. Likewise 0x40000001 / 8 is 2^27, and 2^27 x 8 x 4 bytes is 2^32,
    // again 0 when wrapped; that width is refused as too large before the amount of data matters.
    RunCases({
        // width x height x bits would overflow 32 bits (and some 64-bit sums) if not checked.
        {"largest size at 64 bits in a tiny file",
         Claiming(bmp::kMaxWidthPixels, bmp::kMaxHeightPixels, 64), Outcome::Malformed,
         "runs past the end of the file"},
        {"65536 x 65536 x 32 bits", Claiming(65536, 65536, 32), Outcome::Malformed,
         "runs past the end"},
        {"wraps 32 bits to a small number", Claiming(0x40000001 / 8, 8, 32), Outcome::Unsupported,
         "too large"},
        {"largest 32-bit width", Claiming(kMax, 1, 24), Outcome::Unsupported, "too large"},
        {"height at the most negative 32-bit value", Claiming(1, kMin, 24), Outcome::Malformed,
         "height of -2147483648"},
        {"negative width", Claiming(-1, 1, 24), Outcome::Malformed, "width of -1"},
        {"zero width", Claiming(0, 1, 24), Outcome::Malformed, "width of 0"},
        {"zero height", Claiming(1, 0, 24), Outcome::Malformed, "height of 0"},
        {"huge RLE picture: no pixels held, decoded by region",
         Claiming(bmp::kMaxWidthPixels, bmp::kMaxHeightPixels, 8, bmp::kCompressionRle8),
         Outcome::Opens, ""},
        {"top-down run-length data", Claiming(4, -4, 8, bmp::kCompressionRle8), Outcome::Malformed,
         "top-down"},
        {"bit count 0 without an embedded image", Claiming(1, 1, 0), Outcome::Malformed,
         "bit count of 0"},
        {"bit count 3", Claiming(1, 1, 3), Outcome::Malformed, "bit count of 3"},
        {"RLE8 with 4 bits", Claiming(1, 1, 4, bmp::kCompressionRle8), Outcome::Malformed,
         "needs 8 bits"},
        {"bit fields with 24 bits", Claiming(1, 1, 24, bmp::kCompressionBitFields),
         Outcome::Malformed, "16 or 32"},
    });
}

TEST(BmpLimits, OffsetsAndHeaderSizesThatLie) {
    const auto good = MakeBmp(OnePixel24());
    // Neighbouring values get different messages. An offset one past the file's size is itself
    // past the end, while an offset equal to the size is a valid position with no room for the
    // row, so there the pixel data runs past the end. Header size 108 is a known size that the
    // file is too short for, while 41 is refused as unknown.
    RunCases({
        {"pixel data offset past the end",
         WithPixelOffset(static_cast<std::uint32_t>(good.size()) + 1), Outcome::Malformed,
         "past the end of the file"},
        {"pixel data offset at 0xFFFFFFFF", WithPixelOffset(0xFFFFFFFF), Outcome::Malformed,
         "past the end of the file"},
        {"pixel data offset at the very end",
         WithPixelOffset(static_cast<std::uint32_t>(good.size())), Outcome::Malformed,
         "runs past the end"},
        {"pixel data offset inside the headers", WithPixelOffset(20), Outcome::Malformed,
         "inside its headers"},
        {"pixel data offset of 0", WithPixelOffset(0), Outcome::Malformed, "inside its headers"},
        {"header larger than the file", WithHeaderSize(108), Outcome::Malformed, "cut short"},
        {"header size 0", WithHeaderSize(0), Outcome::Malformed, "too small"},
        {"header size 11", WithHeaderSize(11), Outcome::Malformed, "too small"},
        {"header size 41", WithHeaderSize(41), Outcome::Unsupported, "unknown information header"},
        {"header size 0xFFFFFFFF", WithHeaderSize(0xFFFFFFFF), Outcome::Unsupported,
         "unknown information header"},
        {"file cut inside the file header",
         std::vector<std::uint8_t>(good.begin(), good.begin() + 16), Outcome::Malformed,
         "cut short"},
        {"file cut inside the information header",
         std::vector<std::uint8_t>(good.begin(), good.begin() + 40), Outcome::Malformed,
         "cut short"},
        {"masks after a 40-byte header cut off",
         [] {
             auto bytes = WithMasks(16, {0xF800, 0x07E0, 0x001F});
             // The masks start at 14 + 40 = 54 and take 12 bytes, up to 66. Cutting at 60 leaves
             // the first mask whole and the second half read.
             bytes.resize(60);
             return bytes;
         }(),
         Outcome::Malformed, "colour masks"},
        {"empty file", {}, Outcome::Malformed, "not a BMP file"},
        {"not a BMP", {'G', 'I', 'F', '8', '9', 'a'}, Outcome::Malformed, "not a BMP file"},
        {"OS/2 bitmap array", {'B', 'A', 0, 0}, Outcome::Unsupported, "bitmap array"},
        {"planes 0",
         [] {
             BmpParts parts = OnePixel24();
             parts.planes = 0;
             return MakeBmp(parts);
         }(),
         Outcome::Malformed, "0 colour planes"},
        // biSizeImage and bfSize are not trusted for anything.
        {"image size that lies",
         [] {
             BmpParts parts = OnePixel24();
             parts.imageSize = 0xFFFFFFFF;
             return MakeBmp(parts);
         }(),
         Outcome::Opens, ""},
        {"file size that lies",
         [] {
             auto bytes = MakeBmp(OnePixel24());
             // Offset 2 holds bfSize. A value of 7 is less than even the 14-byte file header, yet
             // the file must open.
             PutU32(bytes, 2, 7);
             return bytes;
         }(),
         Outcome::Opens, ""},
    });
}

TEST(BmpLimits, MasksThatMakeNoSense) {
    // The overlaps can be checked by hand: 0xF800 and 0x0FE0 share bit 0x0800. In the mask with a
    // hole, 0xF400, bits 12 to 15 and bit 10 are set but bit 11 is clear. Zero masks share no bits
    // with anything, so a single mask of all ones is accepted.
    RunCases({
        {"all zero", WithMasks(32, {0, 0, 0}), Outcome::Opens, ""},
        {"all ones, alone", WithMasks(32, {0xFFFFFFFF, 0, 0}), Outcome::Opens, ""},
        {"all ones twice", WithMasks(32, {0xFFFFFFFF, 0xFFFFFFFF, 0}), Outcome::Malformed,
         "overlap"},
        {"red and green overlap", WithMasks(16, {0xF800, 0x0FE0, 0x001F}), Outcome::Malformed,
         "overlap"},
        {"alpha overlaps blue", WithMasks(32, {0xFF0000, 0xFF00, 0xFF, 0x1FF}), Outcome::Malformed,
         "overlap"},
        {"mask beyond 16 bits", WithMasks(16, {0x1F0000, 0x07E0, 0x001F}), Outcome::Malformed,
         "beyond the 16 bits"},
        {"mask with a hole", WithMasks(16, {0xF000 | 0x0400, 0x03E0, 0x001F}), Outcome::Malformed,
         "not one run of bits"},
    });
    // Where the pixels show, the masks read as they say: a zero mask gives 0.
    EXPECT_EQ(DecodeAll(WithMasks(32, {0, 0, 0})), std::vector<std::uint32_t>{Opaque(0)});
}

}  // namespace
}  // namespace bmpdpi::test

namespace bmpdpi::test {
namespace {

// Header-only parsing needs no more than kMaxHeaderPrefixBytes of any file, and tells a caller
// that passed too few bytes of a longer file from a file that is itself too short.
TEST(BmpLimits, HeaderParsingNeedsOnlyTheLeadingBytes) {
    BmpParts parts;
    parts.headerSize = 40;
    parts.bitsPerPixel = 32;
    parts.compression = bmp::kCompressionAlphaBitFields;
    parts.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    parts.pixels.assign(4, 0);
    // The extra bytes make the file longer than the prefix; first() requires at least as many
    // bytes as it is asked for.
    parts.trailing.assign(500, 0);
    const auto bytes = MakeBmp(parts);
    const std::span<const std::uint8_t> all(bytes);
    const bmp::BmpInfo info =
        bmp::ParseHeaders(all.first(bmp::kMaxHeaderPrefixBytes), bytes.size());
    EXPECT_EQ(info.alphaMask, 0xFF000000u);
    // The file header, information header and four masks take 14 + 40 + 4 * 4 = 70 bytes, so the
    // pixels start there.
    EXPECT_EQ(info.pixelDataOffset, 70u);
    try {
        // 60 bytes end inside the masks, but the size passed says the file goes on. The call must
        // throw an Error that is neither of the two file verdicts, which reaches the empty handler
        // at the end; returning normally is also a failure.
        bmp::ParseHeaders(all.first(60), bytes.size());
        ADD_FAILURE() << "accepted";
    } catch (const MalformedFileError&) {
        ADD_FAILURE() << "a short prefix is not a malformed file";
    } catch (const UnsupportedFormatError&) {
        ADD_FAILURE() << "a short prefix is not an unsupported file";
    } catch (const Error&) {
    }
    // The same 60 bytes, now declared to be the entire file, must count as malformed.
    EXPECT_THROW(bmp::ParseHeaders(all.first(60), 60), MalformedFileError);
}

}  // namespace
}  // namespace bmpdpi::test

namespace bmpdpi::test {
namespace {

// Puts the kind of refusal in front of its message, so comparing two strings compares both. Any
// other exception passes through to the test.
std::string Verdict(const std::function<void()>& action) {
    try {
        action();
        return "accepted";
    } catch (const MalformedFileError& error) {
        return std::string("malformed: ") + error.what();
    } catch (const UnsupportedFormatError& error) {
        return std::string("unsupported: ") + error.what();
    }
}

// Every BMP Suite file cut at every length through its headers, around its pixel data and
// just short of its end: header-only parsing of the first bytes and the decoder give the same
// verdict.
TEST(BmpLimits, HeaderParsingAgreesWithTheDecoderOnEveryCutOfTheSuite) {
    for (const char* folder : {"g", "b"}) {
        for (const auto& entry :
             std::filesystem::directory_iterator(TestDataPath(std::string("bmpsuite/") + folder))) {
            const auto whole = ReadFileBytes(entry.path().string());
            // Every length through the headers, then around the pixel data offset and the end.
            std::vector<std::size_t> cuts;
            // The bound is inclusive, so the cuts run from the empty file up to a full prefix, or
            // to the whole file if that is shorter.
            for (std::size_t size = 0; size <= std::min(whole.size(), bmp::kMaxHeaderPrefixBytes);
                 ++size) {
                cuts.push_back(size);
            }
            // The pixel data offset is the four bytes at 10 to 13, so it can be read only from a
            // file of at least 14 bytes.
            const std::size_t pixelOffset = whole.size() >= 14 ? GetU32(whole, 10) : 0;
            for (const std::size_t size :
                 {pixelOffset - 1, pixelOffset, pixelOffset + 1, whole.size() - 1, whole.size()}) {
                // Drops offsets that point past the file. It also drops pixelOffset - 1 when the
                // offset is 0, since the unsigned subtraction wraps to the largest size_t.
                if (size <= whole.size()) {
                    cuts.push_back(size);
                }
            }
            for (const std::size_t size : cuts) {
                const std::vector<std::uint8_t> bytes(whole.begin(),
                                                      whole.begin() + static_cast<long>(size));
                const std::span<const std::uint8_t> all(bytes);
                // Constructing the decoder is enough for a verdict; no pixels are decoded. The
                // braces matter: with parentheses this statement would declare a new variable
                // named all instead of passing the span.
                const std::string decoder = Verdict([&] { bmp::BmpDecoder{all}; });
                const std::string headers = Verdict([&] {
                    // The cut length is passed as the file size, so the parser treats the cut as a
                    // complete file, as the decoder does. The min keeps first() within the bytes
                    // available.
                    bmp::ParseHeaders(all.first(std::min(size, bmp::kMaxHeaderPrefixBytes)), size);
                });
                // ASSERT ends the test at the first disagreement, and the output gives the file
                // and cut length needed to reproduce it.
                ASSERT_EQ(headers, decoder) << entry.path() << " cut to " << size;
            }
        }
    }
}

}  // namespace
}  // namespace bmpdpi::test
