// Reads and sets the resolution of arbitrary images: as a bitmap when the bytes load as one, and
// always as a raw picture that keeps whatever bytes it is given. Whatever happens, the image may
// change in the two resolution fields (bytes 38 to 45) only.

#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/core/Errors.h"
#include "platform/bitmap/Bitmap.h"
#include "platform/messages/ShowMessage.h"
#include "platform/stream/MemoryStream.h"
#include "resolution/GraphicDpi.h"

namespace {

using namespace bmpdpi;

constexpr std::size_t kFieldsBegin = 38;
constexpr std::size_t kFieldsEnd = 46;

void DiscardQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// A picture of no particular kind: its stream image is any bytes it was last given.
class RawGraphic final : public TGraphic {
  public:
    void SaveToStream(TStream& stream) const override {
        stream.Write(bytes_.data(), static_cast<std::int64_t>(bytes_.size()));
    }
    void LoadFromStream(TStream& stream) override {
        std::vector<std::uint8_t> bytes(
            static_cast<std::size_t>(std::max<std::int64_t>(0, stream.Size() - stream.Position())));
        stream.Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        bytes_ = std::move(bytes);
        Changed();
    }
    void Draw(QPainter&, QPoint) const override {}
    int Width() const override { return 0; }
    int Height() const override { return 0; }
    bool Empty() const override { return bytes_.empty(); }
    std::string KindName() const override { return "raw picture"; }

    std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> Image(const TGraphic& graphic) {
    TMemoryStream stream;
    graphic.SaveToStream(stream);
    return {stream.Bytes().begin(), stream.Bytes().end()};
}

void CheckOnlyFieldsChanged(const std::vector<std::uint8_t>& before,
                            const std::vector<std::uint8_t>& after) {
    if (before.size() != after.size()) {
        std::abort();
    }
    // Compared as two ranges rather than byte by byte, which coverage tracing makes slow.
    const std::size_t head = std::min(before.size(), kFieldsBegin);
    const std::size_t tail = std::max(before.size(), kFieldsEnd) - kFieldsEnd;
    if ((head > 0 && std::memcmp(before.data(), after.data(), head) != 0) ||
        (tail > 0 &&
         std::memcmp(before.data() + kFieldsEnd, after.data() + kFieldsEnd, tail) != 0)) {
        std::abort();
    }
}

void Exercise(TGraphic& graphic, std::int32_t dpi) {
    const std::vector<std::uint8_t> before = Image(graphic);
    GetGraphicDpi(graphic);
    for (const std::int32_t value : {72, dpi}) {
        try {
            SetGraphicDpi(graphic, value);
        } catch (const Error&) {
            // A refused resolution or a patched image that no longer loads: both leave the
            // picture as it was, which the check below sees.
        }
        CheckOnlyFieldsChanged(before, Image(graphic));
        GetGraphicDpi(graphic);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(DiscardQtMessages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ScopedMessageHandler silence([](const std::string&) {});
    std::int32_t dpi = 96;
    if (size >= 4) {
        // The last four bytes choose the second resolution to set, so that values outside the
        // field's range are tried as well.
        std::uint32_t raw = 0;
        std::memcpy(&raw, data + size - 4, 4);
        dpi = static_cast<std::int32_t>(raw);
    }
    const std::vector<std::uint8_t> bytes(data, data + size);

    RawGraphic raw;
    raw.bytes_ = bytes;
    Exercise(raw, dpi);

    TBitmap bitmap;
    TMemoryStream input;
    input.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    input.SetPosition(0);
    try {
        bitmap.LoadFromStream(input);
    } catch (const Error&) {
        return 0;
    }
    Exercise(bitmap, dpi);
    return 0;
}
