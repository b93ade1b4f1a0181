// Any input is either planned or refused by the JPEG 2000 store module; see KindFuzzing.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/KindFuzzing.h"
#include "stores/jp2/Jp2Stores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::PlanApplyAndRereadKeeping(data, size, bmpdpi::stores::kJp2Format,
                                               bmpdpi::fuzzing::Jp2PictureRanges, false, false);
    return 0;
}
