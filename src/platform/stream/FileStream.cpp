#include "platform/stream/FileStream.h"

#include <QFileInfo>
#include <string>

#include "platform/core/Errors.h"

namespace bmpdpi {

namespace {

std::string Quoted(const QString& fileName) {
    return "\"" + fileName.toStdString() + "\"";
}

}  // namespace

TFileReadStream::TFileReadStream(const QString& fileName) : file_(fileName) {
    const QFileInfo info(fileName);
    if (info.isDir()) {
        throw FileError("Cannot open " + Quoted(fileName) + ": it is a folder, not a file.");
    }
    if (!file_.open(QIODevice::ReadOnly)) {
        throw FileError("Cannot open " + Quoted(fileName) + ": " +
                        file_.errorString().toStdString() + ".");
    }
}

std::int64_t TFileReadStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0 || position_ >= file_.size()) {
        return 0;
    }
    if (!file_.seek(position_)) {
        throw FileError("Cannot read " + Quoted(file_.fileName()) + ": " +
                        file_.errorString().toStdString() + ".");
    }
    const qint64 copied = file_.read(static_cast<char*>(buffer), count);
    if (copied < 0) {
        throw FileError("Cannot read " + Quoted(file_.fileName()) + ": " +
                        file_.errorString().toStdString() + ".");
    }
    position_ += copied;
    return copied;
}

std::int64_t TFileReadStream::Write(const void*, std::int64_t) {
    throw StreamError("The file " + Quoted(file_.fileName()) + " is open for reading only.");
}

void TFileReadStream::SetPosition(std::int64_t position) {
    if (position < 0) {
        throw StreamError("A stream position cannot be negative (" + std::to_string(position) +
                          ").");
    }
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
    const qint64 written = file_.write(static_cast<const char*>(buffer), count);
    if (written != count) {
        const std::string reason = file_.errorString().toStdString();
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
    if (!file_.commit()) {
        throw FileError("Error saving " + Quoted(file_.fileName()) + ": " +
                        file_.errorString().toStdString() + ". The file was not changed.");
    }
}

}  // namespace bmpdpi
