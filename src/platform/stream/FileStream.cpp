/*
 * Provides two file-backed streams, one that only reads and one that replaces a file whole. The
 * reader keeps its own position and seeks to it before reading, while the writer relies on the
 * position of its QSaveFile. Failures surface as exceptions, so callers need not query Qt's
 * status. Commit must follow the last Write, or the new content is dropped.
 */
#include "platform/stream/FileStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <string>

#include "files/RegularFile.h"
#include "formats/core/Errors.h"

namespace bmpdpi {

namespace {

std::string Quoted(const QString& fileName) {
    return "\"" + fileName.toStdString() + "\"";
}

// The system's text for an error number, such as "No such file or directory".
std::string SystemReason(int errorNumber) {
    return std::strerror(errorNumber);
}

}  // namespace

TFileReadStream::TFileReadStream(const QString& fileName) : fileName_(fileName) {
    struct stat status {};
    files::UniqueFd descriptor =
        files::OpenRegularFile(QFile::encodeName(fileName).toStdString(), status);
    if (!file_.open(descriptor.Get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        throw FileError("Cannot open " + Quoted(fileName) + ": " +
                        file_.errorString().toStdString() + ".");
    }
    // From here file_ closes the descriptor, because of AutoCloseHandle. Letting go only after
    // open has succeeded leaves one owner on either path.
    descriptor.Release();
}

std::int64_t TFileReadStream::Read(void* buffer, std::int64_t count) {
    // A position past the end counts as the end. In a 10-byte file at position 8, asking for 4
    // bytes returns 2 and moves to 10; the next call returns 0.
    if (count <= 0 || position_ >= file_.size()) {
        return 0;
    }
    if (!file_.seek(position_)) {
        throw FileError("Cannot read " + Quoted(fileName_) + ": " +
                        file_.errorString().toStdString() + ".");
    }
    const qint64 copied = file_.read(static_cast<char*>(buffer), count);
    if (copied < 0) {
        throw FileError("Cannot read " + Quoted(fileName_) + ": " +
                        file_.errorString().toStdString() + ".");
    }
    position_ += copied;
    return copied;
}

std::int64_t TFileReadStream::Write(const void*, std::int64_t) {
    throw StreamError("The file " + Quoted(fileName_) + " is open for reading only.");
}

void TFileReadStream::SetPosition(std::int64_t position) {
    if (position < 0) {
        throw StreamError("A stream position cannot be negative (" + std::to_string(position) +
                          ").");
    }
    // Not compared with the size, since a position past the end is allowed; the seek itself waits
    // until Read.
    position_ = position;
}

TAtomicFileWriteStream::TAtomicFileWriteStream(const QString& fileName) : file_(fileName) {
    if (QFileInfo(fileName).isDir()) {
        throw FileError("Cannot create " + Quoted(fileName) + ": it is a folder.");
    }
    if (!file_.open(QIODevice::WriteOnly)) {
        throw FileError("Cannot create " + Quoted(fileName) + ": " +
                        file_.errorString().toStdString() + ".");
    }
}

std::int64_t TAtomicFileWriteStream::Read(void*, std::int64_t) {
    return 0;
}

std::int64_t TAtomicFileWriteStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) {
        return 0;
    }
    // Cleared so that a nonzero value afterwards comes from this write and not from some earlier
    // call.
    errno = 0;
    const qint64 written = file_.write(static_cast<const char*>(buffer), count);
    if (written != count) {
        // The system's reason (such as "No space left on device") says more than Qt's text,
        // which is "Unknown error" for a write that was cut short.
        const int errorNumber = errno;
        const std::string reason =
            errorNumber != 0 ? SystemReason(errorNumber) : file_.errorString().toStdString();
        // After this a later commit() fails and discards the temporary file, so a caller that
        // catches the error cannot put a cut-short file in place.
        file_.cancelWriting();
        throw FileError("Error writing " + Quoted(file_.fileName()) + ": " + reason +
                        ". The file was not changed.");
    }
    return written;
}

std::int64_t TAtomicFileWriteStream::Position() const {
    return file_.pos();
}

void TAtomicFileWriteStream::SetPosition(std::int64_t position) {
    if (position < 0 || !file_.seek(position)) {
        throw StreamError("Cannot move to position " + std::to_string(position) + " in " +
                          Quoted(file_.fileName()) + ".");
    }
}

std::int64_t TAtomicFileWriteStream::Size() const {
    return file_.size();
}

void TAtomicFileWriteStream::Commit() {
    errno = 0;
    // commit() flushes what is still buffered, so a full disk may show up only here, after each
    // Write has succeeded.
    if (!file_.commit()) {
        const int errorNumber = errno;
        const std::string reason =
            errorNumber != 0 ? SystemReason(errorNumber) : file_.errorString().toStdString();
        throw FileError("Error saving " + Quoted(file_.fileName()) + ": " + reason +
                        ". The file was not changed.");
    }
}

}  // namespace bmpdpi
