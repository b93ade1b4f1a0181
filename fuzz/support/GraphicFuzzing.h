// What every picture kind's fuzz target checks besides crashes, hangs and leaks: every refusal is
// a malformed or unsupported file and leaves the picture as it was, a loaded picture writes back
// exactly the bytes it was given, and drawing it at two corners of a small canvas never raises.

#pragma once

#include <QImage>
#include <QPainter>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/core/Errors.h"
#include "platform/stream/MemoryStream.h"

namespace bmpdpi::fuzzing {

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

inline void DiscardQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// Aborts, so that libFuzzer keeps the input, on any broken promise of the picture kind.
template <typename Graphic>
void LoadSaveAndDraw(const std::uint8_t* data, std::size_t size, int canvasPixels) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    TMemoryStream input;
    input.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    input.SetPosition(0);
    Graphic graphic;
    if (Judge([&] { graphic.LoadFromStream(input); }) != Verdict::Accepted) {
        if (!graphic.Empty()) {
            std::abort();
        }
        return;
    }
    TMemoryStream output;
    graphic.SaveToStream(output);
    if (!std::equal(output.Bytes().begin(), output.Bytes().end(), bytes.begin(), bytes.end())) {
        std::abort();
    }
    QImage canvas(canvasPixels, canvasPixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    graphic.Draw(painter, QPoint(0, 0));
    graphic.Draw(painter, QPoint(canvasPixels - graphic.Width(), canvasPixels - graphic.Height()));
}

}  // namespace bmpdpi::fuzzing
