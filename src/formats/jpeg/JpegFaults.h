/*
 * Lists the faults of the JPEG code and gives each a short name, a class and a message text. Code
 * such as Throw in JpegMarkers.cpp passes kJpegFaults, a JpegFault and the values for the
 * placeholders to ThrowFaultFor. The rows stand in the order of the enumerators, one for each.
 * Texts of class kCutShort are clauses of their own (\"it ends\", \"its segment\"), while the
 * others start with a verb that needs the file as its subject.
 */
#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::jpeg {

// Every fault the JPEG module finds, each a row of kJpegFaults below.
enum class JpegFault {
    // WalkMarkers tests this before anything else; a file of fewer than two bytes gets it too.
    kNoSoi,
    // Fewer than two bytes are left where the next marker should start: a file holding just FF D8
    // gives offset 2.
    kEndsBeforeImageData,
    // The previous segment's length led to a byte other than 0xFF.
    kNoMarker,
    // Extra 0xFF bytes may stand before a marker's code; the limit bounds how many are stepped
    // over. The offset has moved along with them and is that of the last one reached.
    kTooManyFillBytes,
    kEndsInFillBytes,
    // The marker itself is whole, but its two length bytes are not.
    kEndsInMarker,
    // The length counts its own two bytes, so 0 and 1 are the values refused.
    kSegmentLengthShort,
    // The length is valid in itself but reaches past the end of the file, hence cut short and not
    // damaged.
    kSegmentPastEnd,
    // Counts each marker between SOI and the first SOS, standalone ones included.
    kTooManySegments,
    kTooManyStoreSegments,
    // A fresh count that starts with the first SOS itself. It arises only in a forward scan, which
    // is left out when no visitor is given and the file ends in EOI.
    kTooManyScanSegments,
    kEoiBeforeImageData,
    // A zero code or another SOI before the first scan. TEM and restart markers there are let
    // through as segments of length 0.
    kStrayMarker,
    kFrameHeaderShort,
    // Known only once the first SOS is reached.
    kNoFrameHeader,
    // Only frame headers before the first SOS are counted.
    kSecondFrameHeader,
    // Not raised when the caller accepts a cut and the first scan header is whole: WalkMarkers
    // then sets cutShort. That text comes from IncompleteFault, which repeats this row's sentence,
    // so a change of wording belongs in both.
    kNoEoi,
    kJfifShort,
    kXmpValueNotNumber,
    // This and the next fault keep an added JFIF segment from taking the file over one of two
    // limits: all segments before the image data, or those that can hold a resolution.
    kNoRoomForJfifSegment,
    kNoRoomForJfifStoreSegment,
    // A segment's length is a 16-bit number that includes itself, which leaves at most 65533 bytes
    // of content.
    kXmpSegmentFull,
    kPhotoshopValueSplit,
    kExifOneResolutionTag,
    // Moving padding between segments would shorten one and lengthen another, though each states
    // its own length.
    kPhotoshopXmpPaddingElsewhere,
    // From here to kExtendedXmpResolution, and again for kSpiffHeader, the file is refused because
    // readers disagree about its resolution, so no single answer would hold for all of them.
    kExifLikeIdentifier,
    kXmpLikeIdentifier,
    kJfifLikeIdentifier,
    // WalkMarkers hands over segments after the first SOS only through visitAmongScans.
    kStoreAmongScans,
    kExtendedXmpResolution,
    kExtendedXmpTooLarge,
    kSpiffHeader,
};

// {offset} is the segment's (or marker's); {detail} names the XMP property for
// kXmpValueNotNumber, the kind of segment for kStoreAmongScans.
inline constexpr std::array<FaultRow<JpegFault>, 32> kJpegFaultRows{{
    {JpegFault::kNoSoi, "no-soi", FaultClass::kDamaged,
     "does not start with the JPEG start-of-image marker."},
    {JpegFault::kEndsBeforeImageData, "ends-before-image-data", FaultClass::kCutShort,
     "it ends at offset {offset}, before its image data."},
    {JpegFault::kNoMarker, "no-marker", FaultClass::kDamaged,
     "has no marker at offset {offset}, where the previous segment ends."},
    {JpegFault::kTooManyFillBytes, "too-many-fill-bytes", FaultClass::kUnsupported,
     "has more than {limit} fill bytes before the marker at offset {offset}."},
    {JpegFault::kEndsInFillBytes, "ends-in-fill-bytes", FaultClass::kCutShort,
     "it ends inside fill bytes at offset {offset}."},
    {JpegFault::kEndsInMarker, "ends-in-marker", FaultClass::kCutShort,
     "it ends inside the marker at offset {offset}."},
    {JpegFault::kSegmentLengthShort, "segment-length-short", FaultClass::kDamaged,
     "has a segment at offset {offset} whose length of {value} bytes does not fit the file."},
    {JpegFault::kSegmentPastEnd, "segment-past-end", FaultClass::kCutShort,
     "its segment at offset {offset}, of {value} bytes, does not fit the file."},
    {JpegFault::kTooManySegments, "too-many-segments", FaultClass::kUnsupported,
     "has more than {limit} segments before its image data."},
    {JpegFault::kTooManyStoreSegments, "too-many-store-segments", FaultClass::kUnsupported,
     "has more than {limit} JFIF, EXIF, XMP and Photoshop segments, more than this program "
     "reads."},
    {JpegFault::kTooManyScanSegments, "too-many-scan-segments", FaultClass::kUnsupported,
     "has more than {limit} segments among its scans."},
    {JpegFault::kEoiBeforeImageData, "eoi-before-image-data", FaultClass::kDamaged,
     "ends its image at offset {offset} before any image data."},
    {JpegFault::kStrayMarker, "stray-marker", FaultClass::kDamaged,
     "has a stray marker at offset {offset}."},
    {JpegFault::kFrameHeaderShort, "frame-header-short", FaultClass::kDamaged,
     "has a frame header at offset {offset} too short to give the picture's size."},
    {JpegFault::kNoFrameHeader, "no-frame-header", FaultClass::kDamaged,
     "has no frame header before its image data."},
    {JpegFault::kSecondFrameHeader, "second-frame-header", FaultClass::kDamaged,
     "has a second frame header at offset {offset} before its image data."},
    {JpegFault::kNoEoi, "no-eoi", FaultClass::kCutShort,
     "its image data from offset {offset} runs to the end of the file without an end-of-image "
     "marker."},
    {JpegFault::kJfifShort, "jfif-short", FaultClass::kDamaged,
     "has a JFIF segment at offset {offset} too short for its fields."},
    {JpegFault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "has an XMP tiff:{detail}, which is not a number."},
    {JpegFault::kNoRoomForJfifSegment, "no-room-for-jfif", FaultClass::kUnsupported,
     "has no JFIF segment, and with one added it would have more than {limit} segments before "
     "its image data, more than this program reads: set leaves it as it is."},
    {JpegFault::kNoRoomForJfifStoreSegment, "no-room-for-jfif-store", FaultClass::kUnsupported,
     "has no JFIF segment, and with one added it would have more than {limit} JFIF, EXIF, XMP "
     "and Photoshop segments, more than this program reads: set leaves it as it is."},
    {JpegFault::kXmpSegmentFull, "xmp-segment-full", FaultClass::kUnsupported,
     "has an XMP packet at offset {offset} without room for the new resolution: its padding is "
     "too short and its segment cannot grow past 65535 bytes."},
    {JpegFault::kPhotoshopValueSplit, "photoshop-value-split", FaultClass::kUnsupported,
     "has EXIF or XMP in Photoshop resources that run over two APP13 segments where a value "
     "lies; this program does not rewrite such a value."},
    {JpegFault::kExifOneResolutionTag, "exif-one-resolution-tag", FaultClass::kUnsupported,
     "has an EXIF segment at offset {offset} whose first directory holds one of XResolution and "
     "YResolution alone; adding the other would grow the directory, which this program does not "
     "do in a JPEG."},
    {JpegFault::kPhotoshopXmpPaddingElsewhere, "photoshop-xmp-padding-elsewhere",
     FaultClass::kUnsupported,
     "has an XMP packet in Photoshop resources that run over several APP13 segments, whose new "
     "values would take padding from another segment than their own; this program does not "
     "rewrite it, as the segments' lengths would no longer hold."},
    {JpegFault::kExifLikeIdentifier, "exif-like-identifier", FaultClass::kUnsupported,
     "has an APP1 segment at offset {offset} whose identifier comes close to EXIF's (\"Exif\" "
     "and two zero bytes) without being it: some readers take a resolution from it or let it hide "
     "the EXIF segment after it, and others skip it, so this program neither reads nor sets it."},
    {JpegFault::kXmpLikeIdentifier, "xmp-like-identifier", FaultClass::kUnsupported,
     "has an APP1 segment at offset {offset} that holds TIFF properties as XMP without XMP's "
     "identifier: exiftool reads a resolution from it and the others skip it, so this program "
     "neither reads nor sets it."},
    {JpegFault::kJfifLikeIdentifier, "jfif-like-identifier", FaultClass::kUnsupported,
     "has an APP0 segment at offset {offset} that starts \"JFIF\" without the zero byte after "
     "it: Pillow reads a resolution from it and the other readers skip it, so this program "
     "neither reads nor sets it."},
    {JpegFault::kStoreAmongScans, "store-among-scans", FaultClass::kUnsupported,
     "holds {detail} in a segment at offset {offset}, after the start of its image data, where "
     "ImageMagick reads it as it decodes (and takes a resolution from EXIF or Photoshop image "
     "resources there) and the other readers do not look: this program neither reads nor sets "
     "it."},
    {JpegFault::kExtendedXmpResolution, "extended-xmp-resolution", FaultClass::kUnsupported,
     "holds TIFF properties in extended XMP, at offset {offset}: exiftool joins extended XMP to "
     "the main packet and reads a resolution from it, the other readers do not, so this program "
     "neither reads nor sets it."},
    {JpegFault::kExtendedXmpTooLarge, "extended-xmp-too-large", FaultClass::kUnsupported,
     "has more than {limit} bytes of extended XMP, more than this program reads."},
    {JpegFault::kSpiffHeader, "spiff-header", FaultClass::kUnsupported,
     "has a SPIFF header (an APP8 segment) at offset {offset}: exiftool lists its resolution, "
     "libjpeg's readers and Pillow skip it, so this program neither reads nor sets it."},
}};

// The array size is fixed at 32: one row too many does not compile, but a larger size without its
// row would leave an empty row at the end. A new fault therefore needs its enumerator, its row and
// the new size together.
inline constexpr FaultTable<JpegFault> kJpegFaults{"jpeg", "JPEG", kJpegFaultRows};

}  // namespace bmpdpi::jpeg
