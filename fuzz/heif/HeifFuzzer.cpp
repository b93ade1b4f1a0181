// Any input is either planned or refused by the HEIF store module; see KindFuzzing.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/KindFuzzing.h"
#include "stores/heif/HeifStores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::PlanApplyAndRereadKeeping(
        data, size, bmpdpi::stores::kHeifFormat,
        [](const std::vector<std::uint8_t>&) { return std::vector<bmpdpi::fuzzing::Range>{}; },
        false, true);
    return 0;
}
