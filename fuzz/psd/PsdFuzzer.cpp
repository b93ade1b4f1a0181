// Any input is either planned or refused by the Photoshop store module; see KindFuzzing.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/KindFuzzing.h"
#include "stores/psd/PsdStores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::PlanApplyAndRereadKeeping(data, size, bmpdpi::stores::kPsdFormat,
                                               bmpdpi::fuzzing::PsdPictureRanges, false, false);
    return 0;
}
