#include "stores/tiff/FieldWrites.h"

#include <algorithm>

#include "platform/core/Errors.h"

namespace bmpdpi::stores::tiff {

void FieldWrites::Write(std::uint64_t offset, std::vector<std::uint8_t> bytes,
                        std::vector<std::uint8_t> current, std::string field) {
    writes_.push_back(FieldWrite{offset, std::move(bytes), std::move(current), std::move(field)});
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
