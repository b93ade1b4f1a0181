#pragma once

#include "formats/png/PngFaults.h"

// The PNG table of faults lives beside the chunk walk (src/formats/png), which raises its own
// rows; the stores' code names it in its own namespace.
namespace bmpdpi::stores::png {

using bmpdpi::png::kPngFaults;
using bmpdpi::png::PngFault;

}  // namespace bmpdpi::stores::png
