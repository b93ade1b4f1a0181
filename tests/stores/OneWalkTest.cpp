// The command reads a file's stores and plans its edits from one walk of its structure: the
// layout a kind's walk gives is what both derive from, with the same stores and plan as a walk of
// their own, and planning from it does not walk the file again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StoreFileBuilders.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::stores {
namespace {

using testing::Bytes;

const char* const kOneFileOfEachKind[] = {
    "bmp/embedded-png.bmp",
    "png/exiftool-exif.png",
    "jpeg/cjpeg-progressive.jpg",
    "tiff/files/magick-3pages-inch-lzw.tif",
    "webp/cwebp-exif-200dpi.webp",
    "psd/exiftool-three-stores.psd",
    "jp2/exiftool-resc-resd-exif.jp2",
    "heif/exiftool-xmp-150dpi.heic",
};

TEST(OneWalkTest, EveryKindReadsAndPlansFromOneLayoutAsFromWalksOfTheirOwn) {
    const TargetResolution target{300, 150, false};
    for (const char* name : kOneFileOfEachKind) {
        SCOPED_TRACE(name);
        const Bytes file = testing::ReadTestData(name);
        const MemorySource source(file, name);
        const FileFormat* kind = DetectFileKind(file);
        ASSERT_NE(kind, nullptr);
        const auto layout = WalkFile(source, *kind);
        const FileStores fromLayout = ReadStores(source, *kind, *layout);
        const FileStores ownWalk = ReadStores(source, *kind);
        ASSERT_EQ(fromLayout.stores.size(), ownWalk.stores.size());
        EXPECT_FALSE(fromLayout.stores.empty());
        for (std::size_t i = 0; i < ownWalk.stores.size(); ++i) {
            EXPECT_EQ(RawText(fromLayout.stores[i]), RawText(ownWalk.stores[i]));
            EXPECT_EQ(fromLayout.stores[i].offset, ownWalk.stores[i].offset);
        }
        EXPECT_EQ(ApplyPlan(file, PlanResolution(source, *kind, *layout, target)),
                  ApplyPlan(file, PlanResolution(source, *kind, target)));
    }
}

// A file of many chunks or segments: planning from the layout reads none of their headers again.
TEST(OneWalkTest, PlanningFromTheLayoutDoesNotWalkTheFileAgain) {
    constexpr std::size_t kParts = 500;
    const Bytes comment = testing::JpegSegment(0xFE, Bytes(40, 'c'));
    std::vector<Bytes> comments(kParts, comment);
    comments.insert(comments.begin(), testing::JfifSegment(1, 72, 72));
    const Bytes jpeg = testing::BuildJpeg(comments);
    const Bytes png = testing::BuildPng({testing::PhysChunk(2835, 2835, 1)}, kParts);
    for (const Bytes* file : {&jpeg, &png}) {
        const testing::CountingSource source(*file, "many");
        const FileFormat* kind = DetectFileKind(*file);
        ASSERT_NE(kind, nullptr);
        SCOPED_TRACE(kind->name);
        const auto layout = WalkFile(source, *kind);
        ReadStores(source, *kind, *layout);
        const std::size_t walkReads = source.reads;
        EXPECT_GT(walkReads, kParts);
        const Plan plan = PlanResolution(source, *kind, *layout, {300, 300, false});
        EXPECT_FALSE(plan.Empty());
        // A JPEG's plan reads the JFIF fields it may rewrite; nothing else.
        EXPECT_LE(source.reads - walkReads, 2u);
    }
}

}  // namespace
}  // namespace bmpdpi::stores
