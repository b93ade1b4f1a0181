/*
 * Exercises how resolutions are found in a PNG file and how a plan of byte edits sets them. Most
 * cases build a file in memory from chunks, read its stores with ReadPngStores, then plan a target
 * resolution, apply the plan to the same bytes and read the result again. The checks cover which
 * stores are listed and in which units, which store each reader family would take, and which bytes
 * may change. Further cases feed damaged, truncated, unsupported or oversized files and expect a
 * specific error from reading, planning or both. The limit cases rely on exact byte counts, so a
 * change to a chunk builder's layout changes their arithmetic too.
 */
#include "stores/png/PngStores.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "StoreFileBuilders.h"
#include "XmpTestPackets.h"
#include "formats/core/Errors.h"
#include "formats/png/PngChunks.h"
#include "stores/core/ByteSource.h"
#include "stores/kinds/FileKinds.h"
#include "stores/png/PngText.h"
#include "stores/tiff/TiffStructure.h"

namespace bmpdpi::stores {
namespace {

using testing::BuildPng;
using testing::Bytes;
using testing::ExifBlock;
using testing::PhysChunk;
using testing::PngChunk;
using testing::RawExifChunk;
using testing::RawProfileText;
using testing::TextChunk;
using testing::XmpAttributes;
using testing::XmpElements;
using testing::XmpPacketText;
using tiff::ByteOrder;

// An iTXt chunk keyed "XML:com.adobe.xmp" holding packet, deflated or not.
Bytes XmpChunk(const std::string& packet, bool compressed = false) {
    // The length is given because the literal holds a NUL: 17 characters of keyword plus its
    // terminator make 18. Built from the bare pointer, the string would stop before the NUL.
    const std::string head("XML:com.adobe.xmp\0", 18);
    Bytes data(head.begin(), head.end());
    // After the keyword an iTXt chunk has a compression flag, a compression method, and a language
    // tag and a translated keyword, both empty here and so just their NULs. With the 18 bytes
    // above, the packet starts 22 bytes into the data, a figure the size-limit cases below depend
    // on.
    testing::Append(data, {static_cast<std::uint8_t>(compressed ? 1 : 0), 0, 0, 0});
    const Bytes text(packet.begin(), packet.end());
    testing::Append(data, compressed ? testing::Deflated(text) : text);
    return PngChunk("iTXt", data);
}

using testing::ExpectTwoDescriptionsStores;
using testing::kTwoDescriptionsPacket;

// x and y are in the store's own unit as written in the file, not in dots per inch. A pHYs of 300
// dpi is therefore expected as 11811 with kMetre.
struct ExpectedStore {
    StoreKind kind;
    double x;
    double y;
    ResolutionUnit unit;
};

// stores lists what reading must yield, in the order of the returned list. That need not be file
// order: pHYs is expected first even where a raw EXIF profile precedes it in the file.
struct LayoutCase {
    const char* name;
    Bytes file;
    std::vector<ExpectedStore> stores;
};

// Both the reading test and the setting test run over this table, so a new layout must be readable
// and also settable to each target used there. BuildPng takes the chunks to put before the image
// data, then the number of IDAT chunks, then the chunks to put after the image data.
std::vector<LayoutCase> LayoutCases() {
    const Bytes text = PngChunk("tEXt", {'a', 0, 'b'});
    const std::string rawXmp = XmpPacketText(XmpAttributes("120/1", "120/1", "2"), 0);
    // 28 characters and the NUL that ends the identifier, which precedes an XMP packet in a JPEG
    // APP1 segment. The explicit length keeps that NUL in the string.
    const std::string xmpIdentifier("http://ns.adobe.com/xap/1.0/\0", 29);
    // Unlike rawXmp this packet uses the element form, unit 3 (centimetres) and some padding, so
    // the two raw XMP stores in the last layout cannot be mistaken for each other.
    const std::string app1XmpText =
        xmpIdentifier + XmpPacketText(XmpElements("110/1", "110/1", "3"), 40);
    const Bytes app1Xmp(app1XmpText.begin(), app1XmpText.end());
    return {
        {"no pHYs", BuildPng(), {}},
        {"pHYs in metres",
         BuildPng({PhysChunk(11811, 5906, 1)}),
         {{kPngPhysStore, 11811, 5906, ResolutionUnit::kMetre}}},
        {"pHYs of unit 0, an aspect ratio",
         BuildPng({PhysChunk(3, 2, 0)}),
         {{kPngPhysStore, 3, 2, ResolutionUnit::kNone}}},
        {"pHYs after other chunks, with many IDATs",
         BuildPng({text, PngChunk("gAMA", {0, 0, 0xB1, 0x8F}), PhysChunk(2835, 2835, 1)}, 5),
         {{kPngPhysStore, 2835, 2835, ResolutionUnit::kMetre}}},
        {"eXIf big-endian, no pHYs",
         BuildPng({PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 300, 200))}),
         {{kPngExifStore, 300, 200, ResolutionUnit::kInch}}},
        {"pHYs and eXIf little-endian after the image data",
         BuildPng({PhysChunk(2835, 2835, 1)}, 1,
                  {PngChunk("eXIf", ExifBlock(ByteOrder::kLittleEndian, 118, 118, 3))}),
         {{kPngPhysStore, 2835, 2835, ResolutionUnit::kMetre},
          {kPngExifStore, 118, 118, ResolutionUnit::kCentimetre}}},
        {"Pillow, 300 dpi",
         testing::ReadTestData("png/pillow-dpi300.png"),
         {{kPngPhysStore, 11811, 11811, ResolutionUnit::kMetre}}},
        {"ImageMagick, interlaced",
         testing::ReadTestData("png/imagemagick-interlaced.png"),
         {{kPngPhysStore, 3779, 3779, ResolutionUnit::kMetre}}},
        {"exiftool, eXIf only",
         testing::ReadTestData("png/exiftool-exif.png"),
         {{kPngExifStore, 240, 240, ResolutionUnit::kInch}}},
        {"exiftool, pHYs and XMP",
         testing::ReadTestData("png/exiftool-xmp.png"),
         {{kPngPhysStore, 11811, 11811, ResolutionUnit::kMetre},
          {kPngXmpStore, 150, 150, ResolutionUnit::kInch}}},
        {"XMP elements without padding after the image data, a second XMP chunk too",
         BuildPng({}, 1,
                  {XmpChunk(XmpPacketText(XmpElements("72/1", "72/1", "3"), 0)),
                   XmpChunk(XmpPacketText(XmpAttributes("9/1", "9/1", "2"), 0))}),
         {{kPngXmpStore, 72, 72, ResolutionUnit::kCentimetre},
          {kPngXmpStore, 9, 9, ResolutionUnit::kInch}}},
        {"XMP in tEXt and zTXt, as exiftool and exiv2 read it",
         BuildPng({TextChunk("tEXt", "XML:com.adobe.xmp",
                             [] {
                                 const std::string packet =
                                     XmpPacketText(XmpAttributes("150/1", "150/1", "2"), 9);
                                 return Bytes(packet.begin(), packet.end());
                             }()),
                   TextChunk("zTXt", "XML:com.adobe.xmp",
                             [] {
                                 const std::string packet =
                                     XmpPacketText(XmpAttributes("120/1", "120/1", "2"), 0);
                                 return Bytes(packet.begin(), packet.end());
                             }())}),
         {{kPngXmpStore, 150, 150, ResolutionUnit::kInch},
          {kPngXmpStore, 120, 120, ResolutionUnit::kInch}}},
        {"compressed XMP, inflated and deflated anew",
         BuildPng({PhysChunk(2835, 2835, 1),
                   XmpChunk(XmpPacketText(XmpAttributes("9/1", "9/1", "2"), 0), true)}),
         {{kPngPhysStore, 2835, 2835, ResolutionUnit::kMetre},
          {kPngXmpStore, 9, 9, ResolutionUnit::kInch}}},
        {"exiv2: raw EXIF profile in zTXt, after Exif\\0\\0, before pHYs",
         testing::ReadTestData("png/exiv2-raw-exif.png"),
         {{kPngPhysStore, 11811, 11811, ResolutionUnit::kMetre},
          {kPngRawExifStore, 200, 200, ResolutionUnit::kInch}}},
        {"an eXIf chunk with YResolution alone, completed by set",
         BuildPng({PngChunk(
             "eXIf", tiff::testing::BuildTiff(
                         ByteOrder::kBigEndian, false,
                         {{tiff::testing::RationalEntry(tiff::kTagYResolution, 96, 1,
                                                        ByteOrder::kBigEndian)},
                          tiff::testing::ResolutionEntries(72, 72, 2, ByteOrder::kBigEndian)}))}),
         {{kPngExifStore, 96, 96, ResolutionUnit::kInch}}},
        {"raw EXIF as ImageMagick writes it, in tEXt after the image data",
         BuildPng({PhysChunk(2835, 2835, 1)}, 2, {RawExifChunk("tEXt", 150, false)}),
         {{kPngPhysStore, 2835, 2835, ResolutionUnit::kMetre},
          {kPngRawExifStore, 150, 150, ResolutionUnit::kInch}}},
        {"raw EXIF in a compressed iTXt, and raw APP1 in zTXt",
         BuildPng({TextChunk("iTXt", "Raw profile type exif",
                             RawProfileText("exif", testing::ExifWithIdentifier(ExifBlock(
                                                        ByteOrder::kBigEndian, 96, 96, 3))),
                             true),
                   RawExifChunk("zTXt", 240, true, "APP1")}),
         {{kPngRawExifStore, 96, 96, ResolutionUnit::kCentimetre},
          {kPngRawExifStore, 240, 240, ResolutionUnit::kInch}}},
        {"raw XMP in zTXt without padding, raw APP1 XMP in tEXt, raw APP1 of something else",
         BuildPng({TextChunk("zTXt", "Raw profile type xmp",
                             RawProfileText("xmp", Bytes(rawXmp.begin(), rawXmp.end()))),
                   TextChunk("tEXt", "Raw profile type APP1", RawProfileText("APP1", app1Xmp)),
                   TextChunk("tEXt", "Raw profile type APP1",
                             RawProfileText("APP1", {'o', 't', 'h', 'e', 'r'}))}),
         {{kPngRawXmpStore, 120, 120, ResolutionUnit::kInch},
          {kPngRawXmpStore, 110, 110, ResolutionUnit::kCentimetre}}},
    };
}

// Returns the store index of the first choice whose readers text contains family as a substring.
// An empty result alone would be ambiguous, as a listed family may also take no store; the
// recorded failure tells the cases apart, so a test that expects std::nullopt still fails when the
// family is not listed.
std::optional<std::size_t> ChoiceOf(const FileStores& found, const std::string& family) {
    for (const ReaderChoice& choice : found.readerChoices) {
        if (choice.readers.find(family) != std::string::npos) {
            return choice.storeIndex;
        }
    }
    ADD_FAILURE() << family << " is not among the reader choices";
    return std::nullopt;
}

// Goes through ReadStores with the format given, where most cases below call ReadPngStores
// directly, so the dispatch by format is covered here too.
TEST(PngStoresTest, FindsEveryStoreOfEachLayout) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        const MemorySource source(layout.file, "test.png");
        const FileStores found = ReadStores(source, kPngFormat);
        // ASSERT rather than EXPECT, because the loop below indexes both lists. It ends the whole
        // test, so the layouts after a wrong count are not looked at in that run.
        ASSERT_EQ(found.stores.size(), layout.stores.size());
        for (std::size_t i = 0; i < layout.stores.size(); ++i) {
            EXPECT_EQ(found.stores[i].kind, layout.stores[i].kind);
            EXPECT_DOUBLE_EQ(found.stores[i].x, layout.stores[i].x);
            EXPECT_DOUBLE_EQ(found.stores[i].y, layout.stores[i].y);
            EXPECT_EQ(found.stores[i].unit, layout.stores[i].unit);
        }
        EXPECT_TRUE(found.pixelWidth.has_value() && found.pixelHeight.has_value());
        EXPECT_EQ(found.readerChoices.size() > 0, true);
    }
}

// A single packet can give more than one store. The packet and its expected values are kept with
// the test helpers; only the iTXt wrapping and the store kind are specific to PNG.
TEST(PngStoresTest, EveryLaterXmpValueIsAStore) {
    const Bytes file = BuildPng({XmpChunk(kTwoDescriptionsPacket)});
    ExpectTwoDescriptionsStores(ReadPngStores(MemorySource(file, "two.png")), kPngXmpStore);
}

TEST(PngStoresTest, SizeComesFromIhdr) {
    const Bytes file = testing::ReadTestData("png/imagemagick-interlaced.png");
    const FileStores found = ReadPngStores(MemorySource(file, "x.png"));
    // Width and height differ, so swapping the two IHDR fields would show.
    EXPECT_EQ(found.pixelWidth, 16u);
    EXPECT_EQ(found.pixelHeight, 8u);
}

// The expected numbers are indices into the stores list: 0 is the pHYs, 1 the eXIf or XMP store
// that competes with it. The values of the two stores differ, but only the choice is checked.
TEST(PngStoresTest, ReaderChoicesFollowTheReadersRules) {
    const Bytes both = BuildPng(
        {{PhysChunk(2835, 2835, 1), PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 300, 300))}});
    const FileStores found = ReadPngStores(MemorySource(both, "both.png"));
    EXPECT_EQ(ChoiceOf(found, "Qt"), 0u);
    EXPECT_EQ(ChoiceOf(found, "Pillow"), 0u);
    EXPECT_EQ(ChoiceOf(found, "ImageMagick"), 0u);
    EXPECT_EQ(ChoiceOf(found, "vips"), 1u);
    EXPECT_EQ(ChoiceOf(found, "exiftool"), 1u);

    // With XMP in place of eXIf, exiftool moves to the XMP store while vips stays with pHYs, so
    // the two families need separate rules although they agreed on the file above.
    const Bytes withXmp = BuildPng(
        {PhysChunk(2835, 2835, 1), XmpChunk(XmpPacketText(XmpAttributes("9/1", "9/1", "2"), 9))});
    const FileStores xmpFound = ReadPngStores(MemorySource(withXmp, "xmp.png"));
    EXPECT_EQ(ChoiceOf(xmpFound, "exiftool"), 1u);
    EXPECT_EQ(ChoiceOf(xmpFound, "vips"), 0u);

    // Unit 0 gives only a pixel aspect ratio, here 3 to 2. Qt then has no resolution at all,
    // whereas ImageMagick still takes its values from this chunk.
    const Bytes aspect = BuildPng({PhysChunk(3, 2, 0)});
    const FileStores aspectFound = ReadPngStores(MemorySource(aspect, "aspect.png"));
    EXPECT_EQ(ChoiceOf(aspectFound, "Qt"), std::nullopt);
    EXPECT_EQ(ChoiceOf(aspectFound, "ImageMagick"), 0u);
}

// What a plan did: the file it writes, read again.
struct Applied {
    Bytes output;
    FileStores stores;
};

// The offsets in a plan refer to the bytes it was planned from, so the plan is applied to that
// same file. An exception from planning, applying or rereading is not caught and fails the calling
// test, which makes each call a check that the written file can be read back.
Applied ApplyAndReread(const Bytes& file, const TargetResolution& target) {
    // The source is a temporary that is gone after this statement, so the plan must not depend on
    // it later; ApplyPlan gets the original bytes separately.
    const Plan plan = PlanPngResolution(MemorySource(file, "in.png"), target);
    Applied applied;
    applied.output = ApplyPlan(file, plan);
    applied.stores = ReadPngStores(MemorySource(applied.output, "out.png"));
    return applied;
}

// Runs each layout against a whole-number target and against 72.5 x 96, whose fraction and unequal
// axes would reveal truncated or swapped values.
TEST(PngStoresTest, SetWritesEveryStoreAndKeepsTheImageData) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        for (const TargetResolution& target :
             {TargetResolution{300, 300, false}, TargetResolution{72.5, 96, true}}) {
            const Applied applied = ApplyAndReread(layout.file, target);
            // Resolution is metadata only, so the image data must come out identical, wherever
            // chunks were inserted or have grown.
            EXPECT_EQ(testing::PngImageData(applied.output), testing::PngImageData(layout.file));
            bool sawPhys = false;
            for (const ResolutionStore& store : applied.stores.stores) {
                const auto x = ToDotsPerInch(store.x, store.unit);
                const auto y = ToDotsPerInch(store.y, store.unit);
                ASSERT_TRUE(x && y);
                // pHYs holds whole pixels per metre, and half of one such step is 0.0127 dpi,
                // which the tolerance must admit. For example 96 dpi is 3779.53 px/m, is stored as
                // 3780 and reads back as 96.012.
                EXPECT_NEAR(*x, target.xDpi, 0.02);
                EXPECT_NEAR(*y, target.yDpi, 0.02);
                sawPhys = sawPhys || store.kind == kPngPhysStore;
            }
            EXPECT_TRUE(sawPhys);
            // Setting adds a pHYs where there was none and otherwise keeps the number of stores. A
            // layout with only an eXIf goes from one store to two; one with pHYs and XMP stays at
            // two.
            EXPECT_EQ(
                applied.stores.stores.size(),
                layout.stores.size() + (std::any_of(layout.stores.begin(), layout.stores.end(),
                                                    [](const ExpectedStore& store) {
                                                        return store.kind == kPngPhysStore;
                                                    })
                                            ? 0
                                            : 1));
            // Applying the plan of the written file changes nothing more.
            EXPECT_TRUE(PlanPngResolution(MemorySource(applied.output, "out.png"), target).Empty());
        }
    }
}

// The file has three IDAT chunks and a text chunk ahead of them, so an insertion straight after
// IHDR, or between two IDATs, would miss the expected offset.
TEST(PngStoresTest, PhysIsRoundedHalfToEvenAndInsertedBeforeTheFirstIdat) {
    const Bytes file = BuildPng({PngChunk("tEXt", {'k', 0, 'v'})}, 3);
    const Plan plan = PlanPngResolution(MemorySource(file, "x.png"), {72, 300, false});
    ASSERT_EQ(plan.Edits().size(), 1u);
    const Edit& insertion = plan.Edits()[0];
    // Nothing is removed, so this edit is a pure insertion and the bytes that follow are merely
    // shifted.
    EXPECT_EQ(insertion.removedLength, 0u);
    // Signature (8), IHDR (25), tEXt (15): the first IDAT.
    EXPECT_EQ(insertion.offset, 8u + 25u + 15u);
    // 72 * 39.370079 = 2834.6457, 300 * 39.370079 = 11811.0237.
    EXPECT_EQ(insertion.bytes, PhysChunk(2835, 11811, 1));
}

TEST(PngStoresTest, PhysOfUnitZeroBecomesMetresInPlace) {
    const Bytes file = BuildPng({PhysChunk(3, 2, 0)});
    const Plan plan = PlanPngResolution(MemorySource(file, "x.png"), {300, 300, false});
    ASSERT_EQ(plan.Edits().size(), 1u);
    // The chunk starts at 33 and its data 8 bytes later, after length and type. The edit begins at
    // the data, and as it is the only one it has to carry the new CRC as well, or the comparison
    // with a freshly built file below would fail.
    EXPECT_EQ(plan.Edits()[0].offset, 33u + 8u);
    EXPECT_EQ(plan.OutputSize(file.size()), file.size());
    EXPECT_EQ(ApplyPlan(file, plan), BuildPng({PhysChunk(11811, 11811, 1)}));
}

TEST(PngStoresTest, XmpChunkGrowsWithItsLengthAndCrcWhenThePaddingIsShort) {
    const Bytes file = BuildPng({XmpChunk(XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 2))});
    const Applied applied = ApplyAndReread(file, {72.5, 300, false});  // the CRC is checked
    // Index 0 is the pHYs that setting added, index 1 the XMP store. 72.5 is written as the exact
    // rational 145/2 because XMP holds fractions as text.
    ASSERT_EQ(applied.stores.stores.size(), 2u);
    EXPECT_EQ(applied.stores.stores[1].rawText, "145/2 x 300/1, ResolutionUnit 2");
    // "145/2" and "300/1" take 4 bytes more than "1/1" twice; the padding gives 2.
    EXPECT_EQ(applied.output.size(), file.size() + PhysChunk(1, 1, 1).size() + 2);
    EXPECT_EQ(testing::PngImageData(applied.output), testing::PngImageData(file));

    Bytes damaged = file;
    // The offset is signature, IHDR, the iTXt chunk's own header and 30 bytes of its data. The
    // first 22 data bytes come before the packet, so the flipped bit lies in the packet itself.
    damaged[8 + 25 + 8 + 30] ^= 1;  // a byte of the packet: the chunk's CRC no longer matches
    EXPECT_THROW(ReadPngStores(MemorySource(damaged, "damaged.png")), MalformedFileError);
    // This chunk is built with a matching CRC, so the refusal can only come from the value that is
    // not a number.
    const Bytes notANumber =
        BuildPng({XmpChunk(XmpPacketText(XmpAttributes("many", "1/1", "2"), 2))});
    EXPECT_THROW(ReadPngStores(MemorySource(notANumber, "nan.png")), MalformedFileError);
}

// Guards the cost of walking a file with many chunks. If the walk read image data or verified the
// CRC of IDAT chunks, both totals at the end would rise.
TEST(PngStoresTest, EachIdatCostsOneEightByteHeaderRead) {
    constexpr std::size_t kExtraIdats = 50000;
    const Bytes file = BuildPng({}, 1);
    // Empty IDAT chunks after the real one, then IEND.
    Bytes many(file.begin(), file.end() - 12);
    // An empty chunk is 12 bytes: length, type and CRC. The 12 bytes dropped from the end of the
    // file above are the IEND, which has the same shape and is appended again after the loop.
    const Bytes empty = PngChunk("IDAT", {});
    for (std::size_t i = 0; i < kExtraIdats; ++i) {
        testing::Append(many, empty);
    }
    testing::Append(many, PngChunk("IEND", {}));
    // Only planning is measured: the plan is not applied, and nothing else reads from this source
    // before the totals are compared.
    const testing::CountingSource source(many, "many.png");
    const Plan plan = PlanPngResolution(source, {300, 300, false});
    EXPECT_EQ(plan.Edits().size(), 1u);
    // Signature, IHDR header and body, one header per IDAT, IEND's header.
    EXPECT_EQ(source.reads, 1 + 2 + (kExtraIdats + 1) + 1);
    // IHDR takes two reads: the 8-byte header, then 4 + 13 + 4 bytes for the type again, the data
    // and the CRC, since a PNG CRC runs over type and data. With 50001 IDATs the total is 8 + 8 +
    // 21 + 400008 + 8 = 400053 bytes.
    EXPECT_EQ(source.bytesRead, 8 + 8 + 4 + 13 + 4 + 8 * (kExtraIdats + 1) + 8);
}

// A raw profile of packet whose lines end in CRLF, which no writer measured uses.
std::string RawProfileTextWithCrlf(const std::string& packet) {
    const Bytes text = RawProfileText("xmp", Bytes(packet.begin(), packet.end()));
    std::string crlf;
    for (const std::uint8_t byte : text) {
        // A newline at the very start of the text is left as it is; each later one gets a carriage
        // return before it.
        if (byte == '\n' && !crlf.empty()) {
            crlf += '\r';
        }
        crlf += static_cast<char>(byte);
    }
    return crlf;
}

// Takes the bytes by value, so the caller's good file stays intact for the next case. The checked
// access makes a wrong offset in a case throw, where plain indexing would write outside the
// buffer.
Bytes WithByte(Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

// Each case damages a file that is otherwise good in one place and names a part of the message it
// must cause, so that a refusal for another reason does not count as a pass.
TEST(PngStoresTest, BadFilesAreRefusedWithAMessageNamingThem) {
    const Bytes good = BuildPng({PhysChunk(2835, 2835, 1)});
    const std::size_t physOffset = 33;
    // 33 + 21 = 54, the offset the message must quote. Setting the byte here changes the top byte
    // of the IDAT length: 0x10 gives a length that is legal but far longer than the file, 0x80 one
    // above the largest PNG allows.
    const std::size_t idatOffset = physOffset + 21;
    // A little-endian TIFF header alone, whose IFD0 offset reads as 65535 in a block of 8 bytes.
    // The chunk around it is well formed, so the fault lies in the EXIF data.
    const Bytes exifBad = BuildPng({PngChunk("eXIf", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0})});
    const std::vector<testing::MalformedCase> cases{
        {"not a PNG", WithByte(good, 1, 'X'), "signature"},
        {"pHYs CRC mismatch", WithByte(good, physOffset + 10, 0x77), "CRC"},
        {"IHDR CRC mismatch", WithByte(good, 20, 0x77), "CRC"},
        {"chunk length running past the end", WithByte(good, idatOffset, 0x10),
         "has an IDAT chunk at offset 54 whose length"},
        {"length above 2^31 - 1", WithByte(good, idatOffset, 0x80), "past the end"},
        {"cut before IEND", Bytes(good.begin(), good.end() - 12), "IEND"},
        {"cut inside a chunk", Bytes(good.begin(), good.begin() + 65), "past the end"},
        {"chunk type not letters", WithByte(good, idatOffset + 4, '1'), "not a chunk"},
        {"pHYs after IDAT", BuildPng({}, 1, {PhysChunk(1, 1, 1)}), "pHYs"},
        {"two pHYs", BuildPng({PhysChunk(1, 1, 1), PhysChunk(1, 1, 1)}), "pHYs"},
        {"no IDAT",
         [] {
             Bytes png = BuildPng();
             // The first 33 bytes are the signature and IHDR; with IEND appended, the result is a
             // complete chunk sequence that only lacks image data.
             Bytes noIdat(png.begin(), png.begin() + 33);
             testing::Append(noIdat, PngChunk("IEND", {}));
             return noIdat;
         }(),
         "IDAT"},
        {"eXIf whose IFD0 lies past its end", exifBad, ""},
        {"IHDR not first",
         [] {
             Bytes png = BuildPng();
             // Keeps the signature, puts a text chunk behind it and then copies the rest from IHDR
             // on, so that the order of the chunks is the only fault.
             Bytes swapped(png.begin(), png.begin() + 8);
             testing::Append(swapped, PngChunk("tEXt", {'a', 0}));
             swapped.insert(swapped.end(), png.begin() + 8, png.end());
             return swapped;
         }(),
         "IHDR"},
    };
    for (const testing::MalformedCase& bad : cases) {
        // The two callables have the helper try reading and planning, since setting a resolution
        // must refuse the same files that reading refuses.
        testing::ExpectRefusedAsMalformed(
            bad, "bad-file.png", [](const ByteSource& source) { ReadPngStores(source); },
            [](const ByteSource& source) {
                PlanPngResolution(source, {300, 300, false});
            });
    }
}

// Codes, offsets and classes are what calling code can act on, while the message text is for
// people, so they are pinned down apart from the wording tested above.
TEST(PngStoresTest, EachFaultCarriesItsCodeAndTheOffsetOfWhatIsFaulty) {
    const Bytes good = BuildPng({PhysChunk(2835, 2835, 1)});
    const Bytes exif = PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 300, 200));
    struct CodeCase {
        const char* name;
        Bytes file;
        const char* code;
        // An offset of 0 in the table means that the offset is not compared. For a CRC mismatch
        // the expected offset is the start of the chunk, 33, and not that of the changed byte at
        // 43.
        std::uint64_t offset;
        const char* detail;
        FaultClass faultClass;
    };
    const std::vector<CodeCase> cases{
        {"not a PNG", WithByte(good, 1, 'X'), "png.no-signature", 0, "", FaultClass::kDamaged},
        {"pHYs CRC mismatch", WithByte(good, 43, 0x77), "png.crc-mismatch", 33, "pHYs",
         FaultClass::kDamaged},
        {"cut before IEND", Bytes(good.begin(), good.end() - 12), "png.no-iend", good.size() - 12,
         "", FaultClass::kCutShort},
        {"pHYs after IDAT", BuildPng({}, 1, {PhysChunk(1, 1, 1)}), "png.phys-after-idat", 0, "pHYs",
         FaultClass::kDamaged},
        {"a second eXIf", BuildPng({exif, exif}), "png.exif-repeated", 33 + exif.size(), "eXIf",
         FaultClass::kDamaged},
    };
    for (const CodeCase& each : cases) {
        SCOPED_TRACE(each.name);
        try {
            ReadPngStores(MemorySource(each.file, "coded.png"));
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            // A missing fault ends the test here, because the lines below dereference it.
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, each.code);
            if (each.offset != 0) {
                EXPECT_EQ(error.fault()->offset, each.offset);
            }
            EXPECT_EQ(error.fault()->detail, each.detail);
            EXPECT_EQ(error.fault()->faultClass, each.faultClass);
        }
    }
}

// The three targets fail in different ways. 0.001 dpi is 0.04 px/m, which rounds to 0; 6e7 dpi is
// about 2.36e9 px/m, above the 2^31 - 1 that a PNG integer may hold although it would fit in 32
// unsigned bits; and -1 is negative. One bad axis is enough.
TEST(PngStoresTest, ResolutionsPhysCannotHoldAreRangeErrors) {
    const Bytes file = BuildPng();
    const MemorySource source(file, "x.png");
    EXPECT_THROW(PlanPngResolution(source, {0.001, 300, false}), RangeError);
    EXPECT_THROW(PlanPngResolution(source, {300, 6e7, false}), RangeError);
    EXPECT_THROW(PlanPngResolution(source, {-1, 300, false}), RangeError);
}

TEST(PngStoresTest, ReaderChoicesFollowTheRawProfilesAsTheReadersDo) {
    const Bytes phys = PhysChunk(2835, 2835, 1);
    // ImageMagick takes a raw EXIF profile of tEXt or zTXt after "Exif\0\0", over pHYs.
    const FileStores exiv2 =
        ReadPngStores(MemorySource(testing::ReadTestData("png/exiv2-raw-exif.png"), "exiv2.png"));
    EXPECT_EQ(ChoiceOf(exiv2, "ImageMagick"), 1u);
    EXPECT_EQ(ChoiceOf(exiv2, "exiftool"), 1u);
    EXPECT_EQ(ChoiceOf(exiv2, "Qt"), 0u);
    EXPECT_EQ(ChoiceOf(exiv2, "vips"), 0u);
    // Each variant departs in one respect from the form ImageMagick takes: no identifier before
    // the EXIF block, an iTXt chunk, or the APP1 keyword. ImageMagick then falls back to pHYs,
    // while exiftool takes all three.
    for (const Bytes& notForMagick :
         {RawExifChunk("zTXt", 150, false), RawExifChunk("iTXt", 150, true),
          RawExifChunk("zTXt", 150, true, "APP1")}) {
        const FileStores found = ReadPngStores(MemorySource(BuildPng({phys, notForMagick}), "x"));
        EXPECT_EQ(ChoiceOf(found, "ImageMagick"), 0u);
        EXPECT_EQ(ChoiceOf(found, "exiftool"), 1u);
    }
    // Of two raw EXIF profiles ImageMagick keeps the last one's values.
    const FileStores two = ReadPngStores(
        MemorySource(BuildPng({phys, RawExifChunk("zTXt", 150), RawExifChunk("tEXt", 300)}), "x"));
    // Index 1 is the profile of 150 and index 2 that of 300, in file order. ImageMagick ends at
    // the last and exiftool at the first, so the two disagree about the same file.
    EXPECT_EQ(ChoiceOf(two, "ImageMagick"), 2u);
    EXPECT_EQ(ChoiceOf(two, "exiftool"), 1u);
    // exiftool's XResolution is the first of eXIf, raw EXIF and XMP in the file.
    const Bytes exif = PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 300, 300));
    const Bytes xmp = XmpChunk(XmpPacketText(XmpAttributes("9/1", "9/1", "2"), 9));
    const FileStores xmpFirst = ReadPngStores(MemorySource(BuildPng({phys, xmp, exif}), "x"));
    // Comparing the kind of the chosen store avoids relying on its position in the list. value()
    // throws when a reader has no choice, so that case fails the test and never indexes with an
    // empty result.
    EXPECT_EQ(xmpFirst.stores[ChoiceOf(xmpFirst, "exiftool").value()].kind, kPngXmpStore);
    EXPECT_EQ(xmpFirst.stores[ChoiceOf(xmpFirst, "vips").value()].kind, kPngExifStore);
    const FileStores rawFirst =
        ReadPngStores(MemorySource(BuildPng({phys, RawExifChunk("zTXt", 150), exif}), "x"));
    EXPECT_EQ(rawFirst.stores[ChoiceOf(rawFirst, "exiftool").value()].kind, kPngRawExifStore);
    EXPECT_EQ(rawFirst.stores[ChoiceOf(rawFirst, "ImageMagick").value()].kind, kPngRawExifStore);
}

TEST(PngStoresTest, AnIfd0WithOneResolutionTagIsCompletedAtTheBlocksEndLeavingTheRestInPlace) {
    // Little-endian, with XResolution alone in IFD0 and a full set of 72 dpi tags in a second
    // directory. The second directory shows whether setting disturbs or loses what hangs behind
    // IFD0.
    const Bytes block = tiff::testing::BuildTiff(
        ByteOrder::kLittleEndian, false,
        {{tiff::testing::RationalEntry(tiff::kTagXResolution, 200, 1, ByteOrder::kLittleEndian)},
         tiff::testing::ResolutionEntries(72, 72, 2, ByteOrder::kLittleEndian)});
    const Bytes file = BuildPng({PngChunk("eXIf", block)});
    const Applied applied = ApplyAndReread(file, {300, 150, false});
    // The new pHYs is listed first although it went in before IDAT, behind the eXIf chunk. The
    // eXIf chunk therefore still starts at offset 33 in the output, which the offsets below rely
    // on.
    ASSERT_EQ(applied.stores.stores.size(), 2u);
    EXPECT_EQ(applied.stores.stores[1].rawText, "300/1 x 150/1, ResolutionUnit absent");
    // The old block stays but for the header's IFD0 offset (4 bytes) and XResolution's value (8).
    const Bytes written(applied.output.begin() + 33 + 8,
                        applied.output.begin() + 33 + 8 + static_cast<long>(block.size()));
    std::size_t changed = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Only bytes that differ are counted, and some rewritten bytes keep their value: 200 to
        // 300 alters just two bytes of the numerator. That is why the check below is an upper
        // bound and not an equality.
        changed += written[i] != block[i] ? 1u : 0u;
    }
    EXPECT_LE(changed, 12u);
    EXPECT_NE(std::search(written.begin(), written.end(), block.begin() + 8, block.begin() + 16),
              written.end());
    // IFD1, the thumbnail's directory, is still reached from the new IFD0 with its own values.
    const std::size_t exifLength = std::size_t{applied.output[35]} << 8 | applied.output[36];
    // Offsets inside an EXIF block count from the block's first byte, so the block gets a source
    // of its own. The length above is put together from the low two bytes of the chunk length,
    // which is enough for a block under 65536 bytes.
    const MemorySource exif(std::span(applied.output).subspan(33 + 8, exifLength), "exif");
    const tiff::TiffLayout layout = tiff::ReadTiffHeader(exif, "EXIF block of");
    const tiff::Ifd ifd0 =
        tiff::ReadIfd(exif, layout, layout.firstIfdOffset, "EXIF block of", "IFD0");
    // Zero is how TIFF says that no directory follows, so a rewritten IFD0 that dropped the link
    // would be caught here.
    ASSERT_TRUE(ifd0.nextIfdOffset != 0);
    const tiff::Ifd ifd1 = tiff::ReadIfd(exif, layout, ifd0.nextIfdOffset, "EXIF block of", "IFD1");
    const tiff::DirectoryResolution thumbnail =
        tiff::ReadDirectoryResolution(exif, layout, ifd1, "EXIF block of", "IFD1");
    ASSERT_TRUE(thumbnail.x.has_value());
    // Still 72 and not the 300 that was set, so only IFD0 is a target of the change.
    EXPECT_EQ(thumbnail.x->value.numerator, 72u);
}

TEST(PngStoresTest, ARawExifProfileWithoutResolutionUnitIsListedAsEachReaderSeesIt) {
    // exiv2 -M"set Exif.Image.XResolution 200/1": XResolution alone, no ResolutionUnit, beside
    // pHYs in metres. exiftool and exiv2 read 200 per inch; ImageMagick 200 per centimetre.
    const Bytes file = testing::ReadTestData("png/exiv2-raw-exif-xonly.png");
    const FileStores found = ReadPngStores(MemorySource(file, "xonly.png"));
    // One pHYs and two entries for the same raw profile, because readers disagree about its
    // missing unit. Listing both readings lets each reader choice point at the value that reader
    // sees.
    ASSERT_EQ(found.stores.size(), 3u);
    EXPECT_EQ(found.stores[1].kind, kPngRawExifStore);
    EXPECT_EQ(found.stores[1].unit, ResolutionUnit::kInch);
    EXPECT_EQ(found.stores[2].kind, kPngRawExifStore);
    EXPECT_EQ(found.stores[2].unit, ResolutionUnit::kCentimetre);
    EXPECT_DOUBLE_EQ(found.stores[2].x, 200);
    EXPECT_EQ(ChoiceOf(found, "exiftool"), 1u);
    EXPECT_EQ(ChoiceOf(found, "ImageMagick"), 2u);
    // Set completes IFD0 with YResolution and ResolutionUnit: one store, read alike.
    const Applied applied = ApplyAndReread(file, {300, 150, false});
    // With a ResolutionUnit in place the two readings coincide, so the profile is back to one
    // store and the count falls from three to two. An eXIf chunk completed in the test above keeps
    // its unit absent, by contrast.
    ASSERT_EQ(applied.stores.stores.size(), 2u);
    EXPECT_EQ(applied.stores.stores[1].rawText, "300/1 x 150/1, ResolutionUnit 2");
    EXPECT_EQ(ChoiceOf(applied.stores, "ImageMagick"), 1u);
    EXPECT_EQ(testing::PngImageData(applied.output), testing::PngImageData(file));
    EXPECT_TRUE(
        PlanPngResolution(MemorySource(applied.output, "out.png"), {300, 150, false}).Empty());
    // Without pHYs in metres ImageMagick sees no resolution in such a profile.
    const Bytes unitless = BuildPng({TextChunk(
        "zTXt", "Raw profile type exif",
        RawProfileText("exif", testing::ExifWithIdentifier(tiff::testing::BuildTiff(
                                   ByteOrder::kLittleEndian, false,
                                   {{tiff::testing::RationalEntry(tiff::kTagXResolution, 200, 1,
                                                                  ByteOrder::kLittleEndian),
                                     tiff::testing::RationalEntry(tiff::kTagYResolution, 200, 1,
                                                                  ByteOrder::kLittleEndian)}}))))});
    const FileStores alone = ReadPngStores(MemorySource(unitless, "alone.png"));
    EXPECT_EQ(alone.stores.size(), 1u);
    // The family is listed but points at no store, which ChoiceOf tells apart from a family that
    // is not listed.
    EXPECT_EQ(ChoiceOf(alone, "ImageMagick"), std::nullopt);
    EXPECT_EQ(ChoiceOf(alone, "exiftool"), 0u);
}

// The text chunk at offset in file, inflated when it is a zTXt.
std::string ChunkText(const Bytes& file, std::size_t offset, std::size_t keywordSize) {
    // A chunk starts with its length as four big-endian bytes, then four bytes of type, so the
    // data begins at offset + 8.
    const std::size_t length = std::size_t{file[offset]} << 24 |
                               std::size_t{file[offset + 1]} << 16 |
                               std::size_t{file[offset + 2]} << 8 | file[offset + 3];
    const Bytes data(file.begin() + static_cast<long>(offset + 8),
                     file.begin() + static_cast<long>(offset + 8 + length));
    // Skips the keyword, its NUL and the compression method byte. What follows is inflated without
    // looking at the chunk type, so offset has to be that of a zTXt chunk. For "Raw profile type
    // exif" keywordSize is 21, for the xmp keyword 20.
    const Bytes compressed(data.begin() + static_cast<long>(keywordSize + 2), data.end());
    const Bytes text = testing::Inflated(compressed, 1 << 20);
    return std::string(text.begin(), text.end());
}

// A text chunk one reader takes a resolution from while the others skip it is a faulty part:
// check fails the file, set refuses it. A raw iptc profile of IPTC alone is no one's resolution.
TEST(PngStoresTest, ATextChunkOnlyOneReaderTakesIsAFaultyPart) {
    for (const testing::NamedBytes& chunk : testing::TextChunksOneReaderTakes()) {
        SCOPED_TRACE(chunk.name);
        const Bytes file = BuildPng({PhysChunk(11811, 11811, 1), chunk.bytes});
        const MemorySource source(file, "other.png");
        // This way of reading records a part it cannot accept and carries on, so the good pHYs is
        // still listed. Planning the same file throws, since the doubtful chunk would keep its old
        // resolution for the one reader that takes it.
        const FileStores found = ReadStoresKeepingFaultyParts(source, kPngFormat);
        EXPECT_EQ(found.stores.size(), 1u);
        ASSERT_EQ(found.faultyParts.size(), 1u);
        ASSERT_TRUE(found.faultyParts[0].fault.has_value());
        EXPECT_EQ(found.faultyParts[0].fault->code, chunk.name.ends_with("iptc")
                                                        ? "png.iptc-profile-resolution"
                                                        : "png.text-keyword-other-case");
        // Right behind the signature with IHDR (33) and the pHYs chunk (21), so the offset is that
        // of the text chunk's start.
        EXPECT_EQ(found.faultyParts[0].offset, 33u + 21u);
        EXPECT_THROW(PlanPngResolution(source, {300, 300, false}), UnsupportedFormatError);
    }
    const Bytes iptcOnly{'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 4, 0x1C, 2, 0, 0};
    const Bytes file =
        BuildPng({PhysChunk(11811, 11811, 1),
                  TextChunk("zTXt", "Raw profile type iptc", RawProfileText("iptc", iptcOnly))});
    const FileStores found =
        ReadStoresKeepingFaultyParts(MemorySource(file, "iptc.png"), kPngFormat);
    EXPECT_TRUE(found.faultyParts.empty());
}

// exiftool 12.57 reads on past IEND and takes pHYs, eXIf and text chunks there as before it;
// libpng's readers stop at IEND. Such a chunk makes the file unsupported; bytes after IEND that
// exiftool cannot read as a whole chunk, and a chunk there that holds no resolution, are passed.
// exiftool 12.57 inflates a zxIf chunk (a once-proposed chunk for compressed EXIF: a zero, the
// 4-byte length, zlib data) and reads its IFD0; libpng's readers skip it. It is a faulty part.
TEST(PngStoresTest, AZxifChunkIsAFaultyPart) {
    const Bytes block = ExifBlock(ByteOrder::kBigEndian, 72, 72);
    // compressBound gives the largest size the output can have. compress then changes size to the
    // number of bytes really written, and the buffer has to be cut to it, or unused bytes would
    // end up in the chunk.
    Bytes compressed(compressBound(static_cast<uLong>(block.size())));
    uLongf size = static_cast<uLongf>(compressed.size());
    ASSERT_EQ(compress(compressed.data(), &size, block.data(), static_cast<uLong>(block.size())),
              Z_OK);
    compressed.resize(size);
    // A zero and the uncompressed length in four big-endian bytes. Only the lowest length byte is
    // filled in, which is right as long as the block stays below 256 bytes.
    Bytes data{0, 0, 0, 0, static_cast<std::uint8_t>(block.size())};
    data.insert(data.end(), compressed.begin(), compressed.end());
    const Bytes file = BuildPng({PhysChunk(11811, 11811, 1), PngChunk("zxIf", data)});
    const MemorySource source(file, "zxif.png");
    // After the signature, IHDR (25 bytes) and pHYs (21).
    testing::ExpectOneUnsupportedPart(
        [&] { return ReadStoresKeepingFaultyParts(source, kPngFormat); },
        [&] {
            return PlanPngResolution(source, {300, 300, false});
        },
        1, "png.zxif-chunk", 33 + 21);
}

TEST(PngStoresTest, AChunkAfterIendThatMayHoldAResolutionIsRefused) {
    const Bytes image = BuildPng({PhysChunk(11811, 11811, 1)});
    // Appends the parts to a complete image with its own pHYs of 300 dpi, so whatever is refused
    // below is refused because of what comes after IEND.
    const auto after = [&](const std::vector<Bytes>& parts) {
        Bytes file = image;
        for (const Bytes& part : parts) {
            file.insert(file.end(), part.begin(), part.end());
        }
        return file;
    };
    std::vector<std::pair<std::string, Bytes>> refused{
        {"pHYs", after({PhysChunk(2835, 2835, 1)})},
        {"eXIf", after({PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 72, 72))})},
        {"XMP", after({PngChunk("tEXt", {'a', 0, 'b'}),
                       XmpChunk(XmpPacketText(XmpAttributes("72/1", "72/1", "2"), 0))})},
        {"raw EXIF", after({RawExifChunk("tEXt", 72, false)})},
        {"zxIf", after({PngChunk("zxIf", {0, 0, 0, 0, 8, 0x78, 0x9C})})},
    };
    // Chunks that are only faulty parts in front of IEND count here as well; behind it they give
    // the same code as a plain pHYs.
    for (const testing::NamedBytes& chunk : testing::TextChunksOneReaderTakes()) {
        refused.emplace_back(chunk.name, after({chunk.bytes}));
    }
    for (const auto& [name, file] : refused) {
        SCOPED_TRACE(name);
        const MemorySource source(file, "trailer.png");
        try {
            ReadPngStores(source);
            ADD_FAILURE() << "read";
        } catch (const UnsupportedFormatError& error) {
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, "png.store-after-iend");
        }
        EXPECT_THROW(PlanPngResolution(source, {72, 72, false}), UnsupportedFormatError);
    }
    Bytes exifPastEnd = PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 72, 72));
    // Losing two bytes of its CRC makes this chunk incomplete. It is then stray bytes rather than
    // a chunk that holds a resolution, and the file is accepted.
    exifPastEnd.resize(exifPastEnd.size() - 2);
    for (const Bytes& file : {after({Bytes{1, 2, 3}}), after({PngChunk("tEXt", {'a', 0, 'b'})}),
                              after({exifPastEnd}), after({image})}) {
        const MemorySource source(file, "fine.png");
        // The one store is the pHYs in front of IEND. In the last file a whole second image
        // follows, but it opens with a signature, which is not a chunk, so its pHYs does not
        // count.
        EXPECT_EQ(ReadPngStores(source).stores.size(), 1u);
        // The image is at 300 dpi and the target is 72, so a plan with edits shows that setting
        // still works with such trailing bytes.
        EXPECT_FALSE(PlanPngResolution(source, {72, 72, false}).Empty());
    }
}

TEST(PngStoresTest, ARawProfileKeepsItsLinesAndIsDeflatedAnew) {
    const Bytes file = testing::ReadTestData("png/exiv2-raw-exif.png");
    const Applied applied = ApplyAndReread(file, {300, 300, false});
    // The raw profile is the first chunk after IHDR in this file, with pHYs behind it, so it sits
    // at 33 both before and after the change.
    const std::string before = ChunkText(file, 33, 21);
    const std::string after = ChunkText(applied.output, 33, 21);
    // exiv2's layout: "\nexif\n      72\n" and lines of 72 digits; only the digits of the two
    // rationals' numerators change (200 = c8, 300 = 12c).
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, 15), "\nexif\n      72\n");
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        // The newlines must stay at the same positions, so a change of digits may not reflow the
        // lines.
        EXPECT_EQ(before[i] == '\n', after[i] == '\n') << i;
        changed += before[i] != after[i] ? 1u : 0u;
    }
    // Three digits for each of the two rationals. In little-endian hex, 200 is c8000000 and 300 is
    // 2c010000, which differ in the first, second and fourth digit; big-endian 000000c8 and
    // 0000012c differ in three digits as well.
    EXPECT_EQ(changed, 6u);
    EXPECT_EQ(applied.stores.stores[1].rawText, "300/1 x 300/1, ResolutionUnit 2");
    EXPECT_EQ(testing::PngImageData(applied.output), testing::PngImageData(file));

    // A raw XMP packet without padding grows: the length line and the lines follow.
    const std::string packet = XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 0);
    const Bytes raw = TextChunk("zTXt", "Raw profile type xmp",
                                RawProfileText("xmp", Bytes(packet.begin(), packet.end())));
    const Applied grown = ApplyAndReread(BuildPng({raw}), {300, 300, false});
    std::string newPacket = packet;
    newPacket.replace(newPacket.find("\"1/1\""), 5, "\"300/1\"");
    // The first replacement removed the first match, so the same search now finds the other axis.
    // Five is the length of the old value with its quotes.
    newPacket.replace(newPacket.find("\"1/1\""), 5, "\"300/1\"");
    const Bytes expected = RawProfileText("xmp", Bytes(newPacket.begin(), newPacket.end()));
    // The pHYs that is added goes in before IDAT and so behind this chunk, which therefore still
    // starts at 33.
    EXPECT_EQ(ChunkText(grown.output, 33, 20), std::string(expected.begin(), expected.end()));
}

TEST(PngStoresTest, AStoreThatCannotBeReadOrWrittenIsRefusedNeverPassedOver) {
    const Bytes phys = PhysChunk(2835, 2835, 1);
    const Bytes profile = RawProfileText("exif", ExifBlock(ByteOrder::kLittleEndian, 9, 9));
    Bytes methodOne = TextChunk("zTXt", "Raw profile type exif", profile);
    methodOne[8 + 22] = 1;  // the compression method byte after the keyword
    // Builds the chunk anew from its altered data, without the old 8-byte header and 4-byte CRC.
    // With the old CRC the file would be refused for a mismatch before the compression method
    // mattered.
    methodOne = PngChunk("zTXt", Bytes(methodOne.begin() + 8, methodOne.end() - 4));
    Bytes notZlib{'R', 'a', 'w', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', ' ',
                  't', 'y', 'p', 'e', ' ', 'x', 'm', 'p', 0,   0,   1,   2};
    // One byte over the inflation limit, yet tiny when deflated because it is a single repeated
    // character. The limit must thus apply to the inflated size and not to that of the chunk.
    const Bytes bomb =
        TextChunk("zTXt", "Raw profile type xmp", Bytes(png::kMaxPngInflatedTextBytes + 1, '\n'));
    // The length line announces 2 bytes but three hex digits follow, which cannot be paired into
    // bytes.
    const Bytes oddDigits =
        TextChunk("tEXt", "Raw profile type exif",
                  Bytes{'\n', 'e', 'x', 'i', 'f', '\n', ' ', '2', '\n', 'a', 'b', 'c', '\n'});
    const Bytes notHex = TextChunk("tEXt", "Raw profile type exif",
                                   Bytes{'\n', 'e', 'x', 'i', 'f', '\n', ' ', '1', '\n', 'z', 'z'});
    // The text alone is as long as the limit, so the 21-character keyword and its NUL put the
    // chunk's data 22 bytes past it.
    const Bytes tooLong =
        TextChunk("tEXt", "Raw profile type exif", Bytes(kMaxPngRawProfileBytes, '\n'));
    // malformed separates a file that breaks its format from one this program declines to handle.
    // The two are reported by different exception types, and the catch blocks below check that the
    // right one arrives.
    struct Refusal {
        const char* name;
        Bytes file;
        bool malformed;  // else unsupported
        const char* messagePart;
    };
    const std::vector<Refusal> refusals{
        {"a compression method other than deflate", BuildPng({phys, methodOne}), false, "method 1"},
        {"a text that inflates past the limit", BuildPng({phys, bomb}), false, "inflates to more"},
        {"a text that is not a zlib stream", BuildPng({phys, PngChunk("zTXt", notZlib)}), true,
         "zlib"},
        {"a raw profile of an odd count of digits", BuildPng({phys, oddDigits}), true, "hex"},
        {"a raw profile of other characters", BuildPng({phys, notHex}), true, "hex"},
        {"a raw profile chunk past the limit", BuildPng({phys, tooLong}), false, "more than"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const MemorySource source(refusal.file, "refused.png");
        // Reading and planning must both refuse. If planning passed over such a part, the written
        // file would carry a stale resolution.
        for (const bool planning : {false, true}) {
            try {
                if (planning) {
                    PlanPngResolution(source, {300, 300, false});
                } else {
                    ReadPngStores(source);
                }
                ADD_FAILURE() << (planning ? "planned" : "read");
            } catch (const MalformedFileError& error) {
                EXPECT_TRUE(refusal.malformed) << error.what();
                EXPECT_NE(std::string(error.what()).find(refusal.messagePart), std::string::npos)
                    << error.what();
            } catch (const UnsupportedFormatError& error) {
                EXPECT_FALSE(refusal.malformed) << error.what();
                EXPECT_NE(std::string(error.what()).find(refusal.messagePart), std::string::npos)
                    << error.what();
                EXPECT_NE(std::string(error.what()).find("refused.png"), std::string::npos);
            }
        }
    }
    // A raw profile that must grow, in lines this program does not write (CRLF), is refused when
    // planned; it is read as it stands.
    std::string crlf = RawProfileTextWithCrlf(XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 0));
    const Bytes crlfFile =
        BuildPng({TextChunk("tEXt", "Raw profile type xmp", Bytes(crlf.begin(), crlf.end()))});
    // Reading copes with the line ends; only growth is a problem, since "1/1" becoming "300/1"
    // forces the lines to be laid out again.
    EXPECT_EQ(ReadPngStores(MemorySource(crlfFile, "crlf.png")).stores.size(), 1u);
    EXPECT_THROW(PlanPngResolution(MemorySource(crlfFile, "crlf.png"), {300, 300, false}),
                 UnsupportedFormatError);
}

TEST(PngStoresTest, AFileCutAnywhereBeforeIendIsCutShort) {
    const Bytes file = testing::ReadTestData("png/exiv2-raw-exif.png");
    // Starts at 8 because a shorter file does not even have a whole signature, and ends one byte
    // short of the full file, which cuts the CRC of IEND. Each length must give the truncation
    // error; an exception of another type is not caught and fails the test.
    for (std::size_t length = 8; length < file.size(); ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(length));
        const MemorySource source(cut, "cut.png");
        for (const bool planning : {false, true}) {
            try {
                if (planning) {
                    PlanPngResolution(source, {300, 300, false});
                } else {
                    ReadPngStores(source);
                }
                ADD_FAILURE() << (planning ? "planned" : "read");
            } catch (const TruncatedFileError& error) {
                EXPECT_NE(std::string(error.what()).find("cut.png\" is cut short"),
                          std::string::npos)
                    << error.what();
            }
        }
    }
    // Bytes after IEND are not a cut.
    Bytes trailing = file;
    // Two bytes are too few for a chunk header, so they are ignored.
    testing::Append(trailing, {0, 0});
    EXPECT_NO_THROW(ReadPngStores(MemorySource(trailing, "trailing.png")));
}

// A file of chunkCount chunks: IHDR, IDAT, empty IDATs, IEND; with pHYs among them when asked.
Bytes PngOfChunks(std::size_t chunkCount, bool withPhys) {
    const Bytes small =
        BuildPng(withPhys ? std::vector<Bytes>{PhysChunk(11811, 11811, 1)} : std::vector<Bytes>{});
    const std::size_t fixedChunks = withPhys ? 4 : 3;
    Bytes file(small.begin(), small.end() - 12);
    const Bytes empty = PngChunk("IDAT", {});
    // Reserves the exact final size: the cut file, the 12-byte empty chunks and a 12-byte IEND.
    // That avoids repeated copying when the count is near the limit.
    file.reserve(file.size() + (chunkCount - fixedChunks) * empty.size() + 12);
    for (std::size_t i = fixedChunks; i < chunkCount; ++i) {
        testing::Append(file, empty);
    }
    testing::Append(file, PngChunk("IEND", {}));
    return file;
}

TEST(PngStoresTest, SetNeverWritesMoreChunksThanTheReaderReads) {
    // Just inside: the pHYs inserted makes exactly the most chunks read.
    const Bytes inside = PngOfChunks(bmpdpi::png::kMaxPngChunks - 1, false);
    const Applied applied = ApplyAndReread(inside, {300, 300, false});
    // The 21 bytes are the pHYs chunk, 9 of data and 12 of frame. ApplyAndReread has already shown
    // that the result, now holding the largest number of chunks, can be read.
    EXPECT_EQ(applied.output.size(), inside.size() + 21);
    // At the limit: read, but a pHYs would pass it, so set refuses; with pHYs set works.
    const Bytes at = PngOfChunks(bmpdpi::png::kMaxPngChunks, false);
    EXPECT_NO_THROW(ReadPngStores(MemorySource(at, "at.png")));
    try {
        PlanPngResolution(MemorySource(at, "at.png"), {300, 300, false});
        ADD_FAILURE() << "planned";
    } catch (const UnsupportedFormatError& error) {
        EXPECT_NE(std::string(error.what()).find("with one added"), std::string::npos);
    }
    // Here the pHYs is changed in place, so the chunk count stays at the limit. 150 dpi is 5905.51
    // px/m, stored as 5906.
    EXPECT_EQ(ApplyAndReread(PngOfChunks(bmpdpi::png::kMaxPngChunks, true), {150, 150, false})
                  .stores.stores[0]
                  .x,
              5906);
    // Past it: refused when read.
    EXPECT_THROW(
        ReadPngStores(MemorySource(PngOfChunks(bmpdpi::png::kMaxPngChunks + 1, true), "past.png")),
        UnsupportedFormatError);
}

// An XMP packet of exactly size bytes without padding, so that setting 300 dpi over "1/1" makes
// it 4 bytes longer.
std::string XmpPacketOfSize(std::size_t size) {
    const std::string head = XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 0);
    // The size with an empty filler attribute; the rest is made up with letters in that attribute.
    // size must not be below this sum, or the unsigned difference would wrap to a huge count.
    const std::size_t fixed =
        head.size() +
        std::string("<rdf:Description rdf:about=\"\" xmlns:dc=\"dc\" dc:a=\"\"/>").size();
    const std::string filler = "<rdf:Description rdf:about=\"\" xmlns:dc=\"dc\" dc:a=\"" +
                               std::string(size - fixed, 'a') + "\"/>";
    std::string packet = head;
    // Put inside rdf:RDF as one more description, so the packet remains well-formed XML with its
    // resolution values untouched.
    packet.insert(packet.find("</rdf:RDF>"), filler);
    return packet;
}

// Each limit an XMP packet's growth can cross, just inside (the output reaches it exactly), at
// (read, but set would pass it, so set refuses) and just past (refused when read).
TEST(PngStoresTest, SetNeverWritesAnXmpChunkOrTextLongerThanTheReaderReads) {
    struct Limit {
        const char* name;
        std::size_t limit;
        // A file whose measured part (the chunk's data, the inflated text) is size bytes long.
        std::function<Bytes(std::size_t)> file;
    };
    const std::vector<Limit> limits{
        {"the XMP iTXt chunk's data", kMaxPngXmpBytes,
         [](std::size_t size) {
             // The limit applies to the chunk's data, so the 22 bytes that XmpChunk puts before
             // the packet are taken off.
             return BuildPng({PhysChunk(11811, 11811, 1), XmpChunk(XmpPacketOfSize(size - 22))});
         }},
        {"a compressed XMP packet inflated", png::kMaxPngInflatedTextBytes,
         [](std::size_t size) {
             // Here the inflated text is what is measured, so the packet gets the whole size and
             // the 22 bytes do not count.
             return BuildPng({PhysChunk(11811, 11811, 1), XmpChunk(XmpPacketOfSize(size), true)});
         }},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        // Setting turns two "1/1" into "300/1", 4 bytes more in all, so this file lands exactly on
        // the limit. The pHYs already holds 300 dpi and adds nothing.
        const Bytes inside = limit.file(limit.limit - 4);
        const Applied applied = ApplyAndReread(inside, {300, 300, false});
        EXPECT_EQ(applied.stores.stores.size(), 2u);
        const Bytes at = limit.file(limit.limit);
        EXPECT_EQ(ReadPngStores(MemorySource(at, "at.png")).stores.size(), 2u);
        // The file itself is readable, but 4 more bytes would give one that the reader refuses.
        // Planning must notice this before anything is written.
        try {
            PlanPngResolution(MemorySource(at, "at.png"), {300, 300, false});
            ADD_FAILURE() << "planned";
        } catch (const UnsupportedFormatError& error) {
            EXPECT_NE(std::string(error.what()).find("beyond what this program reads"),
                      std::string::npos)
                << error.what();
        }
        const Bytes past = limit.file(limit.limit + 1);
        EXPECT_THROW(ReadPngStores(MemorySource(past, "past.png")), UnsupportedFormatError);
    }
}

// A raw XMP profile in a tEXt chunk holding a packet of packetSize bytes without padding.
Bytes RawXmpChunkOfPacket(std::size_t packetSize) {
    const std::string packet = XmpPacketOfSize(packetSize);
    return TextChunk("tEXt", "Raw profile type xmp",
                     RawProfileText("xmp", Bytes(packet.begin(), packet.end())));
}

TEST(PngStoresTest, SetNeverWritesARawProfileChunkLongerThanTheReaderReads) {
    // The largest packet whose chunk (12 bytes of length, type and CRC besides its data) is read.
    std::size_t low = 1000;
    // Two hex digits per byte mean that a packet of half the limit already fills it, and the
    // keyword and newlines come on top, so this start value does not fit.
    std::size_t high = kMaxPngRawProfileBytes / 2;
    // Bisection that keeps a size that fits in low and one that does not in high, and stops when
    // they are neighbours. low is then the largest readable packet. It relies on the chunk never
    // getting shorter as the packet grows.
    while (low + 1 < high) {
        const std::size_t middle = (low + high) / 2;
        (RawXmpChunkOfPacket(middle).size() - 12 <= kMaxPngRawProfileBytes ? low : high) = middle;
    }
    const auto file = [](std::size_t packetSize) {
        return BuildPng({PhysChunk(11811, 11811, 1), RawXmpChunkOfPacket(packetSize)});
    };
    // Inside: a packet 4 bytes shorter grows to one that is read.
    EXPECT_EQ(ApplyAndReread(file(low - 4), {300, 300, false}).stores.stores.size(), 2u);
    // At: read, but its growth would pass the limit.
    const Bytes at = file(low);
    EXPECT_EQ(ReadPngStores(MemorySource(at, "at.png")).stores.size(), 2u);
    // low + 1 is already too long, so the 4 bytes that setting adds are certain to pass the limit.
    EXPECT_THROW(PlanPngResolution(MemorySource(at, "at.png"), {300, 300, false}),
                 UnsupportedFormatError);
    // Past: refused when read.
    EXPECT_THROW(ReadPngStores(MemorySource(file(low + 1), "past.png")), UnsupportedFormatError);
}

// An eXIf chunk of blockSize bytes: an IFD0 with XResolution alone, then zeros.
Bytes ExifChunkWithXAlone(std::size_t blockSize) {
    Bytes block = tiff::testing::BuildTiff(
        ByteOrder::kBigEndian, false,
        {{tiff::testing::RationalEntry(tiff::kTagXResolution, 200, 1, ByteOrder::kBigEndian)}});
    // Pads with zeros behind the TIFF structure, which no offset refers to. blockSize must not be
    // smaller than the built block, as resize would then cut off part of the directory or its
    // value.
    block.resize(blockSize, 0);
    return PngChunk("eXIf", block);
}

// Measured with vips 8.14: an eXIf after IDAT, or one whose IFD0 has XResolution or
// YResolution alone, leaves vips at pHYs (its default without one: 72 dpi), not at the eXIf.
TEST(PngStoresTest, VipsReadsOnlyACompleteExifChunkBeforeTheImageData) {
    const Bytes complete = PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 150, 150));
    const Bytes xAlone = ExifChunkWithXAlone(64);
    const Bytes physChunk = PhysChunk(11811, 11811, 1);
    const struct {
        const char* name;
        Bytes file;
        std::optional<std::size_t> vips;
    } cases[] = {
        {"complete, before IDAT", BuildPng({physChunk, complete}), 1},
        {"complete, after IDAT", BuildPng({physChunk}, 1, {complete}), 0},
        {"complete, after IDAT, no pHYs", BuildPng({}, 1, {complete}), std::nullopt},
        {"XResolution alone", BuildPng({physChunk, xAlone}), 0},
        {"XResolution alone, no pHYs", BuildPng({xAlone}), std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(ChoiceOf(ReadPngStores(MemorySource(each.file, "v.png")), "vips"), each.vips);
    }
}

TEST(PngStoresTest, SetNeverWritesAnExifChunkLongerThanTheReaderReads) {
    // Completing IFD0 writes it anew after the block: 2 + 2 x 12 + 4 bytes and the rational's 8.
    constexpr std::size_t kGrowth = 38;
    const auto file = [](std::size_t blockSize) {
        return BuildPng({PhysChunk(11811, 11811, 1), ExifChunkWithXAlone(blockSize)});
    };
    const Applied inside = ApplyAndReread(file(kMaxPngExifBytes - kGrowth), {300, 300, false});
    // The pHYs is already 11811 px/m, which is 300 dpi, so the only growth is the 38 bytes in the
    // eXIf chunk.
    EXPECT_EQ(inside.output.size(), file(kMaxPngExifBytes - kGrowth).size() + kGrowth);
    const Bytes at = file(kMaxPngExifBytes);
    EXPECT_EQ(ReadPngStores(MemorySource(at, "at.png")).stores.size(), 2u);
    try {
        PlanPngResolution(MemorySource(at, "at.png"), {300, 300, false});
        ADD_FAILURE() << "planned";
    } catch (const UnsupportedFormatError& error) {
        // The message must quote the limit itself, 4 MiB, so the user learns what was exceeded.
        EXPECT_NE(std::string(error.what()).find("more than the 4194304"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(ReadPngStores(MemorySource(file(kMaxPngExifBytes + 1), "past.png")),
                 UnsupportedFormatError);
}

// A packet whose growth the padding cannot take (a comment fills it), written into an XMP
// chunk of dataLength bytes.
Bytes XmpChunkOfLength(std::size_t dataLength) {
    std::string packet = XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 0);
    // What is left for the comment once the 22 bytes before the packet and the packet itself are
    // counted. It must be at least 7, the length of the comment's opening and closing marks,
    // because both subtractions are unsigned.
    const std::size_t room = dataLength - 22 - packet.size();
    // The filler goes in front of the XMP element as an XML comment, so it lengthens the packet
    // without being padding that could absorb a longer value.
    packet.insert(packet.find("<x:xmpmeta"), "<!--" + std::string(room - 7, 'c') + "-->");
    return XmpChunk(packet);
}

TEST(PngStoresTest, AnXmpChunkGrowsUpToTheLengthThisProgramReads) {
    // "1/1" becomes "300/1" twice: 4 bytes more, to just inside, at and just past the limit.
    for (const std::size_t past : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(past);
        const Bytes file =
            BuildPng({PhysChunk(11811, 11811, 1), XmpChunkOfLength(kMaxPngXmpBytes - 5 + past)});
        const MemorySource source(file, "big.png");
        // The start sizes are 5, 4 and 3 bytes below the limit. With 4 bytes of growth they end
        // one below it, exactly on it and one above, and only the last is refused.
        if (past < 2) {
            const Bytes output = ApplyPlan(file, PlanPngResolution(source, {300, 300, false}));
            EXPECT_EQ(output.size(), file.size() + 4);
            const FileStores after = ReadPngStores(MemorySource(output, "out.png"));
            // The XMP store comes last in the list, behind the pHYs, and must show the new values
            // after the growth.
            EXPECT_EQ(after.stores.back().rawText, "300/1 x 300/1, ResolutionUnit 2");
        } else {
            EXPECT_THROW(PlanPngResolution(source, {300, 300, false}), UnsupportedFormatError);
        }
    }
}

}  // namespace
}  // namespace bmpdpi::stores
