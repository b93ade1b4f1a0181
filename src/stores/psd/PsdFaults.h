/*
 * Ties each reason for refusing a Photoshop file to a key, a fault class and a message, so that
 * the code finding a fault passes just the enumerator and the values for the braces. PsdStores.cpp
 * raises them through kPsdFaults, some while walking the sections, others while searching the
 * resources or planning a change. Messages of cut-short faults name the file themselves through
 * {file}; the other messages start at the verb.
 */
#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::psd {

// Every fault the Photoshop file module finds, each a row of kPsdFaults below; {detail} names a
// section.
enum class PsdFault {
    kShorterThanHeader,
    kNoSignature,
    kVersion,
    kEndsBeforeSectionLength,
    // The offset reported is where the section's data starts, after its length field.
    kSectionPastEnd,
    kEndsBeforeImageData,
    // Raised before the section is read into memory.
    kResourcesTooLarge,
    // The walk stopped at a foreign signature with section bytes still unread.
    kResourceNot8bim,
    kXmpValueNotNumber,
    // Raised while planning, when a new ResolutionInfo or a longer XMP packet enlarges the
    // section.
    kResourcesWouldGrowPastLimit,
    kSeveralResolutionInfos,
};

// A new enumerator needs a row here and a higher count; surplus rows do not compile.
inline constexpr std::array<FaultRow<PsdFault>, 11> kPsdFaultRows{{
    {PsdFault::kShorterThanHeader, "short-header", FaultClass::kCutShort,
     "{file} is cut short before its 26-byte header ends."},
    {PsdFault::kNoSignature, "no-signature", FaultClass::kDamaged, "does not start with \"8BPS\"."},
    {PsdFault::kVersion, "version", FaultClass::kUnsupported,
     "has version {value}; this program knows 1 (PSD) and 2 (PSB)."},
    {PsdFault::kEndsBeforeSectionLength, "ends-before-section-length", FaultClass::kCutShort,
     "{file} is cut short before its {detail} section's length."},
    {PsdFault::kSectionPastEnd, "section-past-end", FaultClass::kCutShort,
     "{file} is cut short: its {detail} section claims {value} bytes at offset {offset}, past the "
     "end of the file."},
    {PsdFault::kEndsBeforeImageData, "ends-before-image-data", FaultClass::kCutShort,
     "{file} is cut short before its image data's compression method at offset {offset}."},
    {PsdFault::kResourcesTooLarge, "resources-too-large", FaultClass::kUnsupported,
     "has an image resources section of {value} bytes, more than the {limit} this program "
     "reads."},
    {PsdFault::kResourceNot8bim, "resource-not-8bim", FaultClass::kUnsupported,
     "has an image resource at offset {offset} that does not start with \"8BIM\"; this program "
     "cannot tell what it holds."},
    {PsdFault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "has an XMP tiff:XResolution or tiff:YResolution that is not a number in its resource at "
     "offset {offset}."},
    {PsdFault::kResourcesWouldGrowPastLimit, "resources-would-grow-too-large",
     FaultClass::kUnsupported,
     "would have an image resources section of {value} bytes, more than this program reads."},
    {PsdFault::kSeveralResolutionInfos, "several-resolution-infos", FaultClass::kUnsupported,
     "has {value} ResolutionInfo resources, of which ImageMagick reads the last and exiftool the "
     "first; this program reads one."},
}};

inline constexpr FaultTable<PsdFault> kPsdFaults{"psd", "Photoshop", kPsdFaultRows};

}  // namespace bmpdpi::stores::psd
