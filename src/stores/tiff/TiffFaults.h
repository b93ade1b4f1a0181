/*
 * Ties each fault of a TIFF structure to a short code, a class (damaged, unsupported or cut short)
 * and a sentence with placeholders. Code that finds a fault passes its enumerator and the values
 * for the placeholders to ThrowTiffFault, which builds the subject of the sentence and hands both
 * to ThrowFaultAbout with the table. What a placeholder means depends on the row, so the values
 * passed have to be checked against that row's sentence.
 */
#pragma once

#include <array>

#include <string>
#include <string_view>

#include "formats/core/Errors.h"
#include "formats/core/Fault.h"

namespace bmpdpi::stores::tiff {

// Every fault the TIFF structure finds in a TIFF file or an EXIF block, each a row of
// kTiffFaults below. The sentences follow what is read, as its reader names it ("the TIFF file
// \"a.tif\"", "the EXIF block of \"a.jpg\""); {detail} names a directory ("page 2") or a tag of
// one.
enum class TiffFault {
    // The classic header is 8 bytes: 2 for the byte order, 2 for the version and 4 for the first
    // directory's offset. BigTIFF's takes 16, hence the separate kBigTiffHeaderCut.
    kHeaderCut,
    // "II" stands for little-endian and "MM" for big-endian; without one of them no later number
    // can be read.
    kNoByteOrder,
    kVersion,
    kBigTiffHeaderCut,
    // Classed as unsupported, not damaged: a BigTIFF header states its own offset size, here in
    // {value}.
    kBigTiffOffsetSize,
    // The directory's start is already outside; {value} is the file size. kDirectoryRunsPastEnd is
    // for one whose entries do not fit: ten classic entries need 2 + 10 * 12 + 4 = 126 bytes from
    // its offset.
    kDirectoryPastEnd,
    // About the count one directory claims, while kTooManyEntries is about the sum over the
    // directories. A BigTIFF count has 64 bits, so a claim can be far larger than the file.
    kDirectoryTooManyEntries,
    kDirectoryRunsPastEnd,
    kNoDirectory,
    kTooManyPages,
    // {offset} is where the chain returns to and {value} the number of pages before it does. A
    // chain that is merely too long is kTooManyPages.
    kChainLoops,
    kTooManyEntries,
    kDirectoriesOverlap,
    // {value} is the type found and {other value} the count, here and in kUnitTagType; swapping
    // them would still give a plausible sentence.
    kRationalTagType,
    kUnitTagType,
    kTagRepeated,
    // Classed as damaged, while kValuePastFileEnd, for a TIFF file's own stores, is classed as cut
    // short. The choice between them decides what the user is told about the file.
    kValuePastEnd,
    // Of a TIFF file's own stores and of set (TiffStores), framed as `The TIFF file "a.tif" `.
    kValueTooLarge,
    kValuePastFileEnd,
    kXmpValueNotNumber,
    // {value} is the number of entries the directory has now, and {limit} the most it may have
    // once the resolution is added.
    kNoRoomForResolutionEntries,
    // Classic TIFF offsets have 32 bits and reach 4294967295. This one is about new directories,
    // kMetadataPast4GiB about new values.
    kDirectoriesPast4GiB,
    // Counts the directories as they would be after the addition. Entries in SubIFDs have a limit
    // of their own, kTooManySubIfdEntriesToAdd.
    kTooManyChainEntriesToAdd,
    kTooManySubIfdEntriesToAdd,
    kMetadataPast4GiB,
    // About the packet's size with the new values in it; a value that is already too large is
    // kValueTooLarge.
    kXmpWouldGrowPastLimit,
    // Of the walk over what a directory points at (ProtectedRanges), the writes (FieldWrites)
    // and an EXIF block's IFD0 (Ifd0Resolution), framed after what is read as kHeaderCut's.
    kDataArrayPastEnd,
    // Says the same of the array as kDataArrayPastEnd, but as a file cut short instead of a
    // damaged one. ProtectedRangeWalker's dataMustFit marks the sources where running past the end
    // counts as a cut.
    kDataArrayPastFileEnd,
    // The walker keeps its count in a member, so strips, tiles and thumbnails of all directories
    // it walks share one budget, kMaxDataPieces (16777216).
    kTooManyDataPieces,
    // {limit} is the file size here, not a limit of the program; {offset} and {other value} are
    // the piece's start and length. A piece of 1000 bytes at 8000 in a file of 8500 bytes is such
    // a case.
    kDataPiecePastEnd,
    kSubIfdsTooDeep,
    kTooManySubIfds,
    // A loop is a pointer back to a directory being walked, which the walker's ancestors_ holds;
    // two directories pointing to the same third one are not a loop by that measure.
    kSubIfdLoop,
    // Classed as unsupported, although the matching limit for the chain, kTooManyEntries, is
    // classed as damaged.
    kTooManySubIfdEntries,
    // The other user of the value must keep its own, so writing in place would change both.
    // kValueOverStructure is for a value lying over something else in the file, kValuesShareBytes
    // for two values that must come out different.
    kValueShared,
    kValueOverStructure,
    kValuesShareBytes,
    kOverIfd0Entries,
    // {offset} is where the entry lies, not where its value would be.
    kIfd0ValuePastBlock,
    // One stored rational can serve both axes only while they are equal, so setting one value for
    // both avoids this fault.
    kOneRationalForTwoValues,
    kResolutionInExifDirectory,
};

// The rows stand in the order of the enumerators. A new fault needs an enumerator, a row at the
// same place and a higher count: with more rows than the count the array does not compile, while
// with fewer the rest are filled with default rows instead of being reported here.
inline constexpr std::array<FaultRow<TiffFault>, 41> kTiffFaultRows{{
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
    {TiffFault::kDataArrayPastEnd, "data-array-past-end", FaultClass::kDamaged,
     "is damaged: the {detail} runs past the end of the file."},
    {TiffFault::kDataArrayPastFileEnd, "data-array-past-file-end", FaultClass::kCutShort,
     "is cut short: the {detail} runs past the end of the file."},
    {TiffFault::kTooManyDataPieces, "too-many-data-pieces", FaultClass::kUnsupported,
     "has more than {limit} strips, tiles and thumbnails, more than this program reads."},
    {TiffFault::kDataPiecePastEnd, "data-piece-past-end", FaultClass::kCutShort,
     "is cut short: piece {value} of the image data of {detail} (offset {offset}, {other value} "
     "bytes) runs past the end of the file ({limit} bytes)."},
    {TiffFault::kSubIfdsTooDeep, "subifds-too-deep", FaultClass::kUnsupported,
     "nests its sub-directories deeper than {limit} levels, more than this program follows."},
    {TiffFault::kTooManySubIfds, "too-many-subifds", FaultClass::kUnsupported,
     "has more than {limit} sub-directories, more than this program follows."},
    {TiffFault::kSubIfdLoop, "subifd-loop", FaultClass::kDamaged,
     "is damaged: {detail} points back to a directory that holds it."},
    {TiffFault::kTooManySubIfdEntries, "too-many-subifd-entries", FaultClass::kUnsupported,
     "has more than {limit} entries in its sub-directories, more than this program reads."},
    {TiffFault::kValueShared, "value-shared", FaultClass::kUnsupported,
     "has the value of {detail} at offset {offset} shared with {other detail}, which must keep "
     "its own; this program does not change one without the other."},
    {TiffFault::kValueOverStructure, "value-over-structure", FaultClass::kDamaged,
     "is damaged: the value of {detail} at offset {offset} lies over {other detail}."},
    {TiffFault::kValuesShareBytes, "values-share-bytes", FaultClass::kDamaged,
     "is damaged: {detail} and {other detail} share bytes at offset {offset} but must hold "
     "different values."},
    {TiffFault::kOverIfd0Entries, "over-ifd0-entries", FaultClass::kDamaged,
     "has its {detail} over the entries of IFD0, at offset {offset}."},
    {TiffFault::kIfd0ValuePastBlock, "ifd0-value-past-block", FaultClass::kDamaged,
     "has an IFD0 entry at offset {offset} ({detail}) whose value runs past the block's end: "
     "Pillow stops reading the directory there and loses the entries after it."},
    {TiffFault::kOneRationalForTwoValues, "one-rational-for-two-values", FaultClass::kUnsupported,
     "has {detail} alone in IFD0, which cannot hold a horizontal and a vertical resolution that "
     "differ, and the block cannot grow to take the other; set one value for both."},
    {TiffFault::kResolutionInExifDirectory, "resolution-in-exif-directory",
     FaultClass::kUnsupported,
     "has {detail} in {other detail}, at offset {offset}: exiftool lists it beside IFD0's and "
     "the other readers do not read it there, so this program neither reads nor sets it."},
}};

// "tiff" is the first part of a fault's full code, as in tiff.resolution-in-exif-directory, so the
// codes in the rows carry no prefix of their own.
inline constexpr FaultTable<TiffFault> kTiffFaults{"tiff", "TIFF", kTiffFaultRows};

// Raises fault of what is read, named "the <what> \"<fileName>\"" ("the EXIF block of
// \"a.jpg\"").
[[noreturn]] inline void ThrowTiffFault(std::string_view what, std::string_view fileName,
                                        TiffFault fault, FaultValues values = {}) {
    // The call has to throw: returning from a [[noreturn]] function is undefined, and callers may
    // have no code after it.
    ThrowFaultAbout(kTiffFaults, fault,
                    "the " + std::string(what) + " \"" + std::string(fileName) + "\"",
                    std::move(values));
}

}  // namespace bmpdpi::stores::tiff
