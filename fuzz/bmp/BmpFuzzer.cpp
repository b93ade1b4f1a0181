// Loads arbitrary bytes as a bitmap and draws it, and runs the format library on them directly.
// Besides crashes, hangs and leaks, it stops on broken promises: header-only parsing must judge a
// file as the decoder does, every refusal must be a malformed or unsupported file, and a loaded
// bitmap must write back exactly the bytes it was given. The store module keeps the promise of
// reading a file up to a cut in its pixel array (CutFuzzing.h).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "formats/bmp/BmpFormat.h"
#include "fuzz/support/CutFuzzing.h"
#include "fuzz/support/GraphicFuzzing.h"
#include "platform/bitmap/Bitmap.h"
#include "stores/bmp/BmpStores.h"

namespace {

using namespace bmpdpi;
using fuzzing::Judge;
using fuzzing::Verdict;

constexpr int kCanvasPixels = 16;

void DecodeCorners(const bmp::BmpDecoder& decoder) {
    if (decoder.IsEmbeddedImage()) {
        return;
    }
    const bmp::BmpInfo& info = decoder.Info();
    const std::int32_t width = std::min(info.width, kCanvasPixels);
    const std::int32_t height = std::min(info.height, kCanvasPixels);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(height));
    decoder.DecodeRegion({0, 0, width, height}, pixels.data(), static_cast<std::size_t>(width));
    decoder.DecodeRegion({info.width - width, info.height - height, width, height}, pixels.data(),
                         static_cast<std::size_t>(width));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qInstallMessageHandler(fuzzing::DiscardQtMessages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const Verdict headers = Judge(
        [&] { bmp::ParseHeaders(file.first(std::min(size, bmp::kMaxHeaderPrefixBytes)), size); });
    const Verdict decoder = Judge([&] { DecodeCorners(bmp::BmpDecoder(file)); });
    if (headers != decoder) {
        std::abort();
    }

    // Drawing never raises: anything the bitmap could not show was refused on load.
    fuzzing::LoadSaveAndDraw<TBitmap>(data, size, kCanvasPixels);
    fuzzing::CheckCutShortPromise(std::vector<std::uint8_t>(data, data + size), stores::kBmpFormat,
                                  size % 2 == 0 ? stores::TargetResolution{300, 150, false}
                                                : stores::TargetResolution{72.5, 72.5, true});
    return 0;
}
