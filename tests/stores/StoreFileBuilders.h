#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "PngBuilder.h"
#include "TiffBuilder.h"
#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"

// PNG and JPEG files built in code for the store tests, fuzz seeds aside: each layout the
// modules must handle, around real compressed data.
namespace bmpdpi::stores::testing {

using Bytes = std::vector<std::uint8_t>;
using tiff::ByteOrder;

inline Bytes ReadTestData(const std::string& relativePath) {
    std::ifstream in(std::string(BMPDPI_TEST_DATA_DIR) + "/" + relativePath, std::ios::binary);
    if (!in) {
        throw std::runtime_error("missing test file " + relativePath);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

inline Bytes BigEndian(std::uint64_t value, std::size_t width) {
    return tiff::testing::Encode(value, width, ByteOrder::kBigEndian);
}

// Bytes in memory that count what the parsers read of them.
class CountingSource final : public ByteSource {
  public:
    CountingSource(std::span<const std::uint8_t> bytes, std::string name)
        : bytes_(bytes), name_(std::move(name)) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    const std::string& Name() const override { return name_; }

    mutable std::size_t reads = 0;
    mutable std::uint64_t bytesRead = 0;
    // One past the last byte any read reached.
    mutable std::uint64_t furthestByte = 0;

  protected:
    void DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const override {
        ++reads;
        bytesRead += bytes.size();
        furthestByte = std::max<std::uint64_t>(furthestByte, offset + bytes.size());
        std::memcpy(bytes.data(), bytes_.data() + offset, bytes.size());
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

// --- PNG: the chunks and the picture from the tests' one PNG builder (tests/support).

using bmpdpi::test::BuildPng;
using bmpdpi::test::kPngHeight;
using bmpdpi::test::kPngWidth;
using bmpdpi::test::PhysChunk;
using bmpdpi::test::PngChunk;
using bmpdpi::test::PngImageData;

// An IFD0 with the three resolution tags, and an IFD1 with the thumbnail's own (72 dpi).
inline Bytes ExifBlock(ByteOrder order, std::uint32_t xDpi, std::uint32_t yDpi,
                       std::uint16_t unit = tiff::kUnitInch) {
    return tiff::testing::BuildTiff(order, false,
                                    {tiff::testing::ResolutionEntries(xDpi, yDpi, unit, order),
                                     tiff::testing::ResolutionEntries(72, 72, 2, order)});
}

// A zlib stream of bytes.
inline Bytes Deflated(const Bytes& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes compressed(size);
    compress(compressed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()));
    compressed.resize(size);
    return compressed;
}

inline Bytes Inflated(const Bytes& compressed, std::size_t size) {
    Bytes inflated(size);
    uLongf got = size;
    uncompress(inflated.data(), &got, compressed.data(), static_cast<uLong>(compressed.size()));
    inflated.resize(got);
    return inflated;
}

// The text of a raw profile as ImageMagick and exiv2 write it: a line break, the name, the
// length right-aligned to 8 characters, then the bytes in lower-case hex, 72 digits a line.
inline Bytes RawProfileText(const std::string& name, const Bytes& bytes) {
    std::string length = std::to_string(bytes.size());
    length.insert(0, length.size() < 8 ? 8 - length.size() : 0, ' ');
    std::string text = "\n" + name + "\n" + length + "\n";
    const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
        if ((i + 1) % 36 == 0 || i + 1 == bytes.size()) {
            text += '\n';
        }
    }
    return Bytes(text.begin(), text.end());
}

// A tEXt, zTXt or iTXt chunk (iTXt compressed when compressedItxt) keyed keyword, holding text.
inline Bytes TextChunk(const std::string& type, const std::string& keyword, const Bytes& text,
                       bool compressedItxt = false) {
    Bytes data(keyword.begin(), keyword.end());
    data.push_back(0);
    if (type == "zTXt") {
        data.push_back(0);
        Append(data, Deflated(text));
    } else if (type == "iTXt") {
        Append(data, {static_cast<std::uint8_t>(compressedItxt ? 1 : 0), 0, 0, 0});
        Append(data, compressedItxt ? Deflated(text) : text);
    } else {
        Append(data, text);
    }
    return PngChunk(type, data);
}

// "Exif\0\0" and an EXIF block, as exiv2 writes a raw profile named exif.
inline Bytes ExifWithIdentifier(const Bytes& block) {
    Bytes bytes{'E', 'x', 'i', 'f', 0, 0};
    Append(bytes, block);
    return bytes;
}

// A raw EXIF profile in a chunk of the given type, as exiv2 writes it (zTXt, "Exif\0\0") or as
// ImageMagick does (the block alone).
inline Bytes RawExifChunk(const std::string& type, std::uint32_t dpi, bool identifier = true,
                          const std::string& name = "exif") {
    const Bytes block = ExifBlock(ByteOrder::kLittleEndian, dpi, dpi);
    return TextChunk(type, "Raw profile type " + name,
                     RawProfileText(name, identifier ? ExifWithIdentifier(block) : block));
}

// --- JPEG

inline Bytes JpegSegment(std::uint8_t marker, const Bytes& payload) {
    Bytes segment{0xFF, marker};
    Append(segment, BigEndian(payload.size() + 2, 2));
    Append(segment, payload);
    return segment;
}

inline Bytes JfifSegment(std::uint8_t units, std::uint16_t x, std::uint16_t y) {
    Bytes payload{'J', 'F', 'I', 'F', 0, 1, 2, units};
    Append(payload, BigEndian(x, 2));
    Append(payload, BigEndian(y, 2));
    Append(payload, {0, 0});
    return JpegSegment(0xE0, payload);
}

// A JFIF segment whose identifier lacks its zero byte ("JFIF" and 0x01, then the version):
// Pillow reads it at dpi per inch, libjpeg's readers and exiftool skip it.
inline Bytes JfifWithoutZeroSegment(std::uint16_t dpi) {
    Bytes payload{'J', 'F', 'I', 'F', 1, 1, 2, 1};
    Append(payload, BigEndian(dpi, 2));
    Append(payload, BigEndian(dpi, 2));
    Append(payload, {0, 0});
    return JpegSegment(0xE0, payload);
}

inline Bytes ExifSegment(const Bytes& block) {
    Bytes payload{'E', 'x', 'i', 'f', 0, 0};
    Append(payload, block);
    return JpegSegment(0xE1, payload);
}

// An APP1 segment of identifier, then block: an EXIF segment with another identifier.
inline Bytes App1Segment(const std::string& identifier, const Bytes& block) {
    Bytes payload(identifier.begin(), identifier.end());
    Append(payload, block);
    return JpegSegment(0xE1, payload);
}

// Identifiers that some readers take for EXIF's "Exif\0\0" and others do not: exiftool reads
// "Exif" in any case, a zero and any byte after up to four bytes of anything; Pillow reads
// "Exif\0" and any byte; vips "Exif" and anything.
inline std::vector<std::string> ExifLikeIdentifiers() {
    using namespace std::string_literals;
    return {"exif\0\0"s, "EXIF\0\0"s, "Exif\0x"s,      "Exif\0\xFF"s,  "Exif\0"s,
            "Exif"s,     "Exif  "s,   "\0\0Exif\0\0"s, "abcdExif\0\0"s};
}

// text with each byte outside printable ASCII as \xNN, for a test's trace.
inline std::string PrintableText(const std::string& text) {
    std::string printable;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            printable += c;
        } else {
            constexpr char kDigits[] = "0123456789ABCDEF";
            printable += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
        }
    }
    return printable;
}

inline std::string XmpPacketText(const std::string& description, std::size_t padding) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
           description + "</rdf:RDF></x:xmpmeta>" + std::string(padding, ' ') +
           "<?xpacket end=\"w\"?>";
}

inline std::string XmpAttributes(const std::string& x, const std::string& y,
                                 const std::string& unit) {
    return "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
           "tiff:XResolution=\"" +
           x + "\" tiff:YResolution=\"" + y + "\" tiff:ResolutionUnit=\"" + unit + "\"/>";
}

inline std::string XmpElements(const std::string& x, const std::string& y,
                               const std::string& unit) {
    return "<rdf:Description rdf:about=\"\" xmlns:t=\"http://ns.adobe.com/tiff/1.0/\">"
           "<t:XResolution>" +
           x + "</t:XResolution>\n <t:YResolution>" + y + "</t:YResolution><t:ResolutionUnit>" +
           unit + "</t:ResolutionUnit></rdf:Description>";
}

inline Bytes XmpSegment(const std::string& packet) {
    const std::string identifier("http://ns.adobe.com/xap/1.0/\0", 29);
    Bytes payload(identifier.begin(), identifier.end());
    payload.insert(payload.end(), packet.begin(), packet.end());
    return JpegSegment(0xE1, payload);
}

// Identifiers, in place of "http://ns.adobe.com/xap/1.0/\0", that exiftool still reads an XMP
// packet after: any that starts with "http" or "XMP\0", and any at all before "<?xpacket".
inline std::vector<std::string> XmpLikeIdentifiers() {
    using namespace std::string_literals;
    return {"http://ns.adobe.com/xap/1.0/"s,   "http://ns.adobe.com/xap/1.0/ "s,
            "HTTP://NS.ADOBE.COM/XAP/1.0/\0"s, "XMP\0"s,
            "http://example.com/\0"s,          "ABC\0"s};
}

// Image resources (46 bytes): an IPTC resource (0x0404), then from byte 16 ResolutionInfo with a
// resource name; its data starts at byte 30 (hRes 30-33, hResUnit 34-35, vRes 38-41, vResUnit
// 42-43).
inline Bytes PhotoshopResources(std::uint32_t hResFixed, std::uint16_t hUnit,
                                std::uint32_t vResFixed, std::uint16_t vUnit) {
    Bytes resources{'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
    Append(resources, BigEndian(3, 4));
    Append(resources, {0x1C, 0x02, 0x00, 0});  // 3 bytes of data, padded to 4
    Append(resources, {'8', 'B', 'I', 'M', 0x03, 0xED, 3, 'r', 'e', 's'});
    Append(resources, BigEndian(16, 4));
    Append(resources, BigEndian(hResFixed, 4));
    Append(resources, BigEndian(hUnit, 2));
    Append(resources, BigEndian(1, 2));
    Append(resources, BigEndian(vResFixed, 4));
    Append(resources, BigEndian(vUnit, 2));
    Append(resources, BigEndian(1, 2));
    return resources;
}

// APP13 "Photoshop 3.0" segments holding resources, cut before each of the given offsets (in
// ascending order) into one segment more than there are offsets, as exiftool reads them joined.
inline std::vector<Bytes> PhotoshopSegments(const Bytes& resources,
                                            const std::vector<std::size_t>& cuts = {}) {
    const std::string identifier("Photoshop 3.0\0", 14);
    std::vector<Bytes> segments;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : resources.size();
        Bytes payload(identifier.begin(), identifier.end());
        payload.insert(payload.end(), resources.begin() + static_cast<long>(from),
                       resources.begin() + static_cast<long>(to));
        segments.push_back(JpegSegment(0xED, payload));
        from = to;
    }
    return segments;
}

// An APP13 with PhotoshopResources.
inline Bytes PhotoshopSegment(std::uint32_t hResFixed, std::uint16_t hUnit, std::uint32_t vResFixed,
                              std::uint16_t vUnit) {
    return PhotoshopSegments(PhotoshopResources(hResFixed, hUnit, vResFixed, vUnit))[0];
}

// A real JPEG (Pillow's) with its APP0 taken out: SOI, then the tables, frame and scan, into which
// the tests put their segments right after SOI.
struct JpegBase {
    Bytes soi;
    Bytes rest;  // from the first table segment to EOI
};

inline JpegBase PlainJpeg(const std::string& name = "jpeg/pillow-plain.jpg") {
    const Bytes file = ReadTestData(name);
    std::size_t at = 2;
    while (file[at + 1] >= 0xE0 && file[at + 1] <= 0xEF) {
        at += 2 + (std::size_t{file[at + 2]} << 8 | file[at + 3]);
    }
    return JpegBase{Bytes(file.begin(), file.begin() + 2),
                    Bytes(file.begin() + static_cast<long>(at), file.end())};
}

inline Bytes BuildJpeg(const std::vector<Bytes>& segments, const JpegBase& base = PlainJpeg()) {
    Bytes jpeg = base.soi;
    for (const Bytes& segment : segments) {
        Append(jpeg, segment);
    }
    Append(jpeg, base.rest);
    return jpeg;
}

// Everything from the first SOS marker on: the compressed picture.
inline Bytes JpegScanData(const Bytes& jpeg) {
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (jpeg[at + 1] == 0xDA) {
            return Bytes(jpeg.begin() + static_cast<long>(at), jpeg.end());
        }
        at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    }
    return {};
}

// The file with segment put right before its second SOS (a progressive file: between its first
// two scans) or, with a single scan, right before its EOI; offset says where it went.
inline Bytes WithSegmentAmongScans(const Bytes& file, const Bytes& segment, std::size_t& offset) {
    const Bytes scans = testing::JpegScanData(file);
    const std::size_t firstScan = file.size() - scans.size();
    offset = file.size() - 2;
    for (std::size_t at = firstScan + 2; at + 1 < file.size(); ++at) {
        if (file[at] == 0xFF && file[at + 1] == 0xDA) {
            offset = at;
            break;
        }
    }
    Bytes out(file.begin(), file.begin() + static_cast<long>(offset));
    Append(out, segment);
    out.insert(out.end(), file.begin() + static_cast<long>(offset), file.end());
    return out;
}

// A file of a fixture folder: its name and bytes.
struct NamedBytes {
    std::string name;
    Bytes bytes;
};

// Text chunks no store is read from that a reader still takes a resolution of 150 dpi from:
// ImageMagick reads the name after "Raw profile type " in any case, exiftool a keyword whose
// first letter is lower case and a raw "iptc" profile's Photoshop resources.
inline std::vector<NamedBytes> TextChunksOneReaderTakes() {
    constexpr std::uint32_t kFixed150 = 150 * 65536;
    const Bytes exif = ExifWithIdentifier(ExifBlock(ByteOrder::kLittleEndian, 150, 150));
    const Bytes resources = PhotoshopResources(kFixed150, 1, kFixed150, 1);
    const auto raw = [](const std::string& keyword, const std::string& name, const Bytes& bytes) {
        return TextChunk("zTXt", keyword, RawProfileText(name, bytes));
    };
    return {
        {"Raw profile type EXIF", raw("Raw profile type EXIF", "EXIF", exif)},
        {"Raw profile type 8BIM", raw("Raw profile type 8BIM", "8BIM", resources)},
        {"raw profile type exif", raw("raw profile type exif", "exif", exif)},
        {"raw profile type 8bim", raw("raw profile type 8bim", "8bim", resources)},
        {"Raw profile type iptc", raw("Raw profile type iptc", "iptc", resources)},
        {"raw profile type iptc", raw("raw profile type iptc", "iptc", resources)},
    };
}

// A damaged file as a table row: what it shows, its bytes, and a part of the message it must get.
struct MalformedCase {
    const char* name;
    Bytes file;
    const char* messagePart;
};

// Both the reader and the planner refuse the file as malformed, with a message that names the
// file and says what is wrong.
template <typename ReadStoresOf, typename PlanFor>
void ExpectRefusedAsMalformed(const MalformedCase& bad, const std::string& fileName,
                              ReadStoresOf readStores, PlanFor planFor) {
    SCOPED_TRACE(bad.name);
    const MemorySource source(bad.file, fileName);
    for (const bool planning : {false, true}) {
        try {
            if (planning) {
                planFor(source);
            } else {
                readStores(source);
            }
            ADD_FAILURE() << (planning ? "planned" : "read");
        } catch (const MalformedFileError& error) {
            EXPECT_NE(std::string(error.what()).find(fileName), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(bad.messagePart), std::string::npos)
                << error.what();
        }
    }
}

// A file that reads, keeping faulty parts (readKeeping()), with storeCount stores and one faulty
// part, of the unsupported class, coded code and found at offset; and that planning (plan())
// refuses as unsupported.
template <typename ReadKeeping, typename PlanFile>
void ExpectOneUnsupportedPart(ReadKeeping readKeeping, PlanFile plan, std::size_t storeCount,
                              const std::string& code, std::uint64_t offset) {
    const auto found = readKeeping();
    EXPECT_EQ(found.stores.size(), storeCount);
    ASSERT_EQ(found.faultyParts.size(), 1u);
    EXPECT_EQ(found.faultyParts[0].faultClass, FaultClass::kUnsupported);
    ASSERT_TRUE(found.faultyParts[0].fault.has_value());
    EXPECT_EQ(found.faultyParts[0].fault->code, code);
    EXPECT_EQ(found.faultyParts[0].offset, offset);
    EXPECT_THROW(plan(), UnsupportedFormatError);
}

}  // namespace bmpdpi::stores::testing
