#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <array>

#include "BmpBuilder.h"
#include "platform/core/Errors.h"
#include "platform/stream/FileStream.h"

namespace bmpdpi {
namespace {

class FileStreamTest : public testing::Test {
  protected:
    QString PathOf(const QString& name) const { return folder_.filePath(name); }
    QTemporaryDir folder_;
};

TEST_F(FileStreamTest, ReadStreamReadsTheFile) {
    test::WriteFileBytes(PathOf("a.bin").toStdString(), {1, 2, 3});
    TFileReadStream stream(PathOf("a.bin"));
    EXPECT_EQ(stream.Size(), 3);
    std::array<std::uint8_t, 8> buffer{};
    stream.SetPosition(1);
    EXPECT_EQ(stream.Read(buffer.data(), 8), 2);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(stream.Read(buffer.data(), 8), 0);
}

TEST_F(FileStreamTest, OpeningWhatIsNotAReadableFileNamesIt) {
    for (const QString& name : {PathOf("missing.bmp"), folder_.path()}) {
        try {
            TFileReadStream stream(name);
            FAIL() << "opened " << name.toStdString();
        } catch (const FileError& error) {
            EXPECT_NE(std::string(error.what()).find(name.toStdString()), std::string::npos)
                << error.what();
        }
    }
}

TEST_F(FileStreamTest, AtomicWriteReplacesOnlyOnCommit) {
    const QString target = PathOf("out.bmp");
    test::WriteFileBytes(target.toStdString(), {7, 7, 7});
    {
        TAtomicFileWriteStream stream(target);
        const std::array<std::uint8_t, 2> data{1, 2};
        stream.Write(data.data(), 2);
        // Destroyed without Commit(): the old file must stay whole.
    }
    EXPECT_EQ(test::ReadFileBytes(target.toStdString()), (std::vector<std::uint8_t>{7, 7, 7}));
    {
        TAtomicFileWriteStream stream(target);
        const std::array<std::uint8_t, 2> data{1, 2};
        stream.Write(data.data(), 2);
        stream.Commit();
    }
    EXPECT_EQ(test::ReadFileBytes(target.toStdString()), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(QDir(folder_.path()).entryList(QDir::Files).size(), 1) << "no temporary left";
}

TEST_F(FileStreamTest, CreatingInAMissingFolderFailsClearly) {
    EXPECT_THROW(TAtomicFileWriteStream(PathOf("no/such/folder/out.bmp")), FileError);
    EXPECT_THROW(TAtomicFileWriteStream(folder_.path()), FileError);
}

}  // namespace
}  // namespace bmpdpi
