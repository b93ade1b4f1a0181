#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stores/core/Plan.h"
#include "stores/core/Store.h"
#include "stores/photoshop/ImageResources.h"

// The ResolutionInfo image resource (id 0x03ED), 16 bytes of data, big-endian:
//   hRes (4, 16.16 fixed, always pixels per inch), hResUnit (2: the unit Photoshop shows it in,
//   1 inch, 2 cm), widthUnit (2), vRes (4, 16.16 fixed), vResUnit (2), heightUnit (2).
// Set, hRes and vRes become the target in 16.16 fixed dots per inch (rounded to 1/65536) and
// hResUnit and vResUnit 1, or 2 when the target prefers centimetres; the width and height units
// stay.
namespace bmpdpi::stores::photoshop {

constexpr std::uint16_t kResolutionInfoId = 0x03ED;
constexpr std::size_t kResolutionInfoSize = 16;
// The display unit (hResUnit, vResUnit) that shows the resolution per centimetre; 1 per inch.
constexpr std::uint16_t kDisplayUnitCentimetre = 2;
// A format fact: the 16.16 fixed-point resolution is a signed 32-bit value.
constexpr std::uint32_t kMaxFixed = 0x7FFFFFFF;
// ResolutionInfo resources read in one block. Photoshop writes one; readers differ on which of
// several they take (exiftool the first, ImageMagick the last of a JPEG's first segment), so
// every one is a store and is set. A block of more is refused rather than partly set.
constexpr std::size_t kMaxResolutionInfosPerBlock = 16;

struct ResolutionInfo {
    ImageResource resource;
    std::uint32_t horizontalFixed = 0;
    std::uint16_t horizontalUnit = 0;
    std::uint16_t widthUnit = 0;
    std::uint32_t verticalFixed = 0;
    std::uint16_t verticalUnit = 0;
    std::uint16_t heightUnit = 0;
};

// The first ResolutionInfo of block; raises as ForEachImageResource, and MalformedFileError
// (kResolutionInfoShort) when it has fewer than its 16 bytes of data.
std::optional<ResolutionInfo> FindResolutionInfo(const ResourceBlock& block);

// Every ResolutionInfo of block, in block order. Raises as FindResolutionInfo for any of them, and
// UnsupportedFormatError for a block of more than kMaxResolutionInfosPerBlock.
std::vector<ResolutionInfo> FindResolutionInfos(const ResourceBlock& block);

// The store of a ResolutionInfo, of the given kind, at the file offset of its resource.
ResolutionStore ResolutionInfoStore(const ResolutionInfo& info, const ResourceBlock& block,
                                    StoreKind kind);

// Adds to plan the rewrite of info's hRes, hResUnit, vRes and vResUnit (only the bytes that
// change). fileKindName names the file's kind in the RangeError raised for a target that 16.16
// fixed point cannot hold ("JPEG").
void PlanResolutionInfo(const ResourceBlock& block, const ResolutionInfo& info,
                        const TargetResolution& target, const std::string& fileKindName,
                        Plan& plan);

// A whole ResolutionInfo resource for a block that has none (signature, id, an empty name, data
// size 16, the data): the target as PlanResolutionInfo writes it, width and height shown in the
// same unit. kNewResolutionInfoResourceSize bytes.
constexpr std::size_t kNewResolutionInfoResourceSize = 4 + 2 + 2 + 4 + kResolutionInfoSize;
std::vector<std::uint8_t> NewResolutionInfoResource(const TargetResolution& target,
                                                    const std::string& fileKindName);

}  // namespace bmpdpi::stores::photoshop
