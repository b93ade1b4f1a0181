#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::tiff {

// Every fault the TIFF structure finds in a TIFF file or an EXIF block, each a row of
// kTiffFaults below. The sentences follow what is read, as its reader names it ("the TIFF file
// \"a.tif\"", "the EXIF block of \"a.jpg\""); {detail} names a directory ("page 2") or a tag of
// one.
enum class TiffFault {
    kHeaderCut,
    kNoByteOrder,
    kVersion,
    kBigTiffHeaderCut,
    kBigTiffOffsetSize,
    kDirectoryPastEnd,
    kDirectoryTooManyEntries,
    kDirectoryRunsPastEnd,
    kNoDirectory,
    kTooManyPages,
    kChainLoops,
    kTooManyEntries,
    kDirectoriesOverlap,
    kRationalTagType,
    kUnitTagType,
    kTagRepeated,
    kValuePastEnd,
    // Of a TIFF file's own stores and of set (TiffStores), framed as `The TIFF file "a.tif" `.
    kValueTooLarge,
    kValuePastFileEnd,
    kXmpValueNotNumber,
    kNoRoomForResolutionEntries,
    kDirectoriesPast4GiB,
    kTooManyChainEntriesToAdd,
    kTooManySubIfdEntriesToAdd,
    kMetadataPast4GiB,
    kXmpWouldGrowPastLimit,
};

inline constexpr std::array<FaultRow<TiffFault>, 26> kTiffFaultRows{{
    {TiffFault::kHeaderCut, "header-cut", FaultClass::kDamaged,
     "is damaged: it ends inside its 8-byte TIFF header."},
    {TiffFault::kNoByteOrder, "no-byte-order", FaultClass::kDamaged,
     "is damaged: its TIFF header does not start with \"II\" or \"MM\"."},
    {TiffFault::kVersion, "version", FaultClass::kDamaged,
     "is damaged: its TIFF header gives version {value}, neither 42 (TIFF) nor 43 (BigTIFF)."},
    {TiffFault::kBigTiffHeaderCut, "bigtiff-header-cut", FaultClass::kDamaged,
     "is damaged: it ends inside its 16-byte BigTIFF header."},
    {TiffFault::kBigTiffOffsetSize, "bigtiff-offset-size", FaultClass::kUnsupported,
     "is a BigTIFF with {value}-byte offsets; only 8-byte offsets are defined."},
    {TiffFault::kDirectoryPastEnd, "directory-past-end", FaultClass::kDamaged,
     "is damaged: the directory of {detail} at offset {offset} lies past the end of the file "
     "({value} bytes)."},
    {TiffFault::kDirectoryTooManyEntries, "directory-too-many-entries", FaultClass::kDamaged,
     "is damaged: the directory of {detail} claims {value} entries, more than the {limit} this "
     "program reads."},
    {TiffFault::kDirectoryRunsPastEnd, "directory-runs-past-end", FaultClass::kDamaged,
     "is damaged: the directory of {detail} at offset {offset} with {value} entries runs past "
     "the end."},
    {TiffFault::kNoDirectory, "no-directory", FaultClass::kDamaged,
     "is damaged: its header points to no image directory."},
    {TiffFault::kTooManyPages, "too-many-pages", FaultClass::kDamaged,
     "is damaged: its chain of directories goes on past {limit} pages, the most this program "
     "follows."},
    {TiffFault::kChainLoops, "chain-loops", FaultClass::kDamaged,
     "is damaged: its chain of directories loops back to offset {offset} after {value} pages."},
    {TiffFault::kTooManyEntries, "too-many-entries", FaultClass::kDamaged,
     "is damaged: its directories hold more than {limit} entries in all, the most this program "
     "reads."},
    {TiffFault::kDirectoriesOverlap, "directories-overlap", FaultClass::kDamaged,
     "is damaged: the directory of page {value} overlaps {detail}."},
    {TiffFault::kRationalTagType, "rational-tag-type", FaultClass::kDamaged,
     "is damaged: {detail} has type {value} and count {other value} instead of one RATIONAL "
     "(type 5)."},
    {TiffFault::kUnitTagType, "unit-tag-type", FaultClass::kDamaged,
     "is damaged: {detail} has type {value} and count {other value} instead of one SHORT (type 3) "
     "or LONG (type 4)."},
    {TiffFault::kTagRepeated, "tag-repeated", FaultClass::kDamaged,
     "is damaged: {detail} appears twice."},
    {TiffFault::kValuePastEnd, "value-past-end", FaultClass::kDamaged,
     "is damaged: {detail} points to offset {offset}, past the end."},
    {TiffFault::kValueTooLarge, "value-too-large", FaultClass::kUnsupported,
     "has {detail} of {value} bytes, more than the {limit} this program reads."},
    {TiffFault::kValuePastFileEnd, "value-past-file-end", FaultClass::kCutShort,
     "{detail} at offset {offset} runs past the end."},
    {TiffFault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "is damaged: its XMP packet (tag 700) at offset {offset} has a tiff:XResolution or "
     "tiff:YResolution that is not a number."},
    {TiffFault::kNoRoomForResolutionEntries, "no-room-for-resolution-entries",
     FaultClass::kUnsupported,
     "has {value} entries on {detail}, too many to add its resolution to: its directory would "
     "have more than the {limit} entries this program reads."},
    {TiffFault::kDirectoriesPast4GiB, "directories-past-4gib", FaultClass::kUnsupported,
     "is too large to add its resolution to: its new directories would lie past the 4 GiB that "
     "its 32-bit offsets reach."},
    {TiffFault::kTooManyChainEntriesToAdd, "too-many-entries-to-add", FaultClass::kUnsupported,
     "has too many pages to add their resolution to: its directories would hold more than "
     "{limit} entries."},
    {TiffFault::kTooManySubIfdEntriesToAdd, "too-many-subifd-entries-to-add",
     FaultClass::kUnsupported,
     "has too many pages to add their resolution to: its directories would hold more than "
     "{limit} entries in SubIFDs."},
    {TiffFault::kMetadataPast4GiB, "metadata-past-4gib", FaultClass::kUnsupported,
     "is too large to set its metadata: the new values would lie past the 4 GiB that a classic "
     "TIFF's offsets reach."},
    {TiffFault::kXmpWouldGrowPastLimit, "xmp-would-grow-too-large", FaultClass::kUnsupported,
     "has an XMP packet (tag 700) that its new values would take past the {limit} bytes this "
     "program reads."},
}};

inline constexpr FaultTable<TiffFault> kTiffFaults{"tiff", "TIFF", kTiffFaultRows};

}  // namespace bmpdpi::stores::tiff
