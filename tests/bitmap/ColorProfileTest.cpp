// Bitmaps with an embedded ICC profile are drawn through it into sRGB; a profile that cannot be
// used leaves the picture drawn as stored, and is never an error.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cstring>

#include "BitmapTestSupport.h"
#include "BmpBuilder.h"
#include "formats/bmp/BmpFormat.h"

namespace bmpdpi::test {
namespace {

// BMP Suite's rgb24prof2.bmp stores its red and green swapped and embeds a profile that swaps
// them back; rgb24prof2.reference.png is the picture as it should look. The reference was made
// by another colour engine: Pillow's lcms2 and Qt both land within 9 levels of it (and within 1
// of each other), while the stored pixels are up to 255 away.
constexpr int kReferenceTolerance = 9;
constexpr std::size_t kInfoHeader = bmp::kFileHeaderSize;

std::vector<std::uint8_t> ProfiledFile() {
    return ReadFileBytes(TestDataPath("bmpsuite/q/rgb24prof2.bmp"));
}

// The picture as drawn on an opaque canvas of its size.
QImage Drawn(const std::vector<std::uint8_t>& bytes) {
    TBitmap bitmap;
    LoadBitmap(bitmap, bytes);
    QImage canvas(bitmap.Width(), bitmap.Height(), QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    bitmap.Draw(painter, QPoint(0, 0));
    painter.end();
    return canvas;
}

// The same pixels with the colour space set to sRGB (LCS_sRGB, 'sRGB'): the picture unmanaged.
std::vector<std::uint8_t> WithoutProfile(std::vector<std::uint8_t> bytes) {
    PutU32(bytes, kInfoHeader + bmp::kColorSpaceTypeField, 0x73524742);
    return bytes;
}

TEST(ColorProfile, EmbeddedProfileDrawsLikeTheReference) {
    const QImage reference(
        QString::fromStdString(TestDataPath("bmpsuite/q/rgb24prof2.reference.png")));
    ASSERT_FALSE(reference.isNull());
    const auto bytes = ProfiledFile();
    EXPECT_EQ(FirstDifference(Drawn(bytes), reference, kReferenceTolerance), "");
    // Without its profile the file draws far from the reference: the test tells them apart.
    EXPECT_NE(FirstDifference(Drawn(WithoutProfile(bytes)), reference, 100), "");
    // A region is converted as the same pixels are inside the whole picture.
    TBitmap bitmap;
    LoadBitmap(bitmap, bytes);
    const QImage whole = bitmap.DecodeArea(QRect(0, 0, bitmap.Width(), bitmap.Height()));
    const QRect region(30, 10, 50, 40);
    EXPECT_EQ(FirstDifference(bitmap.DecodeArea(region), whole.copy(region), 0), "");
    // The file's bytes stay as they were: the profile changes only what is drawn.
    EXPECT_EQ(SavedBytes(bitmap), bytes);
}

// Each fault leaves the profile unused: the picture loads and draws exactly as its stored
// pixels, without colour management and without an error.
TEST(ColorProfile, ProfilesThatCannotBeUsedDrawThePixelsAsStored) {
    const auto original = ProfiledFile();
    const std::size_t dataField = kInfoHeader + bmp::kProfileDataField;
    const std::size_t sizeField = kInfoHeader + bmp::kProfileSizeField;
    const std::uint32_t profileData = GetU32(original, dataField);
    const std::uint32_t profileSize = GetU32(original, sizeField);
    const std::size_t profileStart = kInfoHeader + profileData;
    ASSERT_EQ(profileStart + profileSize, original.size());

    struct Case {
        const char* fault;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto with = [&](const char* fault, auto change) {
        auto bytes = original;
        change(bytes);
        cases.push_back({fault, std::move(bytes)});
    };
    with("size 0", [&](auto& b) { PutU32(b, sizeField, 0); });
    with("one byte past the file's end", [&](auto& b) { PutU32(b, sizeField, profileSize + 1); });
    with("offset past the file's end", [&](auto& b) { PutU32(b, dataField, 0xFFFFFFF0u); });
    with("inside the headers", [&](auto& b) { PutU32(b, dataField, 0); });
    with("ICC signature 'acsp' overwritten",
         [&](auto& b) { std::memcpy(b.data() + profileStart + 36, "xxxx", 4); });
    with("cut inside its tag table", [&](auto& b) { PutU32(b, sizeField, 140); });
    with("tag data overwritten", [&](auto& b) {
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(profileStart + 200), b.end(), 0xEE);
    });
    with("larger than kMaxEmbeddedProfileBytes", [&](auto& b) {
        b.resize(profileStart + bmp::kMaxEmbeddedProfileBytes + 1, 0);
        PutU32(b, sizeField, bmp::kMaxEmbeddedProfileBytes + 1);
        PutU32(b, 2, static_cast<std::uint32_t>(b.size()));
    });

    const QImage asStored = Drawn(WithoutProfile(original));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QImage drawn;
        ASSERT_NO_THROW(drawn = Drawn(c.bytes));
        EXPECT_EQ(FirstDifference(drawn, asStored, 0), "");
    }
}

}  // namespace
}  // namespace bmpdpi::test
