/*
 * Decodes box headers from a byte source, checks their lengths, and writes lengths back for boxes
 * that grow or are new. ForEachBox calls ReadBox at each position and steps to the returned box's
 * end, so the bounds checked here keep a walk inside its range and moving forward. PlanBoxGrowth
 * later turns a Box from such a read into an edit of its length field. Failures go through Throw,
 * which words them with the walk's fileText.
 */
#include "stores/isobmff/Boxes.h"

#include <algorithm>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "stores/isobmff/BoxFaults.h"

namespace bmpdpi::stores::isobmff {

namespace {

[[noreturn]] void Throw(const BoxWalk& walk, BoxFault fault, FaultValues values = {}) {
    ThrowFaultAbout(kBoxFaults, fault, walk.fileText, std::move(values));
}

}  // namespace

std::string TypeText(const FourCc& type) {
    std::string text = "\"";
    for (std::uint8_t byte : type) {
        text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    return text + "\"";
}

// Needs offset <= limit: the room left is an unsigned difference and would wrap otherwise.
Box ReadBox(const BoxWalk& walk, std::uint64_t offset, std::uint64_t limit) {
    // A superbox that ends exactly at the end of the file counts as the file's end too, so an
    // overrun inside it is reported as a cut-short file.
    const bool fileEnd = limit == walk.source.Size();
    if (limit - offset < kBoxHeaderSize) {
        Throw(walk, fileEnd ? BoxFault::kHeaderCutByFile : BoxFault::kHeaderCutBySuperbox,
              {.offset = offset});
    }
    std::array<std::uint8_t, kLongBoxHeaderSize> header{};
    walk.source.ReadExact(offset, std::span(header).first(kBoxHeaderSize));
    Box box;
    box.offset = offset;
    std::copy_n(header.begin() + 4, 4, box.type.begin());
    const std::uint32_t length = bytes::U32BigEndian(header, 0);
    if (length == 1) {
        if (limit - offset < kLongBoxHeaderSize) {
            Throw(walk, BoxFault::kLongLengthCut, {.offset = offset});
        }
        walk.source.ReadExact(offset, header);
        box.headerSize = kLongBoxHeaderSize;
        box.size =
            std::uint64_t{bytes::U32BigEndian(header, 8)} << 32 | bytes::U32BigEndian(header, 12);
    } else if (length == 0) {
        box.toEnd = true;
        box.size = limit - offset;
    } else {
        box.size = length;
    }
    // Refuses short lengths 2 to 7 and long ones below 16. Every box returned is thus at least 8
    // bytes, without which ForEachBox could stand still.
    if (box.size < box.headerSize) {
        Throw(walk, BoxFault::kLengthShorterThanHeader,
              {.offset = offset, .detail = TypeText(box.type), .value = box.size});
    }
    // Compares with the room left because offset + size could wrap for a huge 8-byte length. With
    // offset 100, limit 150 and size 60, the box runs 10 bytes past.
    if (box.size > limit - offset) {
        Throw(
            walk, fileEnd ? BoxFault::kBoxPastFile : BoxFault::kBoxPastSuperbox,
            {.offset = offset, .detail = TypeText(box.type), .value = box.size - (limit - offset)});
    }
    return box;
}

// growth must be the total added inside box, since the sum starts from the size as read. Each
// enclosing superbox needs its own call.
void PlanBoxGrowth(const BoxWalk& walk, const Box& box, std::uint64_t growth, Plan& plan) {
    if (growth == 0 || box.toEnd) {
        return;
    }
    const std::uint64_t size = box.size + growth;
    if (box.headerSize == kLongBoxHeaderSize) {
        std::vector<std::uint8_t> field(8);
        bytes::WriteU32BigEndian(field, 0, static_cast<std::uint32_t>(size >> 32));
        bytes::WriteU32BigEndian(field, 4, static_cast<std::uint32_t>(size));
        plan.Replace(box.offset + 8, std::move(field));
        return;
    }
    // 0xFFFFFFF0 grown by 15 still fits the 4-byte field; grown by 16 it does not.
    if (size > kMaxBoxLength) {
        Throw(walk, BoxFault::kBoxWouldGrowPastLimit,
              {.offset = box.offset, .detail = TypeText(box.type)});
    }
    std::vector<std::uint8_t> field(4);
    bytes::WriteU32BigEndian(field, 0, static_cast<std::uint32_t>(size));
    plan.Replace(box.offset, std::move(field));
}

std::vector<std::uint8_t> NewBox(const FourCc& type, std::span<const std::uint8_t> content) {
    std::vector<std::uint8_t> box(kBoxHeaderSize + content.size());
    // The length counts the header too: 10 bytes of content give 18.
    bytes::WriteU32BigEndian(box, 0, static_cast<std::uint32_t>(box.size()));
    std::copy(type.begin(), type.end(), box.begin() + 4);
    std::copy(content.begin(), content.end(), box.begin() + kBoxHeaderSize);
    return box;
}

void ThrowUnsupportedBoxes(const BoxWalk& walk, std::size_t maxBoxes) {
    Throw(walk, BoxFault::kTooManyBoxes, {.limit = maxBoxes});
}

}  // namespace bmpdpi::stores::isobmff
