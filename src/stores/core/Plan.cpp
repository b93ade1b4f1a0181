#include "stores/core/Plan.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace bmpdpi::stores {

namespace {

std::uint64_t EndOf(const Edit& edit) {
    return edit.offset + edit.removedLength;
}

// Two edits clash when their removed ranges overlap, or when both insert at one offset (their
// order would be ambiguous), or an insertion falls strictly inside a replaced range.
bool Clash(const Edit& first, const Edit& second) {
    const Edit& a = first.offset <= second.offset ? first : second;
    const Edit& b = first.offset <= second.offset ? second : first;
    if (a.offset == b.offset) {
        return true;
    }
    return b.offset < EndOf(a);
}

}  // namespace

void Plan::Replace(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    const std::uint64_t length = bytes.size();
    Add(Edit{offset, length, std::move(bytes)});
}

void Plan::Insert(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    Add(Edit{offset, 0, std::move(bytes)});
}

void Plan::Add(Edit edit) {
    if (edit.removedLength > UINT64_MAX - edit.offset) {
        throw std::logic_error("An edit's range overflows.");
    }
    const auto position = std::upper_bound(
        edits_.begin(), edits_.end(), edit.offset,
        [](std::uint64_t offset, const Edit& other) { return offset < other.offset; });
    // The edits are sorted and apart, so only the neighbours can clash (an edit reaching a later
    // one reaches the one in between); a many-page TIFF's plan holds a few hundred thousand.
    if ((position != edits_.begin() && Clash(*(position - 1), edit)) ||
        (position != edits_.end() && Clash(*position, edit))) {
        throw std::logic_error("Two edits of one plan overlap.");
    }
    edits_.insert(position, std::move(edit));
}

std::uint64_t Plan::OutputSize(std::uint64_t sourceSize) const {
    std::uint64_t size = sourceSize;
    for (const Edit& edit : edits_) {
        size = size - edit.removedLength + edit.bytes.size();
    }
    return size;
}

std::vector<std::uint8_t> ApplyPlan(std::span<const std::uint8_t> source, const Plan& plan) {
    std::vector<std::uint8_t> output;
    output.reserve(plan.OutputSize(source.size()));
    std::uint64_t copiedUpTo = 0;
    for (const Edit& edit : plan.Edits()) {
        if (EndOf(edit) > source.size()) {
            throw std::logic_error("An edit lies past the end of the file.");
        }
        output.insert(output.end(), source.begin() + static_cast<std::ptrdiff_t>(copiedUpTo),
                      source.begin() + static_cast<std::ptrdiff_t>(edit.offset));
        output.insert(output.end(), edit.bytes.begin(), edit.bytes.end());
        copiedUpTo = EndOf(edit);
    }
    output.insert(output.end(), source.begin() + static_cast<std::ptrdiff_t>(copiedUpTo),
                  source.end());
    return output;
}

}  // namespace bmpdpi::stores
