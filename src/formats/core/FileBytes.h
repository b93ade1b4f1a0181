#pragma once

#include <cstdint>
#include <span>

namespace bmpdpi {

// The bytes of a file as the format walkers (src/formats/png, src/formats/jpeg) read them: a size
// and reads at offsets the walker has checked lie inside it. The command's stores read through
// their ByteSource, the window and the embedded-image check through a buffer over a read
// function; both walk the same rules.
class FileBytes {
  public:
    virtual ~FileBytes() = default;
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    virtual std::uint64_t Size() const = 0;
    // Fills bytes from offset; [offset, offset + bytes.size()) lies inside Size(). Raises
    // (a bmpdpi::Error) when the read fails.
    virtual void Read(std::uint64_t offset, std::span<std::uint8_t> bytes) const = 0;

    // True when [offset, offset + length) lies inside the file, without overflow.
    bool Contains(std::uint64_t offset, std::uint64_t length) const {
        const std::uint64_t size = Size();
        return offset <= size && length <= size - offset;
    }
};

}  // namespace bmpdpi
