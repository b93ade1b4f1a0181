#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::photoshop {

// Every fault found in a block of Photoshop image resources, each a row of kPhotoshopFaults
// below. The sentences follow the file's name as its container gives it
// (ResourceBlock::FileText); {offset} is the resource's in the file.
enum class PhotoshopFault {
    kResourcePastContainer,
    kResolutionInfoShort,
    kXmpValueNotNumber,
    kTooManyResolutionInfos,
    kWouldGrowInsideResource,
};

inline constexpr std::array<FaultRow<PhotoshopFault>, 5> kPhotoshopFaultRows{{
    {PhotoshopFault::kResourcePastContainer, "resource-past-container", FaultClass::kDamaged,
     "has a Photoshop image resource at offset {offset} that runs past the end of {detail}."},
    {PhotoshopFault::kResolutionInfoShort, "resolution-info-short", FaultClass::kDamaged,
     "has a Photoshop image resource at offset {offset} (ResolutionInfo) of {value} bytes; it "
     "holds 16."},
    {PhotoshopFault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "has a Photoshop image resource at offset {offset} (XMP) whose tiff:XResolution or "
     "tiff:YResolution is not a number."},
    {PhotoshopFault::kTooManyResolutionInfos, "too-many-resolution-infos", FaultClass::kUnsupported,
     "has more than {limit} Photoshop ResolutionInfo resources in one block, more than this "
     "program reads."},
    {PhotoshopFault::kWouldGrowInsideResource, "would-grow-inside-resource",
     FaultClass::kUnsupported,
     "has {detail} in its Photoshop image resources that would have to grow inside its resource, "
     "which this program does not do."},
}};

inline constexpr FaultTable<PhotoshopFault> kPhotoshopFaults{"photoshop", "Photoshop",
                                                             kPhotoshopFaultRows};

}  // namespace bmpdpi::stores::photoshop
