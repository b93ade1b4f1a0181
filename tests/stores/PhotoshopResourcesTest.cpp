/*
 * Exercises the walk over Photoshop image resources, the reading of resource 0x03ED as a
 * ResolutionInfo, and the planning of edits to its fields. Resource and ResolutionData lay out the
 * bytes, Block gives them a place in an imaginary file, and the code under test reads them back
 * from there. Two kinds of offset meet here: those of a found resource count from the start of the
 * block, while those of stores, faults and edits count from the start of the file. With the
 * default file offset of 100 the two can't be mistaken for each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/Plan.h"
#include "stores/photoshop/ImageResources.h"
#include "stores/photoshop/ResolutionInfo.h"

namespace bmpdpi::stores::photoshop {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Fills from the last byte backwards, so BigEndian(0x03ED, 2) puts ED at index 1 and then 03 at
// index 0. Bits above the width are dropped, and the width must not exceed 8, as the shift would
// then reach the size of the value.
Bytes BigEndian(std::uint64_t value, std::size_t width) {
    Bytes bytes(width);
    for (std::size_t i = 0; i < width; ++i) {
        bytes[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// One resource: signature, id, name padded to an even size, size, data padded to an even size
// (unless padData is false).
Bytes Resource(std::uint16_t id, const std::string& name, const Bytes& data, bool padData = true) {
    Bytes resource{'8', 'B', 'I', 'M'};
    Append(resource, BigEndian(id, 2));
    resource.push_back(static_cast<std::uint8_t>(name.size()));
    resource.insert(resource.end(), name.begin(), name.end());
    // The length byte counts towards the even size, so it is an even name that needs the pad: ""
    // takes 2 bytes with it, "res" takes 4 without.
    if (name.size() % 2 == 0) {
        resource.push_back(0);
    }
    // The size field holds the unpadded length, so a reader has to work out the pad byte from an
    // odd size.
    Append(resource, BigEndian(data.size(), 4));
    Append(resource, data);
    if (padData && data.size() % 2 == 1) {
        resource.push_back(0);
    }
    return resource;
}

// Always 16 bytes: a value at 0, its unit at 4, the width unit at 6, then the same for the
// vertical at 8, 12 and 14. The width and height units are fixed at 2 and 3, which differ so that
// a mix-up of the two shows.
Bytes ResolutionData(std::uint32_t hFixed, std::uint16_t hUnit, std::uint32_t vFixed,
                     std::uint16_t vUnit) {
    Bytes data = BigEndian(hFixed, 4);
    Append(data, BigEndian(hUnit, 2));
    Append(data, BigEndian(2, 2));
    Append(data, BigEndian(vFixed, 4));
    Append(data, BigEndian(vUnit, 2));
    Append(data, BigEndian(3, 2));
    return data;
}

ResourceBlock Block(const Bytes& bytes, std::uint64_t fileOffset = 100) {
    ResourceBlock block("The test file \"t\"", "its segment");
    block.Append(bytes, fileOffset);
    return block;
}

std::vector<ImageResource> Walk(const ResourceBlock& block) {
    std::vector<ImageResource> found;
    ForEachImageResource(block, [&](const ImageResource& resource) {
        found.push_back(resource);
        // True asks for the next resource, so the list holds all that the walk reaches.
        return true;
    });
    return found;
}

// 1.0 in 16.16 fixed point: 300 * kFixedOne + kFixedOne / 2 stands for 300.5.
constexpr std::uint32_t kFixedOne = 65536;

TEST(PhotoshopResourcesTest, TheWalkFindsEachResourceWithItsPaddedNameAndData) {
    struct Case {
        const char* name;
        Bytes block;
        std::vector<std::uint16_t> ids;
        std::vector<std::size_t> dataOffsets;
    };
    const Bytes odd = Resource(0x0404, "", {1, 2, 3});          // 4 + 2 + 2 + 4 + 3 + 1 = 16
    const Bytes named = Resource(0x03ED, "res", Bytes(16, 9));  // 4 + 2 + 4 + 4 + 16 = 30
    const Bytes unpaddedLast = Resource(0x0409, "a", {7}, false);
    Bytes stopsAtOther = odd;
    // Bytes that don't start with 8BIM end the walk without an error, and the resource before them
    // is still reported.
    Append(stopsAtOther, {'M', 'e', 'S', 'a', 0, 1});
    const std::vector<Case> cases{
        {"empty", {}, {}, {}},
        {"one, odd data padded", odd, {0x0404}, {12}},
        {"two",
         [&] {
             Bytes b = odd;
             Append(b, named);
             return b;
         }(),
         {0x0404, 0x03ED},
         {12, 16 + 14}},
        {"last without its pad byte",
         [&] {
             Bytes b = named;
             Append(b, unpaddedLast);
             return b;
         }(),
         {0x03ED, 0x0409},
         {14, 30 + 12}},
        {"stops at another signature", stopsAtOther, {0x0404}, {12}},
        {"three bytes left are no resource",
         [&] {
             Bytes b = odd;
             Append(b, {'8', 'B', 'I'});
             return b;
         }(),
         {0x0404},
         {12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ImageResource> found = Walk(Block(c.block));
        ASSERT_EQ(found.size(), c.ids.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].id, c.ids[i]);
            EXPECT_EQ(found[i].dataOffset, c.dataOffsets[i]);
        }
    }
}

// The whole resource is 28 bytes, a 12-byte header and 16 of data. The cuts end it after the id,
// inside the size field and after 8 bytes of data, so each part of the layout has its own bounds
// check tried.
TEST(PhotoshopResourcesTest, AResourceRunningPastTheBlockIsMalformed) {
    const Bytes good = Resource(0x03ED, "", ResolutionData(kFixedOne, 1, kFixedOne, 1));
    const auto cut = [&](std::size_t size) {
        return Bytes(good.begin(), good.begin() + static_cast<long>(size));
    };
    Bytes bigData = good;
    bigData[11] = 17;  // data size 17, one more than there is
    for (const Bytes& bad : {cut(6), cut(10), cut(20), bigData}) {
        SCOPED_TRACE(bad.size());
        try {
            Walk(Block(bad));
            ADD_FAILURE() << "walked";
        } catch (const MalformedFileError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "The test file \"t\" has a Photoshop image resource at offset 100 that "
                      "runs past the end of its segment.");
            ASSERT_NE(error.fault(), nullptr);
            EXPECT_EQ(error.fault()->code, "photoshop.resource-past-container");
            EXPECT_EQ(error.fault()->offset, 100u);
        }
    }
}

TEST(PhotoshopResourcesTest, ResolutionInfoIsReadAfterOtherResources) {
    Bytes bytes = Resource(0x0404, "", Bytes(12, 0));
    Append(bytes, Resource(0x03ED, "x",
                           ResolutionData(300 * kFixedOne + kFixedOne / 2, 2, 72 * kFixedOne, 1)));
    const ResourceBlock block = Block(bytes);
    const auto found = FindResolutionInfo(block);
    ASSERT_TRUE(found);
    // The first resource takes 12 + 12 = 24 bytes, so this one starts at 24 in the block and at
    // 100 + 24 = 124 in the file.
    EXPECT_EQ(found->resource.offset, 24u);
    EXPECT_EQ(found->horizontalFixed, 300 * kFixedOne + kFixedOne / 2);
    EXPECT_EQ(found->horizontalUnit, 2);
    EXPECT_EQ(found->widthUnit, 2);
    EXPECT_EQ(found->verticalFixed, 72 * kFixedOne);
    EXPECT_EQ(found->verticalUnit, 1);
    EXPECT_EQ(found->heightUnit, 3);
    const ResolutionStore store = ResolutionInfoStore(*found, block, StoreKind{"photoshop"});
    EXPECT_EQ(store.offset, 124u);
    // The value is per inch even though the horizontal unit is 2; the unit only changes how it is
    // shown, as the raw text says.
    EXPECT_DOUBLE_EQ(store.x, 300.5);
    EXPECT_DOUBLE_EQ(store.y, 72);
    EXPECT_EQ(store.rawText, "300.5 x 72 per inch (16.16 fixed), shown per cm");

    EXPECT_FALSE(FindResolutionInfo(Block(Resource(0x0404, "", Bytes(16, 0)))));
}

// exiftool reads the fields a short ResolutionInfo has (XResolution from the first 4 bytes): one
// passed over would keep its value beside the one set.
TEST(PhotoshopResourcesTest, AResolutionInfoShorterThan16BytesIsMalformed) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{15}}) {
        SCOPED_TRACE(size);
        Bytes bytes = Resource(0x03ED, "", Bytes(size, 1));
        // A complete ResolutionInfo follows the short one. The fault at offset 100 proves that the
        // short one is reported, not skipped in favour of the next.
        Append(bytes, Resource(0x03ED, "", ResolutionData(kFixedOne, 1, kFixedOne, 1)));
        for (const bool all : {false, true}) {
            try {
                // The two functions return different types, so both results are cast to void to
                // let them share one conditional expression.
                all ? (void)FindResolutionInfos(Block(bytes))
                    : (void)FindResolutionInfo(Block(bytes));
                ADD_FAILURE() << "no error";
            } catch (const MalformedFileError& error) {
                ASSERT_TRUE(error.fault());
                EXPECT_EQ(error.fault()->code, "photoshop.resolution-info-short");
                EXPECT_EQ(error.fault()->offset, 100u);
            }
        }
    }
}

TEST(PhotoshopResourcesTest, EveryResolutionInfoIsFoundUpToTheLimit) {
    Bytes bytes;
    for (std::uint32_t i = 1; i <= kMaxResolutionInfosPerBlock; ++i) {
        // Each resource gets its own value, so checking the last one shows that the list keeps the
        // block's order up to the limit.
        Append(bytes, Resource(0x03ED, "", ResolutionData(i * kFixedOne, 1, i * kFixedOne, 1)));
    }
    const std::vector<ResolutionInfo> found = FindResolutionInfos(Block(bytes));
    ASSERT_EQ(found.size(), kMaxResolutionInfosPerBlock);
    EXPECT_EQ(found.back().horizontalFixed, kMaxResolutionInfosPerBlock * kFixedOne);
    // One more than the limit is refused with an error; the list is not cut short silently.
    Append(bytes, Resource(0x03ED, "", ResolutionData(kFixedOne, 1, kFixedOne, 1)));
    EXPECT_THROW(FindResolutionInfos(Block(bytes)), UnsupportedFormatError);
}

TEST(PhotoshopResourcesTest, PlanningWritesOnlyTheFieldsThatChange) {
    const Bytes bytes = Resource(0x03ED, "", ResolutionData(300 * kFixedOne, 1, 72 * kFixedOne, 1));
    const ResourceBlock block = Block(bytes);
    Plan plan;
    PlanResolutionInfo(block, *FindResolutionInfo(block), {300, 150, false}, "JPEG", plan);
    ASSERT_EQ(plan.Edits().size(), 1u);
    // 100 for the block, 12 for the header and 8 for the vertical value within the data. The value
    // and its unit go out as one 6-byte edit, though the unit stays 1.
    EXPECT_EQ(plan.Edits()[0].offset, 100u + 12 + 8);
    EXPECT_EQ(plan.Edits()[0].bytes, (Bytes{0, 150, 0, 0, 0, 1}));

    Plan centimetres;
    PlanResolutionInfo(block, *FindResolutionInfo(block), {300, 72, true}, "JPEG", centimetres);
    ASSERT_EQ(centimetres.Edits().size(), 2u);  // both units become 2, hRes stays
    EXPECT_EQ(centimetres.Edits()[0].bytes, (Bytes{1, 44, 0, 0, 0, 2}));

    Plan none;
    // 32768 in 16.16 is 2^31, one more than a signed 32-bit number holds; 32767.99 stays just
    // below it.
    EXPECT_THROW(
        PlanResolutionInfo(block, *FindResolutionInfo(block), {32768, 72, false}, "JPEG", none),
        RangeError);
    EXPECT_NO_THROW(
        PlanResolutionInfo(block, *FindResolutionInfo(block), {32767.99, 72, false}, "JPEG", none));
}

TEST(PhotoshopResourcesTest, ABlockInPiecesMapsOffsetsAndSplitsWritesAtTheirEdges) {
    const Bytes bytes = Resource(0x03ED, "", ResolutionData(kFixedOne, 1, kFixedOne, 1));
    // The 28 bytes in three pieces, with 18 bytes (a segment's header) before the second and
    // third: hRes (block 12-15) is cut after its second byte, vRes's unit (24-25) after its first.
    ResourceBlock block("The test file \"t\"", "its segments");
    // The pieces hold 14, 11 and 3 bytes. The first ends in the file at 1014, and 1014 + 18 =
    // 1032; the second ends at 1043, and 1043 + 18 = 1061.
    block.Append(std::span(bytes).subspan(0, 14), 1000);
    block.Append(std::span(bytes).subspan(14, 11), 1032);
    block.Append(std::span(bytes).subspan(25), 1061);
    EXPECT_EQ(block.PieceCount(), 3u);
    EXPECT_EQ(block.FileOffset(13), 1013u);
    EXPECT_EQ(block.FileOffset(14), 1032u);
    EXPECT_EQ(block.FileOffset(25), 1061u);
    const auto found = FindResolutionInfo(block);
    ASSERT_TRUE(found);
    Plan plan;
    PlanResolutionInfo(block, *found, {300, 300, true}, "JPEG", plan);
    // hRes and hResUnit (block 12-17): 01 2C | 00 00 00 02 over 00 01 | 00 00 00 01, the first
    // piece's part and the second's; vRes and vResUnit (20-25): 01 2C 00 00 00 | 02.
    const std::vector<Edit>& edits = plan.Edits();
    // Both values and both units change, which makes two writes of 6 bytes, and each is split in
    // two where it crosses a piece's edge. Written whole, they would overwrite the header bytes
    // between the pieces.
    ASSERT_EQ(edits.size(), 4u);
    EXPECT_EQ(edits[0].offset, 1012u);
    EXPECT_EQ(edits[0].bytes, (Bytes{0x01, 0x2C}));
    EXPECT_EQ(edits[1].offset, 1032u);
    EXPECT_EQ(edits[1].bytes, (Bytes{0x00, 0x00, 0x00, 0x02}));
    // Block offset 20 lies 20 - 14 = 6 bytes into the second piece.
    EXPECT_EQ(edits[2].offset, 1032u + 6);
    EXPECT_EQ(edits[2].bytes, (Bytes{0x01, 0x2C, 0x00, 0x00, 0x00}));
    EXPECT_EQ(edits[3].offset, 1061u);
    EXPECT_EQ(edits[3].bytes, (Bytes{0x02}));
}

}  // namespace
}  // namespace bmpdpi::stores::photoshop
