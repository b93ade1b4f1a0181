#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "stores/core/ByteSource.h"
#include "stores/tiff/TiffFaults.h"
#include "stores/tiff/TiffStructure.h"

// Every byte range a TIFF directory stands on or points at, which a resolution value written
// in place must never lie over: the directory itself, every value stored outside its entries,
// the image data its StripOffsets/StripByteCounts and TileOffsets/TileByteCounts give, the
// thumbnail JPEGInterchangeFormat/JPEGInterchangeFormatLength give, and, followed to their
// own ranges, the directories its SubIFDs, Exif, GPS and interoperability tags point to.
// Offset arrays are read in pieces of kOffsetsPerRead values, so memory stays small whatever
// a count claims.
namespace bmpdpi::stores::tiff {

constexpr std::uint16_t kTagStripOffsets = 273;
constexpr std::uint16_t kTagStripByteCounts = 279;
constexpr std::uint16_t kTagTileOffsets = 324;
constexpr std::uint16_t kTagTileByteCounts = 325;
constexpr std::uint16_t kTagSubIfds = 330;
constexpr std::uint16_t kTagJpegInterchangeFormat = 513;
constexpr std::uint16_t kTagJpegInterchangeFormatLength = 514;
constexpr std::uint16_t kTagExifIfd = 34665;
constexpr std::uint16_t kTagGpsIfd = 34853;
constexpr std::uint16_t kTagInteroperabilityIfd = 40965;

// Strips, tiles and thumbnails read over one walk (a file, or an EXIF block): 16 Mi pieces
// cost 256 MiB of offset arrays read, far past any real file (a 4 GiB picture in 8 KiB strips
// has half a million).
constexpr std::uint64_t kMaxDataPieces = std::uint64_t{1} << 24;
// Sub-directories (SubIFDs, Exif, GPS, interoperability) followed over one walk: a vips
// pyramid of a huge picture has a dozen levels per page.
constexpr std::size_t kMaxSubIfds = 65536;
// Entries read in sub-directories over one walk, as kMaxTotalEntries for the chain.
constexpr std::uint64_t kMaxSubIfdEntries = std::uint64_t{1} << 20;
// Sub-directories below sub-directories: the Exif directory's interoperability directory is
// the second level; SubIFDs of SubIFDs are rare.
constexpr std::size_t kMaxSubIfdDepth = 4;

// What a protected range holds, for messages.
enum class RangeHolds : std::uint8_t { kHeader, kDirectory, kValue, kImageData, kThumbnail };

struct ProtectedRange {
    ByteRange range;
    RangeHolds holds = RangeHolds::kDirectory;
    // The directory the range belongs to ("page 2", "IFD1", "the Exif directory of IFD0").
    const std::string* place = nullptr;
    // The tag whose value or data it is (0 for a directory or the header).
    std::uint16_t tag = 0;
};

// "the directory of page 2", "the image data of page 2", "the value of tag 306 of IFD0".
std::string DescribeRange(const ProtectedRange& range);

using RangeVisitor = std::function<void(const ProtectedRange&)>;

// Raises UnsupportedFormatError (tiff.resolution-in-exif-directory) for an XResolution,
// YResolution or ResolutionUnit in sub, the Exif or interoperability directory named place:
// exiftool reads those directories with IFD0's tag table and lists such a tag beside IFD0's
// ([ExifIFD], [InteropIFD]), where no other reader looks for it. what and fileName name the
// structure and its file in the message.
void RefuseResolutionInExifDirectory(const Ifd& sub, const std::string& place,
                                     const std::string& what, const std::string& fileName);

// A directory a page's SubIFDs (tag 330) point to, as a walk meets it: the directory, where
// the pointer to it lies (inline in the entry or in the array the entry points to) and its
// width (4 or 8 bytes), and its index in the array.
struct SubIfdLink {
    std::uint64_t linkOffset = 0;
    std::uint8_t linkWidth = 4;
    std::uint64_t index = 0;
};
using SubIfdVisitor = std::function<void(const Ifd& sub, const SubIfdLink& link)>;

// One walk's budgets (kMaxDataPieces, kMaxSubIfds, kMaxSubIfdEntries) over the directories of
// one structure.
class ProtectedRangeWalker {
  public:
    // what names the structure in messages ("TIFF file"). dataMustFit: image data or an offset
    // array that runs past the end of source is a TruncatedFileError (a TIFF file cut short);
    // otherwise (an EXIF block, whose thumbnail a writer may have cut) it is still protected.
    ProtectedRangeWalker(const ByteSource& source, const TiffLayout& layout, std::string what,
                         bool dataMustFit);

    // Visits every range of ifd (named place in messages) and of the directories it points to;
    // an empty visit makes only the walk's checks (strips and tiles inside the file, the
    // budgets, values before a cut), with less work for each entry.
    // ownResolution: the directory's XResolution and YResolution values are the store being
    // written, not visited. Raises MalformedFileError for an offset array or sub-directory that
    // breaks the structure (past the end, a loop), UnsupportedFormatError past a budget.
    void Walk(const Ifd& ifd, const std::string& place, bool ownResolution,
              const RangeVisitor& visit);
    // Makes the directories a walked directory's SubIFDs point to (not deeper ones) stores of
    // their own: their XResolution and YResolution values are not visited, and onSubIfd is
    // called for each before its ranges are.
    void TreatSubIfdsAsStores(SubIfdVisitor onSubIfd) { onSubIfd_ = std::move(onSubIfd); }
    // With dataMustFit, reads a file cut short in its image data up to the cut: strips and tiles
    // past the end are visited and the first of them told in CutShort(), while an offset array
    // or a thumbnail past the end is still a TruncatedFileError, and so is any other value past
    // the end of a file cut so, once RequireValuesBeforeTheCut is called after the walks (the cut
    // lies in what the directories stand on, not in the picture data; in a whole file such a
    // value is left to its readers, as without this).
    void ReadUpToACutInImageData() { upToACut_ = true; }
    // The sentence that says where the file is cut short; empty while no strip or tile has been
    // found past the end.
    const std::string& CutShort() const { return cutShort_; }
    // Raises TruncatedFileError when the walks found the file cut in its image data and a value
    // past its end.
    void RequireValuesBeforeTheCut() const;

  private:
    void WalkAt(const Ifd& ifd, const std::string& place, bool ownResolution,
                const RangeVisitor& visit, std::size_t depth);
    // The first entry of each tag that gives a piece of data, found in the one pass over the
    // entries that visits their values.
    struct DataEntries {
        const IfdEntry* stripOffsets = nullptr;
        const IfdEntry* stripByteCounts = nullptr;
        const IfdEntry* tileOffsets = nullptr;
        const IfdEntry* tileByteCounts = nullptr;
        const IfdEntry* thumbnail = nullptr;
        const IfdEntry* thumbnailLength = nullptr;
        bool anySubIfd = false;  // a SubIFDs, Exif, GPS or interoperability pointer
    };
    void VisitValues(const Ifd& ifd, const std::string& place, bool ownResolution,
                     const RangeVisitor& visit, DataEntries& data);
    // The pieces offsets and counts (either may be absent) give; offsetsTag names them.
    void VisitData(const IfdEntry* offsets, const IfdEntry* counts, const std::string& place,
                   std::uint16_t offsetsTag, RangeHolds holds, const RangeVisitor& visit);
    // One piece of them, the index-th (from 0): inside the file, or the cut it shows.
    void VisitPiece(std::uint64_t start, std::uint64_t length, std::uint64_t index,
                    const std::string& place, std::uint16_t offsetsTag, RangeHolds holds,
                    const RangeVisitor& visit);
    void VisitSubIfds(const Ifd& ifd, const std::string& place, const RangeVisitor& visit,
                      std::size_t depth);
    // count values of entry from index first on: inline or at the offset its field holds.
    // Returns where value first lies in the source.
    std::uint64_t ReadOffsets(const IfdEntry& entry, const std::string& place, std::uint64_t first,
                              std::size_t count, std::vector<std::uint64_t>& values) const;
    [[noreturn]] void Throw(TiffFault fault, FaultValues values = {}) const;

    const ByteSource& source_;
    TiffLayout layout_;
    std::string what_;
    bool dataMustFit_;
    bool upToACut_ = false;
    std::string cutShort_;
    std::string valuePastTheEnd_;
    std::uint64_t dataPieces_ = 0;
    std::size_t subIfds_ = 0;
    std::uint64_t subIfdEntries_ = 0;
    // Offsets of the sub-directories being walked, outermost first, to catch a loop.
    std::vector<std::uint64_t> ancestors_;
    SubIfdVisitor onSubIfd_;
    // Room reused from directory to directory: the strips' offsets and lengths (VisitData is
    // never inside another VisitData) and the bytes of the array ReadOffsets reads last.
    std::vector<std::uint64_t> starts_;
    std::vector<std::uint64_t> lengths_;
    mutable std::vector<std::uint8_t> arrayBytes_;
};

// Offset values read at once from an offset array.
constexpr std::size_t kOffsetsPerRead = 4096;

}  // namespace bmpdpi::stores::tiff
