#pragma once

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// One directory (page) of a TIFF file's chain.
inline constexpr StoreKind kTiffPageStore{"tiff-page"};
// A directory a page's SubIFDs (tag 330) point to: a reduced level of a pyramid.
inline constexpr StoreKind kTiffSubIfdStore{"tiff-subifd"};
// The XMP packet of page 0 (tag 700): tiff:XResolution, tiff:YResolution, tiff:ResolutionUnit.
inline constexpr StoreKind kTiffXmpStore{"tiff-xmp"};
// ResolutionInfo (0x03ED) in page 0's Photoshop image resources (tag 34377).
inline constexpr StoreKind kTiffPhotoshopStore{"tiff-photoshop"};
// The EXIF block (0x0422) and XMP packet (0x0424) among those resources.
inline constexpr StoreKind kTiffPhotoshopExifStore{"tiff-photoshop-exif"};
inline constexpr StoreKind kTiffPhotoshopXmpStore{"tiff-photoshop-xmp"};

// The row of TIFF files in the table of kinds: a classic or BigTIFF header, either byte order.
extern const FileFormat kTiffFormat;

// A TIFF or BigTIFF file, either byte order: every directory of the chain from the header
// (every page), and every directory a page's SubIFDs (tag 330) point to, has its own
// XResolution and YResolution
// (RATIONAL) and ResolutionUnit (SHORT, or LONG as some writers put it; 1 none, 2 inch, 3 cm;
// absent means inch).
//
// One store (kTiffPageStore, its page index and its directory's offset) is listed for
// each page that has both XResolution and YResolution, followed by one (kTiffSubIfdStore, the same
// page index, its own directory's offset) for each of the page's SubIFDs that has them; a
// directory without them is not listed. SubIFDs of SubIFDs are walked to be protected, not
// listed or set. Last comes page 0's XMP packet (tag 700, BYTE or UNDEFINED, at most
// tiff::kMaxTiffXmpBytes: UnsupportedFormatError past it) as a kTiffXmpStore where it has both
// tiff:XResolution and tiff:YResolution, and the ResolutionInfo of page 0's Photoshop image
// resources (tag 34377, at most tiff::kMaxTiffPhotoshopBytes) as a kTiffPhotoshopStore; those of
// other pages are not read.
// pixelWidth and pixelHeight are page 0's ImageWidth and ImageLength. Reads are bounded by
// tiff::kMaxPages, tiff::kMaxEntriesPerIfd and tiff::kMaxTotalEntries, and the walk of what each
// page points at (ProtectedRanges.h) by its own limits; a loop of directory links, an offset or
// count that runs past the end, or a resolution tag of the wrong type or count is a
// MalformedFileError naming the fault (pages counted from 1, as the reports do); strips, tiles
// or their offset arrays past the end of the file are a TruncatedFileError ("cut short").
FileStores ReadTiffStores(const ByteSource& source);

// The plan that gives every page the target, written as described in
// stores/tiff/ResolutionValues.h (unit inch, or cm when target.preferCentimetre):
// - a page with both rationals, and a ResolutionUnit or an inch target (inch is what the tag's
//   absence means, so none is added), is rewritten in place: the 8 bytes of each rational
//   (inline in the entry in BigTIFF) and the unit's 2 bytes (4 for a LONG);
// - SubIFDs are planned as pages are, their new directories placed after the pages' and the
//   element of the SubIFDs array that points to each re-pointed;
// - page 0's XMP packet takes the target as XMP text per inch (xmp/XmpResolution.h); when that
//   changes it, the new packet goes after the new directories (on a word boundary) and the
//   entry's count and offset fields are re-pointed (in the entry's copy when page 0 is written
//   anew); the old packet is never written over; page 0's Photoshop resources likewise, with
//   ResolutionInfo written as photoshop/ResolutionInfo.h says;
// - any other page, and a page whose rationals share bytes with another rational that must hold
//   a different value (its X and Y at one offset, set to 300x150), gets its directory written
//   anew after the end of the file: all its entries, byte for byte (values that were inline
//   stay inline, external values keep pointing where they are), with XResolution, YResolution
//   and ResolutionUnit of its own and the entries sorted by tag; in classic TIFF its two new
//   rationals follow the new directory. The directory starts on a word (2-byte; BigTIFF 8-byte)
//   boundary, zero bytes padding the file to it. The link to the page (the header's
//   first-directory offset or the previous directory's next-directory field) is re-pointed; the
//   old directory stays where it was, unreferenced.
// Nothing else changes: strips, tiles and every other value keep their bytes and offsets. The
// plan is empty when every page already holds the target. The chain is read twice, one
// directory at a time, so a long chain costs a summary per page. Raises as ReadTiffStores;
// MalformedFileError when a rational to be changed in place lies over the header, a directory,
// another entry's values, strips, tiles, a thumbnail or a sub-directory (SubIFDs, Exif, GPS,
// interoperability) or its values; UnsupportedFormatError when it shares its bytes exactly with
// another tag's value; RangeError for a target a rational cannot hold; UnsupportedFormatError
// when a classic TIFF would grow past the 4 GiB its 32-bit offsets reach, a directory written
// anew would hold more than tiff::kMaxEntriesPerIfd entries or the new chain more than
// tiff::kMaxTotalEntries (this program could not read it again); FileError when the file
// changes between the two reads.
Plan PlanTiffResolution(const ByteSource& source, const TargetResolution& target);

// kTiffFormat's walkUpToTheCut reads a file that may be cut short in its image data: one whose
// strips or tiles run past its end, while every directory, offset array, value (the stores' among
// them) and thumbnail lies inside it, is read up to the cut and told cut short
// (FileStores::cutShort, Plan::CutShort()); a cut in any of those still raises TruncatedFileError,
// or MalformedFileError where a directory or a rational lies past the end. A plan that would write
// a directory or a value anew past the end is refused by stores::PlanResolution.

}  // namespace bmpdpi::stores
