#pragma once

#include <cstdint>
#include <vector>

#include "stores/core/ByteSource.h"
#include "stores/tiff/TiffStructure.h"

// Small TIFF structures built in code for the tests: a header and one directory per page, each
// directory followed by the values that do not fit its entries.
namespace bmpdpi::stores::tiff::testing {

using Bytes = std::vector<std::uint8_t>;

struct TestEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    Bytes value;  // in the file's byte order; inline when it fits the value field
};

inline Bytes Encode(std::uint64_t value, std::size_t width, ByteOrder order) {
    Bytes bytes(width);
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t index = order == ByteOrder::kLittleEndian ? i : width - 1 - i;
        bytes[index] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

inline TestEntry ShortEntry(std::uint16_t tag, std::uint16_t value, ByteOrder order) {
    return TestEntry{tag, kTypeShort, 1, Encode(value, 2, order)};
}

inline TestEntry LongEntry(std::uint16_t tag, std::uint32_t value, ByteOrder order) {
    return TestEntry{tag, kTypeLong, 1, Encode(value, 4, order)};
}

inline TestEntry RationalEntry(std::uint16_t tag, std::uint32_t numerator,
                               std::uint32_t denominator, ByteOrder order) {
    Bytes value = Encode(numerator, 4, order);
    const Bytes low = Encode(denominator, 4, order);
    value.insert(value.end(), low.begin(), low.end());
    return TestEntry{tag, kTypeRational, 1, value};
}

// The three resolution entries of a page.
inline std::vector<TestEntry> ResolutionEntries(std::uint32_t xNumerator, std::uint32_t yNumerator,
                                                std::uint16_t unit, ByteOrder order) {
    return {RationalEntry(kTagXResolution, xNumerator, 1, order),
            RationalEntry(kTagYResolution, yNumerator, 1, order),
            ShortEntry(kTagResolutionUnit, unit, order)};
}

// pages[i] is written as given (entries in the given order), each directory followed by its
// external values, with a 16-byte strip of marker bytes after each page as its image data.
inline Bytes BuildTiff(ByteOrder order, bool bigTiff,
                       const std::vector<std::vector<TestEntry>>& pages) {
    const std::size_t offsetSize = bigTiff ? 8 : 4;
    Bytes file;
    if (order == ByteOrder::kLittleEndian) {
        file = {'I', 'I'};
    } else {
        file = {'M', 'M'};
    }
    const auto append = [&](const Bytes& bytes) {
        file.insert(file.end(), bytes.begin(), bytes.end());
    };
    append(Encode(bigTiff ? 43 : 42, 2, order));
    if (bigTiff) {
        append(Encode(8, 2, order));
        append(Encode(0, 2, order));
    }
    std::size_t link = file.size();
    append(Encode(0, offsetSize, order));
    for (std::size_t page = 0; page < pages.size(); ++page) {
        const auto& entries = pages[page];
        const std::size_t ifd = file.size();
        const Bytes ifdOffset = Encode(ifd, offsetSize, order);
        std::copy(ifdOffset.begin(), ifdOffset.end(), file.begin() + static_cast<long>(link));
        const std::size_t entrySize = bigTiff ? 20 : 12;
        const std::size_t ifdSize = (bigTiff ? 8 : 2) + entries.size() * entrySize + offsetSize;
        std::size_t external = ifd + ifdSize;
        Bytes externalValues;
        append(Encode(entries.size(), bigTiff ? 8 : 2, order));
        for (const TestEntry& entry : entries) {
            append(Encode(entry.tag, 2, order));
            append(Encode(entry.type, 2, order));
            append(Encode(entry.count, offsetSize, order));
            if (entry.value.size() <= offsetSize) {
                Bytes field = entry.value;
                field.resize(offsetSize);
                append(field);
            } else {
                append(Encode(external + externalValues.size(), offsetSize, order));
                externalValues.insert(externalValues.end(), entry.value.begin(), entry.value.end());
            }
        }
        link = file.size();
        append(Encode(0, offsetSize, order));
        append(externalValues);
        append(Bytes(16, static_cast<std::uint8_t>(0xA0 + page)));
    }
    return file;
}

// Where the value field of the first entry tagged tag lies in directory index of the chain
// (0-based).
inline std::size_t ValueFieldOf(const Bytes& file, std::size_t index, std::uint16_t tag) {
    const MemorySource source(file, "built");
    const TiffLayout layout = ReadTiffHeader(source, "TIFF file");
    const std::vector<Ifd> chain = ReadIfdChain(source, layout, "TIFF file");
    for (const IfdEntry& entry : chain.at(index).entries) {
        if (entry.tag == tag) {
            return static_cast<std::size_t>(entry.offset + layout.ValueFieldOffsetInEntry());
        }
    }
    return SIZE_MAX;
}

// Writes value at offset in the file's byte order, width bytes.
inline void Put(Bytes& file, std::size_t offset, std::uint64_t value, std::size_t width,
                ByteOrder order) {
    const Bytes bytes = Encode(value, width, order);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Appends bytes on a word boundary; returns where they start.
inline std::size_t AppendAligned(Bytes& file, const Bytes& bytes) {
    if (file.size() % 2 != 0) {
        file.push_back(0);
    }
    const std::size_t at = file.size();
    file.insert(file.end(), bytes.begin(), bytes.end());
    return at;
}

// A classic directory of entries given as tag, type, count and a 4-byte inline value field,
// with no next directory.
struct RawEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t field;
};
inline Bytes ClassicIfd(const std::vector<RawEntry>& entries, ByteOrder order) {
    Bytes bytes = Encode(entries.size(), 2, order);
    for (const RawEntry& entry : entries) {
        for (const Bytes& part : {Encode(entry.tag, 2, order), Encode(entry.type, 2, order),
                                  Encode(entry.count, 4, order), Encode(entry.field, 4, order)}) {
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
    }
    const Bytes next = Encode(0, 4, order);
    bytes.insert(bytes.end(), next.begin(), next.end());
    return bytes;
}

}  // namespace bmpdpi::stores::tiff::testing
