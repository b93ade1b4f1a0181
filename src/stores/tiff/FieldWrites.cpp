/*
 * Gathers small overwrites of a TIFF structure, checks them against the structure's own ranges and
 * against each other, and passes those that change something to a plan. Callers add every write
 * first, then call RequireClear for each protected range, then AddTo. The first RequireClear
 * builds two offset-sorted indexes that later calls share, so a write added after it would escape
 * those checks. AddTo sorts the writes afresh and finds overlaps by comparing neighbours.
 */
#include "stores/tiff/FieldWrites.h"

#include <algorithm>
#include <stdexcept>

#include "formats/core/Errors.h"
#include "stores/core/HugePages.h"
#include "stores/tiff/TiffFaults.h"

namespace bmpdpi::stores::tiff {

std::string FieldWrites::FieldWrite::Name() const {
    // Pages count from 1, as the reports do.
    std::string place = hasPage ? "page " + std::to_string(page + 1) : std::string("IFD0");
    // A SubIFD wraps the place built so far: subIfd 0 on page 2 gives "SubIFD 1 of page 3".
    if (hasSubIfd) {
        place = "SubIFD " + std::to_string(subIfd + 1) + " of " + place;
    }
    switch (field) {
        case WrittenField::kXResolution:
            return "XResolution of " + place;
        case WrittenField::kYResolution:
            return "YResolution of " + place;
        case WrittenField::kResolutionUnit:
            return "ResolutionUnit of " + place;
        case WrittenField::kLink:
            return "the link to " + place;
        case WrittenField::kXmpEntry:
            return "the metadata entry (tag 700 or 34377) of " + place;
    }
    return place;
}

void FieldWrites::Reserve(std::size_t count) {
    writes_.reserve(count);
    // This has to follow the reserve, which settles the address and the capacity; adding more than
    // count writes could move them to other memory.
    AdviseHugePages(writes_.data(), writes_.capacity() * sizeof(FieldWrite));
}

void FieldWrites::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                        std::span<const std::uint8_t> current, WrittenField field,
                        std::optional<std::uint32_t> page, bool external,
                        std::optional<std::uint64_t> subIfd) {
    // The copies below go into arrays of kMaxWriteSize bytes, so a longer span would overrun them.
    // A wrong size is a caller's mistake rather than a damaged file, hence logic_error.
    if (bytes.size() > kMaxWriteSize || current.size() != bytes.size() || bytes.empty()) {
        throw std::logic_error("A field write of a TIFF structure has the wrong size.");
    }
    FieldWrite write;
    write.offset = offset;
    // Bytes past length stay zero in both arrays, which lets Changes and SameBytes compare whole
    // arrays: a 2-byte unit compares its two bytes and six equal zeros.
    std::copy(bytes.begin(), bytes.end(), write.bytes.begin());
    std::copy(current.begin(), current.end(), write.current.begin());
    write.length = static_cast<std::uint8_t>(bytes.size());
    write.field = field;
    write.hasPage = page.has_value();
    write.page = page.value_or(0);
    write.external = external;
    write.hasSubIfd = subIfd.has_value();
    write.subIfd = subIfd.value_or(0);
    writes_.push_back(write);
}

namespace {

// The indices of writes (all, or those chosen) in the order of their offsets, as std::sort by
// offset gives it. The offsets are sorted beside the indices rather than looked up through
// them: the same comparisons, so the same order (ties included), without a load from the
// writes for each; a TIFF of 65,536 pages has 196,608 writes to sort, three times.
template <typename Write, typename Chosen>
std::vector<std::size_t> SortedByOffset(const std::vector<Write>& writes, Chosen&& chosen) {
    struct Keyed {
        std::uint64_t offset;
        std::size_t index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(writes.size());
    // The index kept is the position in writes, not among the chosen ones, so callers can look the
    // write up directly.
    for (std::size_t index = 0; index < writes.size(); ++index) {
        if (chosen(writes[index])) {
            keyed.push_back(Keyed{writes[index].offset, index});
        }
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return a.offset < b.offset; });
    std::vector<std::size_t> sorted(keyed.size());
    std::transform(keyed.begin(), keyed.end(), sorted.begin(),
                   [](const Keyed& write) { return write.index; });
    return sorted;
}

}  // namespace

void FieldWrites::Index::Build(const std::vector<FieldWrite>& writes, bool externalOnly) {
    // A write that leaves its bytes as they are is left out, so it can never make RequireClear
    // refuse a file.
    sorted = SortedByOffset(writes, [externalOnly](const FieldWrite& write) {
        return (write.external || !externalOnly) && write.Changes();
    });
    // Writes may still overlap here, so the last one need not reach furthest. Writes at [10,18),
    // [12,14) and [20,24) give ends 18, 18, 24.
    std::uint64_t furthest = 0;
    for (const std::size_t index : sorted) {
        furthest = std::max(furthest, writes[index].End());
        ends.push_back(furthest);
    }
}

std::optional<std::size_t> FieldWrites::Index::Overlapping(const std::vector<FieldWrite>& writes,
                                                           const ByteRange& range) const {
    // The end is capped because a wrapped sum would be a small number and hide the writes that the
    // range covers.
    const std::uint64_t rangeEnd =
        range.length > UINT64_MAX - range.offset ? UINT64_MAX : range.offset + range.length;
    // The writes starting before the range's end overlap it when one reaches past its start.
    const auto after = std::lower_bound(sorted.begin(), sorted.end(), rangeEnd,
                                        [&writes](std::size_t index, std::uint64_t offset) {
                                            return writes[index].offset < offset;
                                        });
    // With the writes [10,18) and [12,14) and the range [14,16), count is 2 and ends[1] is 18,
    // past 14, so there is an overlap.
    const auto count = static_cast<std::size_t>(after - sorted.begin());
    if (count == 0 || ends[count - 1] <= range.offset) {
        return std::nullopt;
    }
    // The last write before the range's end need not be the one that overlaps: in that example
    // [12,14) stops at 14 and is passed over, and [10,18) is returned.
    for (std::size_t i = count; i-- > 0;) {
        if (writes[sorted[i]].End() > range.offset) {
            return sorted[i];
        }
    }
    // Not reached while ends matches sorted, since the test above has shown that one of these
    // writes passes the range's start.
    return sorted[count - 1];
}

void FieldWrites::RequireClear(const ProtectedRange& protectedRange, const ByteSource& source,
                               const std::string& what) {
    const ByteRange& range = protectedRange.range;
    if (!indexed_) {
        external_.Build(writes_, true);
        all_.Build(writes_, false);
        indexed_ = true;
    }
    // Units and links lie in directories, the header and SubIFDs arrays by their nature; no
    // write may lie over image data, a thumbnail or a value of another tag.
    const bool structure =
        protectedRange.holds == RangeHolds::kDirectory ||
        protectedRange.holds == RangeHolds::kHeader ||
        (protectedRange.holds == RangeHolds::kValue && protectedRange.tag == kTagSubIfds);
    // For structure ranges only the external writes count; for the others, in-entry writes do too.
    const std::optional<std::size_t> culprit =
        (structure ? external_ : all_).Overlapping(writes_, range);
    if (!culprit) {
        return;
    }
    const std::size_t culpritIndex = *culprit;
    const FieldWrite& write = writes_[culpritIndex];
    // Only an exact match of offset and length counts as a shared value; a partial overlap falls
    // through to the fault below.
    if (protectedRange.holds == RangeHolds::kValue && range.offset == write.offset &&
        range.length == write.length) {
        // Two tags pointing at one value is valid TIFF; changing it would change the other.
        ThrowTiffFault(what, source.Name(), TiffFault::kValueShared,
                       {.offset = write.offset,
                        .detail = write.Name(),
                        .otherDetail = DescribeRange(protectedRange)});
    }
    ThrowTiffFault(what, source.Name(), TiffFault::kValueOverStructure,
                   {.offset = write.offset,
                    .detail = write.Name(),
                    .otherDetail = DescribeRange(protectedRange)});
}

void FieldWrites::AddTo(Plan& plan, std::uint64_t base, const ByteSource& source,
                        const std::string& what) const {
    // Unchanged writes are sorted in as well, so one that overlaps a differing write is still
    // refused, although it would add nothing to the plan.
    const std::vector<std::size_t> sorted =
        SortedByOffset(writes_, [](const FieldWrite&) { return true; });
    const FieldWrite* previous = nullptr;
    for (const std::size_t index : sorted) {
        const FieldWrite& write = writes_[index];
        // Comparing with the previous kept write is enough: kept writes do not overlap, so in
        // offset order it has the furthest end.
        if (previous != nullptr && write.offset < previous->End()) {
            // Two 8-byte writes at offset 200 with equal bytes become one replacement; with
            // different bytes they are refused.
            if (write.offset == previous->offset && write.SameBytes(*previous)) {
                continue;
            }
            ThrowTiffFault(
                what, source.Name(), TiffFault::kValuesShareBytes,
                {.offset = write.offset, .detail = previous->Name(), .otherDetail = write.Name()});
        }
        previous = &write;
        if (write.Changes()) {
            // base turns an offset within the structure into one the plan uses, and the copy stops
            // at length so that the zero padding is not written.
            plan.Replace(
                base + write.offset,
                std::vector<std::uint8_t>(write.bytes.begin(), write.bytes.begin() + write.length));
        }
    }
}

}  // namespace bmpdpi::stores::tiff
