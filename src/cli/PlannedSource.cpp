/*
 * Presents a source as it would read with a plan's edits applied, without building the result in
 * memory. The constructor cuts the result into pieces, and DoRead gathers a range from them.
 */
#include "cli/PlannedSource.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bmpdpi::cli {

PlannedSource::PlannedSource(const stores::ByteSource& source, const stores::Plan& plan)
    : source_(source) {
    std::uint64_t position = 0;
    // Gives each piece its place after the one before; empty ones are dropped, so output offsets
    // strictly rise.
    auto add = [this](Piece piece) {
        if (piece.length > 0) {
            piece.outputOffset = size_;
            size_ += piece.length;
            pieces_.push_back(piece);
        }
    };
    for (const stores::Edit& edit : plan.Edits()) {
        // Edits must come in order without overlapping. The offset is checked first, so the
        // subtraction cannot wrap.
        if (edit.offset < position || edit.offset > source.Size() ||
            edit.removedLength > source.Size() - edit.offset) {
            throw std::logic_error("An edit lies past the end of the file.");
        }
        add({.outputOffset = 0,
             .length = edit.offset - position,
             .sourceOffset = position,
             .editBytes = nullptr});
        // Points at the plan's bytes, so the plan must outlive the reads.
        add({.outputOffset = 0,
             .length = edit.bytes.size(),
             .sourceOffset = 0,
             .editBytes = &edit.bytes});
        position = edit.offset + edit.removedLength;
    }
    // With 100 bytes and 4 replaced by 6 at offset 10, this piece maps output 16 to source 14, 86
    // bytes long.
    add({.outputOffset = 0,
         .length = source.Size() - position,
         .sourceOffset = position,
         .editBytes = nullptr});
}

void PlannedSource::DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    // There may be no piece at all, and then none to step back to.
    if (bytes.empty()) {
        return;
    }
    // The last piece that starts at or before offset.
    auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                  [](std::uint64_t wanted, const Piece& candidate) {
                                      return wanted < candidate.outputOffset;
                                  });
    --piece;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t within = offset + done - piece->outputOffset;
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(piece->length - within, bytes.size() - done));
        if (piece->editBytes != nullptr) {
            std::memcpy(bytes.data() + done, piece->editBytes->data() + within, count);
        } else {
            source_.ReadExact(piece->sourceOffset + within, bytes.subspan(done, count));
        }
        done += count;
        // In that example, 8 bytes from 12 take 4 from the edit, then 4 from source 14.
        ++piece;
    }
}

}  // namespace bmpdpi::cli
