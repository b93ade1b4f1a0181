/*
 * Pairs each reason for refusing a JPEG 2000 file with a stable text key, a fault class and a
 * message. The class separates files whose end is missing, files that break the format's
 * structure, and files this program declines to read or change. Code raising a fault names the
 * enumerator and supplies the values its row's placeholders use, so the two must be changed
 * together.
 */
#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::jp2 {

// Every fault the JPEG 2000 module finds in its own boxes, each a row of kJp2Faults below (the
// box walk's own faults are isobmff's); {detail} names a box type or a metadata kind.
enum class Jp2Fault {
    // Two 16-bit numerator and denominator pairs and two 8-bit exponents make the 10 bytes.
    kResolutionBoxLength,
    kResolutionZeroDenominator,
    kNoImageHeaderFirst,
    kEmptyHeader,
    // Unsupported, not damaged: with two boxes, changing one might leave readers using the other.
    kMetadataRepeated,
    kMetadataTooLarge,
    kEmptyCodestream,
    // EOC is a codestream's last marker, so its absence points to lost bytes at the end.
    kNoEndOfCodestream,
    kShorterThanSignature,
    kNoSignature,
    kNoFileTypeBox,
    kHeaderRepeated,
    // The box walk accepts length 0, but a header box of that length takes in the rest of the file
    // and leaves no place for a codestream box after it.
    kHeaderToEnd,
    kNoHeader,
    kNoCodestream,
    // Concerns the size after the edit; kMetadataTooLarge concerns the box as found.
    kXmpWouldGrowPastLimit,
    kXmpValueNotNumber,
    // If 26 bytes go in ahead of a target at offset 5000, it lies at 5026 while the box still says
    // 5000.
    kOffsetBoxWouldMove,
    // Here it is the added boxes that pass the limit; isobmff's kTooManyBoxes covers a walk that
    // passes it.
    kNoRoomForResolutionBoxes,
    // Setting only the header's resolution would leave exiftool a second, unchanged value to read.
    kResolutionOutsideHeader,
    kXmlBoxResolution,
};

// Rows keep the enum's order. A new fault needs an enumerator, a row and a higher count; a 22nd
// row does not compile while the size is 21.
inline constexpr std::array<FaultRow<Jp2Fault>, 21> kJp2FaultRows{{
    {Jp2Fault::kResolutionBoxLength, "resolution-box-length", FaultClass::kDamaged,
     "has a {detail} box at offset {offset} of {value} bytes; it holds 10."},
    {Jp2Fault::kResolutionZeroDenominator, "resolution-zero-denominator", FaultClass::kDamaged,
     "has a {detail} box at offset {offset} with a zero denominator."},
    {Jp2Fault::kNoImageHeaderFirst, "no-image-header-first", FaultClass::kDamaged,
     "has a JP2 header box that does not start with a 14-byte image header box."},
    {Jp2Fault::kEmptyHeader, "empty-header", FaultClass::kDamaged, "has an empty JP2 header box."},
    {Jp2Fault::kMetadataRepeated, "metadata-repeated", FaultClass::kUnsupported,
     "has two {detail} boxes; which of them readers take is not known."},
    {Jp2Fault::kMetadataTooLarge, "metadata-too-large", FaultClass::kUnsupported,
     "has an {detail} box of {value} bytes, more than the {limit} this program reads."},
    {Jp2Fault::kEmptyCodestream, "empty-codestream", FaultClass::kDamaged,
     "has an empty codestream box."},
    {Jp2Fault::kNoEndOfCodestream, "no-end-of-codestream", FaultClass::kCutShort,
     "{file} is cut short: its codestream does not end with the EOC marker."},
    {Jp2Fault::kShorterThanSignature, "short-signature", FaultClass::kCutShort,
     "{file} is cut short before its signature box ends."},
    {Jp2Fault::kNoSignature, "no-signature", FaultClass::kDamaged,
     "does not start with the JPEG 2000 signature box."},
    {Jp2Fault::kNoFileTypeBox, "no-file-type-box", FaultClass::kDamaged,
     "does not have its file type box after the signature."},
    {Jp2Fault::kHeaderRepeated, "header-repeated", FaultClass::kDamaged,
     "has two JP2 header boxes."},
    {Jp2Fault::kHeaderToEnd, "header-to-end", FaultClass::kDamaged,
     "has a JP2 header box that runs to the end of the file."},
    {Jp2Fault::kNoHeader, "no-header", FaultClass::kDamaged, "has no JP2 header box."},
    {Jp2Fault::kNoCodestream, "no-codestream", FaultClass::kDamaged, "has no codestream box."},
    {Jp2Fault::kXmpWouldGrowPastLimit, "xmp-would-grow-too-large", FaultClass::kUnsupported,
     "has an XMP box that would grow past the {limit} bytes this program reads."},
    {Jp2Fault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "has an XMP tiff:XResolution or tiff:YResolution that is not a number in its box at offset "
     "{offset}."},
    {Jp2Fault::kOffsetBoxWouldMove, "offset-box-would-move", FaultClass::kUnsupported,
     "has a {detail} box, which holds absolute file offsets; its targets would move when the "
     "resolution boxes are added."},
    {Jp2Fault::kNoRoomForResolutionBoxes, "no-room-for-resolution-boxes", FaultClass::kUnsupported,
     "would hold more than {limit} boxes with its resolution boxes."},
    {Jp2Fault::kResolutionOutsideHeader, "resolution-outside-header", FaultClass::kUnsupported,
     "has a resolution box at offset {offset} outside its JP2 header box, which exiftool reads "
     "and this program does not set."},
    {Jp2Fault::kXmlBoxResolution, "xml-box-resolution", FaultClass::kUnsupported,
     "has an xml box at offset {offset} whose XMP holds a resolution, which exiftool reads and "
     "this program does not set."},
}};

inline constexpr FaultTable<Jp2Fault> kJp2Faults{"jp2", "JPEG 2000", kJp2FaultRows};

}  // namespace bmpdpi::stores::jp2
