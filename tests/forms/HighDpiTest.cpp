// The picture area at the scale factor that QT_SCALE_FACTOR sets (ctest runs this at 1, 1.5 and
// 2): a bitmap shows at its own size in logical pixels, so it covers factor times as many device
// pixels each way, and at whole factors each picture pixel is a square of identical device pixels.

#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "BmpBuilder.h"
#include "platform/forms/Controls.h"

namespace bmpdpi {
namespace {

constexpr int kAreaWidth = 265;  // the window's picture area, logical pixels
constexpr int kAreaHeight = 177;
constexpr QRgb kRed = 0xFFFF0000u;
constexpr QRgb kBlue = 0xFF0000FFu;

// An 8-bit bitmap whose pixel (x, y) is red where x + y is even and blue elsewhere.
std::vector<std::uint8_t> CheckerBitmap(int width, int height) {
    test::BmpParts parts;
    parts.width = width;
    parts.height = height;
    parts.bitsPerPixel = 8;
    parts.palette = test::PaletteBytes({0xFF0000, 0x0000FF});
    const int stride = (width + 3) / 4 * 4;
    parts.pixels.assign(static_cast<std::size_t>(stride * height), 0);
    for (int y = 0; y < height; ++y) {
        const int storedRow = height - 1 - y;  // bottom-up
        for (int x = 0; x < width; ++x) {
            parts.pixels[static_cast<std::size_t>(storedRow * stride + x)] =
                static_cast<std::uint8_t>((x + y) % 2);
        }
    }
    return test::MakeBmp(parts);
}

// The smallest rectangle holding every pixel of the picture's two colours.
QRect DrawnExtent(const QImage& image) {
    QRect extent;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (pixel == kRed || pixel == kBlue ||
                (qRed(pixel) > 0 && qBlue(pixel) > 0 && qGreen(pixel) == 0)) {
                extent |= QRect(x, y, 1, 1);
            }
        }
    }
    return extent;
}

}  // namespace

class HighDpiTest : public QObject {
    Q_OBJECT

  private:
    // The picture area with the bitmap in it, drawn as the screen would show it.
    QImage Drawn(int pictureWidth, int pictureHeight) {
        const QString path = folder_.filePath(QStringLiteral("checker.bmp"));
        test::WriteFileBytes(path.toStdString(), CheckerBitmap(pictureWidth, pictureHeight));
        QWidget window;
        window.setPalette(QPalette(Qt::white));
        window.setAutoFillBackground(true);
        window.resize(kAreaWidth + 40, kAreaHeight + 40);
        TImage area(&window);
        area.setGeometry(20, 20, kAreaWidth, kAreaHeight);
        area.Picture().LoadFromFile(path);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) {
            return {};
        }
        return area.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    }

    QTemporaryDir folder_;
    qreal factor_ = 1.0;

  private slots:
    void initTestCase() {
        QVERIFY(folder_.isValid());
        factor_ = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                      ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                      : 1.0;
        QCOMPARE(qApp->devicePixelRatio(), factor_);
    }

    // The drawn extent in device pixels: the picture's size times the factor, or the whole area
    // for a picture larger than it (decoded only where it shows, and all of that).
    void PictureCoversItsLogicalSizeInDevicePixels() {
        struct Case {
            int width;
            int height;
        };
        for (const Case c : {Case{100, 60}, Case{400, 300}, Case{kAreaWidth, 30}}) {
            const QImage drawn = Drawn(c.width, c.height);
            QVERIFY(!drawn.isNull());
            const QSize shownLogical(std::min(c.width, kAreaWidth),
                                     std::min(c.height, kAreaHeight));
            const QSize expected(static_cast<int>(std::lround(shownLogical.width() * factor_)),
                                 static_cast<int>(std::lround(shownLogical.height() * factor_)));
            QCOMPARE(drawn.size(), QSize(static_cast<int>(std::lround(kAreaWidth * factor_)),
                                         static_cast<int>(std::lround(kAreaHeight * factor_))));
            QCOMPARE(DrawnExtent(drawn), QRect(QPoint(0, 0), expected));
        }
    }

    // At a whole factor each picture pixel becomes factor x factor device pixels of its own
    // colour: nearest neighbour, no blending of the checker's neighbours.
    void WholeFactorsDrawEachPixelAsASharpSquare() {
        if (factor_ != std::floor(factor_)) {
            QSKIP("a fractional factor has no whole squares");
        }
        const int side = static_cast<int>(factor_);
        const QImage drawn = Drawn(40, 30);
        for (int y = 0; y < 30 * side; ++y) {
            for (int x = 0; x < 40 * side; ++x) {
                const QRgb expected = ((x / side + y / side) % 2 == 0) ? kRed : kBlue;
                QVERIFY2(drawn.pixel(x, y) == expected,
                         qPrintable(QStringLiteral("device pixel %1, %2").arg(x).arg(y)));
            }
        }
    }
};

}  // namespace bmpdpi

QTEST_MAIN(bmpdpi::HighDpiTest)
#include "HighDpiTest.moc"
