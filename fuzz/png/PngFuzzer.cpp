// Any input is either planned or refused by the PNG store module; see StoreFuzzing.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/StoreFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::PlanApplyAndReread(data, size, bmpdpi::stores::kPngFormat);
    return 0;
}
