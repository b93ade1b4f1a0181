#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace bmpdpi::test {

// Builds enhanced metafiles record by record. The header describes a square picture, 96 x 96
// pixels unless told, on a reference device of 96 pixels per inch, so that one logical unit is
// one picture pixel.
class EmfBuilder {
  public:
    EmfBuilder& Add(std::uint32_t type, std::initializer_list<std::int64_t> words) {
        return Add(type, std::vector<std::int64_t>(words));
    }
    EmfBuilder& Add(std::uint32_t type, const std::vector<std::int64_t>& words) {
        Put(records_, type);
        Put(records_, static_cast<std::uint32_t>(8 + 4 * words.size()));
        for (std::int64_t word : words) {
            Put(records_, static_cast<std::uint32_t>(word));
        }
        ++count_;
        return *this;
    }
    // A record whose data ends with a BITMAPINFO and bits; infoAt and bitsAt name the words that
    // receive (offset, size) of each, counted from the record's start.
    EmfBuilder& AddWithDib(std::uint32_t type, std::vector<std::int64_t> words, std::size_t infoAt,
                           std::size_t bitsAt, const std::vector<std::uint8_t>& packedDib) {
        const std::size_t infoSize = 40;
        const std::size_t fixed = 8 + 4 * words.size();
        words[infoAt] = static_cast<std::int64_t>(fixed);
        words[infoAt + 1] = static_cast<std::int64_t>(infoSize);
        words[bitsAt] = static_cast<std::int64_t>(fixed + infoSize);
        words[bitsAt + 1] = static_cast<std::int64_t>(packedDib.size() - infoSize);
        std::vector<std::uint8_t> data = packedDib;
        while (data.size() % 4 != 0) {
            data.push_back(0);
        }
        Put(records_, type);
        Put(records_, static_cast<std::uint32_t>(fixed + data.size()));
        for (std::int64_t word : words) {
            Put(records_, static_cast<std::uint32_t>(word));
        }
        records_.insert(records_.end(), data.begin(), data.end());
        ++count_;
        return *this;
    }

    // sidePixels should be a multiple of 96 for the frame, in 0.01 mm, to be exact.
    std::vector<std::uint8_t> Build(std::uint32_t sidePixels = 96) const {
        const std::uint32_t frameSide = sidePixels * 2540 / 96;
        std::vector<std::uint8_t> file;
        Put(file, 1);
        Put(file, 88);
        for (std::uint32_t value : {0u, 0u, sidePixels - 1, sidePixels - 1}) {
            Put(file, value);  // rclBounds
        }
        for (std::uint32_t value : {0u, 0u, frameSide, frameSide}) Put(file, value);  // rclFrame
        Put(file, 0x464D4520);
        Put(file, 0x10000);
        const auto total = static_cast<std::uint32_t>(88 + records_.size() + 20);
        Put(file, total);
        Put(file, static_cast<std::uint32_t>(count_ + 2));
        Put(file, 16);  // nHandles, sReserved
        Put(file, 0);
        Put(file, 0);
        Put(file, 0);
        for (std::uint32_t value : {960u, 960u, 254u, 254u}) Put(file, value);
        file.insert(file.end(), records_.begin(), records_.end());
        for (std::uint32_t value : {14u, 20u, 0u, 16u, 20u}) Put(file, value);  // EMR_EOF
        return file;
    }

    static void Put(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }

  private:
    std::vector<std::uint8_t> records_;
    std::size_t count_ = 0;
};

// Two 16-bit coordinates in one word, x first.
inline std::int64_t Point16(int x, int y) {
    return static_cast<std::uint16_t>(x) | static_cast<std::int64_t>(static_cast<std::uint16_t>(y))
                                               << 16;
}

inline std::int64_t Float(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

}  // namespace bmpdpi::test
