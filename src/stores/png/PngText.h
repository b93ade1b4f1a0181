#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The text that PNG text chunks (tEXt, zTXt, iTXt) carry, as the resolution stores need it:
// zlib streams inflated within a bound and deflated anew, and the hex "raw profiles" that
// ImageMagick and exiv2 write.
namespace bmpdpi::stores::png {

// The most bytes one compressed text chunk may inflate to: an XMP packet or an EXIF block in hex
// is at most a few hundred kilobytes; a stream that inflates beyond this is a bomb.
constexpr std::size_t kMaxPngInflatedTextBytes = std::size_t{16} << 20;

// The chunk a text comes from, as the faults raised for it name it: "the zTXt chunk at offset 33
// of the PNG file \"a.png\"".
struct ChunkPlace {
    std::string fileName;
    std::string chunkType;
    std::uint64_t offset = 0;
};

// The zlib stream compressed inflated. Raises UnsupportedFormatError (naming the chunk) when it
// inflates to more than maxBytes, and MalformedFileError when it is not a whole zlib stream.
std::vector<std::uint8_t> InflateBounded(std::span<const std::uint8_t> compressed,
                                         std::size_t maxBytes, const ChunkPlace& place);

// bytes as a zlib stream at the best compression level.
std::vector<std::uint8_t> DeflateAnew(std::span<const std::uint8_t> bytes);

// A raw profile, as ImageMagick writes one into a text chunk keyed "Raw profile type NAME":
//     "\n" NAME "\n" spaces LENGTH "\n" hex digits, LINE at a time, each line ended by "\n"
// LENGTH is the count of bytes the hex digits give, written in decimal right-aligned to a field
// (8 characters from ImageMagick and exiv2); the lines hold 72 digits but for the last.
struct RawProfile {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t lengthFieldWidth = 0;  // the characters between the name's "\n" and LENGTH's
    std::size_t lineDigits = 0;        // hex digits per full line
    bool upperCase = false;            // whether the digits a-f were written as A-F
};

// Reads text as a raw profile. Raises MalformedFileError (naming the chunk) for text that is not
// one: no leading newline, no length, characters other than hex digits and line breaks among the
// digits, or a digit count other than twice the length. maxBytes bounds the length read.
RawProfile ReadRawProfile(std::span<const std::uint8_t> text, std::size_t maxBytes,
                          const ChunkPlace& place);

// text with its hex digits rewritten to give bytes, which must be as many as the profile holds:
// every other character stays.
std::vector<std::uint8_t> RewriteRawProfileDigits(std::span<const std::uint8_t> text,
                                                  std::span<const std::uint8_t> bytes,
                                                  bool upperCase);

// The text of profile holding bytes, in profile's layout (name, length field width, line width).
std::vector<std::uint8_t> WriteRawProfile(const RawProfile& profile,
                                          std::span<const std::uint8_t> bytes);

}  // namespace bmpdpi::stores::png
