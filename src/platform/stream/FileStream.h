#pragma once

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <cstdint>

#include "platform/stream/Stream.h"

namespace bmpdpi {

// Reads an existing regular file. Opening a file that is missing or unreadable, a folder, or
// anything that is not a regular file (a pipe would block until written, a device never ends)
// raises FileError naming the file, without waiting.
class TFileReadStream final : public TStream {
  public:
    explicit TFileReadStream(const QString& fileName);

    std::int64_t Read(void* buffer, std::int64_t count) override;
    // Always refused: this stream only reads.
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Position() const override { return position_; }
    void SetPosition(std::int64_t position) override;
    std::int64_t Size() const override { return file_.size(); }

  private:
    QString fileName_;
    QFile file_;
    std::int64_t position_ = 0;
};

// Writes a file so that it is replaced whole or not at all: the bytes go to a temporary file
// beside the target, and Commit() renames it into place. Destroying the stream without a
// successful Commit() leaves any earlier file of that name untouched.
class TAtomicFileWriteStream final : public TStream {
  public:
    explicit TAtomicFileWriteStream(const QString& fileName);

    // Reading a file that is still being written is not supported; returns 0.
    std::int64_t Read(void* buffer, std::int64_t count) override;
    // Writes all count bytes or raises FileError naming the file.
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Position() const override;
    void SetPosition(std::int64_t position) override;
    std::int64_t Size() const override;

    // Flushes and renames the temporary file over the target; raises FileError on failure.
    void Commit();

  private:
    QSaveFile file_;
};

}  // namespace bmpdpi
