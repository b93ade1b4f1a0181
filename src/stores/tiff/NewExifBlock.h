#pragma once

#include <cstdint>
#include <vector>

#include "stores/core/Store.h"

namespace bmpdpi::stores::tiff {

// The smallest EXIF block that records a resolution, for a container that has none: a
// little-endian classic TIFF header, an IFD0 of XResolution, YResolution and ResolutionUnit
// (written as ResolutionValues.h describes, in centimetres when the target prefers them) and
// no further directory, then the two rationals. kNewExifBlockSize bytes, an even number, as
// RIFF and ISO boxes like.
constexpr std::uint32_t kNewExifBlockSize = 66;

std::vector<std::uint8_t> NewExifResolutionBlock(const TargetResolution& target);

}  // namespace bmpdpi::stores::tiff
