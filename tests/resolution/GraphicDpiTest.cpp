/*
 * Checks reading and setting a picture's resolution through its saved image: the graphic is
 * written to a stream, the two fields at bytes 38 to 45 are patched there, and the graphic is
 * loaded again from the result. A recording graphic shows which images come back to it, and a
 * stream with a byte budget makes a write fall short. Setting ends in a message for images without
 * the fields and for short writes, but in an exception for a value out of range or a failed
 * reload. In these cases the graphic must keep its former image.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "formats/core/Errors.h"
#include "platform/bitmap/Bitmap.h"
#include "platform/messages/ShowMessage.h"
#include "platform/stream/MemoryStream.h"
#include "resolution/GraphicDpi.h"

namespace bmpdpi {
namespace {

// A picture that takes any image as it is, records every image it was given, and can be told
// to refuse images; it stands for kinds without resolution fields and for reload failures.
class RecordingGraphic final : public TGraphic {
  public:
    explicit RecordingGraphic(std::vector<std::uint8_t> image) : image_(std::move(image)) {}

    void SaveToStream(TStream& stream) const override {
        stream.Write(image_.data(), static_cast<std::int64_t>(image_.size()));
    }
    // Takes the bytes from the current position to the end. The image is recorded before the
    // refusal, so a test can inspect what was offered, and image_ is assigned last, so a refused
    // load leaves the old content in place.
    void LoadFromStream(TStream& stream) override {
        std::vector<std::uint8_t> image(
            static_cast<std::size_t>(stream.Size() - stream.Position()));
        stream.Read(image.data(), static_cast<std::int64_t>(image.size()));
        loadedImages.push_back(image);
        if (refuseLoads) {
            throw MalformedFileError("The patched image cannot be read.");
        }
        image_ = std::move(image);
    }
    void Draw(QPainter&, QPoint) const override {}
    int Width() const override { return 0; }
    int Height() const override { return 0; }
    bool Empty() const override { return image_.empty(); }
    std::string KindName() const override { return "test picture"; }

    const std::vector<std::uint8_t>& Image() const { return image_; }

    bool refuseLoads = false;
    std::vector<std::vector<std::uint8_t>> loadedImages;

  private:
    std::vector<std::uint8_t> image_;
};

// A working stream that stops accepting bytes after a budget, as a full medium would.
class ShortWritingStream final : public TStream {
  public:
    explicit ShortWritingStream(std::int64_t budget) : budget_(budget) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        return inner_.Read(buffer, count);
    }
    // Accepts at most what is left of the budget and returns that count, so a caller learns of a
    // short write from the return value alone. Overwriting earlier bytes uses up budget as well:
    // with 74 bytes allowed, saving a 70-byte image leaves 4 for patching it.
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        const std::int64_t accepted = std::min(count, budget_);
        budget_ -= accepted;
        return inner_.Write(buffer, accepted);
    }
    std::int64_t Position() const override { return inner_.Position(); }
    void SetPosition(std::int64_t position) override { inner_.SetPosition(position); }
    std::int64_t Size() const override { return inner_.Size(); }

  private:
    TMemoryStream inner_;
    std::int64_t budget_;
};

class GraphicDpiTest : public testing::Test {
  protected:
    std::vector<std::string> messages;
    // Declared after messages because the callback appends to that vector: members are built in
    // order and destroyed in reverse, so the handler goes away first.
    ScopedMessageHandler captureMessages{
        [this](const std::string& text) { messages.push_back(text); }};
};

std::unique_ptr<TBitmap> LoadBitmap(const std::vector<std::uint8_t>& image) {
    auto bitmap = std::make_unique<TBitmap>();
    TMemoryStream stream;
    stream.Write(image.data(), static_cast<std::int64_t>(image.size()));
    // Writing leaves the position at the end; without the rewind there would be nothing left to
    // read.
    stream.SetPosition(0);
    bitmap->LoadFromStream(stream);
    return bitmap;
}

// Returns a copy, because the stream that owns the bytes ends with the function.
std::vector<std::uint8_t> StreamImage(const TGraphic& graphic) {
    TMemoryStream stream;
    graphic.SaveToStream(stream);
    return {stream.Bytes().begin(), stream.Bytes().end()};
}

TEST_F(GraphicDpiTest, GetReadsTheHorizontalFieldOfABitmap) {
    struct Case {
        std::int32_t xPelsPerMeter;
        std::int32_t expectedDpi;
    };
    // 68371 is 65536 + 2835, so reading just 16 bits of the field would give 72 instead of 1737.
    for (const Case& c : {Case{2835, 72}, Case{3780, 96}, Case{0, 0}, Case{68371, 1737},
                          Case{94488, 2400}, Case{65535, 1665}, Case{20, 1}}) {
        // The vertical field of 1 px/m reads as 0 dpi, so taking it for the horizontal one would
        // show in every case but the zero one.
        const auto bitmap = LoadBitmap(test::MakeBmp24(2, 2, c.xPelsPerMeter, 1));
        EXPECT_EQ(GetGraphicDpi(*bitmap), c.expectedDpi) << c.xPelsPerMeter << " px/m";
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(GraphicDpiTest, SetChangesOnlyTheResolutionFields) {
    struct Case {
        std::int32_t before;
        std::int32_t dpi;
        std::uint32_t expectedField;
    };
    // 0x00010EC4 is 65536 + 3780: a 16-bit write would leave the high half standing and give 68371
    // instead of 2835. The case with -5 shows that a negative old value does not hinder setting a
    // new one.
    for (const Case& c : {Case{3780, 72, 2835}, Case{0x00010EC4, 72, 2835}, Case{2835, 72, 2835},
                          Case{2835, 300, 11811}, Case{-5, 0, 0}, Case{2835, 2400, 94488}}) {
        SCOPED_TRACE(testing::Message() << c.before << " px/m set to " << c.dpi << " dpi");
        const std::vector<std::uint8_t> original = test::MakeBmp24(5, 3, c.before, c.before);
        const auto bitmap = LoadBitmap(original);
        SetGraphicDpi(*bitmap, c.dpi);
        const std::vector<std::uint8_t> patched = StreamImage(*bitmap);
        // Stops the test on a mismatch, since the loop below uses one index for both vectors.
        ASSERT_EQ(patched.size(), original.size());
        EXPECT_EQ(test::GetU32(patched, 38), c.expectedField);
        EXPECT_EQ(test::GetU32(patched, 42), c.expectedField);
        for (std::size_t index = 0; index < patched.size(); ++index) {
            if (index < 38 || index >= 46) {
                ASSERT_EQ(patched[index], original[index]) << "byte " << index;
            }
        }
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(GraphicDpiTest, SetThenGetAndASecondSetWritesTheSameAgain) {
    RecordingGraphic graphic(test::MakeBmp24(4, 4, 3780, 3780));
    SetGraphicDpi(graphic, 72);
    EXPECT_EQ(GetGraphicDpi(graphic), 72);
    // The fields already hold 2835, yet the image is patched and loaded again: two loads are
    // expected, not one.
    SetGraphicDpi(graphic, 72);
    ASSERT_EQ(graphic.loadedImages.size(), 2u);
    EXPECT_EQ(graphic.loadedImages[0], graphic.loadedImages[1]);
    EXPECT_EQ(test::GetU32(graphic.loadedImages[1], 38), 2835u);
    EXPECT_EQ(test::GetU32(graphic.loadedImages[1], 42), 2835u);
}

TEST_F(GraphicDpiTest, ImagesWithoutResolutionFieldsAreReadAsZeroAndLeftAlone) {
    std::vector<std::uint8_t> os2Core = test::MakeBmp24(2, 2, 2835, 2835);
    // Only the declared header size changes, to 12. The bytes at 38 still hold 2835, so a reader
    // that ignored the size would report 72 dpi.
    test::PutU32(os2Core, 14, 12);
    // 46 bytes with 2835 stored at 38 and at 42, just where a bitmap has its fields, so the
    // missing BM signature has to decide.
    const std::vector<std::uint8_t> icon{
        0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0x68, 4,    0,    0, 22, 0,    0,    0, 0,
        0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0, 0,  0, 0,    0x13, 0x0B, 0, 0,  0x13, 0x0B, 0, 0};
    std::vector<std::uint8_t> shortBmp = test::MakeBmp24(1, 1, 2835, 2835);
    // 44 bytes hold the whole horizontal field but end halfway through the vertical one, which
    // takes 42 to 45.
    shortBmp.resize(44);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
    };
    for (const Case& c : {Case{"empty", {}}, Case{"OS/2 core bitmap", os2Core}, Case{"icon", icon},
                          Case{"shorter than the fields", shortBmp}}) {
        SCOPED_TRACE(c.name);
        messages.clear();
        RecordingGraphic graphic(c.image);
        EXPECT_EQ(GetGraphicDpi(graphic), 0);
        SetGraphicDpi(graphic, 72);
        EXPECT_TRUE(graphic.loadedImages.empty()) << "nothing reloaded";
        EXPECT_EQ(graphic.Image(), c.image);
        // One message for two calls: reading gives 0 silently, and setting is what reports.
        EXPECT_EQ(messages, std::vector<std::string>{kNoResolutionFieldsMessage});
    }
}

TEST_F(GraphicDpiTest, EmptyBitmapReadsZero) {
    TBitmap bitmap;
    EXPECT_EQ(GetGraphicDpi(bitmap), 0);
    SetGraphicDpi(bitmap, 72);
    EXPECT_TRUE(bitmap.Empty());
    EXPECT_EQ(messages, std::vector<std::string>{kNoResolutionFieldsMessage});
}

TEST_F(GraphicDpiTest, ResolutionOutsideTheFieldIsRefusedBeforeAnythingIsWritten) {
    RecordingGraphic graphic(test::MakeBmp24(2, 2, 3780, 3780));
    const std::vector<std::uint8_t> before = graphic.Image();
    EXPECT_THROW(SetGraphicDpi(graphic, -1), RangeError);
    // 60000000 x 39.370079 is about 2.36 billion, above the field's limit of 2147483647.
    EXPECT_THROW(SetGraphicDpi(graphic, 60000000), RangeError);
    EXPECT_EQ(graphic.Image(), before);
    EXPECT_TRUE(graphic.loadedImages.empty());
}

TEST_F(GraphicDpiTest, AShortWriteShowsTheMessageAndLeavesThePictureUnchanged) {
    const std::vector<std::uint8_t> original = test::MakeBmp24(2, 2, 3780, 3780);
    // Enough budget for the saved image and then for none, or only the first, of the fields.
    for (std::int64_t extra : {std::int64_t{0}, std::int64_t{4}, std::int64_t{6}}) {
        SCOPED_TRACE(testing::Message() << "budget beyond the image: " << extra);
        messages.clear();
        RecordingGraphic graphic(original);
        // The image takes 70 bytes, 54 of headers and two rows of 8, so the budgets are 70, 74 and
        // 76. Patching all eight field bytes would need 78.
        ShortWritingStream stream(static_cast<std::int64_t>(original.size()) + extra);
        SetGraphicDpiThrough(graphic, 72, stream);
        EXPECT_EQ(messages, std::vector<std::string>{kWriteErrorMessage});
        // A partly patched image must not be handed back to the graphic, so the write has to be
        // checked before the reload.
        EXPECT_TRUE(graphic.loadedImages.empty());
        EXPECT_EQ(graphic.Image(), original);
    }
}

TEST_F(GraphicDpiTest, AReloadFailurePassesOnAndThePictureKeepsItsContent) {
    const std::vector<std::uint8_t> original = test::MakeBmp24(2, 2, 3780, 3780);
    RecordingGraphic graphic(original);
    graphic.refuseLoads = true;
    // Patching succeeds here and the graphic itself throws; its exception reaches the caller and
    // is not turned into a message.
    EXPECT_THROW(SetGraphicDpi(graphic, 72), MalformedFileError);
    EXPECT_EQ(graphic.Image(), original);
    ASSERT_EQ(graphic.loadedImages.size(), 1u);
    // The refused image is compared with a fully patched one, which shows that both fields were
    // written before the reload was tried.
    std::vector<std::uint8_t> expected = original;
    test::PutU32(expected, 38, 2835);
    test::PutU32(expected, 42, 2835);
    EXPECT_EQ(graphic.loadedImages[0], expected) << "differs in bytes 38-45 only";
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace bmpdpi
