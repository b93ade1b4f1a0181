#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bmpdpi::stores {

// One change to a file: the removedLength bytes at offset (of the original file) give way to
// bytes. removedLength 0 is an insertion before offset; offset == file size appends.
struct Edit {
    std::uint64_t offset = 0;
    std::uint64_t removedLength = 0;
    std::vector<std::uint8_t> bytes;
};

// What setting a resolution does to one file: a short list of edits, in ascending order of
// offset and not overlapping. Every byte outside the edits is copied as it is, so a plan is also
// the proof of what the program touches. An empty plan means the file already holds the asked
// values everywhere.
class Plan {
  public:
    // Overwrites bytes.size() bytes at offset.
    void Replace(std::uint64_t offset, std::vector<std::uint8_t> bytes);
    // Inserts bytes before the byte at offset.
    void Insert(std::uint64_t offset, std::vector<std::uint8_t> bytes);
    // The general form; the edits may be added in any order. Raises std::logic_error when an
    // edit overlaps one already added (a planner's bug, not a file's fault).
    void Add(Edit edit);

    const std::vector<Edit>& Edits() const { return edits_; }
    bool Empty() const { return edits_.empty(); }
    // The size of the file the plan writes for a source of sourceSize bytes.
    std::uint64_t OutputSize(std::uint64_t sourceSize) const;

    // A plan for a file read up to a cut in its picture data: the sentence that says where it is
    // cut short (as FileStores::cutShort); empty for a whole file.
    void SetCutShort(std::string sentence) { cutShort_ = std::move(sentence); }
    const std::string& CutShort() const { return cutShort_; }

  private:
    std::vector<Edit> edits_;  // kept sorted by offset
    std::string cutShort_;
};

// The plan applied to bytes in memory: what the executor writes to disk, for tests and fuzz
// targets. Raises std::logic_error when an edit lies past the end of source.
std::vector<std::uint8_t> ApplyPlan(std::span<const std::uint8_t> source, const Plan& plan);

}  // namespace bmpdpi::stores
