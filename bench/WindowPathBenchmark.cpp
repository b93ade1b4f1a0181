// Measures the window's path on large pictures, in-process:
//   Open/SIZE     TPicture::LoadFromFile, GetGraphicDpi and drawing the visible corner
//   AddSave/SIZE  SetGraphicDpi(72) and TPicture::SaveToFile of a picture already open
//   Draw/SIZE     drawing the visible corner of a picture already open
// on every "*.bmp" file of the folder named by BMPDPI_BENCH_DIR, and two more modes for the
// benchmark script:
//   bmpdpi_window_benchmark generate WIDTH HEIGHT FILE   writes a 24-bit BMP
//   bmpdpi_window_benchmark window-once IN OUT           open, show, Add/Save once (for memory)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "platform/picture/Picture.h"
#include "resolution/GraphicDpi.h"

namespace {

using bmpdpi::TPicture;

// The part of the picture that the window shows at its stored size.
constexpr int kVisibleWidth = 265;
constexpr int kVisibleHeight = 177;
constexpr std::int32_t kSavedDpi = 72;
constexpr std::size_t kGenerateRowsPerWrite = 64;

// The image is only as large as the visible part, so whatever the picture paints beyond it is
// clipped. The painter is ended before the pixels are handed to DoNotOptimize, which keeps the
// compiler from dropping the drawing as unused work.
void DrawVisibleCorner(const TPicture& picture) {
    QImage image(kVisibleWidth, kVisibleHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    picture.Graphic()->Draw(painter, QPoint(0, 0));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
}

// Each iteration builds a new TPicture, so the measured time covers loading, the DPI read, the
// first drawing and also the picture's destruction at the end of the loop body.
void Open(benchmark::State& state, const QString& file) {
    for (auto _ : state) {
        TPicture picture;
        picture.LoadFromFile(file);
        benchmark::DoNotOptimize(bmpdpi::GetGraphicDpi(*picture.Graphic()));
        DrawVisibleCorner(picture);
    }
}

// Loading happens once, before the loop, and stays out of the measured time. Every iteration
// overwrites the same output file.
void AddSave(benchmark::State& state, const QString& file, const QString& output) {
    TPicture picture;
    picture.LoadFromFile(file);
    for (auto _ : state) {
        // Each save starts with no dirty pages, as the shell-level runs of cp do.
        state.PauseTiming();
        ::sync();
        state.ResumeTiming();
        bmpdpi::SetGraphicDpi(*picture.Graphic(), kSavedDpi);
        picture.SaveToFile(output);
    }
    // The output lies in the benchmark folder and ends in .bmp, so a copy left behind would be
    // listed as one more input by the next run.
    QFile::remove(output);
}

void Draw(benchmark::State& state, const QString& file) {
    TPicture picture;
    picture.LoadFromFile(file);
    for (auto _ : state) {
        DrawVisibleCorner(picture);
    }
}

// A 24-bit bottom-up BMP whose pixels vary, written in bounded pieces.
int Generate(long width, long height, const char* path) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 gives 15 bytes of pixels, and (15
    // + 3) / 4 * 4 = 16.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * 3 + 3) / 4 * 4;
    const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(height);
    std::vector<std::uint8_t> header(54, 0);
    // Stores the low 32 bits of the value, least significant byte first, whatever the host's byte
    // order: 3780 (0x0EC4) becomes C4 0E 00 00.
    auto put32 = [&](std::size_t offset, std::uint64_t value) {
        for (std::size_t index = 0; index < 4; ++index) {
            header[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
        }
    };
    header[0] = 'B';
    header[1] = 'M';
    put32(2, 54 + pixelBytes);
    // The pixels follow the 14-byte file header and the 40-byte info header directly, hence 54.
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint64_t>(width));
    // A positive height is what marks the rows as stored bottom-up.
    put32(22, static_cast<std::uint64_t>(height));
    header[26] = 1;
    header[28] = 24;
    put32(34, pixelBytes);
    // Pixels per metre: 3780 * 0.0254 is about 96 DPI, which differs from the kSavedDpi that
    // window-once sets.
    put32(38, 3780);
    put32(42, 3780);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "wb"), &std::fclose);
    if (!file || std::fwrite(header.data(), 1, header.size(), file.get()) != header.size()) {
        std::perror(path);
        return 1;
    }
    std::vector<std::uint8_t> rows(stride * kGenerateRowsPerWrite);
    for (long row = 0; row < height; row += static_cast<long>(kGenerateRowsPerWrite)) {
        // The last piece may be shorter: a height of 150 is written as 64, 64 and 22 rows.
        const long count = std::min<long>(static_cast<long>(kGenerateRowsPerWrite), height - row);
        for (long inner = 0; inner < count; ++inner) {
            for (std::uint64_t at = 0; at < stride; ++at) {
                // The value depends on the row's number in the whole file, so the pattern does not
                // restart with each piece. Row 65, byte 2 gives 14 + 845 = 859, stored as 91.
                rows[static_cast<std::size_t>(inner) * stride + at] = static_cast<std::uint8_t>(
                    at * 7 + static_cast<std::uint64_t>(row + inner) * 13);
            }
        }
        const std::size_t bytes = static_cast<std::size_t>(count) * stride;
        if (std::fwrite(rows.data(), 1, bytes, file.get()) != bytes) {
            std::perror(path);
            return 1;
        }
    }
    // Buffered bytes may reach the disk only on closing, so the result of fclose decides success.
    // Releasing the pointer first keeps its deleter from closing the file a second time.
    return std::fclose(file.release()) == 0 ? 0 : 1;
}

// Runs each step of the window's path once, without the benchmark library's repetitions; a
// bmpdpi::Error passes through to main, which prints it and returns 1.
int WindowOnce(const QString& input, const QString& output) {
    TPicture picture;
    picture.LoadFromFile(input);
    std::cout << "dpi " << bmpdpi::GetGraphicDpi(*picture.Graphic()) << "\n";
    DrawVisibleCorner(picture);
    bmpdpi::SetGraphicDpi(*picture.Graphic(), kSavedDpi);
    picture.SaveToFile(output);
    return 0;
}

std::string SizeName(qint64 bytes) {
    constexpr qint64 kMiB = 1 << 20;
    // Adding half a unit rounds to the nearest MiB: 1.5 MiB becomes "2MB", and anything under half
    // a MiB "0MB".
    return std::to_string((bytes + kMiB / 2) / kMiB) + "MB";
}

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this when the application object is constructed, so it must be set before that; no
    // display is needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 5 && std::strcmp(argv[1], "generate") == 0) {
        return Generate(std::atol(argv[2]), std::atol(argv[3]), argv[4]);
    }
    // Qt gets a count of its own, showing it the program name alone, so the benchmark flags stay
    // in argv for benchmark::Initialize. QGuiApplication keeps a reference to the count, which
    // must therefore outlive it.
    int qtArgc = 1;
    QGuiApplication application(qtArgc, argv);
    try {
        if (argc == 4 && std::strcmp(argv[1], "window-once") == 0) {
            return WindowOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
        }
        const QByteArray folderName = qgetenv("BMPDPI_BENCH_DIR");
        if (folderName.isEmpty()) {
            std::cerr << "Set BMPDPI_BENCH_DIR to a folder of large BMP files "
                         "(scripts/benchmark.sh makes them).\n";
            return 2;
        }
        const QDir folder(QString::fromLocal8Bit(folderName));
        // QDir::Size puts the largest file first; reversed, the benchmarks run from the smallest
        // file to the largest.
        const QFileInfoList files =
            folder.entryInfoList({"*.bmp"}, QDir::Files, QDir::Size | QDir::Reversed);
        for (const QFileInfo& info : files) {
            const QString path = info.absoluteFilePath();
            const std::string size = SizeName(info.size());
            const QString output = folder.filePath("window-saved-" + info.fileName());
            benchmark::RegisterBenchmark(("Open/" + size).c_str(), Open, path)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("AddSave/" + size).c_str(), AddSave, path, output)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("Draw/" + size).c_str(), Draw, path)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
        // By now the benchmarks are registered, and the flags parsed here, such as a name filter,
        // choose among them when they run.
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const bmpdpi::Error& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
