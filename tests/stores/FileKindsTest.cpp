/*
 * Checks the two ways a file's kind is found, from its first bytes with DetectFileKind and from
 * its name with KindNamedBy, and then the table that FileFormats lists. Both functions answer with
 * the address of a shared format object, or null for no known kind, so the tests compare pointers
 * and not contents. The last test walks the table and holds it to the rules that a newly added row
 * must keep.
 */
#include "stores/kinds/FileKinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "stores/bmp/BmpStores.h"
#include "stores/jpeg/JpegStores.h"
#include "stores/png/PngStores.h"
#include "stores/tiff/TiffStores.h"
#include "stores/unrecorded/UnrecordedKinds.h"

namespace bmpdpi::stores {
namespace {

// The kind comes from the first bytes alone; the format modules judge the rest.
TEST(FileKindsTest, TheFirstBytesTellTheKind) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> prefix;
        const FileFormat* kind;
    };
    // An enhanced metafile is told here by two places in its header, the record type 1 at the
    // start and the mark " EMF" at offset 40, so its prefix has to be longer than the others.
    std::vector<std::uint8_t> emfHeader(88, 0);
    emfHeader[0] = 1;  // EMR_HEADER
    emfHeader[40] = ' ';
    emfHeader[41] = 'E';
    emfHeader[42] = 'M';
    emfHeader[43] = 'F';
    // Near misses stand beside the real signatures: 7 of PNG's 8 bytes, or a TIFF mark whose
    // version 42 is in the other byte order, must give null. So must an empty prefix, which has no
    // first byte to look at.
    const Case cases[] = {
        {"BMP", {'B', 'M', 0, 0}, &kBmpFormat},
        {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, &kPngFormat},
        {"PNG signature cut short", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, nullptr},
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, &kJpegFormat},
        {"JPEG start without a marker after it", {0xFF, 0xD8, 0x00}, nullptr},
        {"TIFF, little-endian", {'I', 'I', 42, 0}, &kTiffFormat},
        {"TIFF, big-endian", {'M', 'M', 0, 42}, &kTiffFormat},
        {"BigTIFF, little-endian", {'I', 'I', 43, 0}, &kTiffFormat},
        {"BigTIFF, big-endian", {'M', 'M', 0, 43}, &kTiffFormat},
        {"TIFF version in the other byte order", {'I', 'I', 0, 42}, nullptr},
        {"mixed byte-order marks", {'I', 'M', 42, 0}, nullptr},
        {"TIFF header cut short", {'I', 'I', 42}, nullptr},
        {"an icon directory", {0, 0, 1, 0, 1, 0}, &kIconFormat},
        {"a cursor directory", {0, 0, 2, 0, 1, 0}, &kCursorFormat},
        {"an icon directory of no images", {0, 0, 1, 0, 0, 0}, nullptr},
        {"GIF89a", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, &kGifFormat},
        {"GIF87a", {'G', 'I', 'F', '8', '7', 'a'}, &kGifFormat},
        {"GIF of an unknown version", {'G', 'I', 'F', '8', '8', 'a'}, nullptr},
        {"a placeable metafile", {0xD7, 0xCD, 0xC6, 0x9A}, &kMetafileFormat},
        {"an enhanced metafile", emfHeader, &kEnhancedMetafileFormat},
        {"nothing", {}, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DetectFileKind(c.prefix), c.kind) << c.what;
    }
}

TEST(FileKindsTest, TheNameTellsTheKindItIsCommonlySavedAs) {
    // What follows the last dot of the last path part decides, whatever its case:
    // "dir.png/photo.jpeg" is a JPEG, while "archive.png.gz" ends in an unknown extension. ".png"
    // has no name before its dot and gives null.
    const std::pair<const char*, const FileFormat*> cases[] = {
        {"scan.bmp", &kBmpFormat},
        {"photo.JPG", &kJpegFormat},
        {"dir.png/photo.jpeg", &kJpegFormat},
        {"a/b/page.TiF", &kTiffFormat},
        {"x.png", &kPngFormat},
        {"favicon.ico", &kIconFormat},
        {"anim.gif", &kGifFormat},
        {"clip.wmf", &kMetafileFormat},
        {"notes.txt", nullptr},
        {"png", nullptr},
        {".png", nullptr},
        {"archive.png.gz", nullptr},
        {"dir.png/README", nullptr},
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(KindNamedBy(name), kind) << name;
    }
}

// One row a kind: keys and names are unique, every kind is recognised by its own signature and
// the kinds that record a resolution can both read and plan it.
TEST(FileKindsTest, TheTableHasOneConsistentRowAKind) {
    std::set<std::string_view> keys;
    std::set<std::string_view> extensions;
    for (const FileFormat* format : FileFormats()) {
        // The second member of insert's result is false when the key is already in the set, so a
        // duplicate fails here and is named.
        EXPECT_TRUE(keys.insert(format->key).second) << format->key;
        EXPECT_NE(format->startsLike, nullptr) << format->key;
        // Either both functions are set or neither is; a row with one alone would describe a kind
        // that can be read but not planned, or the reverse.
        EXPECT_EQ(format->readStores == nullptr, format->planResolution == nullptr) << format->key;
        // The set spans all rows, since an extension claimed by two kinds would make the kind of a
        // name ambiguous.
        for (std::string_view extension : format->extensions) {
            EXPECT_TRUE(extensions.insert(extension).second) << extension;
        }
    }
}

}  // namespace
}  // namespace bmpdpi::stores
