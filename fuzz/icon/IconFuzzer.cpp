// Loads arbitrary bytes as an icon and draws it.

#include <cstdint>

#include "fuzz/support/GraphicFuzzing.h"
#include "platform/icon/Icon.h"

namespace {

constexpr int kCanvasPixels = 32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(bmpdpi::fuzzing::DiscardQtMessages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::LoadSaveAndDraw<bmpdpi::TIcon>(data, size, kCanvasPixels);
    return 0;
}
