/*
 * Walks a TIFF directory and the directories below it, and hands a visitor the byte ranges they
 * occupy, so that a caller can keep its writes off them. One pass over the entries reports the
 * values stored outside the directory and picks out the data arrays; strips, tiles and the
 * thumbnail follow, then the sub directories, depth first. Without a visitor the walk still makes
 * its structure checks. The counts of pieces, sub directories and their entries run on from one
 * Walk to the next, so their limits cover the walks of one walker together.
 * RequireValuesBeforeTheCut belongs after the walks, as it judges what they recorded.
 */
#include "stores/tiff/ProtectedRanges.h"

#include <algorithm>
#include <utility>

#include "formats/core/Errors.h"

namespace bmpdpi::stores::tiff {

namespace {

// VisitData and VisitSubIfds test this before they decode, because ReadOffsets tells only widths
// of 2, 4 and 8 bytes apart.
bool IsOffsetType(std::uint16_t type) {
    // SHORT, LONG, IFD, LONG8, IFD8: the types an offset or a byte count may have.
    return type == kTypeShort || type == kTypeLong || type == 13 || type == kTypeLong8 ||
           type == 18;
}

// Wording for fault messages. The byte count arrays have no case of their own and appear by
// number, as "tag 279" for StripByteCounts.
std::string DataName(std::uint16_t tag) {
    switch (tag) {
        case kTagStripOffsets:
            return "StripOffsets (tag 273)";
        case kTagTileOffsets:
            return "TileOffsets (tag 324)";
        case kTagJpegInterchangeFormat:
            return "JPEGInterchangeFormat (tag 513)";
        case kTagSubIfds:
            return "SubIFDs (tag 330)";
        case kTagExifIfd:
            return "the Exif directory pointer (tag 34665)";
        case kTagGpsIfd:
            return "the GPS directory pointer (tag 34853)";
        case kTagInteroperabilityIfd:
            return "the interoperability directory pointer (tag 40965)";
        default:
            return "tag " + std::to_string(tag);
    }
}

// The index counts from 0 and the text from 1: index 0 of SubIFDs gives "SubIFD 1 of" the place.
// The named directories get no number, even when their entry has several offsets.
std::string SubIfdPlace(std::uint16_t tag, const std::string& place, std::uint64_t index) {
    switch (tag) {
        case kTagExifIfd:
            return "the Exif directory of " + place;
        case kTagGpsIfd:
            return "the GPS directory of " + place;
        case kTagInteroperabilityIfd:
            return "the interoperability directory of " + place;
        default:
            return "SubIFD " + std::to_string(index + 1) + " of " + place;
    }
}

}  // namespace

std::string DescribeRange(const ProtectedRange& range) {
    // A range may come without a place; it is then said to belong to the file as a whole.
    std::string place = range.place != nullptr ? *range.place : std::string("the file");
    switch (range.holds) {
        case RangeHolds::kHeader:
            return "the header";
        case RangeHolds::kDirectory:
            return "the directory of " + place;
        case RangeHolds::kValue:
            return "the value of " +
                   (range.tag == kTagXResolution   ? std::string("XResolution (tag 282)")
                    : range.tag == kTagYResolution ? std::string("YResolution (tag 283)")
                                                   : "tag " + std::to_string(range.tag)) +
                   " of " + place;
        case RangeHolds::kImageData:
            return "the image data (strips or tiles) of " + place;
        case RangeHolds::kThumbnail:
            return "the thumbnail of " + place;
    }
    return place;
}

// what is the noun in messages of the form: The what "name" is cut short. With dataMustFit, a
// strip, tile or thumbnail past the end of the source is an error; without it, such a piece is
// still handed to the visitor.
ProtectedRangeWalker::ProtectedRangeWalker(const ByteSource& source, const TiffLayout& layout,
                                           std::string what, bool dataMustFit)
    : source_(source), layout_(layout), what_(std::move(what)), dataMustFit_(dataMustFit) {}

// Raises only when both were recorded: image data past the end and a tag's value past the end. Cut
// image data alone is tolerated, and so is a value past the end when no piece was cut. The error
// carries the text for the value, the first one the walks met.
void ProtectedRangeWalker::RequireValuesBeforeTheCut() const {
    if (!cutShort_.empty() && !valuePastTheEnd_.empty()) {
        throw TruncatedFileError(valuePastTheEnd_);
    }
}

void ProtectedRangeWalker::Throw(TiffFault fault, FaultValues values) const {
    ThrowTiffFault(what_, source_.Name(), fault, std::move(values));
}

void ProtectedRangeWalker::Walk(const Ifd& ifd, const std::string& place, bool ownResolution,
                                const RangeVisitor& visit) {
    // A walk that ended in an exception leaves its directories on this list, where they would look
    // like loops to the next walk.
    ancestors_.clear();
    WalkAt(ifd, place, ownResolution, visit, 0);
}

// depth is 0 for the directory given to Walk and grows by one with each level. VisitValues must
// run first, because it fills data, whose pointers refer to entries of ifd.
void ProtectedRangeWalker::WalkAt(const Ifd& ifd, const std::string& place, bool ownResolution,
                                  const RangeVisitor& visit, std::size_t depth) {
    if (visit) {
        // The range holds a pointer to the place text, which for a sub directory is a local string
        // of VisitSubIfds. A visitor that keeps ranges after the call must copy the text.
        visit(ProtectedRange{ByteRange{ifd.offset, layout_.IfdSize(ifd.entries.size())},
                             RangeHolds::kDirectory, &place, 0});
    }
    DataEntries data;
    VisitValues(ifd, place, ownResolution, visit, data);
    VisitData(data.stripOffsets, data.stripByteCounts, place, kTagStripOffsets,
              RangeHolds::kImageData, visit);
    VisitData(data.tileOffsets, data.tileByteCounts, place, kTagTileOffsets, RangeHolds::kImageData,
              visit);
    VisitData(data.thumbnail, data.thumbnailLength, place, kTagJpegInterchangeFormat,
              RangeHolds::kThumbnail, visit);
    if (data.anySubIfd) {
        VisitSubIfds(ifd, place, visit, depth);
    }
}

void ProtectedRangeWalker::VisitValues(const Ifd& ifd, const std::string& place, bool ownResolution,
                                       const RangeVisitor& visit, DataEntries& data) {
    const std::uint64_t fieldSize = layout_.OffsetFieldSize();
    // When a tag occurs twice, its first entry is the one kept.
    const auto first = [](const IfdEntry*& found, const IfdEntry& entry) {
        found = found == nullptr ? &entry : found;
    };
    // Without a visitor a value's range matters only to a file read up to a cut.
    const bool rangesMatter = static_cast<bool>(visit) || upToACut_;
    for (const IfdEntry& entry : ifd.entries) {
        // None of the pointers this switch looks for is below StripOffsets: a page's first tags
        // (ImageWidth, BitsPerSample, ...) pass it with one comparison.
        switch (entry.tag < kTagStripOffsets ? std::uint16_t{0} : entry.tag) {
            case kTagStripOffsets:
                first(data.stripOffsets, entry);
                break;
            case kTagStripByteCounts:
                first(data.stripByteCounts, entry);
                break;
            case kTagTileOffsets:
                first(data.tileOffsets, entry);
                break;
            case kTagTileByteCounts:
                first(data.tileByteCounts, entry);
                break;
            case kTagJpegInterchangeFormat:
                first(data.thumbnail, entry);
                break;
            case kTagJpegInterchangeFormatLength:
                first(data.thumbnailLength, entry);
                break;
            case kTagSubIfds:
            case kTagExifIfd:
            case kTagGpsIfd:
            case kTagInteroperabilityIfd:
                data.anySubIfd = true;
                break;
            default:
                break;
        }
        // The skipped rationals are those a caller may rewrite: reported, they would make a
        // planned write overlap itself. The switch above must still run for each entry, since the
        // data arrays and pointers are needed without a visitor too.
        if (!rangesMatter ||
            (ownResolution && (entry.tag == kTagXResolution || entry.tag == kTagYResolution))) {
            continue;
        }
        const std::uint64_t typeSize = FieldTypeSize(entry.type);
        // The division keeps the product below from wrapping: with 8-byte elements a count of 2^61
        // would give a length of 0. Such an entry has no usable range and is passed over, like one
        // of unknown type or without elements.
        if (typeSize == 0 || entry.count == 0 || entry.count > UINT64_MAX / typeSize) {
            continue;
        }
        const std::uint64_t length = typeSize * entry.count;
        // A value this short lies in the entry itself, within the directory's range already
        // reported. In classic TIFF the field has 4 bytes, so a RATIONAL of 8 lies elsewhere; in
        // BigTIFF the field has 8 and holds it.
        if (length <= fieldSize) {
            continue;
        }
        const auto field = std::span<const std::uint8_t>(entry.bytes)
                               .subspan(layout_.ValueFieldOffsetInEntry(), fieldSize);
        const std::uint64_t at = LoadOffset(field, layout_);
        // Only the first such value is described, and nothing is raised yet: whether it matters
        // depends on the image data, which is visited later.
        if (upToACut_ && valuePastTheEnd_.empty() && !source_.Contains(at, length)) {
            valuePastTheEnd_ = "The " + what_ + " \"" + source_.Name() +
                               "\" is cut short: the value of tag " + std::to_string(entry.tag) +
                               " of " + place + " (offset " + std::to_string(at) + ", " +
                               std::to_string(length) + " bytes) runs past the end of the file.";
        }
        if (visit) {
            visit(ProtectedRange{ByteRange{at, length}, RangeHolds::kValue, &place, entry.tag});
        }
    }
}

// Decodes count elements of an entry's array from element first on, and returns the source
// position of that first element, from which VisitSubIfds works out where a pointer itself lies.
// The caller keeps first + count within entry.count and passes an offset type.
std::uint64_t ProtectedRangeWalker::ReadOffsets(const IfdEntry& entry, const std::string& place,
                                                std::uint64_t first, std::size_t count,
                                                std::vector<std::uint64_t>& values) const {
    const std::uint64_t typeSize = FieldTypeSize(entry.type);
    const std::uint64_t fieldSize = layout_.OffsetFieldSize();
    const auto field =
        std::span<const std::uint8_t>(entry.bytes).subspan(layout_.ValueFieldOffsetInEntry());
    std::span<const std::uint8_t> data;
    // This position holds for an array kept in the entry: for a classic entry at 100, whose value
    // field is 8 bytes in, the second SHORT lies at 100 + 8 + 2 = 110.
    std::uint64_t at = entry.offset + layout_.ValueFieldOffsetInEntry() + first * typeSize;
    if (typeSize * entry.count <= fieldSize) {
        data = field.subspan(static_cast<std::size_t>(first * typeSize),
                             static_cast<std::size_t>(count * typeSize));
    } else {
        at = LoadOffset(field, layout_) + first * typeSize;
        // A sum smaller than what was added means that the 64-bit addition wrapped. The part asked
        // for must lie within the source; the rest of the array is not tested here.
        if (at < first * typeSize || !source_.Contains(at, count * typeSize)) {
            Throw(dataMustFit_ ? TiffFault::kDataArrayPastFileEnd : TiffFault::kDataArrayPastEnd,
                  {.offset = at, .detail = DataName(entry.tag) + " array of " + place});
        }
        // The buffer is shared by successive reads, so its bytes are decoded into values before
        // this call returns.
        arrayBytes_.resize(static_cast<std::size_t>(count * typeSize));
        source_.ReadExact(at, arrayBytes_);
        data = arrayBytes_;
    }
    values.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = data.subspan(static_cast<std::size_t>(i * typeSize));
        values[i] = typeSize == 2   ? Load16(value, layout_.order)
                    : typeSize == 4 ? Load32(value, layout_.order)
                                    : Load64(value, layout_.order);
    }
    return at;
}

void ProtectedRangeWalker::VisitData(const IfdEntry* offsets, const IfdEntry* counts,
                                     const std::string& place, std::uint16_t offsetsTag,
                                     RangeHolds holds, const RangeVisitor& visit) {
    // Without both arrays no piece has a known length; a reader cannot read it either.
    if (offsets == nullptr || counts == nullptr || !IsOffsetType(offsets->type) ||
        !IsOffsetType(counts->type)) {
        return;
    }
    // Elements without a partner are ignored: 5 offsets with 3 byte counts make 3 pieces.
    const std::uint64_t pieces = std::min(offsets->count, counts->count);
    // Compared by subtraction because adding a huge count to dataPieces_ could wrap. dataPieces_
    // never passes the limit, so the difference cannot go below zero.
    if (pieces > kMaxDataPieces - dataPieces_) {
        Throw(TiffFault::kTooManyDataPieces, {.limit = kMaxDataPieces});
    }
    dataPieces_ += pieces;
    if (offsets->count == 1 && counts->count == 1) {
        // One piece, both values held in their entries, as a small page's one strip is: read
        // where they lie, without the arrays' room.
        const auto inEntry = [this](const IfdEntry& entry) {
            const auto value = std::span<const std::uint8_t>(entry.bytes)
                                   .subspan(layout_.ValueFieldOffsetInEntry());
            const std::uint64_t typeSize = FieldTypeSize(entry.type);
            return typeSize == 2   ? std::uint64_t{Load16(value, layout_.order)}
                   : typeSize == 4 ? std::uint64_t{Load32(value, layout_.order)}
                                   : Load64(value, layout_.order);
        };
        // BigTIFF's 8-byte field holds one element of any offset type. The classic field has 4
        // bytes, so a LONG8 there lies elsewhere and takes the general path through ReadOffsets.
        const bool inline8 = layout_.bigTiff || (FieldTypeSize(offsets->type) <= 4 &&
                                                 FieldTypeSize(counts->type) <= 4);
        if (inline8) {
            VisitPiece(inEntry(*offsets), inEntry(*counts), 0, place, offsetsTag, holds, visit);
            return;
        }
    }
    // Member buffers keep their room from one directory to the next. That works here because
    // nothing in the loop below starts another VisitData.
    std::vector<std::uint64_t>& starts = starts_;
    std::vector<std::uint64_t>& lengths = lengths_;
    // Both arrays are read in step and in parts, so memory stays bounded however long they are. If
    // a part were 4 elements, 10 pieces would be read as 4, 4 and 2, and first + i would still
    // number them 0 to 9.
    for (std::uint64_t first = 0; first < pieces; first += kOffsetsPerRead) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kOffsetsPerRead, pieces - first));
        ReadOffsets(*offsets, place, first, count, starts);
        ReadOffsets(*counts, place, first, count, lengths);
        for (std::size_t i = 0; i < count; ++i) {
            VisitPiece(starts[i], lengths[i], first + i, place, offsetsTag, holds, visit);
        }
    }
}

void ProtectedRangeWalker::VisitPiece(std::uint64_t start, std::uint64_t length,
                                      std::uint64_t index, const std::string& place,
                                      std::uint16_t offsetsTag, RangeHolds holds,
                                      const RangeVisitor& visit) {
    // An empty piece occupies no bytes, so its offset is not examined, even one past the end.
    if (length == 0) {
        return;
    }
    // The first comparison rules out a start + length that wraps, before the source is asked.
    const bool inside = start <= UINT64_MAX - length && source_.Contains(start, length);
    if (!inside && dataMustFit_) {
        const std::string cut = "The " + what_ + " \"" + source_.Name() +
                                "\" is cut short: piece " + std::to_string(index + 1) + " of the " +
                                (holds == RangeHolds::kImageData ? "image data" : "thumbnail") +
                                " of " + place + " (offset " + std::to_string(start) + ", " +
                                std::to_string(length) + " bytes) runs past the end of the file (" +
                                std::to_string(source_.Size()) + " bytes).";
        // Reading up to a cut excuses image data only; a thumbnail past the end is raised at once.
        if (!upToACut_ || holds != RangeHolds::kImageData) {
            throw TruncatedFileError(cut);
        }
        // The first cut piece is noted and the walk goes on, leaving the decision to
        // RequireValuesBeforeTheCut.
        if (cutShort_.empty()) {
            cutShort_ = cut;
        }
    }
    // A piece that runs past the end but was tolerated is reported too, at its full stated length.
    if (visit) {
        visit(ProtectedRange{ByteRange{start, length}, holds, &place, offsetsTag});
    }
}

// Stops at the first of the three tags in directory order. VisitSubIfds calls it for Exif and
// interoperability directories at whatever depth they occur, but not for GPS directories or
// SubIFDs.
void RefuseResolutionInExifDirectory(const Ifd& sub, const std::string& place,
                                     const std::string& what, const std::string& fileName) {
    for (const IfdEntry& entry : sub.entries) {
        const char* name = entry.tag == kTagXResolution      ? "XResolution (tag 282)"
                           : entry.tag == kTagYResolution    ? "YResolution (tag 283)"
                           : entry.tag == kTagResolutionUnit ? "ResolutionUnit (tag 296)"
                                                             : nullptr;
        if (name != nullptr) {
            ThrowTiffFault(what, fileName, TiffFault::kResolutionInExifDirectory,
                           {.offset = entry.offset, .detail = name, .otherDetail = place});
        }
    }
}

// Reads each directory the entries point to, checks it and walks it before going on to the next,
// so the visitor sees a whole subtree before its sibling. The limits are tested before the reading
// they bound, except the one on entries, whose number is known only once a directory is read.
void ProtectedRangeWalker::VisitSubIfds(const Ifd& ifd, const std::string& place,
                                        const RangeVisitor& visit, std::size_t depth) {
    for (const IfdEntry& entry : ifd.entries) {
        const bool pointer = entry.tag == kTagSubIfds || entry.tag == kTagExifIfd ||
                             entry.tag == kTagGpsIfd || entry.tag == kTagInteroperabilityIfd;
        // SHORT may serve for strip offsets but not for a directory pointer. An entry of an
        // unsuitable type is passed over without an error.
        if (!pointer || !IsOffsetType(entry.type) || entry.type == kTypeShort) {
            continue;
        }
        if (depth + 1 > kMaxSubIfdDepth) {
            Throw(TiffFault::kSubIfdsTooDeep, {.offset = entry.offset, .limit = kMaxSubIfdDepth});
        }
        // Tested on the 64-bit count before it is narrowed below. Zero offsets count towards the
        // limit too, although no directory is read for them.
        if (entry.count > kMaxSubIfds - subIfds_) {
            Throw(TiffFault::kTooManySubIfds, {.offset = entry.offset, .limit = kMaxSubIfds});
        }
        subIfds_ += static_cast<std::size_t>(entry.count);
        // Local rather than a member, because WalkAt below comes back into this method while the
        // outer loop still needs its own offsets.
        std::vector<std::uint64_t> offsets;
        for (std::uint64_t first = 0; first < entry.count; first += kOffsetsPerRead) {
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(kOffsetsPerRead, entry.count - first));
            const std::uint64_t at = ReadOffsets(entry, place, first, count, offsets);
            for (std::size_t i = 0; i < count; ++i) {
                // Zero means no directory. It still takes up its number: after a zero in second
                // position, the next directory is SubIFD 3.
                if (offsets[i] == 0) {
                    continue;
                }
                const std::string subPlace = SubIfdPlace(entry.tag, place, first + i);
                // ancestors_ holds the directories above ifd, not ifd itself, hence the separate
                // comparison. Only the current path is searched, so two pointers to the same
                // directory that are not nested are no loop: it is walked twice.
                if (offsets[i] == ifd.offset || std::find(ancestors_.begin(), ancestors_.end(),
                                                          offsets[i]) != ancestors_.end()) {
                    Throw(TiffFault::kSubIfdLoop,
                          {.offset = offsets[i], .detail = DataName(entry.tag) + " of " + place});
                }
                const Ifd sub = ReadIfd(source_, layout_, offsets[i], what_, subPlace);
                if (entry.tag == kTagExifIfd || entry.tag == kTagInteroperabilityIfd) {
                    RefuseResolutionInExifDirectory(sub, subPlace, what_, source_.Name());
                }
                // Counts a directory again each time it is reached, which bounds the work when
                // many pointers share one.
                subIfdEntries_ += sub.entries.size();
                if (subIfdEntries_ > kMaxSubIfdEntries) {
                    Throw(TiffFault::kTooManySubIfdEntries,
                          {.offset = offsets[i], .limit = kMaxSubIfdEntries});
                }
                // Only a SubIFD directly under the walked directory is offered to the callback.
                // The same flag becomes ownResolution below, so that its XResolution and
                // YResolution values are not reported as protected.
                const bool store = onSubIfd_ && depth == 0 && entry.tag == kTagSubIfds;
                if (store) {
                    const std::uint64_t width = FieldTypeSize(entry.type);
                    // The link gives the position of the pointer, not of the directory: with the
                    // part's first element at 200 and LONG offsets, the third lies at 200 + 2 * 4
                    // = 208.
                    onSubIfd_(sub, SubIfdLink{at + i * width, static_cast<std::uint8_t>(width),
                                              first + i});
                }
                // ifd must be on the list while its sub directory is walked, so that a pointer
                // back to it from any level below is found.
                ancestors_.push_back(ifd.offset);
                WalkAt(sub, subPlace, store, visit, depth + 1);
                ancestors_.pop_back();
            }
        }
    }
}

}  // namespace bmpdpi::stores::tiff
