#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/core/Fault.h"
#include "stores/core/Plan.h"
#include "stores/photoshop/PhotoshopFaults.h"

// Photoshop image resources, as a JPEG APP13 "Photoshop 3.0" segment, a TIFF file's tag 34377 and
// a PSD file's image resources section hold them: a run of resources, each
//   signature "8BIM" (4), id (2, big-endian), name (a Pascal string: length byte and characters,
//   padded with a zero to an even size), data size (4, big-endian), data (padded to an even size).
// Nothing in a resource points elsewhere in the file, so a resource's data can be rewritten in
// place without touching anything else.
namespace bmpdpi::stores::photoshop {

// The bytes of a block of resources as its container holds them, joined in order, and where each
// piece lies in the file: one piece for a TIFF tag or a PSD section, one per segment for a JPEG
// whose resources continue over several APP13 segments (each piece the segment's payload after
// its identifier).
class ResourceBlock {
  public:
    // fileText names the file in messages ("The JPEG file \"a.jpg\""), containerText what holds
    // the block ("its segment").
    ResourceBlock(std::string fileText, std::string containerText);

    // Appends a piece whose first byte lies at fileOffset in the file.
    void Append(std::span<const std::uint8_t> bytes, std::uint64_t fileOffset);

    std::span<const std::uint8_t> Bytes() const { return bytes_; }
    std::size_t Size() const { return bytes_.size(); }
    std::size_t PieceCount() const { return pieces_.size(); }
    // One past the block offset of piece i's last byte (i < PieceCount()).
    std::size_t PieceEnd(std::size_t i) const;
    // Where the block's byte at blockOffset (< Size()) lies in the file.
    std::uint64_t FileOffset(std::size_t blockOffset) const;
    // Adds to plan the edits that give the block's bytes from blockOffset the values newBytes:
    // one per piece the range crosses (the bytes between pieces, a segment's header, stay),
    // leaving out the pieces that already hold them. The range lies inside the block.
    void PlanWrite(std::size_t blockOffset, std::span<const std::uint8_t> newBytes,
                   Plan& plan) const;

    // Raises the fault of the resource at blockOffset, after FileText(), with {offset} its offset
    // in the file.
    [[noreturn]] void ThrowFault(std::size_t blockOffset, PhotoshopFault fault,
                                 FaultValues values = {}) const;
    const std::string& FileText() const { return fileText_; }
    const std::string& ContainerText() const { return containerText_; }

  private:
    struct Piece {
        std::size_t blockOffset = 0;
        std::uint64_t fileOffset = 0;
    };
    std::vector<std::uint8_t> bytes_;
    std::vector<Piece> pieces_;
    std::string fileText_;
    std::string containerText_;
};

// One resource found in a block; offsets are the block's.
struct ImageResource {
    std::uint16_t id = 0;
    std::size_t offset = 0;      // of its signature
    std::size_t dataOffset = 0;  // of its data
    std::uint32_t dataSize = 0;  // without the pad byte
};

// Calls visit for each resource from the block's start, in order, until visit returns false or
// the resources end: at the block's end (fewer than 4 bytes left), or at bytes that do not start
// with the signature (the rest of the block is left as it is). Raises MalformedFileError when a
// resource's header or data runs past the block's end; only the pad byte of the last resource
// may be missing. Each resource takes at least 12 bytes, so the block's size bounds the walk.
using ResourceVisitor = std::function<bool(const ImageResource&)>;
void ForEachImageResource(const ResourceBlock& block, const ResourceVisitor& visit);

// The first resource of the block with the given id and at least minimumDataSize bytes of data.
std::optional<ImageResource> FindImageResource(const ResourceBlock& block, std::uint16_t id,
                                               std::size_t minimumDataSize);

}  // namespace bmpdpi::stores::photoshop
