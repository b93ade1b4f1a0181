#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace bmpdpi {

// Allocates the byte buffers that hold whole picture files. Two things make a large file cost
// little more than reading it:
// - Growing the buffer does not zero it: every byte is written right after (by a read, a copy,
//   or an explicit fill where zeros are meant), so zeroing would be a wasted pass over memory.
// - Buffers of kHugePageBytes or more are aligned to it and advised for transparent huge pages,
//   so that a few hundred megabytes fault in 512 times fewer pages.
template <class T>
class LargeBufferAllocator {
  public:
    using value_type = T;

    static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

    LargeBufferAllocator() noexcept = default;
    template <class U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::size_t(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = count * sizeof(T);
        if (bytes < kHugePageBytes) {
            return static_cast<T*>(::operator new(bytes));
        }
        const std::size_t rounded = RoundedToHugePages(bytes);
        void* memory = std::aligned_alloc(kHugePageBytes, rounded);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        // Only advice: where the kernel has no huge pages the buffer works the same.
        ::madvise(memory, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, std::size_t count) noexcept {
        if (count * sizeof(T) < kHugePageBytes) {
            ::operator delete(memory);
        } else {
            std::free(memory);
        }
    }

    // Default-initialises instead of value-initialising: no zeroing on resize.
    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const LargeBufferAllocator<U>&) const noexcept {
        return true;
    }

  private:
    static std::size_t RoundedToHugePages(std::size_t bytes) {
        return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    }
};

// The bytes of a whole picture file. resize() leaves new bytes unset.
using ByteBuffer = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

}  // namespace bmpdpi
