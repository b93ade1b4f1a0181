/*
 * Checks reading and rewriting the resolution of HEIF and AVIF files against fixtures on disk. The
 * main test takes each file through the whole path: detect the kind, read the stores, plan a
 * target, apply the plan to the bytes, then read and plan the result again. The others cover XMP
 * with several values, files without an EXIF item, files cut short and an item that lies over the
 * file's own structure. Each test loads its own bytes, so none depends on another having run.
 */
#include "stores/heif/HeifStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/kinds/FileKinds.h"

namespace bmpdpi::stores {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector and not an error here; the tests notice it
// when the empty bytes fail to be detected or read.
Bytes Fixture(const std::string& name) {
    std::ifstream file(std::string(BMPDPI_TEST_DATA_DIR) + "/heif/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Real encoders' files (tests/data/heif/README.md): the EXIF and XMP items are rewritten in
// place, so the output has the input's size and every byte outside the values stays.
TEST(HeifStoresTest, EveryWritersFileIsSetInPlace) {
    // The number is how many resolution stores the reader must find, before the change and after
    // it.
    const std::pair<const char*, std::size_t> fixtures[] = {
        {"heif-enc-exif-200dpi.heic", 1},
        {"heif-enc-avif-exif-200dpi.avif", 1},
        {"avifenc-exif-200dpi.avif", 1},
        {"exiftool-xmp-150dpi.heic", 2},
    };
    // The targets differ in both axes and unit: the second asks for unequal values, one of them
    // fractional, in dots per centimetre.
    const TargetResolution targets[] = {{300, 300, false}, {72.5, 150, true}};
    for (const auto& [name, storeCount] : fixtures) {
        SCOPED_TRACE(name);
        const Bytes file = Fixture(name);
        ASSERT_EQ(DetectFileKind(file), &kHeifFormat);
        EXPECT_EQ(ReadStores(MemorySource(file, name), kHeifFormat).stores.size(), storeCount);
        for (const TargetResolution& target : targets) {
            const Plan plan = PlanResolution(MemorySource(file, name), kHeifFormat, target);
            const Bytes output = ApplyPlan(file, plan);
            EXPECT_EQ(output.size(), file.size());
            std::size_t changed = 0;
            // Adds up the bytes the plan writes, whether or not they differ from the old ones. The
            // bound of 64 would catch a plan that rewrites a whole item instead of the few values
            // in it.
            for (const Edit& edit : plan.Edits()) {
                changed += edit.bytes.size();
            }
            EXPECT_LT(changed, 64u);
            const MemorySource written(output, "out");
            const FileStores after = ReadStores(written, kHeifFormat);
            ASSERT_EQ(after.stores.size(), storeCount);
            for (const ResolutionStore& store : after.stores) {
                // A centimetre value is kept to a limited number of decimals. Half a thousandth of
                // a dot per centimetre is 0.0005 * 2.54 = 0.00127 dpi, which just fits the
                // tolerance.
                EXPECT_NEAR(*ToDotsPerInch(store.x, store.unit), target.xDpi, 0.0013);
                EXPECT_NEAR(*ToDotsPerInch(store.y, store.unit), target.yDpi, 0.0013);
            }
            // Planning the same target on the output must find nothing left to do, so setting a
            // resolution twice is the same as setting it once.
            EXPECT_TRUE(PlanResolution(written, kHeifFormat, target).Empty());
        }
    }
}

// exiftool lists the values of a second rdf:Description too: each is a store of its own. The
// exiftool-written fixture's packet is replaced by one of the same length with two.
TEST(HeifStoresTest, EveryLaterXmpValueIsAStore) {
    Bytes file = Fixture("exiftool-xmp-150dpi.heic");
    const std::string start = "<x:xmpmeta";
    const std::string end = "</x:xmpmeta>";
    const auto from = std::search(file.begin(), file.end(), start.begin(), start.end());
    // The search for the end tag starts at the opening one, and the tag's own length is added so
    // that the range takes in the whole closing tag.
    const auto to = std::search(from, file.end(), end.begin(), end.end()) +
                    static_cast<std::ptrdiff_t>(end.size());
    std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:XResolution='150/1' "
        "tiff:YResolution='150/1'/><rdf:Description xmlns:t='http://ns.adobe.com/tiff/1.0/' "
        "t:XResolution='96/1' t:YResolution='96/1'/></rdf:RDF></x:xmpmeta>";
    // Without this check a packet longer than the old one would be cut by the resize below and
    // lose its closing tags. Spaces fill the rest, so the item's length and the offsets of
    // everything after it stay true.
    ASSERT_LE(packet.size(), static_cast<std::size_t>(to - from));
    packet.resize(static_cast<std::size_t>(to - from), ' ');
    std::copy(packet.begin(), packet.end(), from);
    std::vector<std::pair<double, double>> values;
    for (const ResolutionStore& store : ReadHeifStores(MemorySource(file, "two.heic")).stores) {
        if (store.kind == kHeifXmpStore) {
            values.emplace_back(store.x, store.y);
        }
    }
    // The first pair is 150 by 150. Each later value is reported alone, paired with the first
    // value of the other axis: the second XResolution gives 96 by 150 and the second YResolution
    // 150 by 96.
    const std::vector<std::pair<double, double>> expected{{150, 150}, {96, 150}, {150, 96}};
    EXPECT_EQ(values, expected);
}

TEST(HeifStoresTest, NoExifItemIsRefusedAndCutFilesAreMalformed) {
    // A missing EXIF item is no error for the reader, which returns an empty list; planning
    // throws, as there is no place to write the values in.
    const Bytes noExif = Fixture("no-exif/heif-enc.heic");
    EXPECT_TRUE(ReadHeifStores(MemorySource(noExif, "a.heic")).stores.empty());
    EXPECT_THROW(PlanHeifResolution(MemorySource(noExif, "a.heic"), {300, 300, false}),
                 UnsupportedFormatError);
    const Bytes file = Fixture("heif-enc-exif-200dpi.heic");
    // The cuts run from inside the first boxes to a file that lacks just its last byte, which must
    // be noticed too.
    for (const std::size_t keep :
         {std::size_t{20}, std::size_t{100}, file.size() / 2, file.size() - 1}) {
        const Bytes cut(file.begin(), file.begin() + static_cast<long>(keep));
        EXPECT_THROW(ReadHeifStores(MemorySource(cut, "cut.heic")), MalformedFileError) << keep;
    }
    // Found by the fuzz target: an EXIF item whose extent lies over the file's boxes, so that
    // writing its values wrote over a box header. It is refused, read or planned.
    const Bytes overStructure = Fixture("regressions/exif-item-over-structure.heic");
    EXPECT_THROW(ReadHeifStores(MemorySource(overStructure, "f.heic")), MalformedFileError);
    EXPECT_THROW(PlanHeifResolution(MemorySource(overStructure, "f.heic"), {72.5, 96, true}),
                 MalformedFileError);
    // The checks above already prove that this call throws; it is repeated to look at the fault's
    // code and detail, which EXPECT_THROW does not show.
    try {
        ReadHeifStores(MemorySource(overStructure, "f.heic"));
    } catch (const MalformedFileError& error) {
        ASSERT_NE(error.fault(), nullptr) << error.what();
        EXPECT_EQ(error.fault()->code, "heif.item-outside-media-data");
        EXPECT_EQ(error.fault()->detail, "EXIF");
    }
    try {
        PlanHeifResolution(MemorySource(noExif, "a.heic"), {300, 300, false});
    } catch (const UnsupportedFormatError& error) {
        ASSERT_NE(error.fault(), nullptr) << error.what();
        EXPECT_EQ(error.fault()->code, "heif.no-exif-item");
    }
    // An MP4 shares the file type box but names no HEIF brand.
    const Bytes mp4 = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};
    EXPECT_EQ(DetectFileKind(mp4), nullptr);
}

}  // namespace
}  // namespace bmpdpi::stores
