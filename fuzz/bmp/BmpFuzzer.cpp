// Loads arbitrary bytes as a bitmap and draws it, and runs the format library on them directly.
// Besides crashes, hangs and leaks, it stops on broken promises: header-only parsing must judge a
// file as the decoder does, every refusal must be a malformed or unsupported file, and a loaded
// bitmap must write back exactly the bytes it was given.

#include <QImage>
#include <QPainter>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/bitmap/Bitmap.h"
#include "platform/bmp/BmpFormat.h"
#include "platform/core/Errors.h"
#include "platform/stream/MemoryStream.h"

namespace {

using namespace bmpdpi;

constexpr int kCanvasPixels = 16;

void DiscardQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

enum class Verdict { Accepted, Malformed, Unsupported };

template <typename Action>
Verdict Judge(Action action) {
    try {
        action();
        return Verdict::Accepted;
    } catch (const MalformedFileError&) {
        return Verdict::Malformed;
    } catch (const UnsupportedFormatError&) {
        return Verdict::Unsupported;
    }
}

void DecodeCorners(const bmp::BmpDecoder& decoder) {
    if (decoder.IsEmbeddedImage()) {
        return;
    }
    const bmp::BmpInfo& info = decoder.Info();
    const std::int32_t width = std::min(info.width, kCanvasPixels);
    const std::int32_t height = std::min(info.height, kCanvasPixels);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    decoder.DecodeRegion({0, 0, width, height}, pixels.data(), static_cast<std::size_t>(width));
    decoder.DecodeRegion({info.width - width, info.height - height, width, height}, pixels.data(),
                         static_cast<std::size_t>(width));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(DiscardQtMessages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const Verdict headers = Judge(
        [&] { bmp::ParseHeaders(file.first(std::min(size, bmp::kMaxHeaderPrefixBytes)), size); });
    const Verdict decoder = Judge([&] { DecodeCorners(bmp::BmpDecoder(file)); });
    if (headers != decoder) {
        std::abort();
    }

    TBitmap bitmap;
    const std::vector<std::uint8_t> bytes(data, data + size);
    TMemoryStream input;
    input.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    input.SetPosition(0);
    const Verdict loaded = Judge([&] { bitmap.LoadFromStream(input); });
    if (loaded != Verdict::Accepted) {
        if (!bitmap.Empty()) {
            std::abort();
        }
        return 0;
    }
    TMemoryStream output;
    bitmap.SaveToStream(output);
    if (!std::equal(output.Bytes().begin(), output.Bytes().end(), bytes.begin(), bytes.end())) {
        std::abort();
    }
    QImage canvas(kCanvasPixels, kCanvasPixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    // The top-left corner, then the bottom-right one. Drawing never raises: anything it could
    // not show was refused on load.
    QPainter painter(&canvas);
    bitmap.Draw(painter, QPoint(0, 0));
    bitmap.Draw(painter, QPoint(kCanvasPixels - bitmap.Width(), kCanvasPixels - bitmap.Height()));
    return 0;
}
