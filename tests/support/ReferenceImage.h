#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/graphic/Graphic.h"
#include "platform/stream/MemoryStream.h"

namespace bmpdpi::test {

// Draws a picture at its own size onto a transparent image, as the picture area would.
inline QImage Render(const TGraphic& graphic, QPoint topLeft = {0, 0}, QSize canvas = {}) {
    QImage image(canvas.isEmpty() ? QSize(graphic.Width(), graphic.Height()) : canvas,
                 QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    graphic.Draw(painter, topLeft);
    painter.end();
    return image;
}

struct ImageDifference {
    bool sameSize = false;
    int maxChannelDifference = 0;
    // Pixels where some channel differs by more than the tolerance given to Compare.
    std::int64_t pixelsOverTolerance = 0;
    std::int64_t pixels = 0;
    QPoint worstAt;  // where the largest difference is
};

// Compares two images channel by channel, premultiplied, so that the colour of a nearly
// transparent pixel counts as little as it shows.
inline ImageDifference Compare(const QImage& actual, const QImage& expected, int tolerance) {
    ImageDifference difference;
    difference.sameSize = actual.size() == expected.size();
    if (!difference.sameSize) {
        return difference;
    }
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    const QImage b = expected.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        const auto* lineA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lineB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            ++difference.pixels;
            const QRgb pa = qPremultiply(lineA[x]);
            const QRgb pb = qPremultiply(lineB[x]);
            const int worst =
                std::max({std::abs(qAlpha(pa) - qAlpha(pb)), std::abs(qRed(pa) - qRed(pb)),
                          std::abs(qGreen(pa) - qGreen(pb)), std::abs(qBlue(pa) - qBlue(pb))});
            if (worst > difference.maxChannelDifference) {
                difference.maxChannelDifference = worst;
                difference.worstAt = QPoint(x, y);
            }
            if (worst > tolerance) {
                ++difference.pixelsOverTolerance;
            }
        }
    }
    return difference;
}

// The picture's stream image.
inline std::vector<std::uint8_t> SavedBytes(const TGraphic& graphic) {
    TMemoryStream stream;
    graphic.SaveToStream(stream);
    return {stream.Bytes().begin(), stream.Bytes().end()};
}

inline void LoadBytes(TGraphic& graphic, std::span<const std::uint8_t> bytes) {
    TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    stream.SetPosition(0);
    graphic.LoadFromStream(stream);
}

// With BMPDPI_WRITE_RENDERINGS set to a folder, tests leave their renderings there, to be
// looked at and, once checked by eye, kept as references.
inline void KeepRendering(const QImage& image, const std::string& name) {
    if (const char* folder = std::getenv("BMPDPI_WRITE_RENDERINGS")) {
        image.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
}

}  // namespace bmpdpi::test
