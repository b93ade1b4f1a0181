// Loads arbitrary bytes as a metafile (the kind follows the bytes, WMF or EMF) and plays it onto
// a small canvas. Built twice, as wmf_fuzzer and emf_fuzzer, so that each kind keeps a corpus of
// its own seeded with its own test pictures.

#include <QGuiApplication>
#include <cstdint>

#include "fuzz/support/GraphicFuzzing.h"
#include "platform/metafile/Metafile.h"

namespace {

constexpr int kCanvasPixels = 48;

}  // namespace

// Fontconfig keeps what it learns about each font family asked for until the process ends; that
// is a cache, not a leak of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qInstallMessageHandler(bmpdpi::fuzzing::DiscardQtMessages);
    // Text records need the application's font database.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::LoadSaveAndDraw<bmpdpi::TMetafile>(data, size, kCanvasPixels);
    return 0;
}
