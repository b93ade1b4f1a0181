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
    constexpr std::size_t kPageBytes = 4096;
    if (bytes < 2 * kHugePageBytes) {
        return;
    }
    // The range's whole pages, found by stepping the pointer itself, which madvise wants.
    auto* const begin = static_cast<std::byte*>(const_cast<void*>(data));
    const std::size_t intoPage = reinterpret_cast<std::uintptr_t>(begin) % kPageBytes;
    const std::size_t skipped = intoPage == 0 ? 0 : kPageBytes - intoPage;
    const std::size_t whole = (bytes - skipped) / kPageBytes * kPageBytes;
    ::madvise(begin + skipped, whole, MADV_HUGEPAGE);
}

}  // namespace bmpdpi::stores
