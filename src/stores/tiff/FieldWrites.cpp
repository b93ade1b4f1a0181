#include "stores/tiff/FieldWrites.h"

#include <algorithm>

#include "platform/core/Errors.h"

namespace bmpdpi::stores::tiff {

void FieldWrites::Write(std::uint64_t offset, std::vector<std::uint8_t> bytes,
                        std::vector<std::uint8_t> current, std::string field) {
    writes_.push_back(
        FieldWrite{offset, std::move(bytes), std::move(current), std::move(field), false});
}

void FieldWrites::WriteExternal(std::uint64_t offset, std::vector<std::uint8_t> bytes,
                                std::vector<std::uint8_t> current, std::string field) {
    writes_.push_back(
        FieldWrite{offset, std::move(bytes), std::move(current), std::move(field), true});
}

void FieldWrites::Protect(std::vector<ByteRange> ranges) {
    protected_ = std::move(ranges);
    protectedEnds_.clear();
    protectedEnds_.reserve(protected_.size());
    std::uint64_t furthest = 0;
    for (const ByteRange& range : protected_) {
        const std::uint64_t end =
            range.length > UINT64_MAX - range.offset ? UINT64_MAX : range.offset + range.length;
        furthest = std::max(furthest, end);
        protectedEnds_.push_back(furthest);
    }
}

void FieldWrites::AddTo(Plan& plan, std::uint64_t base, const ByteSource& source,
                        const std::string& what) const {
    std::vector<const FieldWrite*> sorted;
    sorted.reserve(writes_.size());
    for (const FieldWrite& write : writes_) {
        sorted.push_back(&write);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const FieldWrite* a, const FieldWrite* b) { return a->offset < b->offset; });
    for (const FieldWrite* write : sorted) {
        if (!write->external || write->bytes == write->current) {
            continue;
        }
        const std::uint64_t end = write->offset + write->bytes.size();
        // The ranges starting before the write's end overlap it when one reaches past its start.
        const auto after = std::lower_bound(
            protected_.begin(), protected_.end(), end,
            [](const ByteRange& range, std::uint64_t offset) { return range.offset < offset; });
        if (after != protected_.begin() &&
            protectedEnds_[static_cast<std::size_t>(after - protected_.begin()) - 1] >
                write->offset) {
            throw MalformedFileError("The " + what + " \"" + source.Name() +
                                     "\" is damaged: the value of " + write->field + " at offset " +
                                     std::to_string(write->offset) +
                                     " lies over a directory or another value.");
        }
    }
    const FieldWrite* previous = nullptr;
    for (const FieldWrite* write : sorted) {
        if (previous != nullptr && write->offset < previous->offset + previous->bytes.size()) {
            if (write->offset == previous->offset && write->bytes == previous->bytes) {
                continue;
            }
            throw MalformedFileError("The " + what + " \"" + source.Name() +
                                     "\" is damaged: " + previous->field + " and " + write->field +
                                     " share bytes at offset " + std::to_string(write->offset) +
                                     " but must hold different values.");
        }
        previous = write;
        if (write->bytes != write->current) {
            plan.Replace(base + write->offset, write->bytes);
        }
    }
}

}  // namespace bmpdpi::stores::tiff
