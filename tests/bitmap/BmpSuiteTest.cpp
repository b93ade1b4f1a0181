// Every good file of BMP Suite opens, keeps its bytes and draws as Qt's own BMP reader decodes
// it; every bad one either opens with a picture or is refused with the error its fault calls for.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>

#include "BitmapTestSupport.h"
#include "BmpBuilder.h"
#include "formats/core/Errors.h"

namespace bmpdpi::test {
namespace {

std::vector<std::string> GoodFiles() {
    const QDir folder(QString::fromStdString(TestDataPath("bmpsuite/g")));
    std::vector<std::string> names;
    for (const QString& name : folder.entryList({"*.bmp"}, QDir::Files, QDir::Name)) {
        names.push_back(name.toStdString());
    }
    return names;
}

TEST(BmpSuiteGood, EveryFileOpensKeepsItsBytesAndDecodesAsQtDoes) {
    const auto names = GoodFiles();
    ASSERT_EQ(names.size(), 27u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = TestDataPath("bmpsuite/g/" + name);
        const auto bytes = ReadFileBytes(path);
        TBitmap bitmap;
        ASSERT_NO_THROW(LoadBitmap(bitmap, bytes));
        EXPECT_EQ(SavedBytes(bitmap), bytes);

        const QImage reference(QString::fromStdString(path));
        ASSERT_FALSE(reference.isNull());
        ASSERT_EQ(bitmap.Width(), reference.width());
        ASSERT_EQ(bitmap.Height(), reference.height());
        // Qt widens 5- and 6-bit channels by shifting; this decoder scales them exactly.
        const bool narrowChannels = bitmap.Info().bitsPerPixel == 16;
        const QImage decoded = bitmap.DecodeArea(QRect(0, 0, bitmap.Width(), bitmap.Height()));
        EXPECT_EQ(FirstDifference(decoded, reference, narrowChannels ? 7 : 0), "");

        // Drawn onto a canvas at an offset, the picture shows the same pixels.
        QImage canvas(bitmap.Width() + 9, bitmap.Height() + 5, QImage::Format_ARGB32);
        canvas.fill(Qt::transparent);
        {
            QPainter painter(&canvas);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            bitmap.Draw(painter, QPoint(6, 3));
        }
        EXPECT_EQ(FirstDifference(canvas.copy(6, 3, bitmap.Width(), bitmap.Height()), reference,
                                  narrowChannels ? 7 : 0),
                  "");
    }
}

enum class Outcome { Opens, Malformed, Unsupported };

struct BadFile {
    const char* name;
    Outcome outcome;
    const char* messagePart;  // a phrase the refusal names
};

TEST(BmpSuiteBad, EveryFileOpensOrIsRefusedForWhatIsWrong) {
    const BadFile files[] = {
        {"badbitcount.bmp", Outcome::Malformed, "bit count of 30000"},
        {"badbitssize.bmp", Outcome::Opens, ""},  // biSizeImage is not trusted
        {"baddens1.bmp", Outcome::Opens, ""},     // a density has no bearing on the pixels
        {"baddens2.bmp", Outcome::Opens, ""},
        {"badfilesize.bmp", Outcome::Opens, ""},  // bfSize is not trusted
        {"badheadersize.bmp", Outcome::Unsupported, "header size of 66"},
        {"badpalettesize.bmp", Outcome::Opens, ""},  // only the entries the file holds are read
        {"badplanes.bmp", Outcome::Malformed, "30000 colour planes"},
        {"badrle.bmp", Outcome::Opens, ""},  // broken runs stop the picture
        {"badrle4.bmp", Outcome::Opens, ""},
        {"badrle4bis.bmp", Outcome::Opens, ""},
        {"badrle4ter.bmp", Outcome::Opens, ""},
        {"badrlebis.bmp", Outcome::Opens, ""},
        {"badrleter.bmp", Outcome::Opens, ""},
        {"badwidth.bmp", Outcome::Malformed, "width of -127"},
        {"pal8badindex.bmp", Outcome::Opens, ""},  // indexes past the palette show black
        {"reallybig.bmp", Outcome::Unsupported, "too large"},
        {"rgb16-880.bmp", Outcome::Opens, ""},
        {"rletopdown.bmp", Outcome::Malformed, "top-down"},
        {"shortfile.bmp", Outcome::Malformed, "past the end of the file"},
    };
    const QDir folder(QString::fromStdString(TestDataPath("bmpsuite/b")));
    ASSERT_EQ(folder.entryList({"*.bmp"}, QDir::Files).size(),
              static_cast<qsizetype>(std::size(files)));
    for (const BadFile& file : files) {
        SCOPED_TRACE(file.name);
        const auto bytes = ReadFileBytes(TestDataPath(std::string("bmpsuite/b/") + file.name));
        TBitmap bitmap;
        try {
            LoadBitmap(bitmap, bytes);
            EXPECT_EQ(file.outcome, Outcome::Opens);
            EXPECT_EQ(SavedBytes(bitmap), bytes);
            const QImage decoded = bitmap.DecodeArea(QRect(0, 0, bitmap.Width(), bitmap.Height()));
            EXPECT_EQ(decoded.size(), QSize(bitmap.Width(), bitmap.Height()));
        } catch (const MalformedFileError& error) {
            EXPECT_EQ(file.outcome, Outcome::Malformed) << error.what();
            EXPECT_NE(std::string(error.what()).find(file.messagePart), std::string::npos)
                << error.what();
            EXPECT_TRUE(bitmap.Empty());
        } catch (const UnsupportedFormatError& error) {
            EXPECT_EQ(file.outcome, Outcome::Unsupported) << error.what();
            EXPECT_NE(std::string(error.what()).find(file.messagePart), std::string::npos)
                << error.what();
            EXPECT_TRUE(bitmap.Empty());
        }
    }
}

// Where the bad files still show, they show what a careful reader shows: the pixels the file
// holds, black for indexes past the palette, and nothing (transparent) where broken runs stop.
TEST(BmpSuiteBad, OpenedFilesShowWhatTheyHold) {
    const auto path = [](const char* name) {
        return TestDataPath(std::string("bmpsuite/") + name);
    };
    TBitmap bitmap;
    LoadBitmap(bitmap, ReadFileBytes(path("b/badbitssize.bmp")));
    EXPECT_EQ(FirstDifference(bitmap.DecodeArea(QRect(0, 0, 127, 64)),
                              QImage(QString::fromStdString(path("g/pal1.bmp"))), 0),
              "");

    LoadBitmap(bitmap, ReadFileBytes(path("b/pal8badindex.bmp")));
    const auto bytes = ReadFileBytes(path("b/pal8badindex.bmp"));
    const bmp::BmpInfo& info = bitmap.Info();
    const QImage decoded = bitmap.DecodeArea(QRect(0, 0, bitmap.Width(), bitmap.Height()));
    int pastPalette = 0;
    for (int y = 0; y < info.height; ++y) {
        for (int x = 0; x < info.width; ++x) {
            const std::size_t at =
                info.pixelDataOffset +
                static_cast<std::size_t>(info.height - 1 - y) * info.rowStrideBytes +
                static_cast<std::size_t>(x);
            if (bytes[at] >= info.paletteEntries) {
                ++pastPalette;
                ASSERT_EQ(decoded.pixel(x, y), 0xFF000000u);
            }
        }
    }
    EXPECT_GT(pastPalette, 0);
}

}  // namespace
}  // namespace bmpdpi::test
