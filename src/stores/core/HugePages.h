#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace bmpdpi::stores {

// The size of a transparent huge page on x86-64 and arm64 (with 4 KB pages).
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the kernel to back the whole pages of [data, data + bytes), memory of one allocation
// just reserved, with transparent huge pages where the range spans at least one: room for the
// stores of 65,536 pages (6 MB) or for a report of megabytes then faults in a few 2 MB pages
// rather than thousands of 4 KB ones, each fault costing more than the bytes it brings. Only
// advice: where the kernel gives no huge pages the memory works the same.
inline void AdviseHugePages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kPageBytes = 4096;
    if (bytes < 2 * kHugePageBytes) {
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kPageBytes - 1) / kPageBytes * kPageBytes;
    const std::uintptr_t end = (start + bytes) / kPageBytes * kPageBytes;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace bmpdpi::stores
