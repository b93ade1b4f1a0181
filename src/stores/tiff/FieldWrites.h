#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/tiff/TiffStructure.h"

namespace bmpdpi::stores::tiff {

// The in-place overwrites a planner gathers before they go into a plan. Nothing in a TIFF
// structure stops two entries from pointing at the same bytes, or a value from lying over
// another directory's link, so the writes are checked against each other first: writes of the
// same bytes to the same range are one write, any other overlap is refused. Writes that leave
// the bytes as they are drop out.
class FieldWrites {
  public:
    // current: the bytes now at [offset, offset + bytes.size()) of the source.
    void Write(std::uint64_t offset, std::vector<std::uint8_t> bytes,
               std::vector<std::uint8_t> current, std::string field);
    // The same for a value stored outside its entry, which must not lie over any of the
    // structure's ranges (tiff::StructureRanges) where it changes bytes.
    void WriteExternal(std::uint64_t offset, std::vector<std::uint8_t> bytes,
                       std::vector<std::uint8_t> current, std::string field);
    // Sorted ranges that external writes must keep clear of.
    void Protect(std::vector<ByteRange> ranges);
    // Adds the writes that change bytes to plan, at base + offset. what names the structure in
    // messages. Raises MalformedFileError when two writes overlap with different bytes.
    void AddTo(Plan& plan, std::uint64_t base, const ByteSource& source,
               const std::string& what) const;

  private:
    struct FieldWrite {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> current;
        std::string field;
        bool external = false;
    };
    std::vector<FieldWrite> writes_;
    std::vector<ByteRange> protected_;
    // protectedEnds_[i]: the furthest end of protected_[0..i], so that one binary search
    // tells whether a write overlaps any range.
    std::vector<std::uint64_t> protectedEnds_;
};

}  // namespace bmpdpi::stores::tiff
