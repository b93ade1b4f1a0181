/*
 * Gives each way an XMP packet can be refused an identifier, a class and a sentence. The reader
 * and the planner in XmpResolution.cpp pick an enumerator and hand it to ThrowFaultAbout with
 * kXmpFaults, the packet's name and the values that the sentence's braces ask for. Only XML that
 * is not well-formed counts as damaged; the other rows are of the unsupported class.
 */
#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::xmp {

// Every fault the XMP module finds in a packet, each a row of kXmpFaults below. The sentences
// follow the packet's name, which its container gives; {offset} is a byte of the packet.
enum class XmpFault {
    kTooLarge,
    kWideEncoding,
    kUnknownEncoding,
    kNotWellFormed,
    kDocumentType,
    kTooManyProperties,
    kNoRoomForPartner,
    kWouldGrowPastLimit,
    kListOrStructure,
    kForeignResolution,
};

// Ten enumerators and ten rows, in the same order. A new fault needs an enumerator, a row and a
// larger array size: a size too small does not compile, one too large leaves an empty row at the
// end. Each placeholder needs a value where the fault is raised, as {value} and {limit} get for
// kTooLarge.
inline constexpr std::array<FaultRow<XmpFault>, 10> kXmpFaultRows{{
    {XmpFault::kTooLarge, "too-large", FaultClass::kUnsupported,
     "has {value} bytes, more than the {limit} this program reads."},
    {XmpFault::kWideEncoding, "wide-encoding", FaultClass::kUnsupported,
     "is written in UTF-16 or UTF-32; this program reads XMP packets in UTF-8 only."},
    {XmpFault::kUnknownEncoding, "unknown-encoding", FaultClass::kUnsupported,
     "is in an encoding this program does not read ({detail} at byte {offset})."},
    {XmpFault::kNotWellFormed, "not-well-formed", FaultClass::kDamaged,
     "is not well-formed XML: {detail} at byte {offset}."},
    {XmpFault::kDocumentType, "document-type", FaultClass::kUnsupported,
     "has a document type declaration, which XMP does not use and this program does not read."},
    {XmpFault::kTooManyProperties, "too-many-properties", FaultClass::kUnsupported,
     "gives its resolution more than {limit} times, more than this program reads."},
    {XmpFault::kNoRoomForPartner, "no-room-for-partner", FaultClass::kUnsupported,
     "gives its resolution {value} times, and one more would be more than this program reads."},
    {XmpFault::kWouldGrowPastLimit, "would-grow-too-large", FaultClass::kUnsupported,
     "would grow to {value} bytes, beyond what this program reads ({limit} bytes)."},
    {XmpFault::kListOrStructure, "list-or-structure", FaultClass::kUnsupported,
     "gives its {detail} as a list or structure, not as a value: exiftool reads it, and this "
     "program does not rewrite it."},
    {XmpFault::kForeignResolution, "foreign-resolution", FaultClass::kUnsupported,
     "has a property {detail} outside the TIFF namespace and no TIFF resolution: exiftool reads "
     "it as the picture's resolution, and this program does not rewrite it."},
}};

inline constexpr FaultTable<XmpFault> kXmpFaults{"xmp", "XMP", kXmpFaultRows};

}  // namespace bmpdpi::stores::xmp
