#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores {

// The faults the BMP stores module finds itself, each a row of kBmpFaults below; the headers'
// own faults are the header parser's (src/formats/bmp), whose sentence a cut file's row carries
// as {detail}.
enum class BmpFault {
    kCutShort,
    kNoResolutionFields,
};

inline constexpr std::array<FaultRow<BmpFault>, 2> kBmpFaultRows{{
    {BmpFault::kCutShort, "cut-short", FaultClass::kCutShort, "{file} is cut short. {detail}"},
    {BmpFault::kNoResolutionFields, "no-resolution-fields", FaultClass::kUnsupported,
     "has a {detail} ({value} bytes), which records no resolution; only information headers of "
     "40 bytes or more do."},
}};

inline constexpr FaultTable<BmpFault> kBmpFaults{"bmp", "BMP", kBmpFaultRows};

}  // namespace bmpdpi::stores
