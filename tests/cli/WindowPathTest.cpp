// The command and the window must write the same bytes for the same picture and resolution: both
// go through the same resolution routines, the window on its in-memory image, the command on the
// file's header.
#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "platform/core/Errors.h"
#include "platform/picture/Picture.h"
#include "resolution/GraphicDpi.h"
#include "resolution/ResolutionFields.h"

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

std::vector<std::string> PicturesWithResolutionFields() {
    std::vector<std::string> files;
    const QDir folder(QString::fromStdString(test::TestDataPath("bmpsuite/g")));
    for (const QString& name : folder.entryList({"*.bmp"}, QDir::Files, QDir::Name)) {
        const std::string path = folder.filePath(name).toStdString();
        if (HasResolutionFields(ReadFileBytes(path))) {
            files.push_back(path);
        }
    }
    return files;
}

TEST(WindowPathTest, CommandWritesTheSameBytesAsTheWindowForEveryValidTestPicture) {
    const test::TempFolder folder;
    std::vector<std::string> compared;
    for (const std::string& input : PicturesWithResolutionFields()) {
        for (const std::int32_t dpi : {72, 300}) {
            const std::string window = folder.Path("window.bmp");
            if (!SaveThroughWindowPath(input, dpi, window)) {
                continue;
            }
            const std::string command = folder.Path("command.bmp");
            const auto result =
                RunInProcess({"set", "--dpi", std::to_string(dpi), "-o", command, input});
            ASSERT_EQ(result.status, kExitSuccess) << input << result.err;
            EXPECT_EQ(ReadFileBytes(command), ReadFileBytes(window)) << input << " at " << dpi;
            compared.push_back(input);
        }
    }
    // rgb24.bmp is the plainest bitmap: the window opens it whatever else it supports.
    EXPECT_NE(
        std::find(compared.begin(), compared.end(), test::TestDataPath("bmpsuite/g/rgb24.bmp")),
        compared.end());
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
