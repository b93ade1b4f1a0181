#pragma once

#include "formats/jpeg/JpegFaults.h"

// The JPEG table of faults lives beside the marker walk (src/formats/jpeg), which raises its own
// rows; the stores' code names it in its own namespace.
namespace bmpdpi::stores::jpeg {

using bmpdpi::jpeg::JpegFault;
using bmpdpi::jpeg::kJpegFaults;

}  // namespace bmpdpi::stores::jpeg
