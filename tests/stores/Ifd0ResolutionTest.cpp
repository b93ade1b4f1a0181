/*
 * Checks how the resolution in the first directory (IFD0) of a TIFF or EXIF block is read and
 * rewritten in place. Blocks come from a builder or from fixtures; a test plans a target, applies
 * the edits to a file that holds the block, and reads the result back to compare values and
 * untouched bytes. The other half feeds damaged or unusual blocks and expects a refusal that names
 * its reason. The offset passed to PlanIfd0Resolution is where the block lies in the file, and
 * ApplyToBlock must be given the same one.
 */
#include "stores/tiff/Ifd0Resolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "TiffBuilder.h"
#include "formats/core/Errors.h"
#include "stores/tiff/ProtectedRanges.h"
#include "stores/tiff/ResolutionValues.h"

namespace bmpdpi::stores::tiff {
namespace {

using testing::AppendAligned;
using testing::BuildTiff;
using testing::Bytes;
using testing::ClassicIfd;
using testing::LongEntry;
using testing::Put;
using testing::RationalEntry;
using testing::ResolutionEntries;
using testing::ShortEntry;
using testing::TestEntry;
using testing::ValueFieldOf;

constexpr auto kLittle = ByteOrder::kLittleEndian;
constexpr auto kBig = ByteOrder::kBigEndian;

// A missing fixture is reported here by name, but the function goes on and returns an empty block,
// so the caller's own checks fail as well.
Bytes ReadTestFile(const std::string& name) {
    std::ifstream in(std::string(BMPDPI_TEST_DATA_DIR) + "/tiff/exif/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The block after the plan's edits, which must all lie inside the block placed at blockOffset.
Bytes ApplyToBlock(const Bytes& block, std::uint64_t blockOffset, const Plan& plan) {
    // Filler bytes stand in for what comes before the block in a real file. Edits carry file
    // offsets, so one that forgot to add blockOffset would land in the filler and fail the
    // comparison below.
    Bytes file(blockOffset, 0x55);
    file.insert(file.end(), block.begin(), block.end());
    Bytes output = ApplyPlan(file, plan);
    EXPECT_EQ(output.size(), file.size());
    EXPECT_TRUE(
        std::equal(output.begin(), output.begin() + static_cast<long>(blockOffset), file.begin()));
    return Bytes(output.begin() + static_cast<long>(blockOffset), output.end());
}

// Counts positions that differ, going by the length of a; b must be at least as long. The callers
// compare a block with what ApplyToBlock returned for it, whose size was checked there.
std::size_t ChangedBytes(const Bytes& a, const Bytes& b) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        changed += a[i] != b[i] ? 1u : 0u;
    }
    return changed;
}

// One rewrite: a block with the given entries, the target asked for, and the values expected when
// the block is read again.
struct PlanCase {
    const char* name;
    ByteOrder order;
    std::vector<TestEntry> entries;
    TargetResolution target;
    Rational expectedX;
    Rational expectedY;
    std::optional<std::uint16_t> expectedUnit;  // none: the block has no ResolutionUnit
};

TEST(Ifd0ResolutionTest, RewritesTheExistingTagsInPlaceInTheirUnit) {
    // Values are exact fractions, reduced: 72.5 dpi becomes 145/2. In centimetres 72 dpi is 72 /
    // 2.54 = 28.3465, rounded to 28.346 and written 14173/500. The unit follows the target where
    // the block has a unit tag. Without that tag there is nowhere to record centimetres, and TIFF
    // then means inches, so the last case writes 72/1 although centimetres were asked for.
    const std::vector<PlanCase> cases{
        {"inch, little-endian",
         kLittle,
         ResolutionEntries(300, 300, kUnitInch, kLittle),
         TargetResolution{72, 72, false},
         {72, 1},
         {72, 1},
         kUnitInch},
        {"inch, big-endian",
         kBig,
         ResolutionEntries(300, 300, kUnitInch, kBig),
         TargetResolution{72.5, 150, false},
         {145, 2},
         {150, 1},
         kUnitInch},
        {"cm to inch",
         kBig,
         ResolutionEntries(118, 118, kUnitCentimetre, kBig),
         TargetResolution{600, 600, false},
         {600, 1},
         {600, 1},
         kUnitInch},
        {"inch to cm",
         kLittle,
         ResolutionEntries(300, 300, kUnitInch, kLittle),
         TargetResolution{72, 72, true},
         {14173, 500},
         {14173, 500},
         kUnitCentimetre},
        {"unit none",
         kLittle,
         ResolutionEntries(1, 1, kUnitNone, kLittle),
         TargetResolution{96, 96, false},
         {96, 1},
         {96, 1},
         kUnitInch},
        {"no unit tag, cm asked: inches",
         kBig,
         {RationalEntry(kTagXResolution, 300, 1, kBig),
          RationalEntry(kTagYResolution, 300, 1, kBig)},
         TargetResolution{72, 72, true},
         {72, 1},
         {72, 1},
         std::nullopt},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes block = BuildTiff(c.order, false, {c.entries});
        const MemorySource source(block, "block");
        Plan plan;
        // The block is said to start at 1000, so that a mix-up of block and file offsets shows.
        // The call returns what it found before the change and adds its edits to the plan.
        const Ifd0Resolution before = PlanIfd0Resolution(source, 1000, c.target, plan);
        EXPECT_TRUE(before.HasResolution());
        const Bytes after = ApplyToBlock(block, 1000, plan);
        const MemorySource reread(after, "after");
        const Ifd0Resolution found = ReadIfd0Resolution(reread);
        ASSERT_TRUE(found.HasResolution());
        EXPECT_EQ(found.fields.x->value, c.expectedX);
        EXPECT_EQ(found.fields.y->value, c.expectedY);
        EXPECT_EQ(found.fields.unit ? std::optional(found.fields.unit->value) : std::nullopt,
                  c.expectedUnit);
        // Two rationals and a unit: at most 18 bytes differ.
        EXPECT_LE(ChangedBytes(block, after), 18u);
        // The rewritten block already holds the target, so a second plan must contain no edits at
        // all.
        Plan again;
        PlanIfd0Resolution(reread, 1000, c.target, again);
        EXPECT_TRUE(again.Empty());
    }
}

TEST(Ifd0ResolutionTest, ExiftoolBlocksInBothByteOrdersLeaveTheThumbnailsDirectoryAlone) {
    for (const char* name : {"exiftool-mm.exif", "exiftool-ii.exif", "exiftool-ifd1-mm.exif"}) {
        SCOPED_TRACE(name);
        const Bytes block = ReadTestFile(name);
        const MemorySource source(block, name);
        const Ifd0Resolution found = ReadIfd0Resolution(source);
        ASSERT_TRUE(found.HasResolution());
        // The extra parentheses are needed: the comma inside the braces would otherwise split the
        // macro's arguments.
        EXPECT_EQ(found.fields.x->value, (Rational{300, 1}));
        EXPECT_EQ(found.fields.UnitValue(), kUnitInch);
        const auto store = Ifd0ResolutionStore(found, StoreKind{"exif"}, 30);
        ASSERT_TRUE(store.has_value());
        // Directory offsets count from the start of the block, while a store's offset counts from
        // the start of the file, hence the 30 added.
        EXPECT_EQ(store->offset, 30 + *found.ifd0Offset);
        EXPECT_EQ(store->x, 300);
        EXPECT_EQ(store->unit, ResolutionUnit::kInch);

        Plan plan;
        // The block is in inches and so is the target, so the unit needs no edit and the plan
        // holds just one for each rational.
        PlanIfd0Resolution(source, 30, TargetResolution{72, 72, false}, plan);
        // Each numerator's low bytes change: 300 (0x12C) -> 72 (0x48).
        ASSERT_EQ(plan.Edits().size(), 2u);
        const Bytes after = ApplyToBlock(block, 30, plan);
        const MemorySource reread(after, name);
        EXPECT_EQ(ReadIfd0Resolution(reread).fields.y->value, (Rational{72, 1}));
    }
    // IFD1 holds its own 72/1 at offsets 0x84 and 0x8C; planning 600 dpi leaves them.
    const Bytes block = ReadTestFile("exiftool-ifd1-mm.exif");
    const MemorySource source(block, "ifd1");
    Plan plan;
    // 600 differs from both the 300 of IFD0 and the 72 of IFD1, so a write to the wrong directory
    // could not pass unseen.
    PlanIfd0Resolution(source, 0, TargetResolution{600, 600, false}, plan);
    const Bytes after = ApplyToBlock(block, 0, plan);
    EXPECT_TRUE(std::equal(after.begin() + 0x4E, after.end(), block.begin() + 0x4E));
}

TEST(Ifd0ResolutionTest, ABlockWithoutTheTagsIsReportedAndGetsNothing) {
    // A directory with a unit alone, one with an unrelated tag and one with no entries: each has
    // an IFD0, so its offset is reported, but no resolution. Nothing is added to such a block, as
    // edits replace bytes in place and cannot make room for a new entry.
    const std::vector<std::vector<TestEntry>> directories{
        {ShortEntry(kTagResolutionUnit, kUnitInch, kBig)},
        {testing::LongEntry(kTagImageWidth, 8, kBig)},
        {},
    };
    for (const auto& entries : directories) {
        const Bytes block = BuildTiff(kBig, false, {entries});
        const MemorySource source(block, "block");
        Plan plan;
        const Ifd0Resolution found =
            PlanIfd0Resolution(source, 6, TargetResolution{300, 300, false}, plan);
        EXPECT_TRUE(found.ifd0Offset.has_value());
        EXPECT_FALSE(found.HasResolution());
        EXPECT_FALSE(Ifd0ResolutionStore(found, StoreKind{"exif"}, 6).has_value());
        EXPECT_TRUE(plan.Empty());
    }
    // A header with no IFD0 at all.
    const Bytes empty = BuildTiff(kLittle, false, {});
    const MemorySource source(empty, "empty");
    EXPECT_FALSE(ReadIfd0Resolution(source).ifd0Offset.has_value());
}

TEST(Ifd0ResolutionTest, OnlyOneOfTheRationalsIsRewrittenWhereOnlyOneExists) {
    const Bytes block =
        BuildTiff(kLittle, false, {{RationalEntry(kTagYResolution, 300, 1, kLittle)}});
    const MemorySource source(block, "block");
    Plan plan;
    const Ifd0Resolution found =
        PlanIfd0Resolution(source, 0, TargetResolution{72, 150, false}, plan);
    // HasResolution asks for both axes, so it is false here, yet the value that does exist is
    // still rewritten. It must not be taken as a sign that the plan is empty.
    EXPECT_FALSE(found.HasResolution());
    const Bytes after = ApplyToBlock(block, 0, plan);
    const MemorySource reread(after, "after");
    EXPECT_EQ(ReadIfd0Resolution(reread).fields.y->value, (Rational{150, 1}));
}

// A damaged block and the words its refusal must contain, so that a block refused for some other
// reason does not count as a pass.
struct HostileCase {
    const char* name;
    Bytes block;
    const char* reason;  // a part of the message
};

// Takes the bytes by value, so the block passed in stays whole for the next case. at() throws on
// an offset outside the block instead of writing there.
Bytes WithByte(Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

TEST(Ifd0ResolutionTest, DamagedBlocksAreRefusedWithTheirFault) {
    const Bytes good = BuildTiff(kLittle, false, {ResolutionEntries(300, 300, kUnitInch, kLittle)});
    // The first entry (XResolution) starts at 10; its type at 12, count at 14, offset at 18.
    const std::vector<HostileCase> cases{
        {"not TIFF", WithByte(good, 0, 'X'), "\"II\" or \"MM\""},
        {"version", WithByte(good, 2, 41), "version 41"},
        {"cut header", Bytes(good.begin(), good.begin() + 5), "8-byte TIFF header"},
        {"IFD0 past end", WithByte(good, 4, 0xF0), "past the end"},
        {"entry count past end", WithByte(good, 9, 0x01), "runs past the end"},
        {"too many entries", WithByte(WithByte(good, 8, 0xFF), 9, 0xFF), "entries, more than"},
        {"rational as SHORT", WithByte(good, 12, kTypeShort), "instead of one RATIONAL"},
        {"rational count 2", WithByte(good, 14, 2), "count 2"},
        {"unit as RATIONAL", WithByte(good, 12 + 24, kTypeRational), "instead of one SHORT"},
        {"value past end", WithByte(good, 19, 0x7F), "past the end"},
        {"XResolution twice", WithByte(good, 22, kTagXResolution & 0xFF), "appears twice"},
        {"XResolution over IFD0", WithByte(good, 18, 8), "lies over the directory of IFD0"},
        {"XResolution over the header", WithByte(good, 18, 0), "lies over the header"},
        // Pillow stops at an entry whose value runs past the block: those after it are lost.
        {"another tag's value past end",
         [] {
             constexpr std::uint16_t kTagOrientation = 274;
             // The orientation comes first because directory entries are sorted by tag, and 274 is
             // below the resolution tags. The three valid resolution entries follow it, so the
             // refusal can come from the orientation alone.
             std::vector<TestEntry> entries{LongEntry(kTagOrientation, 1, kLittle)};
             for (TestEntry& entry : ResolutionEntries(300, 300, kUnitInch, kLittle)) {
                 entries.push_back(entry);
             }
             // The first entry's count, bytes 14-17: 0xFF000001 LONGs from offset 1.
             return WithByte(BuildTiff(kLittle, false, {entries}), 17, 0xFF);
         }(),
         "(tag 274) whose value runs past the block's end"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MemorySource source(c.block, "photo.jpg");
        try {
            Plan plan;
            PlanIfd0Resolution(source, 0, TargetResolution{}, plan);
            // Reached when nothing was thrown; without it an accepted block would pass the test.
            ADD_FAILURE() << "accepted";
        } catch (const MalformedFileError& error) {
            const std::string message = error.what();
            // The message must name the source too, so that a user with many files can tell which
            // one is damaged.
            EXPECT_NE(message.find("photo.jpg"), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

TEST(Ifd0ResolutionTest, RationalsSharingBytesMustTakeOneValue) {
    // With both entries pointing at the same 8 bytes, one rational serves both axes. A target of
    // 72 by 72 needs a single edit, while 72 by 96 would need two values in one place and is
    // refused.
    Bytes block = BuildTiff(kBig, false, {ResolutionEntries(300, 300, kUnitInch, kBig)});
    // YResolution's value offset (entry at 22, field at 30) made XResolution's (field at 18).
    std::copy(block.begin() + 18, block.begin() + 22, block.begin() + 30);
    const MemorySource source(block, "shared");
    Plan same;
    PlanIfd0Resolution(source, 0, TargetResolution{72, 72, false}, same);
    EXPECT_EQ(same.Edits().size(), 1u);
    Plan different;
    EXPECT_THROW(PlanIfd0Resolution(source, 0, TargetResolution{72, 96, false}, different),
                 MalformedFileError);
}

// An EXIF block as cameras write it: IFD0 with its resolution and an Exif directory, IFD1 with
// the thumbnail's own resolution and a 32-byte thumbnail.
struct CameraBlock {
    Bytes block;
    // Offsets from the start of the block, kept so that the tests can aim a value at these parts.
    std::size_t exifIfd = 0;
    std::size_t thumbnail = 0;
};

CameraBlock BuildCameraBlock() {
    CameraBlock built;
    // The pointers to the Exif directory and the thumbnail are written as 0 at first, since their
    // targets are appended later and their offsets are not known yet. The two Put calls below fill
    // them in; the thumbnail's length of 32 is final from the start.
    built.block = BuildTiff(
        kLittle, false,
        {{RationalEntry(kTagXResolution, 72, 1, kLittle),
          RationalEntry(kTagYResolution, 72, 1, kLittle),
          ShortEntry(kTagResolutionUnit, kUnitInch, kLittle), LongEntry(kTagExifIfd, 0, kLittle)},
         {RationalEntry(kTagXResolution, 72, 1, kLittle),
          RationalEntry(kTagYResolution, 72, 1, kLittle),
          ShortEntry(kTagResolutionUnit, kUnitInch, kLittle),
          LongEntry(kTagJpegInterchangeFormat, 0, kLittle),
          LongEntry(kTagJpegInterchangeFormatLength, 32, kLittle)}});
    // ExifVersion "0230" and ExifImageWidth 640.
    built.exifIfd = AppendAligned(
        built.block, ClassicIfd({{36864, 7, 4, 0x30333230}, {40962, 4, 1, 640}}, kLittle));
    built.thumbnail = AppendAligned(built.block, Bytes(32, 0xD8));
    // Both appends are done, so the offsets can go into the value fields of their pointers, in
    // IFD0 (index 0) and IFD1 (index 1).
    Put(built.block, ValueFieldOf(built.block, 0, kTagExifIfd), built.exifIfd, 4, kLittle);
    Put(built.block, ValueFieldOf(built.block, 1, kTagJpegInterchangeFormat), built.thumbnail, 4,
        kLittle);
    return built;
}

TEST(Ifd0ResolutionTest, EveryDirectoryAndValueOfTheBlockButIfd0sOwnStays) {
    const CameraBlock camera = BuildCameraBlock();
    {
        const MemorySource source(camera.block, "camera");
        Plan plan;
        PlanIfd0Resolution(source, 0, TargetResolution{300, 300, false}, plan);
        const Bytes after = ApplyToBlock(camera.block, 0, plan);
        EXPECT_EQ(ChangedBytes(camera.block, after), 4u);  // 72 -> 300 twice: two bytes each
        const MemorySource reread(after, "after");
        const auto chain = ReadIfdChain(reread, ReadTiffHeader(reread, "EXIF"), "EXIF");
        // IFD1's values are read directly, since ReadIfd0Resolution reports those of IFD0 and
        // would not show a change to the thumbnail's.
        const auto ifd1 = ReadDirectoryResolution(reread, ReadTiffHeader(reread, "EXIF"),
                                                  chain.at(1), "EXIF", "IFD1");
        EXPECT_EQ(ifd1.x->value, (Rational{72, 1}));
    }
    const std::size_t xField = ValueFieldOf(camera.block, 0, kTagXResolution);
    // An entry's value field is 8 bytes into the entry, and the first entry follows a 2-byte
    // count, so going back 10 from it gives the directory's start. This holds because XResolution
    // is the first entry of IFD1.
    const std::size_t ifd1 = ValueFieldOf(camera.block, 1, kTagXResolution) - 10;
    // The field holds an offset and not the value, as a rational's 8 bytes do not fit in its 4;
    // this reads where IFD1's rational lies.
    const std::size_t ifd1X = tiff::Load32(
        std::span(camera.block).subspan(ValueFieldOf(camera.block, 1, kTagXResolution)), kLittle);
    // A place to point IFD0's XResolution at, and the refusal it must bring. With shared set, the
    // bytes are a valid rational that IFD1 uses too, and the error is an UnsupportedFormatError;
    // otherwise the block is malformed.
    struct Case {
        const char* name;
        std::size_t valueOffset;
        const char* reason;
        bool shared;
    };
    const std::vector<Case> cases{
        {"IFD1's directory", ifd1, "lies over the directory of IFD1", false},
        {"the Exif directory", camera.exifIfd + 6,
         "lies over the directory of the Exif directory of IFD0", false},
        {"the thumbnail", camera.thumbnail + 8, "lies over the thumbnail of IFD1", false},
        {"IFD1's rational", ifd1X, "shared with the value of XResolution (tag 282) of IFD1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = camera.block;
        Put(block, xField, c.valueOffset, 4, kLittle);
        const MemorySource source(block, "photo.jpg");
        // Reading still succeeds, because looking at overlapping bytes harms nothing; the refusal
        // comes when a write to them is planned.
        EXPECT_TRUE(ReadIfd0Resolution(source).HasResolution());
        try {
            Plan plan;
            PlanIfd0Resolution(source, 0, TargetResolution{300, 300, false}, plan);
            ADD_FAILURE() << "planned";
        } catch (const MalformedFileError& error) {
            // Which handler runs is part of the check: this one must be reached for the overlaps,
            // and the one below for the shared rational.
            EXPECT_FALSE(c.shared) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        } catch (const UnsupportedFormatError& error) {
            EXPECT_TRUE(c.shared) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

// exiftool reads the Exif directory, and the interoperability one it points to, with IFD0's
// tag table and lists a resolution tag there beside IFD0's; no other reader looks there. Such a
// block is refused, when read and when planned; the camera block, without one, is read.
TEST(Ifd0ResolutionTest, AResolutionTagInTheExifDirectoryIsRefused) {
    const CameraBlock camera = BuildCameraBlock();
    ASSERT_TRUE(ReadIfd0Resolution(MemorySource(camera.block, "camera")).HasResolution());
    // The Exif directory's first entry (ExifVersion) given each resolution tag's number.
    for (const std::uint16_t tag : {kTagXResolution, kTagYResolution, kTagResolutionUnit}) {
        SCOPED_TRACE(tag);
        Bytes block = camera.block;
        // The 2 skips the directory's entry count, so the write replaces the tag of its first
        // entry and leaves that entry's type, count and value as they were.
        Put(block, camera.exifIfd + 2, tag, 2, kLittle);
        const MemorySource source(block, "photo.jpg");
        try {
            ReadIfd0Resolution(source);
            ADD_FAILURE() << "read";
        } catch (const UnsupportedFormatError& error) {
            ASSERT_NE(error.fault(), nullptr);
            EXPECT_EQ(error.fault()->code, "tiff.resolution-in-exif-directory");
            EXPECT_NE(std::string(error.what()).find("in the Exif directory"), std::string::npos)
                << error.what();
        }
        Plan plan;
        // Planning has to refuse the block as well: setting IFD0's values would leave the one in
        // the Exif directory as it was, and readers would then disagree.
        EXPECT_THROW(PlanIfd0Resolution(source, 0, TargetResolution{300, 300, false}, plan),
                     UnsupportedFormatError);
    }
    // The Exif directory's second entry made an interoperability pointer to a directory that
    // holds an XResolution.
    Bytes block = camera.block;
    const std::size_t interop =
        AppendAligned(block, ClassicIfd({{kTagXResolution, kTypeLong, 1, 72}}, kLittle));
    // The second entry starts 2 + 12 bytes into the directory, and its value field 8 bytes further
    // on. The entry already has type LONG and count 1, as a directory pointer needs, so its tag
    // and value are all that change.
    Put(block, camera.exifIfd + 2 + 12, kTagInteroperabilityIfd, 2, kLittle);
    Put(block, camera.exifIfd + 2 + 12 + 8, interop, 4, kLittle);
    EXPECT_THROW(ReadIfd0Resolution(MemorySource(block, "photo.jpg")), UnsupportedFormatError);
}

TEST(Ifd0ResolutionTest, AnIfd1ThatCannotBeReadKeepsEveryByteFromItsOffsetOn) {
    const Bytes good = BuildTiff(kLittle, false,
                                 {ResolutionEntries(72, 72, kUnitInch, kLittle),
                                  ResolutionEntries(72, 72, kUnitInch, kLittle)});
    const MemorySource goodSource(good, "good");
    // The chain is read from the undamaged block, since IFD1's offset is needed before its entry
    // count is spoilt.
    const auto chain = ReadIfdChain(goodSource, ReadTiffHeader(goodSource, "EXIF"), "EXIF");
    const std::size_t ifd1 = static_cast<std::size_t>(chain.at(1).offset);
    // IFD1 claims 200 entries, more than the block holds: a writer cut its thumbnail's
    // directory. IFD0's values lie before it and are set; moved after it, they are refused.
    Bytes cut = good;
    // 200 entries of 12 bytes would take 2400 bytes.
    Put(cut, ifd1, 200, 2, kLittle);
    const MemorySource cutSource(cut, "cut");
    Plan plan;
    PlanIfd0Resolution(cutSource, 0, TargetResolution{300, 300, false}, plan);
    const Bytes after = ApplyToBlock(cut, 0, plan);
    const MemorySource reread(after, "after");
    EXPECT_EQ(ReadIfd0Resolution(reread).fields.x->value, (Rational{300, 1}));
    // From IFD1's offset to the end of the block everything must be unchanged: with its entries
    // unreadable, nothing tells which of those bytes are in use.
    EXPECT_TRUE(std::equal(cut.begin() + static_cast<std::ptrdiff_t>(ifd1), cut.end(),
                           after.begin() + static_cast<std::ptrdiff_t>(ifd1)));

    Bytes over = cut;
    // Moves IFD0's XResolution to 20 bytes after the start of IFD1, inside the range that is kept,
    // so the same target that was just accepted must now be refused.
    Put(over, ValueFieldOf(good, 0, kTagXResolution), ifd1 + 20, 4, kLittle);
    const MemorySource overSource(over, "over");
    Plan refused;
    EXPECT_THROW(PlanIfd0Resolution(overSource, 0, TargetResolution{300, 300, false}, refused),
                 MalformedFileError);
}

// The second argument of BuildTiff asks for the BigTIFF form. The reader flags such a block and
// reports no resolution though the entries are there, and planning adds no edits and throws
// nothing.
TEST(Ifd0ResolutionTest, ABlockInBigTiffFormIsNoExifAndIsLeftAlone) {
    const Bytes block = BuildTiff(kLittle, true, {ResolutionEntries(72, 72, kUnitInch, kLittle)});
    const MemorySource source(block, "big");
    const Ifd0Resolution found = ReadIfd0Resolution(source);
    EXPECT_TRUE(found.bigTiff);
    EXPECT_FALSE(found.HasResolution());
    EXPECT_FALSE(Ifd0ResolutionStore(found, StoreKind{"exif"}, 0).has_value());
    Plan plan;
    PlanIfd0Resolution(source, 0, TargetResolution{300, 300, false}, plan);
    EXPECT_TRUE(plan.Empty());
}

TEST(ResolutionValuesTest, RationalsAreWholeOrThousandthsReduced) {
    // Whole numbers go over 1 and others over 1000, then both parts are reduced: 72.5 is
    // 72500/1000, or 145/2, and 0.3333 is rounded to 333/1000. The target of 300 dpi in
    // centimetres is 118.110, written 11811/100. 4294967295 is the largest whole number that 32
    // bits hold.
    EXPECT_EQ(RationalForValue(300), (Rational{300, 1}));
    EXPECT_EQ(RationalForValue(72.5), (Rational{145, 2}));
    EXPECT_EQ(RationalForValue(0.3333), (Rational{333, 1000}));
    EXPECT_EQ(RationalForValue(4294967295.0), (Rational{4294967295u, 1}));
    EXPECT_EQ(ValuesForTarget(TargetResolution{300, 72, true}, true).x, (Rational{11811, 100}));
    EXPECT_EQ(RationalForValue(0.05), (Rational{1, 20}));
    // 0.0006 would be written 1/1000 and reported as 0 dpi.
    for (const double bad :
         {0.0, -1.0, 0.0004, 0.0006, 0.0015, 0.0499, 4294967296.0, 4294967.5, std::nan("")}) {
        EXPECT_THROW(RationalForValue(bad), RangeError) << bad;
    }
}

}  // namespace
}  // namespace bmpdpi::stores::tiff
