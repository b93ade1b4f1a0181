/*
 * Treats image resources spread over several stretches of a file as one contiguous block. Append
 * joins the stretches and remembers where each came from, ForEachImageResource parses the joined
 * bytes, and FileOffset and PlanWrite translate block positions back to the file for faults and
 * edits. A resource may therefore cross from one stretch into the next. Pieces must be appended in
 * reading order, before the block is parsed.
 */
#include "stores/photoshop/ImageResources.h"

#include <algorithm>
#include <array>
#include <utility>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi::stores::photoshop {

namespace {

constexpr std::array<std::uint8_t, 4> kSignature{'8', 'B', 'I', 'M'};
constexpr std::size_t kIdSize = 2;
constexpr std::size_t kNameLengthSize = 1;
constexpr std::size_t kDataSizeSize = 4;

}  // namespace

ResourceBlock::ResourceBlock(std::string fileText, std::string containerText)
    : fileText_(std::move(fileText)), containerText_(std::move(containerText)) {}

void ResourceBlock::Append(std::span<const std::uint8_t> bytes, std::uint64_t fileOffset) {
    // Skipping empty pieces keeps the block offsets strictly increasing, so that no two pieces
    // start at the same place.
    if (bytes.empty()) {
        return;
    }
    pieces_.push_back(Piece{bytes_.size(), fileOffset});
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// A piece stores no length: it ends where the next begins, the last one at the end of the block.
std::size_t ResourceBlock::PieceEnd(std::size_t i) const {
    return i + 1 < pieces_.size() ? pieces_[i + 1].blockOffset : bytes_.size();
}

// With pieces starting at 0 and 100, offset 99 belongs to the first and 100 to the second, while
// 150 lies 50 bytes into the second. The block's end maps to just after the last piece.
std::uint64_t ResourceBlock::FileOffset(std::size_t blockOffset) const {
    // The last piece that starts at or before blockOffset.
    const auto after = std::upper_bound(
        pieces_.begin(), pieces_.end(), blockOffset,
        [](std::size_t offset, const Piece& piece) { return offset < piece.blockOffset; });
    if (after == pieces_.begin()) {
        return blockOffset;  // an empty block: no piece to place it in
    }
    const Piece& piece = *std::prev(after);
    return piece.fileOffset + (blockOffset - piece.blockOffset);
}

// Splits the write where pieces meet: 16 bytes at 92, with a piece starting at 100, become 8 bytes
// in each. The range must lie within the block, as bytes beyond its end would get no edit.
void ResourceBlock::PlanWrite(std::size_t blockOffset, std::span<const std::uint8_t> newBytes,
                              Plan& plan) const {
    const std::size_t end = blockOffset + newBytes.size();
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::size_t from = std::max(blockOffset, pieces_[i].blockOffset);
        const std::size_t to = std::min(end, PieceEnd(i));
        if (from >= to) {
            continue;
        }
        const auto wanted = newBytes.subspan(from - blockOffset, to - from);
        const auto held = std::span<const std::uint8_t>(bytes_).subspan(from, to - from);
        // A stretch that already holds the wanted bytes adds no edit.
        if (!std::equal(wanted.begin(), wanted.end(), held.begin())) {
            plan.Replace(pieces_[i].fileOffset + (from - pieces_[i].blockOffset),
                         std::vector<std::uint8_t>(wanted.begin(), wanted.end()));
        }
    }
}

void ResourceBlock::ThrowFault(std::size_t blockOffset, PhotoshopFault fault,
                               FaultValues values) const {
    // Replaces any offset the caller had set, so that the message gives a place in the file.
    values.offset = FileOffset(blockOffset);
    ThrowFaultAbout(kPhotoshopFaults, fault, fileText_, std::move(values));
}

void ForEachImageResource(const ResourceBlock& block, const ResourceVisitor& visit) {
    const std::span<const std::uint8_t> bytes = block.Bytes();
    const auto runsPast = [&](std::size_t resourceAt) {
        block.ThrowFault(resourceAt, PhotoshopFault::kResourcePastContainer,
                         {.detail = block.ContainerText()});
    };
    std::size_t at = 0;
    // The subtraction cannot wrap, as the end of the loop returns once at passes the block's size.
    // Fewer than four bytes left over end the walk without a fault.
    while (bytes.size() - at >= kSignature.size()) {
        // Bytes that are no resource signature end the walk quietly; only a resource that has
        // begun and does not fit is a fault.
        if (!std::equal(kSignature.begin(), kSignature.end(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
            return;
        }
        ImageResource resource;
        resource.offset = at;
        if (!bytes::Fits(at, kSignature.size() + kIdSize + kNameLengthSize, bytes.size())) {
            runsPast(resource.offset);
        }
        resource.id = bytes::U16BigEndian(bytes, at + kSignature.size());
        // With its length byte, an empty name takes 2 bytes, one of 3 characters takes 4 and one
        // of 4 takes 6.
        const std::size_t nameLength = bytes[at + kSignature.size() + kIdSize];
        // The name's length byte and characters, padded to an even size.
        at += kSignature.size() + kIdSize + ((kNameLengthSize + nameLength + 1) & ~std::size_t{1});
        // The name has no test of its own: if it overruns the block, at is already too far and
        // this test reports it.
        if (!bytes::Fits(at, kDataSizeSize, bytes.size())) {
            runsPast(resource.offset);
        }
        resource.dataSize = bytes::U32BigEndian(bytes, at);
        resource.dataOffset = at + kDataSizeSize;
        if (!bytes::Fits(resource.dataOffset, resource.dataSize, bytes.size())) {
            runsPast(resource.offset);
        }
        if (!visit(resource)) {
            return;
        }
        // Odd data is followed by a pad byte that dataSize does not count: 5 bytes of data advance
        // by 6.
        at = resource.dataOffset + resource.dataSize + (resource.dataSize & 1);
        if (at > bytes.size()) {
            return;  // the last resource's pad byte is missing
        }
    }
}

// Gives the first match. A resource with the right id but too little data is passed over, and the
// search goes on. Stopping at the match means that faults in later resources are not raised.
std::optional<ImageResource> FindImageResource(const ResourceBlock& block, std::uint16_t id,
                                               std::size_t minimumDataSize) {
    std::optional<ImageResource> found;
    ForEachImageResource(block, [&](const ImageResource& resource) {
        if (resource.id == id && resource.dataSize >= minimumDataSize) {
            found = resource;
            return false;
        }
        return true;
    });
    return found;
}

}  // namespace bmpdpi::stores::photoshop
