/*
 * Tests the reading and writing of resolutions in WebP files that are put together byte by byte in
 * memory. The builders nest: a payload goes into a chunk, chunks go into a RIFF file, and a
 * MemorySource hands the result to the code under test. The round-trip tests read the stores, plan
 * a target resolution, apply the plan to the bytes it was made from and read the output back. The
 * refusal tests expect an exception of a given class, and several also check the fault code it
 * carries. Chunk offsets and sizes in the output are worked out here by hand, so they do not
 * depend on the reader being tested.
 */
#include "stores/webp/WebpStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TiffBuilder.h"
#include "XmpTestPackets.h"
#include "formats/core/Errors.h"
#include "stores/kinds/FileKinds.h"
#include "stores/tiff/NewExifBlock.h"

namespace bmpdpi::stores {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as RIFF size fields and the packed VP8L header need: 300 becomes 2C
// 01 00 00.
void AppendU32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The array of five takes a four-letter literal with its terminator, so a type of another length
// does not compile; a shorter type needs trailing spaces, as in "VP8 ".
Bytes Chunk(const char (&type)[5], const Bytes& payload) {
    Bytes chunk(type, type + 4);
    AppendU32(chunk, static_cast<std::uint32_t>(payload.size()));
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    // RIFF chunks start at even offsets, so an odd payload gets a zero byte that the size field
    // does not count. Three bytes of ALPH data give a size of 3 and a chunk of 8 + 3 + 1 = 12
    // bytes.
    if (payload.size() % 2 != 0) {
        chunk.push_back(0);
    }
    return chunk;
}

// The RIFF size leaves out its own eight-byte header but counts the "WEBP" tag: one 16-byte VP8L
// chunk gives a size of 20 in a file of 28 bytes.
Bytes Riff(const std::vector<Bytes>& chunks) {
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const Bytes& chunk : chunks) {
        body.insert(body.end(), chunk.begin(), chunk.end());
    }
    Bytes file = {'R', 'I', 'F', 'F'};
    AppendU32(file, static_cast<std::uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// A VP8L header (signature, 14-bit width - 1 and height - 1, the alpha bit) and stand-in data.
Bytes Vp8l(std::uint32_t width, std::uint32_t height, bool alpha) {
    Bytes payload = {0x2F};
    // The shifts bind tighter than the ors. For 5 x 3 without alpha this is 4 | 2 << 14 = 0x8004.
    // Width and height must be 1 to 16384, or they spill into the neighbouring fields.
    AppendU32(payload, (width - 1) | (height - 1) << 14 | (alpha ? 1u : 0u) << 28);
    payload.insert(payload.end(), {0x11, 0x22, 0x33});
    return payload;
}

// A VP8 key frame header (frame tag, start code, 14-bit width and height) and stand-in data.
Bytes Vp8(std::uint16_t width, std::uint16_t height) {
    Bytes payload = {0x50, 0x01, 0x00, 0x9D, 0x01, 0x2A};
    // The high byte of each dimension is fixed at zero, so only sizes up to 255 come out as given;
    // 300 would be written as 44.
    payload.insert(payload.end(), {static_cast<std::uint8_t>(width), 0,
                                   static_cast<std::uint8_t>(height), 0, 0xAB, 0xCD});
    return payload;
}

// Builds the ten-byte VP8X payload: flags, three reserved zero bytes, then width - 1 and height -
// 1 in 24 bits each, low byte first. Neither may be 0, which would wrap round to FF FF FF. The
// flags used here are 0x10 for alpha, 0x08 for EXIF and 0x04 for XMP.
Bytes Vp8x(std::uint8_t flags, std::uint32_t width, std::uint32_t height) {
    Bytes payload = {flags, 0, 0, 0};
    for (std::uint32_t value : {width - 1, height - 1}) {
        payload.insert(payload.end(),
                       {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                        static_cast<std::uint8_t>(value >> 16)});
    }
    return payload;
}

// Takes the resolution as the text of an XMP rational, such as "72/1", and uses it unchanged for
// both axes. ResolutionUnit 2 means inches.
Bytes Packet(const std::string& resolution) {
    const std::string text =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:XResolution=\"" +
        resolution + "\" tiff:YResolution=\"" + resolution +
        "\" tiff:ResolutionUnit=\"2\"/></rdf:RDF></x:xmpmeta>";
    return Bytes(text.begin(), text.end());
}

using testing::ExpectTwoDescriptionsStores;
using testing::kTwoDescriptionsPacket;

// Some writers put the six-byte identifier of a JPEG APP1 segment before the TIFF block in a WebP
// EXIF chunk; the flag gives that form, so that both can be tested.
Bytes ExifAt(double dpi, bool app1Identifier) {
    Bytes payload;
    if (app1Identifier) {
        payload = {'E', 'x', 'i', 'f', 0, 0};
    }
    const Bytes block = tiff::NewExifResolutionBlock({dpi, dpi, false});
    payload.insert(payload.end(), block.begin(), block.end());
    return payload;
}

// The payload of the file's bitstream chunk (VP8 or VP8L), which no plan may touch.
Bytes Bitstream(const Bytes& file) {
    // The first chunk follows the 12 bytes of "RIFF", size and "WEBP".
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::string type(file.begin() + static_cast<long>(at),
                               file.begin() + static_cast<long>(at) + 4);
        const std::uint32_t size = static_cast<std::uint32_t>(file[at + 4]) |
                                   static_cast<std::uint32_t>(file[at + 5]) << 8 |
                                   static_cast<std::uint32_t>(file[at + 6]) << 16 |
                                   static_cast<std::uint32_t>(file[at + 7]) << 24;
        if (type == "VP8 " || type == "VP8L") {
            return Bytes(file.begin() + static_cast<long>(at) + 8,
                         file.begin() + static_cast<long>(at + 8 + size));
        }
        // Steps over the header, the payload and the padding byte of an odd payload. A VP8X chunk
        // at 12 holds 10 bytes, so the next chunk is at 30.
        at += 8 + size + size % 2;
    }
    // A file without a bitstream gives an empty result, and two such files compare equal. A layout
    // therefore has to hold a VP8 or VP8L chunk for the comparison in the round-trip test to mean
    // anything.
    return {};
}

// Reads the size field as it stands in bytes 4 to 7, so the file must have at least eight bytes.
std::uint32_t RiffSize(const Bytes& file) {
    return static_cast<std::uint32_t>(file[4]) | static_cast<std::uint32_t>(file[5]) << 8 |
           static_cast<std::uint32_t>(file[6]) << 16 | static_cast<std::uint32_t>(file[7]) << 24;
}

// One input for the round-trip test, with the label that a failure message shows.
struct Layout {
    const char* what;
    Bytes file;
    // Keys of the stores expected before any plan is applied, in the order the reader returns
    // them: EXIF comes before XMP. Empty where the file has no resolution yet.
    std::vector<std::string> storesBefore;
};

// The VP8X flags of each extended file agree with its chunks: 0x0C, for instance, goes with EXIF
// and XMP together. A new layout should keep this, as the tests of damaged and odd files are
// separate.
std::vector<Layout> Layouts() {
    return {
        {"simple lossy", Riff({Chunk("VP8 ", Vp8(24, 16))}), {}},
        {"simple lossless with alpha", Riff({Chunk("VP8L", Vp8l(5, 3, true))}), {}},
        {"extended without metadata",
         Riff(
             {Chunk("VP8X", Vp8x(0x10, 5, 3)), Chunk("ALPH", {1, 2, 3}), Chunk("VP8 ", Vp8(5, 3))}),
         {}},
        {"EXIF",
         Riff({Chunk("VP8X", Vp8x(0x08, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
               Chunk("EXIF", ExifAt(96, false))}),
         {"webp-exif"}},
        {"EXIF after an APP1 identifier",
         Riff({Chunk("VP8X", Vp8x(0x08, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
               Chunk("EXIF", ExifAt(96, true))}),
         {"webp-exif"}},
        // An odd packet that must grow: its size field and padding byte follow.
        {"XMP alone, odd length",
         Riff({Chunk("VP8X", Vp8x(0x04, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
               Chunk("XMP ", Packet("7/1"))}),
         {"webp-xmp"}},
        {"XMP alone, even length",
         Riff({Chunk("VP8X", Vp8x(0x04, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
               Chunk("XMP ", Packet("72/1"))}),
         {"webp-xmp"}},
        {"EXIF and XMP",
         Riff({Chunk("VP8X", Vp8x(0x0C, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
               Chunk("EXIF", ExifAt(72, false)), Chunk("XMP ", Packet("72/1"))}),
         {"webp-exif", "webp-xmp"}},
        {"data after the RIFF list",
         [] {
             Bytes file = Riff({Chunk("VP8L", Vp8l(5, 3, false))});
             // Added after Riff() has set the size, so the size field still says 20 while the file
             // has 32 bytes. The four bytes left over must still be outside the list after a plan
             // is applied.
             file.insert(file.end(), {'t', 'a', 'i', 'l'});
             return file;
         }(),
         {}},
    };
}

// Keeps order and duplicates, so comparing the result also catches a store that is found twice or
// out of turn.
std::vector<std::string> Keys(const FileStores& stores) {
    std::vector<std::string> keys;
    for (const ResolutionStore& store : stores.stores) {
        keys.emplace_back(store.kind.Key());
    }
    return keys;
}

TEST(WebpStoresTest, EveryLayoutIsSetAndReadBackWithTheBitstreamUntouched) {
    // The second target differs between the axes and has a fraction, which shows up swapped axes
    // and rounding to whole numbers.
    const TargetResolution targets[] = {{300, 300, false}, {72.5, 150, false}, {300, 300, true}};
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.what);
        // Compares addresses: detection has to return the kWebpFormat object itself.
        ASSERT_EQ(DetectFileKind(layout.file), &kWebpFormat);
        const FileStores before = ReadStores(MemorySource(layout.file, "in.webp"), kWebpFormat);
        EXPECT_EQ(Keys(before), layout.storesBefore);
        for (const TargetResolution& target : targets) {
            const Plan plan =
                PlanResolution(MemorySource(layout.file, "in.webp"), kWebpFormat, target);
            const Bytes output = ApplyPlan(layout.file, plan);
            EXPECT_EQ(Bitstream(output), Bitstream(layout.file));
            const MemorySource written(output, "out.webp");
            const FileStores after = ReadStores(written, kWebpFormat);
            // Must stop the test here, because the next line reads the first element.
            ASSERT_FALSE(after.stores.empty());
            // EXIF comes first even where the input had only XMP or nothing at all, so a plan adds
            // an EXIF store if there is none.
            EXPECT_EQ(after.stores[0].kind, kWebpExifStore);
            EXPECT_EQ(after.pixelWidth, before.pixelWidth);
            // No store may keep an old value, so a file with EXIF and XMP needs both changed. Each
            // value is converted from the store's own unit before it is compared.
            for (const ResolutionStore& store : after.stores) {
                EXPECT_NEAR(*ToDotsPerInch(store.x, store.unit), target.xDpi, 0.001);
                EXPECT_NEAR(*ToDotsPerInch(store.y, store.unit), target.yDpi, 0.001);
            }
            // Setting the same resolution again must find nothing to do.
            EXPECT_TRUE(PlanResolution(written, kWebpFormat, target).Empty());
            // The RIFF size counts what follows it up to the end of the list, and an extended
            // file's VP8X flags announce the EXIF chunk.
            EXPECT_EQ(output.size() - 8 - RiffSize(output),
                      layout.file.size() - 8 - RiffSize(layout.file));
            // The first chunk's type is at 12 and its payload, which starts with the flags, at 20.
            // Simple files are held to this too, so they must come out in the extended form.
            EXPECT_EQ(std::string(output.begin() + 12, output.begin() + 16), "VP8X");
            EXPECT_NE(output[20] & 0x08, 0);
        }
    }
}

// exiftool and exiv2 show an IFD0 XResolution or YResolution alone: it is a store (its one value
// on both axes), which check weighs and set writes, as a JPEG's EXIF.
TEST(WebpStoresTest, AnExifBlockWithOneResolutionTagIsAStore) {
    constexpr auto kOrder = tiff::ByteOrder::kLittleEndian;
    // Each tag is tried on its own, since either one has to supply the value for both axes.
    for (const std::uint16_t tag : {tiff::kTagXResolution, tiff::kTagYResolution}) {
        const Bytes block = tiff::testing::BuildTiff(
            kOrder, false, {{tiff::testing::RationalEntry(tag, 200, 1, kOrder)}});
        const Bytes file = Riff({Chunk("VP8X", Vp8x(0x08, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
                                 Chunk("EXIF", block)});
        const FileStores found = ReadWebpStores(MemorySource(file, "one.webp"));
        ASSERT_EQ(found.stores.size(), 1u) << tag;
        EXPECT_EQ(found.stores[0].kind.Key(), "webp-exif");
        EXPECT_DOUBLE_EQ(found.stores[0].x, 200);
        EXPECT_DOUBLE_EQ(found.stores[0].y, 200);
        const Bytes output =
            ApplyPlan(file, PlanWebpResolution(MemorySource(file, "one.webp"), {300, 300, false}));
        const FileStores after = ReadWebpStores(MemorySource(output, "out.webp"));
        ASSERT_EQ(after.stores.size(), 1u);
        EXPECT_DOUBLE_EQ(after.stores[0].x, 300);
        // One rational, which readers take for both axes, cannot hold 72.5 x 96.
        try {
            // The two axes differ, so the call must throw; reaching the next line is the failure.
            PlanWebpResolution(MemorySource(file, "one.webp"), {72.5, 96, true});
            ADD_FAILURE() << "planned";
        } catch (const UnsupportedFormatError& error) {
            // fault() has to be checked before it is dereferenced, as an error may carry none.
            ASSERT_TRUE(error.fault());
            EXPECT_EQ(error.fault()->code, "tiff.one-rational-for-two-values");
        }
    }
}

TEST(WebpStoresTest, ASimpleFileGetsACanvasOfItsBitstreamsSizeAndItsAlpha) {
    // A width of 300 is stored as 299, or 2B 01 00, so it needs more than the low byte of its
    // field. The height of 7 is stored as 6.
    const Bytes lossless = Riff({Chunk("VP8L", Vp8l(300, 7, true))});
    const Bytes output = ApplyPlan(lossless, PlanResolution(MemorySource(lossless, "in.webp"),
                                                            kWebpFormat, {300, 300, false}));
    // VP8X payload at 20: flags (EXIF and alpha), 3 reserved, width - 1 and height - 1.
    const Bytes expected = Vp8x(0x18, 300, 7);
    // Compares all ten payload bytes, so the reserved ones must be zero as well.
    EXPECT_EQ(Bytes(output.begin() + 20, output.begin() + 30), expected);
    const FileStores stores = ReadStores(MemorySource(output, "out.webp"), kWebpFormat);
    EXPECT_EQ(stores.pixelWidth, 300u);
    EXPECT_EQ(stores.pixelHeight, 7u);
}

TEST(WebpStoresTest, DamagedFilesAreMalformedAndOddOnesUnsupported) {
    const Bytes good = Riff({Chunk("VP8L", Vp8l(5, 3, false))});
    // The RIFF size still says 20, but only 18 bytes follow the header.
    Bytes cut(good.begin(), good.end() - 2);
    Bytes oddSize = good;
    // Turns the size from 20 into 21; RIFF lists have an even length because their chunks are
    // padded.
    oddSize[4] ^= 1;
    Bytes chunkPastEnd = good;
    // Byte 16 is the low byte of the first chunk's size: 8 becomes 127, far more than the list
    // holds.
    chunkPastEnd[16] = 0x7F;
    const Bytes unknownFirst = Riff({Chunk("ICCP", {1, 2}), Chunk("VP8L", Vp8l(5, 3, false))});
    Bytes noStartCode = Riff({Chunk("VP8 ", Vp8(5, 3))});
    // The payload starts at 20 and the start code follows the three-byte frame tag, so this clears
    // its first byte, 0x9D.
    noStartCode[23] = 0;
    const std::pair<const char*, Bytes> malformed[] = {
        {"cut short", cut},
        {"odd RIFF size", oddSize},
        {"chunk past the RIFF list", chunkPastEnd},
        {"first chunk not a bitstream or VP8X", unknownFirst},
        {"VP8 without a start code", noStartCode},
        {"RIFF header cut short", Bytes(good.begin(), good.begin() + 10)},
    };
    // EXPECT_THROW also accepts derived classes. The two cut files are in this table and in the
    // next one, so TruncatedFileError has to remain a kind of MalformedFileError.
    for (const auto& [what, file] : malformed) {
        EXPECT_THROW(ReadWebpStores(MemorySource(file, "bad.webp")), MalformedFileError) << what;
    }
    // A cut file is told from a damaged one, by its class and its code.
    const std::pair<const char*, Bytes> cuts[] = {
        {"webp.riff-past-end", cut},
        {"webp.short-header", Bytes(good.begin(), good.begin() + 10)},
    };
    for (const auto& [code, file] : cuts) {
        try {
            ReadWebpStores(MemorySource(file, "cut.webp"));
            ADD_FAILURE() << code;
        } catch (const TruncatedFileError& error) {
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, code);
            EXPECT_NE(std::string(error.what()).find("\"cut.webp\" is cut short"),
                      std::string::npos)
                << error.what();
        }
    }
    // Both blocks are well formed but disagree, 72 against 300, so the file counts as unsupported
    // and not as malformed.
    const Bytes twoExif =
        Riff({Chunk("VP8X", Vp8x(0x08, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
              Chunk("EXIF", ExifAt(72, false)), Chunk("EXIF", ExifAt(300, false))});
    EXPECT_THROW(ReadWebpStores(MemorySource(twoExif, "two.webp")), UnsupportedFormatError);
}

TEST(WebpStoresTest, EveryLaterXmpValueIsAStore) {
    const Bytes file =
        Riff({Chunk("VP8X", Vp8x(0x04, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
              Chunk("XMP ", Bytes(kTwoDescriptionsPacket.begin(), kTwoDescriptionsPacket.end()))});
    ExpectTwoDescriptionsStores(ReadWebpStores(MemorySource(file, "two.webp")), kWebpXmpStore);
}

// exiftool 12.57 reads XMP from a "_PMX" chunk (Adobe Bridge's name for it), and walks chunks
// past the end of the RIFF list to the end of the file, taking EXIF and XMP from those too;
// libwebp, and so ImageMagick, vips and Pillow, do neither. Such a chunk is refused, so that
// check does not pass a file exiftool shows at another resolution; one that holds no TIFF
// property, and bytes after the list that hold no metadata chunk, are read past.
TEST(WebpStoresTest, MetadataOnlyExiftoolFindsIsRefused) {
    const Bytes image = Riff({Chunk("VP8X", Vp8x(0x08, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
                              Chunk("EXIF", ExifAt(300, false))});
    const Bytes packet = Packet("72/1");
    // Appends the parts to a copy of the image and leaves the RIFF size alone, which puts them
    // past the end of the list.
    const auto after = [&](const std::vector<Bytes>& parts) {
        Bytes file = image;
        for (const Bytes& part : parts) {
            file.insert(file.end(), part.begin(), part.end());
        }
        return file;
    };
    // A second RIFF header among the trailing bytes. The EXIF chunk placed behind it is found only
    // by a walk that goes on 12 bytes later, inside that list; stepping over its stated 40 bytes
    // would miss the chunk's start.
    const Bytes riffHeader = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'E', 'B', 'P'};
    const std::vector<std::pair<Bytes, const char*>> refused{
        {Riff({Chunk("VP8X", Vp8x(0x08, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
               Chunk("EXIF", ExifAt(300, false)), Chunk("_PMX", packet)}),
         "webp.bridge-xmp-chunk"},
        {after({Chunk("EXIF", ExifAt(72, false))}), "webp.metadata-after-riff"},
        {after({Chunk("XMP ", packet)}), "webp.metadata-after-riff"},
        {after({Chunk("_PMX", packet)}), "webp.metadata-after-riff"},
        {after({Chunk("JUNK", Bytes(9, 0)), riffHeader, Chunk("EXIF", ExifAt(72, false))}),
         "webp.metadata-after-riff"},
        {after({Chunk("LIST", {'I', 'N', 'F', 'O', 1, 2}), Chunk("XMP ", packet)}),
         "webp.metadata-after-riff"},
    };
    for (const auto& [file, code] : refused) {
        SCOPED_TRACE(code);
        try {
            ReadWebpStores(MemorySource(file, "odd.webp"));
            ADD_FAILURE() << "read";
        } catch (const UnsupportedFormatError& error) {
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, code);
        }
        // Planning must refuse the file as well, so that nothing is written while the trailing
        // metadata keeps its old value.
        EXPECT_THROW(PlanWebpResolution(MemorySource(file, "odd.webp"), {72, 72, false}),
                     UnsupportedFormatError);
    }
    const std::string plain = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    // The trailing bytes are, in turn, too few for an eight-byte chunk header, a chunk of another
    // type, and an EXIF header whose size runs past the end of the file. That size is 0xFFFFFFFF,
    // and adding 8 to it in 32 bits would wrap round to 7.
    const std::vector<Bytes> readPast{
        Riff({Chunk("VP8X", Vp8x(0x08, 5, 3)), Chunk("VP8L", Vp8l(5, 3, false)),
              Chunk("EXIF", ExifAt(300, false)), Chunk("_PMX", Bytes(plain.begin(), plain.end()))}),
        after({Bytes{1, 2, 3, 4, 5}}),
        after({Chunk("JUNK", Bytes(100, 0xFF))}),
        after({Bytes{'E', 'X', 'I', 'F', 0xFF, 0xFF, 0xFF, 0xFF}}),
    };
    for (const Bytes& file : readPast) {
        const MemorySource source(file, "fine.webp");
        // The one store is the image's own EXIF at 300, which is why a plan for 72 has work to do.
        EXPECT_EQ(ReadWebpStores(source).stores.size(), 1u);
        EXPECT_FALSE(PlanWebpResolution(source, {72, 72, false}).Empty());
    }
}

// A simple lossless file of chunkCount chunks: the bitstream, then empty chunks of an unknown
// type (readers pass over them).
Bytes WebpOfChunks(std::size_t chunkCount) {
    std::vector<Bytes> chunks = {Chunk("VP8L", Vp8l(5, 3, false))};
    // Keeps the bitstream and fills up with copies of an eight-byte chunk; chunkCount must be at
    // least 1, or the bitstream is dropped too.
    chunks.resize(chunkCount, Chunk("UNKN", {}));
    return Riff(chunks);
}

// set adds two chunks (VP8X, EXIF) to a simple file: at the edge of the reader's chunk limit it
// writes a file that is read again, one chunk more and it refuses, past it the file is refused.
TEST(WebpStoresTest, SetNeverWritesMoreChunksThanTheReaderReads) {
    // With the two added chunks the output has exactly kMaxWebpChunks.
    const Bytes inside = WebpOfChunks(kMaxWebpChunks - 2);
    const Bytes output = ApplyPlan(
        inside, PlanResolution(MemorySource(inside, "in.webp"), kWebpFormat, {300, 300, false}));
    EXPECT_EQ(ReadStores(MemorySource(output, "out.webp"), kWebpFormat).stores.size(), 1u);
    // Readable as it is, but two more chunks would make kMaxWebpChunks + 1, so only the plan is
    // refused.
    const Bytes at = WebpOfChunks(kMaxWebpChunks - 1);
    EXPECT_NO_THROW(ReadWebpStores(MemorySource(at, "at.webp")));
    EXPECT_THROW(PlanWebpResolution(MemorySource(at, "at.webp"), {300, 300, false}),
                 UnsupportedFormatError);
    EXPECT_THROW(ReadWebpStores(MemorySource(WebpOfChunks(kMaxWebpChunks + 1), "past.webp")),
                 UnsupportedFormatError);
}

}  // namespace
}  // namespace bmpdpi::stores
