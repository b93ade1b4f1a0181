/*
 * Keeps a payload's padding byte in step when edits change the parity of its length.
 */
#include "stores/core/EvenPadding.h"

namespace bmpdpi::stores {

void FollowEvenPadding(std::vector<Edit>& edits, std::uint64_t oldSize, std::uint64_t newSize) {
    if (EvenPadding(oldSize) == EvenPadding(newSize)) {
        return;
    }
    const bool lastEndsThere = !edits.empty() && [&] {
        const Edit& last = edits.back();
        return last.offset + last.removedLength == oldSize;
    }();
    if (!lastEndsThere) {
        edits.push_back(Edit{oldSize, 0, {}});
    }
    Edit& padding = edits.back();
    if (EvenPadding(newSize) != 0) {
        padding.bytes.push_back(0);
    } else {
        // From 5 bytes to 6, the old padding at offset 5 goes by removing one byte more.
        ++padding.removedLength;
    }
}

}  // namespace bmpdpi::stores
