/*
 * Ties each way that reading or planning a WebP file can fail to a short key, a fault class and a
 * message. Code in WebpStores.cpp passes an enumerator and the values for that case to its Throw
 * helper, which hands them to ThrowFault with the table defined at the end. Placeholders such as
 * {offset} and {limit} bear the names of the fields filled in there, so a message should use only
 * those its throw sites supply.
 */
#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::webp {

// Every fault the WebP module finds, each a row of kWebpFaults below; {offset} is the chunk's.
enum class WebpFault {
    kShorterThanHeader,
    kNoSignature,
    // The value is the whole length the header implies, size plus 8: a size of 100 in a 90-byte
    // file gives 108 against 90. A file longer than its list does not raise this.
    kRiffPastEnd,
    // Covers even sizes too: a size of 10 ends the list at byte 18, short of the 20 that the RIFF
    // header and one chunk header take.
    kRiffSizeOdd,
    // Raised below 10 bytes only; of a longer payload the first 10 are read.
    kVp8xLength,
    kVp8Short,
    kVp8NoStartCode,
    kVp8lShort,
    kVp8lNoSignature,
    // Found after the whole chunk walk, so a fault in a later chunk is reported before this one.
    kNoBitstreamFirst,
    kChunkHeaderPastList,
    // The count runs on into the chunks after the RIFF list, so those can raise it as well.
    kTooManyChunks,
    // The end tested includes the padding byte, while the reported size does not: 5 bytes at
    // offset 12 end at 12 + 8 + 5 + 1 = 26.
    kChunkPastList,
    kMetadataRepeated,
    kMetadataTooLarge,
    kXmpValueNotNumber,
    // Raised only when planning, and only if both values are absent; one alone passes this check.
    kExifWithoutResolution,
    kXmpWouldGrowPastLimit,
    // A simple file needs room for two chunks, since a VP8X chunk is added along with the EXIF
    // one.
    kNoRoomForExifChunk,
    kRiffWouldGrowPastLimit,
    // Raised only if the payload contains the TIFF namespace; other such chunks in the list are
    // skipped.
    kBridgeXmpChunk,
    kMetadataAfterRiff,
};

// Rows follow the enumerators' order. A new fault needs an enumerator, a row and a higher count
// here, as more rows than the count do not compile.
inline constexpr std::array<FaultRow<WebpFault>, 22> kWebpFaultRows{{
    {WebpFault::kShorterThanHeader, "short-header", FaultClass::kCutShort,
     "{file} is cut short before its RIFF header ends."},
    {WebpFault::kNoSignature, "no-signature", FaultClass::kDamaged,
     "does not start with \"RIFF\", a size and \"WEBP\"."},
    {WebpFault::kRiffPastEnd, "riff-past-end", FaultClass::kCutShort,
     "{file} is cut short: its RIFF header counts {value} bytes, the file has {limit}."},
    {WebpFault::kRiffSizeOdd, "riff-size", FaultClass::kDamaged,
     "has a RIFF size of {value}, which no chunk list can fill."},
    {WebpFault::kVp8xLength, "vp8x-length", FaultClass::kDamaged,
     "has a VP8X chunk of {value} bytes; it holds 10."},
    {WebpFault::kVp8Short, "vp8-short", FaultClass::kDamaged,
     "has a VP8 chunk too short for a key frame header."},
    {WebpFault::kVp8NoStartCode, "vp8-no-start-code", FaultClass::kDamaged,
     "has a VP8 bitstream without a key frame's start code."},
    {WebpFault::kVp8lShort, "vp8l-short", FaultClass::kDamaged,
     "has a VP8L chunk too short for its header."},
    {WebpFault::kVp8lNoSignature, "vp8l-no-signature", FaultClass::kDamaged,
     "has a VP8L bitstream without its signature byte."},
    {WebpFault::kNoBitstreamFirst, "no-bitstream-first", FaultClass::kDamaged,
     "starts with a {detail} chunk, not VP8, VP8L or VP8X."},
    {WebpFault::kChunkHeaderPastList, "chunk-header-past-list", FaultClass::kDamaged,
     "has a chunk header at offset {offset} that runs past the end of its RIFF list."},
    {WebpFault::kTooManyChunks, "too-many-chunks", FaultClass::kUnsupported,
     "has more than {limit} chunks, more than this program reads."},
    {WebpFault::kChunkPastList, "chunk-past-list", FaultClass::kDamaged,
     "has a {detail} chunk at offset {offset} of {value} bytes that runs past the end of its "
     "RIFF list."},
    {WebpFault::kMetadataRepeated, "metadata-repeated", FaultClass::kUnsupported,
     "has two {detail} chunks; which of them readers take is not known."},
    {WebpFault::kMetadataTooLarge, "metadata-too-large", FaultClass::kUnsupported,
     "has an {detail} chunk of {value} bytes, more than the {limit} this program reads."},
    {WebpFault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "has an XMP tiff:XResolution or tiff:YResolution that is not a number in its XMP chunk at "
     "offset {offset}."},
    {WebpFault::kExifWithoutResolution, "exif-without-resolution", FaultClass::kUnsupported,
     "has an EXIF chunk whose first directory holds no XResolution and YResolution; adding them "
     "to it is not supported."},
    {WebpFault::kXmpWouldGrowPastLimit, "xmp-would-grow-too-large", FaultClass::kUnsupported,
     "has an XMP chunk that would grow past the {limit} bytes this program reads."},
    {WebpFault::kNoRoomForExifChunk, "no-room-for-exif", FaultClass::kUnsupported,
     "would hold more than {limit} chunks with the new EXIF chunk, more than this program "
     "reads."},
    {WebpFault::kRiffWouldGrowPastLimit, "riff-would-grow-too-large", FaultClass::kUnsupported,
     "would grow past the 4 GiB a RIFF size can count."},
    {WebpFault::kBridgeXmpChunk, "bridge-xmp-chunk", FaultClass::kUnsupported,
     "has a \"_PMX\" chunk at offset {offset}, XMP under the name Adobe Bridge gives it, which "
     "holds TIFF properties: exiftool reads a resolution from it and libwebp's readers do not, so "
     "this program neither reads nor sets it."},
    {WebpFault::kMetadataAfterRiff, "metadata-after-riff", FaultClass::kUnsupported,
     "has a {detail} chunk at offset {offset}, after the end of its RIFF list: exiftool reads "
     "chunks on to the end of the file and takes a resolution from it, libwebp's readers stop at "
     "the list's end, so this program neither reads nor sets it."},
}};

inline constexpr FaultTable<WebpFault> kWebpFaults{"webp", "WebP", kWebpFaultRows};

}  // namespace bmpdpi::stores::webp
