#include "stores/kinds/FileKinds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bmpdpi::stores {
namespace {

// The kind comes from the first bytes alone; the format modules judge the rest.
TEST(FileKindsTest, TheFirstBytesTellTheKind) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> prefix;
        std::optional<FileKind> kind;
    };
    const Case cases[] = {
        {"BMP", {'B', 'M', 0, 0}, FileKind::kBmp},
        {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, FileKind::kPng},
        {"PNG signature cut short", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}, std::nullopt},
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, FileKind::kJpeg},
        {"JPEG start without a marker after it", {0xFF, 0xD8, 0x00}, std::nullopt},
        {"TIFF, little-endian", {'I', 'I', 42, 0}, FileKind::kTiff},
        {"TIFF, big-endian", {'M', 'M', 0, 42}, FileKind::kTiff},
        {"BigTIFF, little-endian", {'I', 'I', 43, 0}, FileKind::kTiff},
        {"BigTIFF, big-endian", {'M', 'M', 0, 43}, FileKind::kTiff},
        {"TIFF version in the other byte order", {'I', 'I', 0, 42}, std::nullopt},
        {"mixed byte-order marks", {'I', 'M', 42, 0}, std::nullopt},
        {"TIFF header cut short", {'I', 'I', 42}, std::nullopt},
        {"an icon directory", {0, 0, 1, 0}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DetectFileKind(c.prefix), c.kind) << c.what;
    }
}

}  // namespace
}  // namespace bmpdpi::stores
