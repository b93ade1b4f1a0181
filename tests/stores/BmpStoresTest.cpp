/*
 * Tests how a BMP's resolution is listed as a store and how a change to it is planned as byte
 * edits. ReadBmpStores describes the header fields, PlanBmpResolution turns a target dpi into
 * edits, and ApplyPlan produces the new bytes, which are compared with an image patched directly.
 * ReadStores and PlanResolution are called with the file kind for the same work. The format
 * library's ParseHeaders serves as the reference: headers it refuses must be refused here too.
 */
#include "stores/bmp/BmpStores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "formats/bmp/BmpFormat.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::stores {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::MakeBmp;
using test::MakeBmp24;

// Takes the bytes by value, so the caller's image stays as it is and one good image can serve
// several cases.
Bytes WithHeaderSize(Bytes bytes, std::uint32_t size) {
    test::PutU32(bytes, 14, size);
    return bytes;
}

TEST(BmpStoresTest, TheHeaderFieldsAreTheOneStoreWhereTheHeaderHasThem) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool hasStore;
        double x;
        double y;
    };
    test::BmpParts v5;
    v5.headerSize = 124;
    v5.width = 2;
    // The sign gives the row order, top-down, and not a size: three rows of 8 bytes follow.
    v5.height = -3;
    v5.xPelsPerMeter = 11811;
    v5.yPelsPerMeter = -1;
    v5.pixels = Bytes(3 * 8, 0);
    test::BmpParts core;
    core.headerSize = 12;
    core.pixels = Bytes(4, 0);
    const Case cases[] = {
        {"40-byte header", MakeBmp24(9, 4, 3780, 2835), true, 3780, 2835},
        {"V5 header, top-down, a negative field", MakeBmp(v5), true, 11811, -1},
        {"OS/2 core header", MakeBmp(core), false, 0, 0},
        {"all fields zero", MakeBmp24(1, 1, 0, 0), true, 0, 0},
    };
    for (const Case& c : cases) {
        const MemorySource source(c.bytes, "t.bmp");
        // Kinds are compared by address, so detection must return the kBmpFormat object itself.
        ASSERT_EQ(DetectFileKind(c.bytes), &kBmpFormat) << c.what;
        const FileStores stores = ReadStores(source, kBmpFormat);
        EXPECT_EQ(stores.kind, &kBmpFormat);
        // Fields of zero still count as a store; a header too short to have the fields gives none.
        ASSERT_EQ(stores.stores.size(), c.hasStore ? 1u : 0u) << c.what;
        // One reader choice is listed even without a store; its empty storeIndex then says that
        // there is nothing to read.
        ASSERT_EQ(stores.readerChoices.size(), 1u);
        EXPECT_EQ(stores.readerChoices[0].storeIndex.has_value(), c.hasStore) << c.what;
        if (c.hasStore) {
            const ResolutionStore& store = stores.stores[0];
            EXPECT_EQ(store.kind, kBmpHeaderStore);
            EXPECT_EQ(store.offset, 38u);
            EXPECT_EQ(store.unit, ResolutionUnit::kMetre);
            // Exact comparison works here because a double holds each 32-bit integer without
            // rounding.
            EXPECT_EQ(store.x, c.x) << c.what;
            EXPECT_EQ(store.y, c.y) << c.what;
        }
    }
    // Index 1 is the V5 entry, so reordering the table would break the checks below.
    const FileStores v5Stores = ReadBmpStores(MemorySource(cases[1].bytes, "v5.bmp"));
    EXPECT_EQ(v5Stores.pixelWidth, 2u);
    EXPECT_EQ(v5Stores.pixelHeight, 3u) << "a top-down picture's height is its row count";
    EXPECT_EQ(v5Stores.stores[0].rawText, "11811 x -1 px/m");
}

TEST(BmpStoresTest, HeadersTheWindowRefusesAreRefusedHereAlike) {
    const Bytes good = MakeBmp24(4, 4, 2835, 2835);
    // 50 bytes end inside the 54 bytes of headers, the oversized header claims 200 bytes, and the
    // offset at byte 10 puts the pixels past the end of the file.
    Bytes cut(good.begin(), good.begin() + 50);
    const Bytes oversized = WithHeaderSize(good, 200);
    Bytes lyingOffset = good;
    test::PutU32(lyingOffset, 10, 100000);
    for (const Bytes& bytes : {cut, oversized, lyingOffset}) {
        const MemorySource source(bytes, "bad.bmp");
        EXPECT_THROW(ReadBmpStores(source), Error);
        // A default target is enough, since the headers alone must cause the refusal.
        EXPECT_THROW(PlanBmpResolution(source, {}), Error);
        try {
            // The type thrown by ParseHeaders decides which type ReadBmpStores has to throw, so
            // the two cannot drift apart unnoticed.
            bmp::ParseHeaders(bytes, bytes.size());
            ADD_FAILURE() << "the format library takes it";
        } catch (const MalformedFileError&) {
            EXPECT_THROW(ReadBmpStores(source), MalformedFileError);
        } catch (const UnsupportedFormatError&) {
            EXPECT_THROW(ReadBmpStores(source), UnsupportedFormatError);
        }
    }
}

TEST(BmpStoresTest, AFileCutBeforeTheEndOfItsPixelArrayIsCutShort) {
    const Bytes good = MakeBmp24(3, 4, 2835, 2835);  // rows of 9 bytes and 3 of padding
    // The image has 54 + 4 x 12 = 102 bytes. The cuts run from 2, where the BM signature is still
    // whole, to 98, one byte short of the last pixel's end at 99.
    for (std::size_t length = 2; length < good.size() - 3; ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(length));
        const MemorySource source(cut, "cut.bmp");
        for (const bool planning : {false, true}) {
            try {
                if (planning) {
                    PlanBmpResolution(source, {});
                } else {
                    ReadBmpStores(source);
                }
                ADD_FAILURE() << (planning ? "planned" : "read");
            } catch (const TruncatedFileError& error) {
                EXPECT_NE(std::string(error.what()).find("\"cut.bmp\" is cut short"),
                          std::string::npos)
                    << error.what();
            }
        }
    }
    // The last row's padding may be left out (some writers do): not a cut.
    EXPECT_NO_THROW(ReadBmpStores(MemorySource(Bytes(good.begin(), good.end() - 3), "x.bmp")));
    // A whole file with another fault is not called cut.
    Bytes twoPlanes = good;
    // Byte 26 is the low byte of the plane count, which has to be 1 in a BMP.
    twoPlanes[26] = 2;
    try {
        ReadBmpStores(MemorySource(twoPlanes, "planes.bmp"));
        ADD_FAILURE() << "read";
    } catch (const TruncatedFileError& error) {
        // This handler comes before the one for MalformedFileError because handlers are tried in
        // order, and a more general one placed first could take this error as well.
        ADD_FAILURE() << "called cut short: " << error.what();
    } catch (const MalformedFileError&) {
    }
}

TEST(BmpStoresTest, APlanOverwritesTheEightFieldBytesRoundedHalfToEvenAndNothingElse) {
    struct Case {
        double xDpi;
        double yDpi;
        std::uint32_t x;
        std::uint32_t y;
    };
    const Bytes input = MakeBmp24(5, 3, 3780, 3780);
    // The axes are rounded separately: 300 gives 11811 and 150 gives 5905.51, so 5906. 54546084 is
    // the largest whole dpi that the field can hold.
    for (const Case& c :
         {Case{72, 72, 2835, 2835}, Case{72.5, 72.5, 2854, 2854}, Case{300, 150, 11811, 5906},
          Case{0, 0, 0, 0}, Case{54546084, 1, 2147483636, 39}}) {
        const MemorySource source(input, "in.bmp");
        const Plan plan = PlanResolution(source, kBmpFormat, {c.xDpi, c.yDpi, false});
        // The two fields lie side by side, so a single edit of 8 bytes at 38 covers both.
        ASSERT_EQ(plan.Edits().size(), 1u) << c.xDpi;
        EXPECT_EQ(plan.Edits()[0].offset, 38u);
        EXPECT_EQ(plan.Edits()[0].removedLength, 8u);
        // Patching a copy of the input and comparing whole images also catches a change outside
        // the fields or a change of length.
        Bytes expected = input;
        test::PutU32(expected, 38, c.x);
        test::PutU32(expected, 42, c.y);
        EXPECT_EQ(ApplyPlan(input, plan), expected) << c.xDpi << " x " << c.yDpi;
    }
    // preferCentimetre cannot change a store that counts per metre.
    EXPECT_EQ(PlanBmpResolution(MemorySource(input, "in.bmp"), {72, 72, true}).Edits()[0].bytes,
              PlanBmpResolution(MemorySource(input, "in.bmp"), {72, 72, false}).Edits()[0].bytes);
}

TEST(BmpStoresTest, APlanIsEmptyWhenTheFieldsHoldTheTargetAndRefusesWhatTheyCannotHold) {
    const Bytes at96 = MakeBmp24(5, 3, 3780, 3780);
    const MemorySource source(at96, "in.bmp");
    // 96 x 39.370079 is 3779.53 and rounds to the stored 3780, so the target has to be compared
    // with the field after rounding.
    EXPECT_TRUE(PlanBmpResolution(source, {96, 96, false}).Empty()) << "96 dpi is 3780 px/m";
    EXPECT_THROW(PlanBmpResolution(source, {-1, 72, false}), RangeError);
    // 6e7 dpi is about 2.36 billion px/m; one axis out of range is enough to refuse the plan.
    EXPECT_THROW(PlanBmpResolution(source, {72, 6e7, false}), RangeError);
    test::BmpParts core;
    core.headerSize = 12;
    core.pixels = Bytes(4, 0);
    const Bytes coreBytes = MakeBmp(core);
    try {
        // Planning has to refuse a header without the fields, while reading the same kind of file
        // merely lists no store.
        PlanBmpResolution(MemorySource(coreBytes, "core.bmp"), {});
        ADD_FAILURE() << "planned";
    } catch (const UnsupportedFormatError& error) {
        EXPECT_NE(std::string(error.what()).find("core.bmp"), std::string::npos) << error.what();
    }
}

TEST(BmpStoresTest, EveryPictureOfTheBmpSuiteReadsAsTheFormatLibraryReadsIt) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(test::TestDataPath("bmpsuite"))) {
        if (entry.path().extension() != ".bmp") {
            continue;
        }
        const Bytes bytes = test::ReadFileBytes(entry.path().string());
        const MemorySource source(bytes, entry.path().string());
        bool parsed = true;
        try {
            // The parser gets a prefix of at most kMaxHeaderPrefixBytes and the full size apart
            // from it, so the headers and the file's length must be enough for its verdict.
            bmp::ParseHeaders(
                std::span(bytes).first(std::min(bytes.size(), bmp::kMaxHeaderPrefixBytes)),
                bytes.size());
        } catch (const Error&) {
            parsed = false;
        }
        if (!parsed) {
            // The verdicts must agree both ways: a file refused by the parser is refused here, and
            // one it takes must be read below without an error.
            EXPECT_THROW(ReadBmpStores(source), Error) << entry.path();
            continue;
        }
        const FileStores stores = ReadBmpStores(source);
        const auto fields = ReadResolutionFields(bytes);
        ASSERT_EQ(stores.stores.size(), fields ? 1u : 0u) << entry.path();
        if (fields) {
            EXPECT_EQ(stores.stores[0].x, fields->xPelsPerMeter) << entry.path();
            // The fields are replaced in place, so a new resolution must not change the length of
            // the file.
            EXPECT_EQ(ApplyPlan(bytes, PlanBmpResolution(source, {300, 300, false})).size(),
                      bytes.size());
        }
    }
}

}  // namespace
}  // namespace bmpdpi::stores
