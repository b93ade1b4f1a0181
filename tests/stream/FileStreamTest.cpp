/*
 * Reads files through TFileReadStream and replaces them through TAtomicFileWriteStream, working on
 * real files in a temporary folder. The expected bytes are written and read back by plain helpers,
 * so the streams are not checked against themselves. Refusals must arrive as FileError with a text
 * that names the path or the reason. The writers live in inner scopes because the target is judged
 * only after the stream is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <array>

#include "BmpBuilder.h"
#include "formats/core/Errors.h"
#include "platform/stream/FileStream.h"

namespace bmpdpi {
namespace {

// googletest builds a new fixture for each test, so no test sees another's files, and
// QTemporaryDir removes the folder afterwards.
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
    // From position 1 of three bytes, a request for 8 gives the 2 that are left, and the next one
    // gives 0: the end of the file is a short count, not an error.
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
    // Both must throw from the constructor, before a byte is written: the first path has no parent
    // folder, the second is itself a folder.
    EXPECT_THROW(TAtomicFileWriteStream(PathOf("no/such/folder/out.bmp")), FileError);
    EXPECT_THROW(TAtomicFileWriteStream(folder_.path()), FileError);
}

}  // namespace
}  // namespace bmpdpi

namespace bmpdpi {
namespace {

class SpecialFileTest : public testing::Test {
  protected:
    QTemporaryDir folder_;
};

TEST_F(SpecialFileTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    const QString pipe = folder_.filePath("pipe.bmp");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString device = folder_.filePath("zero.bmp");
    // The link has an ordinary name, so the refusal must come from what it leads to.
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    for (const QString& name : {pipe, device}) {
        SCOPED_TRACE(name.toStdString());
        try {
            TFileReadStream stream(name);  // a pipe without a writer would block here
            // Unlike FAIL(), this does not leave the test, so the device is still tried after the
            // pipe.
            ADD_FAILURE() << "opened";
        } catch (const FileError& error) {
            EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos)
                << error.what();
        }
    }
}

// Saving with a file size limit below the picture makes the write fail part of the way through,
// as a full disk would.
TEST_F(SpecialFileTest, AWriteThatFailsPartWayLeavesTheOldFileWholeAndNoTemporary) {
    const QString target = folder_.filePath("target.bmp");
    const std::vector<std::uint8_t> old(100, 0x11);
    test::WriteFileBytes(target.toStdString(), old);

    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Only the soft limit is lowered; with the hard limit kept, the process may raise it again
    // afterwards.
    struct rlimit limited = previous;
    limited.rlim_cur = 4096;
    // Going over the limit raises SIGXFSZ, which by default ends the process; when it is ignored,
    // the write fails with EFBIG instead.
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Kept outside the try so that the checks run after the process-wide limit is restored. It
    // stays empty if nothing is thrown, which fails both searches below.
    std::string message;
    try {
        TAtomicFileWriteStream stream(target);
        const std::vector<std::uint8_t> picture(20000, 0x22);
        stream.Write(picture.data(), static_cast<std::int64_t>(picture.size()));
        stream.Commit();
    } catch (const FileError& error) {
        message = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_NE(message.find("target.bmp"), std::string::npos) << message;
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(test::ReadFileBytes(target.toStdString()), old);
    // Hidden files are listed too, so a leftover with a dot name would also show.
    EXPECT_EQ(QDir(folder_.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"target.bmp"});
}

}  // namespace
}  // namespace bmpdpi
