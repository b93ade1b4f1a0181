/*
 * Lists what can be wrong with a PNG file, or keep this program from reading or setting its
 * resolution, and gives each fault a short code, a FaultClass and a message whose braces are
 * filled with the values of the case. The chunk walk in PngChunks.cpp raises the first twelve by
 * handing kPngFaults to ThrowFaultFor. Texts that begin with a verb or "it" lean on a subject put
 * before them, while the full sentences name the file themselves through {file}. Enumerators and
 * rows stand in the same order, and a new fault needs both, with the array's size of 44 raised to
 * match.
 */
#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::png {

// Every fault the PNG module finds, each a row of kPngFaults below.
enum class PngFault {
    // Fewer than 8 bytes, an empty file included. The bytes present are not compared, so even a
    // true beginning of the signature counts as damaged, not as cut short.
    kShorterThanSignature,
    kNoSignature,
    // The first chunk is whole but of another type.
    kNoIhdr,
    // The length is not 13. An IHDR of the right length with a wrong CRC is kCrcMismatch.
    kIhdrMalformed,
    // Has the same text as kIhdrMalformed; the code alone tells the two apart.
    kIhdrRepeated,
    // Known only when the walk is over, at IEND or at a tolerated cut. An fdAT chunk does not
    // stand in for an IDAT.
    kNoIdat,
    // Fewer than 8 bytes are left where a chunk header should start, whether none or a few.
    kNoIend,
    // One of the four type bytes is not an ASCII letter. The message leaves the type out, since it
    // may not be printable.
    kNotAChunk,
    // Tested before kChunkPastEnd, so a length of 2^31 or more makes the file damaged rather than
    // cut short.
    kChunkLengthPastLimit,
    // Data or CRC passes the end: a chunk at offset 100 with a length of 50 needs a file of at
    // least 100 + 8 + 50 + 4 = 162 bytes.
    kChunkPastEnd,
    // IEND is counted, so exactly {limit} chunks are still read.
    kTooManyChunks,
    // The walk itself finds this for IHDR alone; for other chunks it shows when
    // ReadCheckedChunkData reads them.
    kCrcMismatch,
    // This fault and the next two share one text that states all three rules for pHYs, so a change
    // to it belongs in all three rows.
    kPhysAfterIdat,
    kPhysRepeated,
    kPhysLength,
    kExifRepeated,
    // Unsupported, not damaged: the limit is this program's own, and the chunk may be sound.
    kExifTooLarge,
    kTextTooLarge,
    kTextHeaderCut,
    // Unsupported, because the method is a number that could name something other than deflate; a
    // flag that is neither 0 nor 1, below, has no meaning at all and is damage.
    kTextCompressionMethod,
    kItxtCompressionFlag,
    // Both fields end with a zero byte, even when empty, so without one the start of the text
    // cannot be found.
    kItxtFieldsUnended,
    kTextTooLongToInflate,
    // Separate from kTextTooLarge because deflate can shrink repetitive text about a thousandfold:
    // a chunk well within its own limit may still inflate past this one.
    kTextInflatesPastLimit,
    kTextNotZlib,
    // The stream is whole here, unlike in kTextNotZlib, but does not fill the rest of the chunk.
    kTextAfterZlib,
    // This fault and the six after it follow the layout of a raw profile: a line break, the name,
    // a line with the length, then the bytes in hex digits.
    kRawProfileNoLineBreak,
    kRawProfileNameUnended,
    // Ten digits reach 9,999,999,999, more than 32 bits hold, so a length that passes this limit
    // may still need a wider type.
    kRawProfileLengthDigits,
    kRawProfileNoLength,
    kRawProfileTooLarge,
    // {value} is the announced length in bytes, not in digits: a length of 20 calls for 40 hex
    // digits.
    kRawProfileNotHex,
    // The digits run out early, such as 38 of them for a length of 20.
    kRawProfileFewDigits,
    kXmpValueNotNumber,
    // The EXIF block can be read; what fails is adding the missing resolution tags to it. The
    // faults from here to kNoRoomForPhys concern a change to the file, not its state as found.
    kExifBlockNotCompletable,
    // {value} is the size the chunk would have after the change, not its present one.
    kExifWouldGrowPastLimit,
    kRawProfileLayout,
    // The one row with a second pair of values: {value} and {limit} are for the chunk, {other
    // value} and {other limit} for its text once inflated.
    kTextWouldGrowPastLimit,
    // Adding a pHYs chunk to a file already at the limit would make one that this program's own
    // walk refuses.
    kNoRoomForPhys,
    // For this fault and those below, other readers disagree on which resolution counts, so no
    // single answer would be right for all of them.
    kRawProfileSeveralResolutionInfos,
    kTextKeywordOtherCase,
    kIptcProfileResolution,
    // WalkChunks stops at IEND and never shows such a chunk to its visitor, so finding one takes a
    // look past ChunkLayout::end.
    kStoreAfterIend,
    kZxifChunk,
};

// {detail} names the chunk type (or, for kTextTooLarge, the type and keyword), {offset} is the
// chunk's.
inline constexpr std::array<FaultRow<PngFault>, 44> kPngFaultRows{{
    {PngFault::kShorterThanSignature, "short-signature", FaultClass::kDamaged,
     "is shorter than the PNG signature."},
    {PngFault::kNoSignature, "no-signature", FaultClass::kDamaged,
     "does not start with the PNG signature."},
    {PngFault::kNoIhdr, "no-ihdr", FaultClass::kDamaged, "does not begin with an IHDR chunk."},
    {PngFault::kIhdrMalformed, "ihdr-malformed", FaultClass::kDamaged,
     "has a malformed IHDR chunk at offset {offset}."},
    {PngFault::kIhdrRepeated, "ihdr-repeated", FaultClass::kDamaged,
     "has a malformed IHDR chunk at offset {offset}."},
    {PngFault::kNoIdat, "no-idat", FaultClass::kDamaged, "has no IDAT chunk: it holds no image."},
    {PngFault::kNoIend, "no-iend", FaultClass::kCutShort,
     "it ends at offset {offset} without its IEND chunk."},
    {PngFault::kNotAChunk, "not-a-chunk", FaultClass::kDamaged,
     "holds something that is not a chunk at offset {offset}."},
    {PngFault::kChunkLengthPastLimit, "chunk-length", FaultClass::kDamaged,
     "has {a detail} chunk at offset {offset} whose length of {value} bytes runs past the end "
     "of the file, and past the 2^31 - 1 bytes a chunk may hold."},
    {PngFault::kChunkPastEnd, "chunk-past-end", FaultClass::kCutShort,
     "it has {a detail} chunk at offset {offset} whose length of {value} bytes runs past the end "
     "of the file."},
    {PngFault::kTooManyChunks, "too-many-chunks", FaultClass::kUnsupported,
     "has more than {limit} chunks, more than this program reads."},
    {PngFault::kCrcMismatch, "crc-mismatch", FaultClass::kDamaged,
     "is damaged: the CRC of its {detail} chunk at offset {offset} does not match its bytes."},
    {PngFault::kPhysAfterIdat, "phys-after-idat", FaultClass::kDamaged,
     "has a misplaced or malformed pHYs chunk at offset {offset} (it must come once, before the "
     "image data, with 9 bytes)."},
    {PngFault::kPhysRepeated, "phys-repeated", FaultClass::kDamaged,
     "has a misplaced or malformed pHYs chunk at offset {offset} (it must come once, before the "
     "image data, with 9 bytes)."},
    {PngFault::kPhysLength, "phys-length", FaultClass::kDamaged,
     "has a misplaced or malformed pHYs chunk at offset {offset} (it must come once, before the "
     "image data, with 9 bytes)."},
    {PngFault::kExifRepeated, "exif-repeated", FaultClass::kDamaged,
     "has a second eXIf chunk at offset {offset}."},
    {PngFault::kExifTooLarge, "exif-too-large", FaultClass::kUnsupported,
     "has an eXIf chunk of {value} bytes, more than the {limit} this program reads."},
    {PngFault::kTextTooLarge, "text-too-large", FaultClass::kUnsupported,
     "has a {detail} of {value} bytes, more than the {limit} this program reads."},
    {PngFault::kTextHeaderCut, "text-header-cut", FaultClass::kDamaged,
     "has a {detail} chunk at offset {offset} that ends in its header."},
    {PngFault::kTextCompressionMethod, "text-compression-method", FaultClass::kUnsupported,
     "The text of the {detail} chunk at offset {offset} of {file} is compressed with method "
     "{value}, which this program cannot read; only deflate (0) is defined."},
    {PngFault::kItxtCompressionFlag, "itxt-compression-flag", FaultClass::kDamaged,
     "has an iTXt chunk at offset {offset} whose compression flag is neither 0 nor 1."},
    {PngFault::kItxtFieldsUnended, "itxt-fields-unended", FaultClass::kDamaged,
     "has an iTXt chunk at offset {offset} whose language tag or translated keyword has no end."},
    {PngFault::kTextTooLongToInflate, "text-too-long-to-inflate", FaultClass::kUnsupported,
     "The compressed text of the {detail} chunk at offset {offset} of {file} is too long to "
     "inflate."},
    {PngFault::kTextInflatesPastLimit, "text-inflates-too-far", FaultClass::kUnsupported,
     "The compressed text of the {detail} chunk at offset {offset} of {file} inflates to more "
     "than the {limit} bytes this program reads."},
    {PngFault::kTextNotZlib, "text-not-zlib", FaultClass::kDamaged,
     "The compressed text of the {detail} chunk at offset {offset} of {file} is not a whole zlib "
     "stream."},
    {PngFault::kTextAfterZlib, "text-after-zlib", FaultClass::kDamaged,
     "The compressed text of the {detail} chunk at offset {offset} of {file} has bytes after the "
     "end of its zlib stream."},
    {PngFault::kRawProfileNoLineBreak, "raw-profile-no-line-break", FaultClass::kDamaged,
     "The raw profile in the {detail} chunk at offset {offset} of {file} does not begin with a "
     "line break."},
    {PngFault::kRawProfileNameUnended, "raw-profile-name-unended", FaultClass::kDamaged,
     "The raw profile in the {detail} chunk at offset {offset} of {file} ends in its name."},
    {PngFault::kRawProfileLengthDigits, "raw-profile-length-digits", FaultClass::kDamaged,
     "The raw profile in the {detail} chunk at offset {offset} of {file} has a length of more "
     "than 10 digits."},
    {PngFault::kRawProfileNoLength, "raw-profile-no-length", FaultClass::kDamaged,
     "The raw profile in the {detail} chunk at offset {offset} of {file} has no length line "
     "after its name."},
    {PngFault::kRawProfileTooLarge, "raw-profile-too-large", FaultClass::kUnsupported,
     "The raw profile in the {detail} chunk at offset {offset} of {file} holds {value} bytes, "
     "more than the {limit} this program reads."},
    {PngFault::kRawProfileNotHex, "raw-profile-not-hex", FaultClass::kDamaged,
     "The raw profile in the {detail} chunk at offset {offset} of {file} holds something other "
     "than {value} bytes in hex digits."},
    {PngFault::kRawProfileFewDigits, "raw-profile-few-digits", FaultClass::kDamaged,
     "The raw profile in the {detail} chunk at offset {offset} of {file} holds fewer hex digits "
     "than its length of {value} bytes."},
    {PngFault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "has an XMP tiff:XResolution or tiff:YResolution that is not a number in its {detail} "
     "chunk at offset {offset}."},
    {PngFault::kExifBlockNotCompletable, "exif-block-not-completable", FaultClass::kUnsupported,
     "The EXIF block of the {detail} chunk at offset {offset} of {file} lacks resolution tags, "
     "and its first directory is one this program cannot write anew with them."},
    {PngFault::kExifWouldGrowPastLimit, "exif-would-grow-too-large", FaultClass::kUnsupported,
     "Setting the resolution would make the {detail} chunk at offset {offset} of {file} {value} "
     "bytes long, more than the {limit} this program reads; the file is left as it is."},
    {PngFault::kRawProfileLayout, "raw-profile-layout", FaultClass::kUnsupported,
     "The raw profile in the {detail} chunk at offset {offset} of {file} must grow, but its lines "
     "are laid out in a way this program does not write."},
    {PngFault::kTextWouldGrowPastLimit, "text-would-grow-too-large", FaultClass::kUnsupported,
     "Setting the resolution would make the {detail} chunk at offset {offset} of {file} {value} "
     "bytes long ({other value} bytes of text), beyond what this program reads ({limit} bytes a "
     "chunk, {other limit} inflated); the file is left as it is."},
    {PngFault::kNoRoomForPhys, "no-room-for-phys", FaultClass::kUnsupported,
     "has {value} chunks and no pHYs chunk: with one added it would have more than the {limit} "
     "chunks this program reads."},
    {PngFault::kRawProfileSeveralResolutionInfos, "raw-profile-several-resolution-infos",
     FaultClass::kUnsupported,
     "the raw profile in the {detail} chunk at offset {offset} of {file} holds {value} "
     "ResolutionInfo resources, of which ImageMagick reads the last and exiftool the first; this "
     "program reads one."},
    {PngFault::kTextKeywordOtherCase, "text-keyword-other-case", FaultClass::kUnsupported,
     "has a {detail} chunk at offset {offset} keyed as a resolution's text chunk in other letter "
     "case (\"Raw profile type EXIF\", \"raw profile type exif\"): ImageMagick or exiftool read "
     "it and the others skip it, so this program neither reads nor sets it."},
    {PngFault::kIptcProfileResolution, "iptc-profile-resolution", FaultClass::kUnsupported,
     "has a {detail} chunk at offset {offset} keyed \"Raw profile type iptc\" whose Photoshop "
     "resources hold a ResolutionInfo: exiftool reads it and the others skip it, so this program "
     "neither reads nor sets it."},
    {PngFault::kStoreAfterIend, "store-after-iend", FaultClass::kUnsupported,
     "has {a detail} chunk at offset {offset}, after its IEND chunk, that holds or may hold a "
     "resolution: exiftool reads chunks on past IEND and takes it, libpng's readers stop at IEND, "
     "so this program neither reads nor sets it."},
    {PngFault::kZxifChunk, "zxif-chunk", FaultClass::kUnsupported,
     "has a zxIf chunk at offset {offset}, the once-proposed chunk for compressed EXIF: exiftool "
     "inflates it and reads its resolution, libpng's readers skip it, so this program neither "
     "reads nor sets it."},
}};

// Being inline, it is one table shared by the files that include this header.
inline constexpr FaultTable<PngFault> kPngFaults{"png", "PNG", kPngFaultRows};

}  // namespace bmpdpi::png
