#pragma once

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// One directory (page) of a TIFF file's chain.
inline constexpr StoreKind kTiffPageStore{"tiff-page"};

// The row of TIFF files in the table of kinds: a classic or BigTIFF header, either byte order.
extern const FileFormat kTiffFormat;

// A TIFF or BigTIFF file, either byte order: every directory of the chain from the header
// (every page; SubIFDs are not followed) has its own XResolution and YResolution (RATIONAL) and
// ResolutionUnit (SHORT; 1 none, 2 inch, 3 cm; absent means inch).
//
// One store (kTiffPageStore, its page index and its directory's offset) is listed for
// each page that has both XResolution and YResolution; a page without them is not listed.
// pixelWidth and pixelHeight are page 0's ImageWidth and ImageLength. Reads are bounded by
// tiff::kMaxPages, tiff::kMaxEntriesPerIfd and tiff::kMaxTotalEntries; a loop of directory
// links, an offset or count that runs past the end, or a resolution tag of the wrong type or
// count is a MalformedFileError naming the fault.
FileStores ReadTiffStores(const ByteSource& source);

// The plan that gives every page the target, written as described in
// stores/tiff/ResolutionValues.h (unit inch, or cm when target.preferCentimetre):
// - a page with both rationals, and a ResolutionUnit or an inch target (inch is what the tag's
//   absence means, so none is added), is rewritten in place: the 8 bytes of each rational
//   (inline in the entry in BigTIFF) and the unit's 2 bytes;
// - any other page gets its directory written anew after the end of the file: all its entries,
//   byte for byte (values that were inline stay inline, external values keep pointing where
//   they are), with the missing resolution entries added and the entries sorted by tag; in
//   classic TIFF its two new rationals follow the new directory. The directory starts on a word
//   (2-byte; BigTIFF 8-byte) boundary, zero bytes padding the file to it. The link to the page
//   (the header's first-directory offset or the previous directory's next-directory field) is
//   re-pointed; the old directory stays where it was, unreferenced.
// Nothing else changes: strips, tiles and every other value keep their bytes and offsets. The
// plan is empty when every page already holds the target. The chain is read twice, one
// directory at a time, so a long chain costs a summary per page. Raises as ReadTiffStores;
// MalformedFileError when a rational to be changed lies over the header, a directory or
// another entry's values (writing it would change them), or two values to be written share
// bytes; RangeError for a target a rational cannot hold; UnsupportedFormatError when a classic
// TIFF would grow past the 4 GiB its 32-bit offsets reach or the new chain would hold more
// than tiff::kMaxTotalEntries entries (this program could not read it again); FileError when
// the file changes between the two reads.
Plan PlanTiffResolution(const ByteSource& source, const TargetResolution& target);

}  // namespace bmpdpi::stores
