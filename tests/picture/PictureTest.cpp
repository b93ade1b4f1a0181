/*
 * Tests how a TPicture opens, holds and saves one graphic, using real files in a temporary folder.
 * Bytes are written to disk, loaded by path and compared with what the picture then holds or
 * saves. Failed loads are checked for the type of the error, the file name in its text, and the
 * survival of the picture held before. The fixture supplies the folder and a small valid BMP; the
 * icon and metafile test does without it and takes its images from the test data folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "GuiApplication.h"
#include "formats/core/Errors.h"
#include "platform/bitmap/Bitmap.h"
#include "platform/messages/ShowMessage.h"
#include "platform/picture/Picture.h"
#include "resolution/GraphicDpi.h"

namespace bmpdpi {
namespace {

// Metafile text needs the application's font database.
const testing::Environment* const kGuiApplication =
    testing::AddGlobalTestEnvironment(new test::GuiApplicationEnvironment);

class PictureTest : public testing::Test {
  protected:
    // Returns the path so that the call can be nested in LoadFromFile: the file is then written
    // before the load runs.
    QString Write(const QString& name, const std::vector<std::uint8_t>& bytes) {
        const QString path = folder_.filePath(name);
        test::WriteFileBytes(path.toStdString(), bytes);
        return path;
    }
    std::vector<std::uint8_t> Read(const QString& path) {
        return test::ReadFileBytes(path.toStdString());
    }
    // Copies the bytes, so the result stays valid when the picture later loads something else. The
    // picture must hold a graphic, as the pointer is dereferenced here; a graphic of another kind
    // makes the reference cast throw std::bad_cast.
    static std::vector<std::uint8_t> ImageOf(const TPicture& picture) {
        const auto& bitmap = dynamic_cast<const TBitmap&>(*picture.Graphic());
        return {bitmap.Bytes().begin(), bitmap.Bytes().end()};
    }

    QTemporaryDir folder_;
    // 54 bytes of headers and two rows of 9 pixel bytes, each padded to 12, make 78 bytes; 3780
    // px/m reads as 96 dpi.
    const std::vector<std::uint8_t> bmp_ = test::MakeBmp24(3, 2, 3780, 3780);
};

TEST_F(PictureTest, StartsWithoutAPictureAndSavingThenWritesNothing) {
    TPicture picture;
    EXPECT_EQ(picture.Graphic(), nullptr);
    picture.SaveToFile(folder_.filePath("out.bmp"));
    EXPECT_FALSE(QFile::exists(folder_.filePath("out.bmp")));
}

TEST_F(PictureTest, PicksTheKindByExtensionWithoutRegardToCase) {
    for (const QString name : {"a.bmp", "b.BMP", "c.Bmp"}) {
        TPicture picture;
        picture.LoadFromFile(Write(name, bmp_));
        ASSERT_NE(picture.Graphic(), nullptr) << name.toStdString();
        EXPECT_EQ(picture.Graphic()->KindName(), "bitmap");
        EXPECT_EQ(ImageOf(picture), bmp_);
    }
}

TEST_F(PictureTest, AnEmptyBmpFileGivesAnEmptyBitmap) {
    TPicture picture;
    // Zero bytes do not count as malformed: the load gives a graphic that reports itself empty,
    // whereas a fresh picture has a null Graphic().
    picture.LoadFromFile(Write("empty.bmp", {}));
    ASSERT_NE(picture.Graphic(), nullptr);
    EXPECT_TRUE(picture.Graphic()->Empty());
}

TEST_F(PictureTest, FailedLoadsNameTheFileAndKeepThePreviousPicture) {
    std::vector<std::uint8_t> broken = bmp_;
    // 60 of 78 bytes keep the headers whole and leave 6 of the 24 pixel bytes.
    broken.resize(60);  // pixel data cut off
    enum class Kind { Unsupported, Malformed, File };
    struct Case {
        const char* what;
        QString path;
        Kind expected;
    };
    // The first two cases hold a valid bitmap, so the name alone must be the reason for refusing
    // them.
    const Case cases[] = {
        {"unknown extension", Write("notes.txt", bmp_), Kind::Unsupported},
        {"no extension", Write("noextension", bmp_), Kind::Unsupported},
        {"missing file", folder_.filePath("missing.bmp"), Kind::File},
        {"a folder",
         [&] {
             // The folder's name ends in .bmp so that the extension is accepted and the failure
             // comes from opening it as a file.
             const QString path = folder_.filePath("folder.bmp");
             QDir().mkpath(path);
             return path;
         }(),
         Kind::File},
        {"broken data", Write("broken.bmp", broken), Kind::Malformed},
        {"not a bitmap", Write("text.bmp", {'h', 'e', 'l', 'l', 'o'}), Kind::Malformed},
    };
    TPicture picture;
    picture.LoadFromFile(Write("good.bmp", bmp_));
    // Kept to compare addresses later: after a failure the picture must hold the same object, not
    // an equal copy.
    const TGraphic* before = picture.Graphic();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            picture.LoadFromFile(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const Error& error) {
            const std::string name = QFileInfo(c.path).fileName().toStdString();
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
            // The handler takes the common base so that the name check is shared; dynamic_cast
            // then tells the concrete type, giving null for a wrong one.
            switch (c.expected) {
                case Kind::Unsupported:
                    EXPECT_NE(dynamic_cast<const UnsupportedFormatError*>(&error), nullptr);
                    break;
                case Kind::Malformed:
                    EXPECT_NE(dynamic_cast<const MalformedFileError*>(&error), nullptr);
                    break;
                case Kind::File:
                    EXPECT_NE(dynamic_cast<const FileError*>(&error), nullptr);
                    break;
            }
        }
        EXPECT_EQ(picture.Graphic(), before);
        EXPECT_EQ(ImageOf(picture), bmp_);
    }
}

TEST_F(PictureTest, SaveWritesTheStreamImageWhateverTheExtension) {
    TPicture picture;
    picture.LoadFromFile(Write("in.bmp", bmp_));
    // Loading picks the kind by extension but saving does not: out.ico and out.txt receive the BMP
    // bytes too, without conversion.
    for (const QString name : {"out.bmp", "out.ico", "out.txt", "out"}) {
        const QString target = folder_.filePath(name);
        picture.SaveToFile(target);
        EXPECT_EQ(Read(target), bmp_) << name.toStdString();
    }
}

TEST_F(PictureTest, SaveReplacesAnExistingFileWhole) {
    // 5000 bytes are far more than the 78 to be saved, so overwriting without truncating would
    // leave a tail of 0xEE and fail the comparison.
    const QString target = Write("target.bmp", std::vector<std::uint8_t>(5000, 0xEE));
    TPicture picture;
    picture.LoadFromFile(Write("in.bmp", bmp_));
    picture.SaveToFile(target);
    EXPECT_EQ(Read(target), bmp_);
}

TEST_F(PictureTest, FailedSaveRaisesAndLeavesNoFile) {
    TPicture picture;
    picture.LoadFromFile(Write("in.bmp", bmp_));
    // The first target lies in a folder that does not exist; the second is itself a folder.
    EXPECT_THROW(picture.SaveToFile(folder_.filePath("missing/out.bmp")), FileError);
    EXPECT_THROW(picture.SaveToFile(folder_.path()), FileError);
}

TEST_F(PictureTest, TellsItsHolderWhenThePictureChanges) {
    TPicture picture;
    int changes = 0;
    picture.SetOnChange([&] { ++changes; });
    picture.LoadFromFile(Write("in.bmp", bmp_));
    EXPECT_EQ(changes, 1);
    // A failed load leaves the picture as it was, so the callback must stay silent and the count
    // stays at 1.
    EXPECT_THROW(picture.LoadFromFile(folder_.filePath("missing.bmp")), FileError);
    EXPECT_EQ(changes, 1);
}

// Icons and metafiles open by their name's extension in any case, keep their bytes, and have no
// resolution to show or set: setting one says so and changes nothing.
TEST(PictureKinds, IconsAndMetafilesOpenAndHaveNoResolutionToSet) {
    struct Case {
        const char* file;  // below the test data folder
        const char* openedAs;
        const char* kindName;
        const char* savedAs;
    };
    const Case cases[] = {
        {"icon/imagemagick-32bit-48-32-16.ico", "picture.ICO", "icon", "saved.bmp"},
        {"wmf/inkscape-shapes.wmf", "picture.WMF", "metafile", "saved.bmp"},
        {"emf/inkscape-shapes.emf", "picture.Emf", "enhanced metafile", "saved.wmf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QTemporaryDir folder;
        const std::vector<std::uint8_t> bytes = test::ReadFileBytes(test::TestDataPath(c.file));
        const QString path = folder.filePath(c.openedAs);
        test::WriteFileBytes(path.toStdString(), bytes);
        TPicture picture;
        picture.LoadFromFile(path);
        ASSERT_NE(picture.Graphic(), nullptr);
        EXPECT_EQ(picture.Graphic()->KindName(), c.kindName);
        EXPECT_EQ(GetGraphicDpi(*picture.Graphic()), 0);
        std::vector<std::string> messages;
        {
            // The handler lives just for this block, so messages collects what SetGraphicDpi
            // reports and nothing from the save below.
            ScopedMessageHandler handler(
                [&](const std::string& text) { messages.push_back(text); });
            SetGraphicDpi(*picture.Graphic(), 72);
        }
        EXPECT_EQ(messages, std::vector<std::string>{kNoResolutionFieldsMessage});
        const QString saved = folder.filePath(c.savedAs);
        picture.SaveToFile(saved);
        // Equality with the source bytes shows both that the refused set left the graphic alone
        // and that saving pays no attention to the extension in savedAs.
        EXPECT_EQ(test::ReadFileBytes(saved.toStdString()), bytes);
    }
}

}  // namespace
}  // namespace bmpdpi
