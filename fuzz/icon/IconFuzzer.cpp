// Loads arbitrary bytes as an icon and draws it. Besides crashes, hangs and leaks, it stops on
// broken promises: every refusal is a malformed or unsupported file and leaves the icon as it
// was, and a loaded icon writes back exactly the bytes it was given.

#include <QImage>
#include <QPainter>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/core/Errors.h"
#include "platform/icon/Icon.h"
#include "platform/stream/MemoryStream.h"

namespace {

using namespace bmpdpi;

constexpr int kCanvasPixels = 32;

void DiscardQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(DiscardQtMessages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    TMemoryStream input;
    input.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    input.SetPosition(0);
    TIcon icon;
    try {
        icon.LoadFromStream(input);
    } catch (const MalformedFileError&) {
        if (!icon.Empty()) std::abort();
        return 0;
    } catch (const UnsupportedFormatError&) {
        if (!icon.Empty()) std::abort();
        return 0;
    }
    TMemoryStream output;
    icon.SaveToStream(output);
    if (!std::equal(output.Bytes().begin(), output.Bytes().end(), bytes.begin(), bytes.end())) {
        std::abort();
    }
    QImage canvas(kCanvasPixels, kCanvasPixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    icon.Draw(painter, QPoint(0, 0));
    icon.Draw(painter, QPoint(kCanvasPixels - icon.Width(), kCanvasPixels - icon.Height()));
    return 0;
}
