#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/core/FileBytes.h"

namespace bmpdpi::stores {

// The bytes of a file as the store parsers see them: a size and bounded reads at offsets. The
// parsers never map or read a whole file; they read the headers they need and seek past the
// rest, so a 1 GB picture costs a few small reads. The format walkers read it as FileBytes.
class ByteSource : public FileBytes {
  public:
    std::uint64_t Size() const override = 0;
    // The name used in error messages (the file's path).
    virtual const std::string& Name() const = 0;
    // Fills bytes from offset. Raises MalformedFileError naming the file when the range runs
    // past Size() (the caller checks ranges first; this is the last line of defence) and
    // FileError when the read itself fails.
    void ReadExact(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
    // count bytes from offset as a new buffer; the caller bounds count by a named limit.
    std::vector<std::uint8_t> ReadVector(std::uint64_t offset, std::size_t count) const;
    void Read(std::uint64_t offset, std::span<std::uint8_t> bytes) const final {
        ReadExact(offset, bytes);
    }

  protected:
    // Reads exactly bytes.size() bytes at offset, which the caller has checked lie inside.
    virtual void DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const = 0;
};

// Bytes already in memory: tests, fuzz targets and the blocks a container holds (an EXIF block
// read out of a JPEG segment).
class MemorySource final : public ByteSource {
  public:
    MemorySource(std::span<const std::uint8_t> bytes, std::string name);
    std::uint64_t Size() const override { return bytes_.size(); }
    const std::string& Name() const override { return name_; }

  protected:
    void DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const override;

  private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

// Small reads (headers) that follow each other closely are served from a window read ahead of
// them, so that a walk over many small chunks costs a read per window, not per chunk: a PNG of
// 200 000 IDAT chunks of 256 bytes took 200 000 system calls per walk. A window is read only for
// a read that lies less than a quarter of kReadWindowBytes after the one before it (so that it
// covers at least four headers), or for the first read of all (a file's signature and first
// header, which the header after it nearly always follows), and grows from
// kFirstReadWindowBytes by doubling, so that a file of large chunks, or a small file, reads no
// more than a page or two.
constexpr std::size_t kFirstReadWindowBytes = std::size_t{4} << 10;
constexpr std::size_t kReadWindowBytes = std::size_t{64} << 10;
// Reads larger than this go to the file as they are.
constexpr std::size_t kWindowedReadBytes = std::size_t{4} << 10;

// An open file descriptor read with pread() through the read window above; the descriptor stays
// owned by the caller. One thread reads it at a time.
class DescriptorSource final : public ByteSource {
  public:
    DescriptorSource(int descriptor, std::uint64_t size, std::string name);
    std::uint64_t Size() const override { return size_; }
    const std::string& Name() const override { return name_; }

  protected:
    void DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const override;

  private:
    // Reads up to count bytes at offset, fewer only at the end of the file.
    std::size_t ReadAtMost(std::uint64_t offset, std::uint8_t* bytes, std::size_t count) const;
    bool InWindow(std::uint64_t offset, std::size_t count) const;

    int descriptor_;
    std::uint64_t size_;
    std::string name_;
    mutable std::vector<std::uint8_t> window_;
    mutable std::uint64_t windowStart_ = 0;
    mutable std::size_t windowFilled_ = 0;
    mutable std::size_t nextWindowBytes_ = kFirstReadWindowBytes;
    mutable std::uint64_t lastReadOffset_ = 0;
    mutable bool readBefore_ = false;
};

}  // namespace bmpdpi::stores
