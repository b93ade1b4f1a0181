// Any input is either planned or refused by the WebP store module; see KindFuzzing.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/KindFuzzing.h"
#include "stores/webp/WebpStores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::PlanApplyAndRereadKeeping(data, size, bmpdpi::stores::kWebpFormat,
                                               bmpdpi::fuzzing::WebpPictureRanges, false, false);
    return 0;
}
