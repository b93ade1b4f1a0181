#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"

// Boxes as JPEG 2000 (ISO/IEC 15444-1 annex I) and the ISO base media file format that HEIF and
// AVIF build on (ISO/IEC 14496-12) write them: a 4-byte big-endian length (0: the box runs to the
// end of the file; 1: an 8-byte length follows the type), a 4-character type, the content. A
// superbox's content is a run of boxes.
namespace bmpdpi::stores::isobmff {

using FourCc = std::array<std::uint8_t, 4>;

constexpr std::uint64_t kBoxHeaderSize = 8;
constexpr std::uint64_t kLongBoxHeaderSize = 16;
// A format fact: the short length field is 32 bits; a box that would grow past it is refused
// (its 8-byte form would need a new header).
constexpr std::uint32_t kMaxBoxLength = 0xFFFFFFFFu;

struct Box {
    FourCc type{};
    std::uint64_t offset = 0;
    std::uint64_t headerSize = kBoxHeaderSize;
    std::uint64_t size = 0;  // the whole box
    bool toEnd = false;      // length 0: it runs to the end of the file

    std::uint64_t DataOffset() const { return offset + headerSize; }
    std::uint64_t DataSize() const { return size - headerSize; }
    std::uint64_t End() const { return offset + size; }
};

// "jp2h", with bytes outside printable ASCII shown as "?".
std::string TypeText(const FourCc& type);

// What names the file in messages ("The JPEG 2000 file \"a.jp2\""), and the bound on how many
// boxes one walk over it visits in all.
struct BoxWalk {
    const ByteSource& source;
    std::string fileText;
    std::size_t maxBoxes = 0;
    std::size_t visited = 0;
};

// The box at offset, which must end by limit (its superbox's end, or the file's). Raises
// MalformedFileError for a header cut short, a length shorter than the header, or a box running
// past limit ("cut short" when limit is the end of the file).
Box ReadBox(const BoxWalk& walk, std::uint64_t offset, std::uint64_t limit);

// Calls visit for each box of [from, to), in order. Raises UnsupportedFormatError when the walk
// passes walk.maxBoxes boxes in all, and as ReadBox.
template <typename Visit>
void ForEachBox(BoxWalk& walk, std::uint64_t from, std::uint64_t to, Visit visit);

// Adds to plan the new length of box once growth bytes are added inside it; a box running to the
// end of the file keeps its length 0. Raises UnsupportedFormatError past kMaxBoxLength.
void PlanBoxGrowth(const BoxWalk& walk, const Box& box, std::uint64_t growth, Plan& plan);

// A whole box of the given type and content, with a 4-byte length.
std::vector<std::uint8_t> NewBox(const FourCc& type, std::span<const std::uint8_t> content);

[[noreturn]] void ThrowUnsupportedBoxes(const BoxWalk& walk, std::size_t maxBoxes);

template <typename Visit>
void ForEachBox(BoxWalk& walk, std::uint64_t from, std::uint64_t to, Visit visit) {
    for (std::uint64_t at = from; at < to;) {
        if (++walk.visited > walk.maxBoxes) {
            ThrowUnsupportedBoxes(walk, walk.maxBoxes);
        }
        const Box box = ReadBox(walk, at, to);
        visit(box);
        at = box.End();
    }
}

}  // namespace bmpdpi::stores::isobmff
