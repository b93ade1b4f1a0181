// The PNG and JPEG stores and the check of a PNG or JPEG image embedded in a BMP file walk the
// image with one walker each (src/formats/png, src/formats/jpeg): the same bytes are accepted or
// refused alike, and for the same reason, alone or embedded.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "StoreFileBuilders.h"
#include "formats/core/Errors.h"
#include "stores/bmp/BmpStores.h"
#include "stores/core/ByteSource.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/kinds/FileKinds.h"
#include "stores/png/PngStores.h"

namespace bmpdpi::stores {
namespace {

using testing::Bytes;
using testing::PngChunk;

enum class Verdict { kAccepted, kCutShort, kMalformed, kUnsupported };

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
    // Indexed by the enumerator's value, so the names must keep the order of Verdict.
    constexpr const char* kNames[] = {"accepted", "cut short", "malformed", "unsupported"};
    return out << kNames[static_cast<int>(verdict)];
}

// Turns the outcome of a read into a value that can be compared. An exception of another type is
// not caught here and fails the test that called it.
Verdict VerdictOf(const std::function<void()>& read) {
    try {
        read();
        return Verdict::kAccepted;
    } catch (const TruncatedFileError&) {
        return Verdict::kCutShort;
    } catch (const MalformedFileError&) {
        return Verdict::kMalformed;
    } catch (const UnsupportedFormatError&) {
        return Verdict::kUnsupported;
    }
}

// Reads without the option to stop at a cut, so a cut image raises an error instead of giving the
// stores found before it.
Verdict StoresVerdict(const Bytes& image, const FileFormat& kind) {
    return VerdictOf([&] { ReadStores(MemorySource(image, "image"), kind); });
}

// As the command checks a BMP file before it reads its stores, as the window does on load.
Verdict EmbeddedVerdict(const Bytes& image, std::uint32_t compression, std::int32_t width,
                        std::int32_t height) {
    // The width and height go into the BMP around the image, so callers pass the image's own size.
    const Bytes bmp = test::MakeEmbeddedBmp(image, compression, width, height);
    return VerdictOf([&] {
        kBmpFormat.checkAsTheWindowDoes(
            bmp, bmp.size(), [&bmp](std::uint64_t offset, std::uint8_t* bytes, std::size_t count) {
                // Stands in for a file read: it gives what is left and returns that count. Of 100
                // bytes, 8 asked for at 96 give 4. The offset is compared first because the
                // unsigned subtraction would wrap for one past the end.
                const std::size_t available =
                    offset >= bmp.size() ? 0 : std::min<std::size_t>(count, bmp.size() - offset);
                std::copy_n(bmp.begin() + static_cast<std::ptrdiff_t>(offset), available, bytes);
                return available;
            });
    });
}

// Takes its own copy, as the two helpers below do, so one good image can serve all the cases. The
// size must not exceed the image's, or resize would add zeros instead of cutting.
Bytes Cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// The value must differ from the byte already there, or the image stays good and the case tests
// nothing.
Bytes WithByte(Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

// An offset equal to the size appends, which is how the cases add bytes after the image's end.
Bytes Inserted(Bytes bytes, std::size_t offset, const Bytes& inserted) {
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(offset), inserted.begin(),
                 inserted.end());
    return bytes;
}

struct Case {
    const char* what;
    Bytes image;
    Verdict verdict;
};

TEST(EmbeddedWalkTest, APngIsAcceptedOrRefusedAloneAsEmbeddedInABmp) {
    const Bytes good = testing::BuildPng();
    // The 8-byte signature, then IHDR's 25 bytes: 4 of length, 4 of type, 13 of data and 4 of CRC.
    // The next chunk therefore starts at 33, with its type at 37.
    constexpr std::size_t kIhdrEnd = 8 + 25;
    Bytes secondIhdr = good;
    // Repeats the IHDR chunk, bytes 8 to 33, right after itself. Its CRC stays valid, so only its
    // being the second can be at fault.
    secondIhdr.insert(secondIhdr.begin() + kIhdrEnd, good.begin() + 8, good.begin() + kIhdrEnd);
    // Each case alters one thing in the good image. Setting the byte at kIhdrEnd to 0x80 makes the
    // next chunk's big-endian length at least 2^31. IEND is 12 bytes long with no data, so cutting
    // 12 removes it whole, cutting 2 leaves part of its CRC, and cutting 20 also takes 8 bytes of
    // what precedes it.
    const Case cases[] = {
        {"as built", good, Verdict::kAccepted},
        {"with bytes after IEND", Inserted(good, good.size(), {'m', 'o', 'r', 'e'}),
         Verdict::kAccepted},
        {"signature broken", WithByte(good, 1, 'X'), Verdict::kMalformed},
        {"IHDR not first", Inserted(good, 8, PngChunk("tEXt", {'a', 0, 'b'})), Verdict::kMalformed},
        {"IHDR's CRC damaged", WithByte(good, kIhdrEnd - 1, 0x77), Verdict::kMalformed},
        {"a second IHDR", secondIhdr, Verdict::kMalformed},
        {"a chunk type that is not letters", WithByte(good, kIhdrEnd + 4, '1'),
         Verdict::kMalformed},
        {"a length past 2^31 - 1", WithByte(good, kIhdrEnd, 0x80), Verdict::kMalformed},
        {"no IDAT",
         [&] {
             // Signature and IHDR only; with the IEND added next, the chunks are well formed and
             // just the image data is absent.
             Bytes noIdat(good.begin(), good.begin() + kIhdrEnd);
             testing::Append(noIdat, PngChunk("IEND", {}));
             return noIdat;
         }(),
         Verdict::kMalformed},
        {"cut inside its image data", Cut(good, good.size() - 20), Verdict::kCutShort},
        {"cut before IEND", Cut(good, good.size() - 12), Verdict::kCutShort},
        {"cut inside IEND", Cut(good, good.size() - 2), Verdict::kCutShort},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Both ways are held to the same expected verdict, so a difference between them fails at
        // least one of the two checks.
        EXPECT_EQ(StoresVerdict(test.image, kPngFormat), test.verdict);
        EXPECT_EQ(EmbeddedVerdict(test.image, 5, testing::kPngWidth, testing::kPngHeight),
                  test.verdict);
    }
}

TEST(EmbeddedWalkTest, AJpegIsAcceptedOrRefusedAloneAsEmbeddedInABmp) {
    // Pillow's 16 x 8 JPEG: SOI, then its tables from offset 2, the frame header, the scan.
    const Bytes good = testing::ReadTestData("jpeg/pillow-plain.jpg");
    // SOI takes 2 bytes and the marker 2 more; the big-endian length at offset 4 counts its own
    // two bytes. A length of 16 gives 2 + 2 + 16 = 20, where the next marker starts.
    const std::size_t afterApp0 = 2 + 2 + (std::size_t{good[4]} << 8 | good[5]);
    const Bytes scan = testing::JpegScanData(good);
    const std::size_t firstScan = good.size() - scan.size();
    // A valid baseline header for the same 16 x 8 picture with one component: 8 bits, height 8,
    // width 16. It is refused for being the second, not for what it holds.
    const Bytes frame = testing::JpegSegment(0xC0, {8, 0, 8, 0, 16, 1, 1, 0x11, 0});
    // Insertions go at afterApp0, a boundary between segments, so the walker meets them where it
    // expects a marker. The cut at afterApp0 + 3 leaves the next segment its marker and one of its
    // two length bytes. The trailer begins with 0xFF 0xD8, like a new JPEG, yet must be ignored
    // because it follows the end.
    const Case cases[] = {
        {"as written", good, Verdict::kAccepted},
        {"fill bytes before a marker", Inserted(good, afterApp0, {0xFF, 0xFF, 0xFF}),
         Verdict::kAccepted},
        {"a trailer after its end", Inserted(good, good.size(), {0xFF, 0xD8, 'x', 'y'}),
         Verdict::kAccepted},
        {"a junk byte before a marker", Inserted(good, afterApp0, {0x00}), Verdict::kMalformed},
        {"0xFF 0x00 before a marker", Inserted(good, afterApp0, {0xFF, 0x00}), Verdict::kMalformed},
        {"EOI before its scan", Inserted(good, afterApp0, {0xFF, 0xD9}), Verdict::kMalformed},
        {"a second frame header", Inserted(good, firstScan, frame), Verdict::kMalformed},
        {"a scan before any frame header", Inserted(Bytes(good.begin(), good.begin() + 2), 2, scan),
         Verdict::kMalformed},
        {"a segment running past the end", Cut(good, afterApp0 + 3), Verdict::kCutShort},
        {"cut inside its scan", Cut(good, good.size() - 2), Verdict::kCutShort},
        {"more fill bytes than allowed",
         Inserted(good, afterApp0, Bytes(kMaxJpegFillBytes + 2, 0xFF)), Verdict::kUnsupported},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(StoresVerdict(test.image, kJpegFormat), test.verdict);
        // 4 is the BMP compression value for an embedded JPEG, as 5 is for a PNG in the test
        // above.
        EXPECT_EQ(EmbeddedVerdict(test.image, 4, 16, 8), test.verdict);
    }
}

}  // namespace
}  // namespace bmpdpi::stores
