#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::isobmff {

// Every fault of the box structure JPEG 2000 and HEIF share, each a row of kBoxFaults below. The
// sentences follow the file's name as the format gives it (BoxWalk::fileText); {detail} is a box
// type, {offset} the box's.
enum class BoxFault {
    kHeaderCutByFile,
    kHeaderCutBySuperbox,
    kLongLengthCut,
    kLengthShorterThanHeader,
    kBoxPastFile,
    kBoxPastSuperbox,
    kTooManyBoxes,
    kBoxWouldGrowPastLimit,
};

inline constexpr std::array<FaultRow<BoxFault>, 8> kBoxFaultRows{{
    {BoxFault::kHeaderCutByFile, "header-cut-by-file", FaultClass::kCutShort,
     "is cut short: it has a box header at offset {offset} cut short by the end of the file."},
    {BoxFault::kHeaderCutBySuperbox, "header-cut-by-superbox", FaultClass::kDamaged,
     "has a box header at offset {offset} cut short by the end of its superbox."},
    {BoxFault::kLongLengthCut, "long-length-cut", FaultClass::kDamaged,
     "has a box at offset {offset} whose 8-byte length is cut short."},
    {BoxFault::kLengthShorterThanHeader, "length-shorter-than-header", FaultClass::kDamaged,
     "has a {detail} box at offset {offset} whose length {value} is shorter than its header."},
    {BoxFault::kBoxPastFile, "box-past-file", FaultClass::kCutShort,
     "is cut short: its {detail} box at offset {offset} runs {value} bytes past the end of the "
     "file."},
    {BoxFault::kBoxPastSuperbox, "box-past-superbox", FaultClass::kDamaged,
     "has a {detail} box at offset {offset} runs {value} bytes past the end of its superbox."},
    {BoxFault::kTooManyBoxes, "too-many-boxes", FaultClass::kUnsupported,
     "has more than {limit} boxes, more than this program reads."},
    {BoxFault::kBoxWouldGrowPastLimit, "box-would-grow-too-large", FaultClass::kUnsupported,
     "has a {detail} box that would grow past the 4 GiB its length counts."},
}};

inline constexpr FaultTable<BoxFault> kBoxFaults{"isobmff", "ISO base media", kBoxFaultRows};

}  // namespace bmpdpi::stores::isobmff
