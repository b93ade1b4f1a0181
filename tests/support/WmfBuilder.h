/*
 * Assembles Windows metafiles in memory as little-endian bytes. Add and AddBytes append records to
 * one buffer and return the builder for chaining; Build wraps a copy of that buffer in headers and
 * an end record, leaving the builder free to be extended or built again. Sizes and the placeable
 * checksum are computed from what was added, so a broken file is made by editing the finished
 * bytes. MakePackedDib24 uses the same byte writers to make bitmaps that AddBytes can embed.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace bmpdpi::test {

// Builds Windows metafiles record by record, with or without the placeable header.
class WmfBuilder {
  public:
    // A record of the given function with 16-bit parameter words.
    WmfBuilder& Add(std::uint16_t function, std::initializer_list<int> words) {
        return Add(function, std::vector<int>(words));
    }
    // The size is counted in 16-bit words and includes its own two words and the function word, so
    // one parameter gives 4. Negative parameters wrap to two's complement: -1 is stored as 0xFFFF.
    WmfBuilder& Add(std::uint16_t function, const std::vector<int>& words) {
        Put32(records_, static_cast<std::uint32_t>(3 + words.size()));
        Put16(records_, function);
        for (int word : words) {
            Put16(records_, static_cast<std::uint16_t>(word));
        }
        return *this;
    }
    // Raw bytes (padded to a word) appended as parameters.
    WmfBuilder& AddBytes(std::uint16_t function, const std::vector<int>& wordsBefore,
                         const std::vector<std::uint8_t>& bytes) {
        std::vector<int> words = wordsBefore;
        // Bytes 1, 2, 3 become the words 0x0201 and 0x0003: the first byte of a pair is the low
        // half, and an odd last byte gets a zero above it.
        for (std::size_t index = 0; index < bytes.size(); index += 2) {
            const int low = bytes[index];
            const int high = index + 1 < bytes.size() ? bytes[index + 1] : 0;
            words.push_back(low | high << 8);
        }
        return Add(function, words);
    }

    // The file: placeable header (bounds in logical units, unitsPerInch) when given, the
    // standard header, the records and META_EOF.
    std::vector<std::uint8_t> Build(std::optional<std::vector<int>> bounds = {{0, 0, 100, 100}},
                                    int unitsPerInch = 96, std::uint16_t objects = 16) const {
        std::vector<std::uint8_t> file;
        if (bounds) {
            Put32(file, 0x9AC6CDD7);
            Put16(file, 0);
            for (int value : *bounds) {
                Put16(file, static_cast<std::uint16_t>(value));
            }
            Put16(file, static_cast<std::uint16_t>(unitsPerInch));
            Put32(file, 0);
            std::uint16_t checksum = 0;
            // The checksum is the XOR of the ten words already written, so it has to come last;
            // with it the placeable header is 22 bytes long.
            for (std::size_t word = 0; word < 10; ++word) {
                checksum ^= static_cast<std::uint16_t>(file[word * 2] | file[word * 2 + 1] << 8);
            }
            Put16(file, checksum);
        }
        // In words: 9 for the standard header, the records, and 3 for the end record. The
        // placeable header is not counted.
        const std::size_t totalWords = 9 + records_.size() / 2 + 3;
        Put16(file, 1);
        Put16(file, 9);
        Put16(file, 0x0300);
        Put32(file, static_cast<std::uint32_t>(totalWords));
        Put16(file, objects);
        Put32(file, 0);
        Put16(file, 0);
        file.insert(file.end(), records_.begin(), records_.end());
        Put32(file, 3);
        Put16(file, 0);
        return file;
    }

    static void Put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    static void Put32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
        Put16(bytes, static_cast<std::uint16_t>(value));
        Put16(bytes, static_cast<std::uint16_t>(value >> 16));
    }

  private:
    std::vector<std::uint8_t> records_;
};

// A packed 24-bit DIB (BITMAPINFOHEADER and bottom-up rows) of width x height pixels, each
// pixel's colour from colourAt(x, y) as 0xRRGGBB with y counted from the top.
template <typename ColourAt>
std::vector<std::uint8_t> MakePackedDib24(int width, int height, ColourAt colourAt) {
    std::vector<std::uint8_t> dib;
    WmfBuilder::Put32(dib, 40);
    WmfBuilder::Put32(dib, static_cast<std::uint32_t>(width));
    WmfBuilder::Put32(dib, static_cast<std::uint32_t>(height));
    WmfBuilder::Put16(dib, 1);
    WmfBuilder::Put16(dib, 24);
    for (int index = 0; index < 6; ++index) {
        WmfBuilder::Put32(dib, 0);
    }
    // Rows are padded to a multiple of four bytes: 2 pixels take 6 bytes and a stride of 8.
    const int stride = (width * 3 + 3) / 4 * 4;
    for (int row = height - 1; row >= 0; --row) {
        std::vector<std::uint8_t> line(static_cast<std::size_t>(stride), 0);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t colour = colourAt(x, row);
            // DIB pixels are stored blue, green, red, so the low byte of 0xRRGGBB goes first.
            line[static_cast<std::size_t>(x * 3)] = static_cast<std::uint8_t>(colour);
            line[static_cast<std::size_t>(x * 3 + 1)] = static_cast<std::uint8_t>(colour >> 8);
            line[static_cast<std::size_t>(x * 3 + 2)] = static_cast<std::uint8_t>(colour >> 16);
        }
        dib.insert(dib.end(), line.begin(), line.end());
    }
    return dib;
}

}  // namespace bmpdpi::test
