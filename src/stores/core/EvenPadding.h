#pragma once

#include <cstdint>
#include <vector>

#include "stores/core/Plan.h"

namespace bmpdpi::stores {

// RIFF chunks and Photoshop image resources pad a payload of odd length with one zero byte.
// Given the edits of a payload of oldSize bytes (offsets relative to its first byte) that make
// it newSize bytes long, adds the padding byte's change when the parity changes: a zero byte
// after the new payload, or the old one removed. The byte joins an edit that ends at the
// payload's end (two edits at one offset would clash), else it is an edit of its own.
void FollowEvenPadding(std::vector<Edit>& edits, std::uint64_t oldSize, std::uint64_t newSize);

// The padding byte a payload of size bytes is followed by: 0 or 1.
constexpr std::uint64_t EvenPadding(std::uint64_t size) {
    return size % 2;
}

}  // namespace bmpdpi::stores
