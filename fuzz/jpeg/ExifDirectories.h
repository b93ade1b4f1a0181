// The bytes of every EXIF block of a JPEG that a plan may not write: each block's header, every
// directory of IFD0's chain (IFD1, the thumbnail's, among them) and of the Exif, GPS and
// interoperability sub-directories, and every value they keep outside their entries; and the few
// it may write: IFD0's XResolution and YResolution values (and the offset fields pointing at
// them, should a value be written anew elsewhere) and its ResolutionUnit's value field (SHORT or
// LONG).
// Read here on its own terms, not with the TIFF module, so that the fuzz target checks the
// module against a second reading.

#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace bmpdpi::fuzzing {

struct ByteSpan {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // one past the last byte
    bool Contains(std::uint64_t at) const { return at >= begin && at < end; }
};

struct ExifBytes {
    std::vector<ByteSpan> blocks;      // each EXIF block's TIFF data, in the file
    std::vector<ByteSpan> protect;     // structure and values a plan must leave alone
    std::vector<ByteSpan> resolution;  // IFD0's resolution values, which a plan may write
};

class ExifReader {
  public:
    ExifReader(const std::vector<std::uint8_t>& file, std::uint64_t begin, std::uint64_t end)
        : file_(file), begin_(begin), end_(end) {}

    void Read(ExifBytes& found) {
        if (end_ - begin_ < 8) {
            return;
        }
        const std::uint8_t first = file_[begin_];
        if ((first != 'I' && first != 'M') || file_[begin_ + 1] != first) {
            return;
        }
        bigEndian_ = first == 'M';
        if (U16(2) != 42) {
            return;
        }
        found.blocks.push_back({begin_, end_});
        found.protect.push_back({begin_, begin_ + 8});
        std::vector<std::pair<std::uint64_t, bool>> pending{{U32(4), true}};
        std::set<std::uint64_t> seen;
        // IFD0 first, then the chain after it and the sub-directories; at most 64 in all.
        while (!pending.empty() && seen.size() < 64) {
            const auto [offset, chain] = pending.front();
            pending.erase(pending.begin());
            if (offset == 0 || !seen.insert(offset).second) {
                continue;
            }
            ReadDirectory(offset, chain, seen.size() == 1, found, pending);
        }
    }

  private:
    bool Fits(std::uint64_t offset, std::uint64_t size) const {
        return offset <= end_ - begin_ && size <= end_ - begin_ - offset;
    }
    std::uint32_t U16(std::uint64_t at) const {
        const std::uint32_t a = file_[begin_ + at];
        const std::uint32_t b = file_[begin_ + at + 1];
        return bigEndian_ ? a << 8 | b : b << 8 | a;
    }
    std::uint32_t U32(std::uint64_t at) const {
        return bigEndian_ ? U16(at) << 16 | U16(at + 2) : U16(at + 2) << 16 | U16(at);
    }
    static std::uint64_t TypeSize(std::uint32_t type) {
        static constexpr std::uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
        return type < sizeof kSizes ? kSizes[type] : 0;
    }

    void ReadDirectory(std::uint64_t offset, bool chain, bool ifd0, ExifBytes& found,
                       std::vector<std::pair<std::uint64_t, bool>>& pending) {
        if (!Fits(offset, 2)) {
            return;
        }
        const std::uint64_t count = U16(offset);
        if (!Fits(offset, 2 + count * 12 + 4)) {
            return;
        }
        const ByteSpan directory{begin_ + offset, begin_ + offset + 2 + count * 12 + 4};
        std::vector<ByteSpan> writable;  // IFD0's fields a plan may write
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t entry = offset + 2 + i * 12;
            const std::uint32_t tag = U16(entry);
            const std::uint32_t type = U16(entry + 2);
            const std::uint64_t size = TypeSize(type) * std::uint64_t{U32(entry + 4)};
            const bool resolution = ifd0 && (tag == 282 || tag == 283) && type == 5 && size == 8;
            // ResolutionUnit as SHORT, or as LONG, which some writers use.
            const bool unit =
                ifd0 && tag == 296 && ((type == 3 && size == 2) || (type == 4 && size == 4));
            if (resolution || unit) {
                writable.push_back({begin_ + entry + 8, begin_ + entry + 12});
            }
            if (size > 4 && Fits(U32(entry + 8), size)) {
                const ByteSpan value{begin_ + U32(entry + 8), begin_ + U32(entry + 8) + size};
                (resolution ? found.resolution : found.protect).push_back(value);
            }
            if ((tag == 34665 || tag == 34853 || tag == 40965) && size == 4) {
                pending.push_back({U32(entry + 8), false});
            }
        }
        // The directory, around the fields that may be written (in entry order).
        std::uint64_t from = directory.begin;
        for (const ByteSpan& field : writable) {
            found.resolution.push_back(field);
            found.protect.push_back({from, field.begin});
            from = field.end;
        }
        found.protect.push_back({from, directory.end});
        if (chain) {
            pending.push_back({U32(offset + 2 + count * 12), true});
        }
    }

    const std::vector<std::uint8_t>& file_;
    std::uint64_t begin_;
    std::uint64_t end_;
    bool bigEndian_ = false;
};

// The EXIF blocks of the APP1 "Exif\0\0" segments before the first SOS.
inline ExifBytes FindExifBytes(const std::vector<std::uint8_t>& jpeg) {
    ExifBytes found;
    std::uint64_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t code = jpeg[at + 1];
        if (code == 0xFF) {
            ++at;
            continue;
        }
        if (code == 0xDA) {
            break;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            at += 2;
            continue;
        }
        const std::uint64_t length = std::uint64_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        const std::uint64_t end = at + 2 + length;
        static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
        if (code == 0xE1 && length >= 8 && end <= jpeg.size() &&
            std::equal(std::begin(kExif), std::end(kExif),
                       jpeg.begin() + static_cast<long>(at + 4))) {
            ExifReader(jpeg, at + 10, end).Read(found);
        }
        at = end;
    }
    return found;
}

}  // namespace bmpdpi::fuzzing
