/*
 * Checks that a planned copy shares disk blocks with its source wherever an edit leaves them
 * aligned, and that its bytes are still exactly the source with the plan applied. The XFS and
 * btrfs tests mount a scratch file system, write one source, then run each edit list both with and
 * without a copy started ahead. Sharing is measured from the target's extent map, not taken from
 * the copy code's word. Where no mount is possible those tests skip; the last test checks the span
 * arithmetic alone and needs no mount.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FilesTestSupport.h"
#include "files/PlannedCopy.h"
#include "files/Reflink.h"
#include "files/UniqueFd.h"
#include "stores/core/Plan.h"

namespace bmpdpi::files {
namespace {

using test::PatternBytes;
using test::ReadFileBytes;
using test::TempFolder;

// The expected sums are reckoned in these blocks; a file system made with larger ones could share
// less than they ask for.
constexpr std::uint64_t kBlockBytes = 4096;
// 4 MiB and a partial block, so that a clone ends in the source's last, partial block.
constexpr std::size_t kSourceBytes = (std::size_t{4} << 20) + 1234;
constexpr std::size_t kExtentsAtOnce = 256;

// The bytes of the file at path whose extents the file system marks as shared with another
// file (FIEMAP_EXTENT_SHARED), read after a flush.
std::uint64_t SharedBytes(const std::string& path) {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so needs a void
    // function.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.Valid());
    std::vector<std::uint8_t> buffer(sizeof(fiemap) + kExtentsAtOnce * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    std::uint64_t shared = 0;
    std::uint64_t start = 0;
    // One call reports at most kExtentsAtOnce extents, so each round resumes where the last extent
    // seen ended, until one is flagged as the last.
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        map->fm_start = start;
        // The greatest length that does not run past the 64-bit range when added to start.
        map->fm_length = ~std::uint64_t{0} - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtentsAtOnce;
        // A failed call and an empty map both end with the sum so far, which is 0 in the first
        // round.
        if (::ioctl(fd.Get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
            return shared;
        }
        for (std::uint32_t index = 0; index < map->fm_mapped_extents; ++index) {
            const fiemap_extent& extent = map->fm_extents[index];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
                shared += extent.fe_length;
            }
            start = extent.fe_logical + extent.fe_length;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return shared;
            }
        }
    }
}

// A file system of kind made in a sparse image and loop-mounted for one test; Skipped() says
// why not where the machine does not allow it (not root, no mkfs, no loop devices).
class LoopMount {
  public:
    // Each step that fails sets skipped_ and returns, so mounted_ becomes true only after the
    // mount itself succeeded and the destructor unmounts nothing else.
    LoopMount(const TempFolder& folder, const std::string& kind, const std::string& mkfs)
        : image_(folder.Path(kind + ".img")), mountPoint_(folder.Path(kind)) {
        if (::geteuid() != 0) {
            skipped_ = "not root, so no loop mount";
            return;
        }
        std::filesystem::create_directory(mountPoint_);
        const std::string made =
            "truncate -s 320M " + image_ + " && " + mkfs + " " + image_ + " >/dev/null 2>&1";
        if (std::system(made.c_str()) != 0) {
            skipped_ = "no " + kind + " could be made (" + mkfs + " missing?)";
            return;
        }
        if (std::system(("mount -o loop " + image_ + " " + mountPoint_ + " 2>/dev/null").c_str()) !=
            0) {
            skipped_ = "the " + kind + " image could not be loop-mounted here";
            return;
        }
        mounted_ = true;
    }
    ~LoopMount() {
        if (mounted_) {
            [[maybe_unused]] const int ignored = std::system(("umount " + mountPoint_).c_str());
        }
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    const std::string& Skipped() const { return skipped_; }
    std::string Path(const std::string& name) const { return mountPoint_ + "/" + name; }

  private:
    std::string image_;
    std::string mountPoint_;
    bool mounted_ = false;
    std::string skipped_;
};

// One list of edits, each given as offset, bytes removed and bytes put in: {38, 8, 8 bytes}
// replaces, {100, 0, 4096 bytes} inserts.
struct CloneCase {
    const char* what;
    std::vector<stores::Edit> edits;
    // The least of the copy that must share blocks with the source.
    std::uint64_t minSharedBytes;
};

std::vector<CloneCase> CloneCases() {
    const auto bytes = [](std::size_t count) { return std::vector<std::uint8_t>(count, 0x5A); };
    // Everything but the block with the edit, and the last, partial block (which XFS and btrfs
    // may or may not share).
    const std::uint64_t allButTwoBlocks = kSourceBytes - 2 * kBlockBytes - 1234;
    return {
        {"a BMP's resolution fields replaced", {{38, 8, bytes(8)}}, allButTwoBlocks},
        {"fields in two far apart blocks replaced",
         {{38, 8, bytes(8)}, {2 * 1024 * 1024 + 5, 4, bytes(4)}},
         allButTwoBlocks - kBlockBytes},
        {"a whole block inserted, so the tail still lines up",
         {{100, 0, bytes(4096)}},
         allButTwoBlocks},
        // A PNG's new pHYs chunk: the tail lies 21 bytes further on, no block lines up.
        {"21 bytes inserted, so nothing lines up", {{33, 0, bytes(21)}}, 0},
    };
}

void ExpectClonesWhereBlocksLineUp(const std::string& kind, const std::string& mkfs) {
    // Declared before the mount, so that it is destroyed after it: the file system is unmounted
    // before the folder is removed.
    TempFolder folder;
    const LoopMount mount(folder, kind, mkfs);
    if (!mount.Skipped().empty()) {
        // Returns from this function only, so a test that calls it should do nothing afterwards
        // that needs the mount.
        GTEST_SKIP() << "SKIP the clone copy on " << kind << ": " << mount.Skipped();
    }
    const std::vector<std::uint8_t> source = PatternBytes(kSourceBytes);
    test::WriteFileBytes(mount.Path("source"), source);
    for (const CloneCase& test : CloneCases()) {
        SCOPED_TRACE(test.what);
        stores::Plan plan;
        for (const stores::Edit& edit : test.edits) {
            plan.Add(edit);
        }
        // Written after the plan is known, and over a copy made ahead of it (AdvanceCopy).
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(ahead ? "copied ahead" : "copied after");
            const std::string target = mount.Path("target");
            const SourceFile opened(mount.Path("source"));
            CopyOptions options;
            // Declared after opened, so it is destroyed before the source is closed. The options
            // hold only a raw pointer to it, so it must also outlive WritePlannedCopy.
            const std::unique_ptr<AdvanceCopy> advance =
                ahead ? StartAdvanceCopy(opened, target, options, 0) : nullptr;
            // Without this check a null result would quietly test the plain copy twice.
            ASSERT_EQ(advance != nullptr, ahead);
            options.advanceCopy = advance.get();
            WritePlannedCopy(opened, target, plan, options);
            EXPECT_EQ(ReadFileBytes(target), stores::ApplyPlan(source, plan));
            const std::uint64_t shared = SharedBytes(target);
            EXPECT_GE(shared, test.minSharedBytes);
            // An unsigned sum is at least 0 whatever happens, so the check above proves nothing
            // here and equality is needed.
            if (test.minSharedBytes == 0) {
                EXPECT_EQ(shared, 0U) << "a shifted tail shares nothing";
            }
            // The next round then starts with no target, as a new file instead of a replacement.
            std::filesystem::remove(target);
        }
    }
}

TEST(CloneCopyTest, OnXfsWithReflinkTheCopySharesTheBlocksThatLineUp) {
    // XFS is asked for shared blocks explicitly; btrfs below needs no option for them.
    ExpectClonesWhereBlocksLineUp("xfs", "mkfs.xfs -q -m reflink=1");
}

TEST(CloneCopyTest, OnBtrfsTheCopySharesTheBlocksThatLineUp) {
    ExpectClonesWhereBlocksLineUp("btrfs", "mkfs.btrfs -q");
}

TEST(CloneCopyTest, TheClonablePartStartsAndEndsOnBlocksOrAtTheSourcesEnd) {
    // A stretch of the source and where it goes in the target, with the bytes to copy before the
    // first block boundary and the bytes to clone after them, or nothing if no part can be cloned.
    struct Span {
        std::uint64_t sourceOffset, length, targetOffset, sourceSize;
        std::optional<ClonableSpan> expected;
    };
    // From 46 the next boundary is 4096, hence a head of 4050. A stretch reaching the source's end
    // clones up to it (10000 - 4096 = 5904), while one ending at 9046 of 20000 stops at 8192.
    // Offsets 46 and 67 differ by 21, so they never line up; 46 and 4142 differ by a whole block
    // and do. The last stretch reaches the end at 300 but holds no block start.
    const Span spans[] = {
        {46, 10000 - 46, 46, 10000, ClonableSpan{4050, 10000 - 4096}},
        {46, 9000, 46, 20000, ClonableSpan{4050, 4096}},
        {0, 38, 0, 10000, std::nullopt},
        {46, 5000, 67, 10000, std::nullopt},
        {46, 9000, 46 + 4096, 20000, ClonableSpan{4050, 4096}},
        {8192, 4096, 0, 100000, ClonableSpan{0, 4096}},
        {100, 200, 100, 300, std::nullopt},
    };
    for (const Span& span : spans) {
        const auto part =
            ClonablePart(span.sourceOffset, span.length, span.targetOffset, span.sourceSize, 4096);
        // Must hold before expected is dereferenced below.
        ASSERT_EQ(part.has_value(), span.expected.has_value()) << span.sourceOffset;
        if (part) {
            EXPECT_EQ(part->headBytes, span.expected->headBytes) << span.sourceOffset;
            EXPECT_EQ(part->cloneBytes, span.expected->cloneBytes) << span.sourceOffset;
        }
    }
}

}  // namespace
}  // namespace bmpdpi::files
