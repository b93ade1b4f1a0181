// The command and the window must write the same bytes for the same picture and resolution: both
// go through the same resolution routines, the window on its in-memory image, the command on the
// file's header.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "PngBuilder.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "platform/picture/Picture.h"
#include "resolution/GraphicDpi.h"

namespace bmpdpi::cli {
namespace {

using test::ReadFileBytes;
using test::RunInProcess;

// Saves what the window's "Add/Save" writes for dpi; false when the window cannot open the file.
bool SaveThroughWindowPath(const std::string& input, std::int32_t dpi, const std::string& output) {
    TPicture picture;
    try {
        picture.LoadFromFile(QString::fromStdString(input));
    } catch (const Error&) {
        return false;
    }
    SetGraphicDpi(*picture.Graphic(), dpi);
    picture.SaveToFile(QString::fromStdString(output));
    return true;
}

// The window opens the picture and "Add/Save" writes it, and the command writes it, both or
// neither.
void ExpectBothOpenOrBothRefuse(const test::TempFolder& folder,
                                const std::vector<std::uint8_t>& picture, bool opens) {
    const std::string input = folder.Write("in.bmp", picture);
    EXPECT_EQ(SaveThroughWindowPath(input, 72, folder.Path("window.bmp")), opens);
    const auto result =
        RunInProcess({"set", "--dpi", "72", "-o", folder.Path("command.bmp"), input});
    EXPECT_EQ(result.status, opens ? kExitSuccess : kExitSomeFileFailed) << result.err;
}

// The test pictures with resolution fields, as paths below the test data folder.
std::vector<std::string> PicturesWithResolutionFields() {
    std::vector<std::string> files;
    for (const char* folderName : {"bmpsuite/g", "bmpsuite/b", "bmp"}) {
        const QDir folder(QString::fromStdString(test::TestDataPath(folderName)));
        for (const QString& name : folder.entryList({"*.bmp"}, QDir::Files, QDir::Name)) {
            const std::string relative = std::string(folderName) + "/" + name.toStdString();
            if (HasResolutionFields(ReadFileBytes(test::TestDataPath(relative)))) {
                files.push_back(relative);
            }
        }
    }
    return files;
}

// The test pictures with resolution fields that the window refuses to open. A picture that
// starts or stops being refused shows here, and the command must refuse exactly these too.
const std::set<std::string> kRefusedByTheWindow = {
    "bmpsuite/b/badbitcount.bmp", "bmpsuite/b/badheadersize.bmp", "bmpsuite/b/badplanes.bmp",
    "bmpsuite/b/badwidth.bmp",    "bmpsuite/b/reallybig.bmp",     "bmpsuite/b/rletopdown.bmp",
    "bmpsuite/b/shortfile.bmp",
};

TEST(WindowPathTest, CommandWritesTheSameBytesAsTheWindowAndRefusesWhatTheWindowRefuses) {
    const test::TempFolder folder;
    std::set<std::string> refusedByTheWindow;
    for (const std::string& relative : PicturesWithResolutionFields()) {
        const std::string input = test::TestDataPath(relative);
        for (const std::int32_t dpi : {72, 300}) {
            const std::string window = folder.Path("window.bmp");
            const std::string command = folder.Path("command.bmp");
            const bool opened = SaveThroughWindowPath(input, dpi, window);
            const auto result =
                RunInProcess({"set", "--dpi", std::to_string(dpi), "-o", command, input});
            if (opened) {
                ASSERT_EQ(result.status, kExitSuccess) << relative << result.err;
                EXPECT_EQ(ReadFileBytes(command), ReadFileBytes(window))
                    << relative << " at " << dpi;
            } else {
                refusedByTheWindow.insert(relative);
                EXPECT_EQ(result.status, kExitSomeFileFailed) << relative;
                EXPECT_NE(result.err.find(": skipped: "), std::string::npos)
                    << relative << result.err;
                EXPECT_EQ(folder.Names(), std::vector<std::string>{}) << relative;
            }
            std::filesystem::remove(window);
            std::filesystem::remove(command);
        }
    }
    EXPECT_EQ(refusedByTheWindow, kRefusedByTheWindow);
}

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

std::vector<std::uint8_t> WithByte(std::vector<std::uint8_t> bytes, std::size_t offset,
                                   std::uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

TEST(WindowPathTest, CommandRefusesTheEmbeddedPngDataTheWindowRefuses) {
    const std::vector<std::uint8_t> png = test::EmbeddedPngData();
    std::vector<std::uint8_t> badSignature = png;
    badSignature[1] = 'X';
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        std::int32_t width;
        bool opens;
    };
    const Case cases[] = {
        {"as written", png, 3, true},
        {"with bytes after its end",
         [&] {
             std::vector<std::uint8_t> longer = png;
             longer.insert(longer.end(), {'m', 'o', 'r', 'e'});
             return longer;
         }(),
         3, true},
        {"signature broken", badSignature, 3, false},
        {"cut inside its header chunk", Cut(png, 20), 3, false},
        {"cut inside its image data", Cut(png, png.size() - 20), 3, false},
        {"without its end chunk", Cut(png, png.size() - 12), 3, false},
        {"of another width than the BMP header's", png, 4, false},
    };
    const test::TempFolder folder;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ExpectBothOpenOrBothRefuse(folder, test::MakeEmbeddedBmp(test.data, 5, test.width, 2),
                                   test.opens);
    }
}

TEST(WindowPathTest, CommandAndWindowAgreeOnTheEmbeddedJpegSignature) {
    QImage picture(3, 2, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray written;
    QBuffer buffer(&written);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "JPEG"));
    const std::vector<std::uint8_t> jpeg(written.begin(), written.end());
    std::vector<std::uint8_t> noMarkerAfterStart = jpeg;
    noMarkerAfterStart[2] = 0x00;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        bool opens;
    };
    const Case cases[] = {
        {"as written", jpeg, true},
        {"without a marker after its start marker", noMarkerAfterStart, false},
        {"only its start marker", Cut(jpeg, 2), false},
    };
    const test::TempFolder folder;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ExpectBothOpenOrBothRefuse(folder, test::MakeEmbeddedBmp(test.data, 4, 3, 2), test.opens);
    }
}

// How a program takes a file: it opens it, or refuses it as malformed, as a valid picture it
// does not handle, or for another reason.
enum class Verdict { kOpens, kMalformed, kUnsupported, kOther };

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
    constexpr const char* kNames[] = {"opens", "malformed", "unsupported", "other"};
    return out << kNames[static_cast<int>(verdict)];
}

Verdict WindowVerdict(const std::string& path) {
    TPicture picture;
    try {
        picture.LoadFromFile(QString::fromStdString(path));
        return Verdict::kOpens;
    } catch (const MalformedFileError&) {
        return Verdict::kMalformed;
    } catch (const UnsupportedFormatError&) {
        return Verdict::kUnsupported;
    } catch (const Error&) {
        return Verdict::kOther;
    }
}

Verdict CommandVerdict(const std::string& path) {
    const auto result = RunInProcess({"info", "--json", path});
    if (result.status == kExitSuccess) {
        return Verdict::kOpens;
    }
    if (result.out.find("\"error\":\"malformed\"") != std::string::npos) {
        return Verdict::kMalformed;
    }
    if (result.out.find("\"error\":\"unsupported\"") != std::string::npos) {
        return Verdict::kUnsupported;
    }
    return Verdict::kOther;
}

// Every test picture of the kinds the window opens, as paths below the test data folder.
std::vector<std::string> EveryTestPicture() {
    std::vector<std::string> files;
    const QDir root(QString::fromStdString(test::TestDataPath("")));
    QDirIterator found(root.path(), {"*.bmp", "*.ico", "*.wmf", "*.emf"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (found.hasNext()) {
        files.push_back(root.relativeFilePath(found.next()).toStdString());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(WindowPathTest, EveryTestPictureIsOpenedOrRefusedAlikeByTheWindowAndTheCommand) {
    const std::vector<std::string> files = EveryTestPicture();
    for (const char* kind : {".bmp", ".ico", ".wmf", ".emf"}) {
        EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                                [kind](const std::string& file) { return file.ends_with(kind); }))
            << "no " << kind << " test picture found";
    }
    for (const std::string& relative : files) {
        const std::string path = test::TestDataPath(relative);
        EXPECT_EQ(CommandVerdict(path), WindowVerdict(path)) << relative;
    }
}

// Damaged files that the command once took while the window refused them.
TEST(WindowPathTest, DamagedFilesAreRefusedAlikeByTheWindowAndTheCommand) {
    const std::vector<std::uint8_t> wmf =
        ReadFileBytes(test::TestDataPath("wmf/libreoffice-shapes.wmf"));
    const std::vector<std::uint8_t> emf =
        ReadFileBytes(test::TestDataPath("emf/libreoffice-shapes.emf"));
    // Pillow's icon of 16, 32 and 64 pixels: the 64-pixel image, the one drawn, has its
    // BITMAPINFOHEADER at 5254 (biPlanes at 12, biBitCount at 14 in it).
    const std::vector<std::uint8_t> pillowIcon =
        ReadFileBytes(test::TestDataPath("icon/pillow-bmp-64-32-16.ico"));
    constexpr std::size_t kLargestImageOffset = 5254;
    // Pillow's icon of PNG images; its third image, 64 x 64 and so the one drawn, starts at the
    // offset its directory entry gives (dwImageOffset at 12 of the third 16-byte entry after the
    // 6-byte directory header). The chunk after its header chunk starts 33 bytes in; a length of
    // 0x7Fxxxxxx runs past the end.
    const std::vector<std::uint8_t> pngIcon =
        ReadFileBytes(test::TestDataPath("icon/pillow-png-64-32-16.ico"));
    const std::size_t drawnPngImage = bmpdpi::test::GetU32(pngIcon, 6 + 2 * 16 + 12);
    // An icon directory that lists 65535 images, with the first ten of its entries.
    std::vector<std::uint8_t> manyImages(6 + 10 * 16, 0);
    manyImages[2] = 1;
    bmpdpi::test::PutU16(manyImages, 4, 65535);
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"an embedded PNG claiming 100000 x 100000 pixels in a few bytes", "claims.bmp",
         test::MakeEmbeddedBmp(bmpdpi::test::PngClaiming(test::EmbeddedPngData(), 100000, 100000),
                               5, 100000, 100000)},
        {"an icon directory of 65535 images in 166 bytes", "many.ico", manyImages},
        {"a metafile cut in half", "cut.wmf", Cut(wmf, wmf.size() / 2)},
        {"a metafile cut inside its header", "header.wmf", Cut(wmf, 30)},
        {"an enhanced metafile cut in half", "cut.emf", Cut(emf, emf.size() / 2)},
        {"an enhanced metafile cut after its header record", "header.emf", Cut(emf, 120)},
        {"an icon whose largest image has no colour plane", "planes.ico",
         WithByte(pillowIcon, kLargestImageOffset + 12, 0)},
        {"an icon whose largest image has 7 bits per pixel", "bits.ico",
         WithByte(pillowIcon, kLargestImageOffset + 14, 7)},
        {"an icon whose PNG image claims a chunk past its end", "chunk.ico",
         WithByte(pngIcon, drawnPngImage + 33, 0x7F)},
    };
    const test::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.Write(c.name, c.bytes);
        const Verdict window = WindowVerdict(path);
        EXPECT_NE(window, Verdict::kOpens);
        EXPECT_EQ(CommandVerdict(path), window);
        const auto set = RunInProcess({"set", "--dpi", "72", "-o", folder.Path("out"), path});
        EXPECT_EQ(set.status, kExitSomeFileFailed);
        EXPECT_EQ(set.err.find("no resolution fields"), std::string::npos) << set.err;
    }
}

TEST(WindowPathTest, CommandAndWindowAgreeOnAFieldWithAHighHalf) {
    const test::TempFolder folder;
    const std::string input = folder.Write("in.bmp", test::MakeBmp24(6, 3, 0x00010EC4, 0x00010EC4));
    ASSERT_TRUE(SaveThroughWindowPath(input, 72, folder.Path("window.bmp")));
    const auto result = RunInProcess({"set", "--dpi", "72", "--in-place", input});
    ASSERT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(ReadFileBytes(input), ReadFileBytes(folder.Path("window.bmp")));
}

}  // namespace
}  // namespace bmpdpi::cli
