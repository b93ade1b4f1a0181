#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/tiff/ProtectedRanges.h"
#include "stores/tiff/TiffStructure.h"

namespace bmpdpi::stores::tiff {

// What a planned write changes, for messages: "XResolution of page 3", "the link to page 3",
// "XResolution of SubIFD 1 of page 3", "YResolution of IFD0" (no page).
enum class WrittenField : std::uint8_t {
    kXResolution,
    kYResolution,
    kResolutionUnit,
    kLink,
    kXmpEntry
};

// The in-place overwrites a planner gathers before they go into a plan. Nothing in a TIFF
// structure stops two entries from pointing at the same bytes, or a value from lying over a
// directory or another entry's values, so the writes are checked first: writes of the same bytes
// to the same range are one write, any other overlap between them is refused, and a value stored
// outside its entry must keep clear of the structure (RequireClear). Writes that leave the bytes
// as they are drop out. A write is at most 8 bytes and kept in place, so that a chain of
// kMaxPages pages costs a few megabytes.
class FieldWrites {
  public:
    static constexpr std::size_t kMaxWriteSize = 8;

    // Room for count writes taken at once: a TIFF of 65,536 pages plans three a page.
    void Reserve(std::size_t count);
    // current: the bytes now at [offset, offset + bytes.size()) of the source. external: the
    // value is stored outside its entry (RequireClear checks it).
    void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes,
               std::span<const std::uint8_t> current, WrittenField field,
               std::optional<std::uint32_t> page, bool external,
               std::optional<std::uint64_t> subIfd = std::nullopt);
    // Raises MalformedFileError (what names the structure, the message what range holds) when
    // a write that changes bytes overlaps range, one of the structure's own (see
    // ProtectedRangeWalker): any write over image data, a thumbnail or another tag's value, an
    // external write over a directory or the header too (units and links lie in those by their
    // nature). UnsupportedFormatError when the range is another tag's value of exactly the
    // write's bytes (a shared value). Called once every write has been added.
    void RequireClear(const ProtectedRange& range, const ByteSource& source,
                      const std::string& what);
    // Adds the writes that change bytes to plan, at base + offset. Raises MalformedFileError
    // when two writes overlap with different bytes.
    void AddTo(Plan& plan, std::uint64_t base, const ByteSource& source,
               const std::string& what) const;

  private:
    struct FieldWrite {
        std::uint64_t offset = 0;
        std::array<std::uint8_t, kMaxWriteSize> bytes{};
        std::array<std::uint8_t, kMaxWriteSize> current{};
        std::uint32_t page = 0;
        std::uint8_t length = 0;
        WrittenField field = WrittenField::kXResolution;
        bool hasPage = false;
        bool hasSubIfd = false;
        std::uint64_t subIfd = 0;
        bool external = false;

        std::uint64_t End() const { return offset + length; }
        bool Changes() const { return bytes != current; }
        bool SameBytes(const FieldWrite& other) const {
            return length == other.length && bytes == other.bytes;
        }
        std::string Name() const;
    };
    // Writes that change bytes, by offset, and the furthest end among the first i of them, so
    // that one binary search tells whether a range overlaps any.
    struct Index {
        std::vector<std::size_t> sorted;
        std::vector<std::uint64_t> ends;
        void Build(const std::vector<FieldWrite>& writes, bool externalOnly);
        std::optional<std::size_t> Overlapping(const std::vector<FieldWrite>& writes,
                                               const ByteRange& range) const;
    };
    std::vector<FieldWrite> writes_;
    // Built on the first RequireClear: the external writes, and all of them.
    Index external_;
    Index all_;
    bool indexed_ = false;
};

}  // namespace bmpdpi::stores::tiff
