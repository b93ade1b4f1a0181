// Run-length encoded pixel data (RLE8, RLE4 and OS/2's RLE24), decoded one region at a time.
//
// The data is a sequence of two-byte codes, read from the bottom row up. A first byte n > 0 is a
// run of n pixels of one value (for RLE4 two alternating 4-bit indexes; for RLE24 the run's
// colour follows as three bytes). A first byte 0 is an escape: 0 ends the row, 1 ends the
// picture, 2 moves right and up by the next two bytes, and n >= 3 is an absolute run of n
// pixels stored as they are, padded to a 16-bit boundary.
//
// Real files end early, skip pixels with deltas, and break off mid-run. Pixels that no code
// writes are transparent, as the file did not paint them: that is what deltas are for (sprites
// over a background) and it keeps a picture cut short from looking as if it were whole. Pixels
// of a run past the row's right edge are dropped; a delta or row end past the top row, the end
// of the data, or a code cut short ends the picture. The pass reads each byte at most once,
// writes only pixels inside the region and stops at the region's top row, so its cost is
// bounded by the data's size plus the region's, whatever the header claims.

#include <algorithm>
#include <cstring>

#include "formats/bmp/BmpFormat.h"

namespace bmpdpi::bmp {

namespace {

constexpr std::uint8_t kEscape = 0;
constexpr std::uint8_t kEndOfLine = 0;
constexpr std::uint8_t kEndOfBitmap = 1;
constexpr std::uint8_t kDelta = 2;

}  // namespace

void BmpDecoder::DecodeRunLength(PixelRect region, std::uint32_t* out,
                                 std::size_t strideInPixels) const {
    for (std::int32_t row = 0; row < region.height; ++row) {
        std::fill_n(out + static_cast<std::size_t>(row) * strideInPixels,
                    static_cast<std::size_t>(region.width), 0u);
    }
    const auto data =
        file_.subspan(info_.pixelDataOffset, static_cast<std::size_t>(info_.pixelDataSize));
    const std::int64_t width = info_.width;
    const std::int64_t height = info_.height;
    // Rows of the file are counted from the bottom; the region's rows from the top.
    const std::int64_t lowestFileRow = height - region.y - region.height;
    const std::int64_t highestFileRow = height - 1 - region.y;
    const std::int64_t firstColumn = region.x;
    const std::int64_t endColumn = static_cast<std::int64_t>(region.x) + region.width;

    std::int64_t x = 0;
    std::int64_t fileRow = 0;
    std::size_t at = 0;

    // Writes count pixels from column x on, colourAt(i) giving the i-th; only those inside the
    // region and the row are computed.
    auto emit = [&](std::int64_t count, auto colourAt) {
        if (fileRow >= lowestFileRow && fileRow <= highestFileRow) {
            const std::int64_t from = std::max(x, firstColumn);
            const std::int64_t to = std::min({x + count, endColumn, width});
            std::uint32_t* target =
                out + static_cast<std::size_t>(highestFileRow - fileRow) * strideInPixels;
            for (std::int64_t column = from; column < to; ++column) {
                target[column - firstColumn] = colourAt(column - x);
            }
        }
        x += count;
    };
    auto index = [&](std::uint32_t value) { return palette_[value & (palette_.size() - 1)]; };
    auto rgb = [](const std::uint8_t* bytes) {
        return 0xFF000000u | static_cast<std::uint32_t>(bytes[2]) << 16 |
               static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[0];
    };
    const PixelEncoding encoding = info_.encoding;

    while (at + 2 <= data.size() && fileRow <= highestFileRow) {
        const std::uint8_t first = data[at];
        const std::uint8_t second = data[at + 1];
        at += 2;
        if (first != kEscape) {
            if (encoding == PixelEncoding::Rle8) {
                const std::uint32_t colour = index(second);
                emit(first, [&](std::int64_t) { return colour; });
            } else if (encoding == PixelEncoding::Rle4) {
                const std::uint32_t colours[2] = {index(second >> 4u), index(second & 0x0Fu)};
                emit(first, [&](std::int64_t i) { return colours[i & 1]; });
            } else {
                // RLE24: the count is followed by blue (already read), green and red.
                if (at + 2 > data.size()) {
                    break;
                }
                const std::uint8_t bytes[3] = {second, data[at], data[at + 1]};
                at += 2;
                const std::uint32_t colour = rgb(bytes);
                emit(first, [&](std::int64_t) { return colour; });
            }
            continue;
        }
        if (second == kEndOfLine) {
            x = 0;
            ++fileRow;
            if (fileRow >= height) {
                break;
            }
            continue;
        }
        if (second == kEndOfBitmap) {
            break;
        }
        if (second == kDelta) {
            if (at + 2 > data.size()) {
                break;
            }
            x += data[at];
            fileRow += data[at + 1];
            at += 2;
            if (fileRow >= height) {
                break;
            }
            continue;
        }
        // An absolute run of `second` pixels; a run cut short by the end of the data still
        // shows the pixels it has.
        const std::size_t count = second;
        const std::size_t bytesPerRun = encoding == PixelEncoding::Rle8   ? count
                                        : encoding == PixelEncoding::Rle4 ? (count + 1) / 2
                                                                          : count * 3;
        const std::size_t availableBytes = std::min(bytesPerRun, data.size() - at);
        const std::size_t availablePixels = encoding == PixelEncoding::Rle8   ? availableBytes
                                            : encoding == PixelEncoding::Rle4 ? availableBytes * 2
                                                                              : availableBytes / 3;
        const std::size_t pixels = std::min(count, availablePixels);
        const std::uint8_t* run = data.data() + at;
        if (encoding == PixelEncoding::Rle8) {
            emit(static_cast<std::int64_t>(pixels), [&](std::int64_t i) { return index(run[i]); });
        } else if (encoding == PixelEncoding::Rle4) {
            emit(static_cast<std::int64_t>(pixels), [&](std::int64_t i) {
                const std::uint8_t pair = run[i / 2];
                return index((i & 1) == 0 ? pair >> 4u : pair & 0x0Fu);
            });
        } else {
            emit(static_cast<std::int64_t>(pixels),
                 [&](std::int64_t i) { return rgb(run + i * 3); });
        }
        if (pixels < count) {
            break;
        }
        at += (bytesPerRun + 1) & ~std::size_t{1};
    }
}

}  // namespace bmpdpi::bmp
