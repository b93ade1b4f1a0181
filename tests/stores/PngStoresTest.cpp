#include "stores/png/PngStores.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "StoreFileBuilders.h"
#include "platform/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::stores {
namespace {

using testing::BuildPng;
using testing::Bytes;
using testing::ExifBlock;
using testing::PhysChunk;
using testing::PngChunk;
using testing::XmpAttributes;
using testing::XmpElements;
using testing::XmpPacketText;
using tiff::ByteOrder;

// An iTXt chunk keyed "XML:com.adobe.xmp" holding packet, compressed or not (the flag only: no
// reader is asked to inflate it here).
Bytes XmpChunk(const std::string& packet, bool compressed = false) {
    const std::string head("XML:com.adobe.xmp\0", 18);
    Bytes data(head.begin(), head.end());
    testing::Append(data, {static_cast<std::uint8_t>(compressed ? 1 : 0), 0, 0, 0});
    data.insert(data.end(), packet.begin(), packet.end());
    return PngChunk("iTXt", data);
}

struct ExpectedStore {
    StoreKind kind;
    double x;
    double y;
    ResolutionUnit unit;
};

struct LayoutCase {
    const char* name;
    Bytes file;
    std::vector<ExpectedStore> stores;
};

std::vector<LayoutCase> LayoutCases() {
    const Bytes text = PngChunk("tEXt", {'a', 0, 'b'});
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
        {"XMP elements without padding after the image data, a second XMP chunk left",
         BuildPng({}, 1,
                  {XmpChunk(XmpPacketText(XmpElements("72/1", "72/1", "3"), 0)),
                   XmpChunk(XmpPacketText(XmpAttributes("9/1", "9/1", "2"), 0))}),
         {{kPngXmpStore, 72, 72, ResolutionUnit::kCentimetre}}},
        {"compressed XMP: not rewritable, not a store",
         BuildPng({PhysChunk(2835, 2835, 1),
                   XmpChunk(XmpPacketText(XmpAttributes("9/1", "9/1", "2"), 0), true)}),
         {{kPngPhysStore, 2835, 2835, ResolutionUnit::kMetre}}},
    };
}

std::optional<std::size_t> ChoiceOf(const FileStores& found, const std::string& family) {
    for (const ReaderChoice& choice : found.readerChoices) {
        if (choice.readers.find(family) != std::string::npos) {
            return choice.storeIndex;
        }
    }
    ADD_FAILURE() << family << " is not among the reader choices";
    return std::nullopt;
}

TEST(PngStoresTest, FindsEveryStoreOfEachLayout) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        const MemorySource source(layout.file, "test.png");
        const FileStores found = ReadStores(source, kPngFormat);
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

TEST(PngStoresTest, SizeComesFromIhdr) {
    const Bytes file = testing::ReadTestData("png/imagemagick-interlaced.png");
    const FileStores found = ReadPngStores(MemorySource(file, "x.png"));
    EXPECT_EQ(found.pixelWidth, 16u);
    EXPECT_EQ(found.pixelHeight, 8u);
}

TEST(PngStoresTest, ReaderChoicesFollowTheReadersRules) {
    const Bytes both = BuildPng(
        {{PhysChunk(2835, 2835, 1), PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, 300, 300))}});
    const FileStores found = ReadPngStores(MemorySource(both, "both.png"));
    EXPECT_EQ(ChoiceOf(found, "Qt"), 0u);
    EXPECT_EQ(ChoiceOf(found, "Pillow"), 0u);
    EXPECT_EQ(ChoiceOf(found, "ImageMagick"), 0u);
    EXPECT_EQ(ChoiceOf(found, "vips"), 1u);
    EXPECT_EQ(ChoiceOf(found, "exiftool"), 1u);

    const Bytes withXmp = BuildPng(
        {PhysChunk(2835, 2835, 1), XmpChunk(XmpPacketText(XmpAttributes("9/1", "9/1", "2"), 9))});
    const FileStores xmpFound = ReadPngStores(MemorySource(withXmp, "xmp.png"));
    EXPECT_EQ(ChoiceOf(xmpFound, "exiftool"), 1u);
    EXPECT_EQ(ChoiceOf(xmpFound, "vips"), 0u);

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

Applied ApplyAndReread(const Bytes& file, const TargetResolution& target) {
    const Plan plan = PlanPngResolution(MemorySource(file, "in.png"), target);
    Applied applied;
    applied.output = ApplyPlan(file, plan);
    applied.stores = ReadPngStores(MemorySource(applied.output, "out.png"));
    return applied;
}

TEST(PngStoresTest, SetWritesEveryStoreAndKeepsTheImageData) {
    for (const LayoutCase& layout : LayoutCases()) {
        SCOPED_TRACE(layout.name);
        for (const TargetResolution& target :
             {TargetResolution{300, 300, false}, TargetResolution{72.5, 96, true}}) {
            const Applied applied = ApplyAndReread(layout.file, target);
            EXPECT_EQ(testing::PngImageData(applied.output), testing::PngImageData(layout.file));
            bool sawPhys = false;
            for (const ResolutionStore& store : applied.stores.stores) {
                const auto x = ToDotsPerInch(store.x, store.unit);
                const auto y = ToDotsPerInch(store.y, store.unit);
                ASSERT_TRUE(x && y);
                EXPECT_NEAR(*x, target.xDpi, 0.02);
                EXPECT_NEAR(*y, target.yDpi, 0.02);
                sawPhys = sawPhys || store.kind == kPngPhysStore;
            }
            EXPECT_TRUE(sawPhys);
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

TEST(PngStoresTest, PhysIsRoundedHalfToEvenAndInsertedBeforeTheFirstIdat) {
    const Bytes file = BuildPng({PngChunk("tEXt", {'k', 0, 'v'})}, 3);
    const Plan plan = PlanPngResolution(MemorySource(file, "x.png"), {72, 300, false});
    ASSERT_EQ(plan.Edits().size(), 1u);
    const Edit& insertion = plan.Edits()[0];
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
    EXPECT_EQ(plan.Edits()[0].offset, 33u + 8u);
    EXPECT_EQ(plan.OutputSize(file.size()), file.size());
    EXPECT_EQ(ApplyPlan(file, plan), BuildPng({PhysChunk(11811, 11811, 1)}));
}

TEST(PngStoresTest, XmpChunkGrowsWithItsLengthAndCrcWhenThePaddingIsShort) {
    const Bytes file = BuildPng({XmpChunk(XmpPacketText(XmpAttributes("1/1", "1/1", "2"), 2))});
    const Applied applied = ApplyAndReread(file, {72.5, 300, false});  // the CRC is checked
    ASSERT_EQ(applied.stores.stores.size(), 2u);
    EXPECT_EQ(applied.stores.stores[1].rawText, "145/2 x 300/1, ResolutionUnit 2");
    // "145/2" and "300/1" take 4 bytes more than "1/1" twice; the padding gives 2.
    EXPECT_EQ(applied.output.size(), file.size() + PhysChunk(1, 1, 1).size() + 2);
    EXPECT_EQ(testing::PngImageData(applied.output), testing::PngImageData(file));

    Bytes damaged = file;
    damaged[8 + 25 + 8 + 30] ^= 1;  // a byte of the packet: the chunk's CRC no longer matches
    EXPECT_THROW(ReadPngStores(MemorySource(damaged, "damaged.png")), MalformedFileError);
    const Bytes notANumber =
        BuildPng({XmpChunk(XmpPacketText(XmpAttributes("many", "1/1", "2"), 2))});
    EXPECT_THROW(ReadPngStores(MemorySource(notANumber, "nan.png")), MalformedFileError);
}

TEST(PngStoresTest, EachIdatCostsOneEightByteHeaderRead) {
    constexpr std::size_t kExtraIdats = 50000;
    const Bytes file = BuildPng({}, 1);
    // Empty IDAT chunks after the real one, then IEND.
    Bytes many(file.begin(), file.end() - 12);
    const Bytes empty = PngChunk("IDAT", {});
    for (std::size_t i = 0; i < kExtraIdats; ++i) {
        testing::Append(many, empty);
    }
    testing::Append(many, PngChunk("IEND", {}));
    const testing::CountingSource source(many, "many.png");
    const Plan plan = PlanPngResolution(source, {300, 300, false});
    EXPECT_EQ(plan.Edits().size(), 1u);
    // Signature, IHDR header and body, one header per IDAT, IEND's header.
    EXPECT_EQ(source.reads, 1 + 2 + (kExtraIdats + 1) + 1);
    EXPECT_EQ(source.bytesRead, 8 + 8 + 4 + 13 + 4 + 8 * (kExtraIdats + 1) + 8);
}

TEST(PngStoresTest, AReportThenAPlanThroughACacheWalkTheFileOnce) {
    const Bytes file = BuildPng({PngChunk("tEXt", {'k', 0, 'v'})}, 200);
    const testing::CountingSource once(file, "x.png");
    ReadPngStores(once);
    const std::size_t oneWalk = once.reads;
    const testing::CountingSource counted(file, "x.png");
    const CachingSource cached(counted);
    const FileStores stores = ReadPngStores(cached);
    const Plan plan = PlanPngResolution(cached, {300, 300, false});
    EXPECT_EQ(stores.pixelWidth, testing::kPngWidth);
    EXPECT_EQ(ApplyPlan(file, plan), ApplyPlan(file, PlanPngResolution(once, {300, 300, false})));
    // Only IHDR's data and CRC (17 bytes, past the cache's reach) are read again.
    EXPECT_EQ(counted.reads, oneWalk + 1);
}

Bytes WithByte(Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

TEST(PngStoresTest, BadFilesAreRefusedWithAMessageNamingThem) {
    const Bytes good = BuildPng({PhysChunk(2835, 2835, 1)});
    const std::size_t physOffset = 33;
    const std::size_t idatOffset = physOffset + 21;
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
             Bytes noIdat(png.begin(), png.begin() + 33);
             testing::Append(noIdat, PngChunk("IEND", {}));
             return noIdat;
         }(),
         "IDAT"},
        {"eXIf whose IFD0 lies past its end", exifBad, ""},
        {"IHDR not first",
         [] {
             Bytes png = BuildPng();
             Bytes swapped(png.begin(), png.begin() + 8);
             testing::Append(swapped, PngChunk("tEXt", {'a', 0}));
             swapped.insert(swapped.end(), png.begin() + 8, png.end());
             return swapped;
         }(),
         "IHDR"},
    };
    for (const testing::MalformedCase& bad : cases) {
        testing::ExpectRefusedAsMalformed(
            bad, "bad-file.png", [](const ByteSource& source) { ReadPngStores(source); },
            [](const ByteSource& source) {
                PlanPngResolution(source, {300, 300, false});
            });
    }
}

TEST(PngStoresTest, ResolutionsPhysCannotHoldAreRangeErrors) {
    const Bytes file = BuildPng();
    const MemorySource source(file, "x.png");
    EXPECT_THROW(PlanPngResolution(source, {0.001, 300, false}), RangeError);
    EXPECT_THROW(PlanPngResolution(source, {300, 6e7, false}), RangeError);
    EXPECT_THROW(PlanPngResolution(source, {-1, 300, false}), RangeError);
}

}  // namespace
}  // namespace bmpdpi::stores
