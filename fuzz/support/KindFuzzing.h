// Where the picture data of the kinds added after PNG and JPEG lies, found by a small walk
// independent of the modules' own, for StoreFuzzing.h's PlanApplyAndRereadKeeping: WebP's
// bitstream chunks, PSD's layer and image sections, JPEG 2000's codestream boxes.

#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "fuzz/support/StoreFuzzing.h"

namespace bmpdpi::fuzzing {

inline std::uint64_t Big32(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    return std::uint64_t{bytes[at]} << 24 | std::uint64_t{bytes[at + 1]} << 16 |
           std::uint64_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

inline std::uint64_t Little32(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    return std::uint64_t{bytes[at + 3]} << 24 | std::uint64_t{bytes[at + 2]} << 16 |
           std::uint64_t{bytes[at + 1]} << 8 | bytes[at];
}

inline bool TypeIs(const std::vector<std::uint8_t>& bytes, std::uint64_t at, const char* type) {
    return at + 4 <= bytes.size() &&
           std::equal(type, type + 4, bytes.begin() + static_cast<long>(at));
}

// The payloads of a WebP file's bitstream, alpha and animation frame chunks.
inline std::vector<Range> WebpPictureRanges(const std::vector<std::uint8_t>& webp) {
    std::vector<Range> ranges;
    for (std::uint64_t at = 12; at + 8 <= webp.size();) {
        const std::uint64_t size = Little32(webp, at + 4);
        for (const char* type : {"VP8 ", "VP8L", "ALPH", "ANMF"}) {
            if (TypeIs(webp, at, type)) {
                ranges.push_back({at + 8, std::min<std::uint64_t>(at + 8 + size, webp.size())});
            }
        }
        at += 8 + size + size % 2;
    }
    return ranges;
}

// Everything after a PSD file's image resources section: layers, masks and the image data.
inline std::vector<Range> PsdPictureRanges(const std::vector<std::uint8_t>& psd) {
    if (psd.size() < 30) {
        return {};
    }
    const std::uint64_t resourcesLength = 26 + 4 + Big32(psd, 26);
    if (resourcesLength + 4 > psd.size()) {
        return {};
    }
    const std::uint64_t end = resourcesLength + 4 + Big32(psd, resourcesLength);
    return {{std::min<std::uint64_t>(end, psd.size()), psd.size()}};
}

// The content of a JPEG 2000 file's top-level codestream boxes.
inline std::vector<Range> Jp2PictureRanges(const std::vector<std::uint8_t>& jp2) {
    std::vector<Range> ranges;
    for (std::uint64_t at = 0; at + 8 <= jp2.size();) {
        std::uint64_t size = Big32(jp2, at);
        std::uint64_t header = 8;
        if (size == 1 && at + 16 <= jp2.size()) {
            size = Big32(jp2, at + 8) << 32 | Big32(jp2, at + 12);
            header = 16;
        } else if (size == 0) {
            size = jp2.size() - at;
        }
        if (size < header) {
            break;
        }
        if (TypeIs(jp2, at + 4, "jp2c")) {
            ranges.push_back({at + header, std::min<std::uint64_t>(at + size, jp2.size())});
        }
        at += size;
    }
    return ranges;
}

}  // namespace bmpdpi::fuzzing
