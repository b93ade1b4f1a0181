// Loads arbitrary bytes as a metafile (the kind follows the bytes) and plays it onto a small
// canvas. Besides crashes, hangs and leaks, it stops on broken promises: every refusal is a
// malformed or unsupported file and leaves the picture as it was, and a loaded metafile writes
// back exactly the bytes it was given.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/core/Errors.h"
#include "platform/metafile/Metafile.h"
#include "platform/stream/MemoryStream.h"

namespace {

using namespace bmpdpi;

constexpr int kCanvasPixels = 48;

void DiscardQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

// Fontconfig keeps what it learns about each font family asked for until the process ends; that
// is a cache, not a leak of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(DiscardQtMessages);
    // Text records need the application's font database.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "emf_fuzzer";
    static char* argv[] = {name, nullptr};
    static QGuiApplication application(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    TMemoryStream input;
    input.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    input.SetPosition(0);
    TMetafile metafile;
    try {
        metafile.LoadFromStream(input);
    } catch (const MalformedFileError&) {
        if (!metafile.Empty()) std::abort();
        return 0;
    } catch (const UnsupportedFormatError&) {
        if (!metafile.Empty()) std::abort();
        return 0;
    }
    TMemoryStream output;
    metafile.SaveToStream(output);
    if (!std::equal(output.Bytes().begin(), output.Bytes().end(), bytes.begin(), bytes.end())) {
        std::abort();
    }
    QImage canvas(kCanvasPixels, kCanvasPixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    metafile.Draw(painter, QPoint(0, 0));
    metafile.Draw(painter,
                  QPoint(kCanvasPixels - metafile.Width(), kCanvasPixels - metafile.Height()));
    return 0;
}
