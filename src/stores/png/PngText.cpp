/*
 * Converts the contents of PNG text chunks to bytes and back: zlib streams are inflated under the
 * caller's limit and deflated again, and hex raw profiles are parsed into their bytes plus the
 * layout needed to write them again. Nothing is kept between calls; what a rewrite must preserve
 * travels in RawProfile. Two ways lead back to text: RewriteRawProfileDigits overwrites the digits
 * where they stand when the byte count is unchanged, and WriteRawProfile lays out a whole text for
 * a new count. Faults in the chunk's data are thrown with its ChunkPlace, failures of zlib itself
 * as StreamError.
 */
#include "stores/png/PngText.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>

#include "formats/core/Errors.h"
#include "stores/png/PngFaults.h"

namespace bmpdpi::stores::png {

namespace {

// Inflated bytes asked of zlib at a time.
constexpr std::size_t kInflateStepBytes = std::size_t{64} * 1024;
// A raw profile's length field holds at most this many digits: 10 reach past 2^32.
constexpr std::size_t kLengthDigits = 10;

// Owns zlib's inflate state, so that it is freed on each way out of InflateBounded, throws
// included. Copying is barred because two copies would both end the same state.
class Inflater {
  public:
    Inflater() {
        if (inflateInit(&stream_) != Z_OK) {
            throw StreamError("zlib could not start inflating a PNG text chunk.");
        }
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream& Stream() { return stream_; }

  private:
    // Zeroed because inflateInit reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream stream_{};
};

std::optional<int> HexValue(std::uint8_t digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return std::nullopt;
}

bool IsLineBreak(std::uint8_t byte) {
    return byte == '\n' || byte == '\r';
}

// Only the low four bits of value count, so a caller may pass a whole byte to get its second
// digit: 0x4F gives F.
std::uint8_t HexDigit(unsigned value, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    return static_cast<std::uint8_t>(digits[value & 0xF]);
}

[[noreturn]] void Throw(const ChunkPlace& place, PngFault fault, std::uint64_t value = 0,
                        std::uint64_t limit = 0) {
    ThrowFault(kPngFaults, fault, place.fileName,
               {.offset = place.offset, .detail = place.chunkType, .value = value, .limit = limit});
}

}  // namespace

std::vector<std::uint8_t> InflateBounded(std::span<const std::uint8_t> compressed,
                                         std::size_t maxBytes, const ChunkPlace& place) {
    // avail_in is a uInt, so the cast below would silently cut a longer input.
    if (compressed.size() > std::numeric_limits<uInt>::max()) {
        Throw(place, PngFault::kTextTooLongToInflate);
    }
    Inflater inflater;
    z_stream& stream = inflater.Stream();
    // zlib reads the input through a pointer to non-const, but never writes it.
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::vector<std::uint8_t> inflated;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Checked before each step, so the buffer never exceeds maxBytes by more than one step. A
        // size of exactly maxBytes goes on, since the stream's end may still be unread.
        if (inflated.size() > maxBytes) {
            Throw(place, PngFault::kTextInflatesPastLimit, 0, maxBytes);
        }
        const std::size_t at = inflated.size();
        inflated.resize(at + kInflateStepBytes);
        stream.next_out = inflated.data() + at;
        stream.avail_out = static_cast<uInt>(kInflateStepBytes);
        status = inflate(&stream, Z_NO_FLUSH);
        // avail_out is the room zlib left unused: with 65436 of the 65536 bytes left, 100 are
        // kept.
        inflated.resize(at + kInflateStepBytes - stream.avail_out);
        if (status == Z_MEM_ERROR) {
            throw StreamError("zlib ran out of memory inflating the " + place.chunkType +
                              " chunk at offset " + std::to_string(place.offset) +
                              " of the PNG file \"" + place.fileName + "\".");
        }
        // A stream cut short ends here too: with no input left inflate makes no progress and
        // returns Z_BUF_ERROR, so the loop cannot spin.
        if (status != Z_OK && status != Z_STREAM_END) {
            Throw(place, PngFault::kTextNotZlib);
        }
    }
    // The step that ends the stream may also be the one that passes the limit, and the loop's own
    // check does not run after it.
    if (inflated.size() > maxBytes) {
        Throw(place, PngFault::kTextInflatesPastLimit, 0, maxBytes);
    }
    if (stream.avail_in != 0) {
        Throw(place, PngFault::kTextAfterZlib);
    }
    return inflated;
}

std::vector<std::uint8_t> DeflateAnew(std::span<const std::uint8_t> bytes) {
    // Half the range leaves compressBound room to add its overhead without wrapping.
    if (bytes.size() > std::numeric_limits<uLong>::max() / 2) {
        throw std::logic_error("A text deflated anew is beyond the bounds it was read within.");
    }
    // Capacity on the way into compress2, bytes written on the way out, hence the resize
    // afterwards.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> compressed(size);
    if (compress2(compressed.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        throw StreamError("zlib could not deflate a PNG text chunk anew.");
    }
    compressed.resize(size);
    return compressed;
}

RawProfile ReadRawProfile(std::span<const std::uint8_t> text, std::size_t maxBytes,
                          const ChunkPlace& place) {
    RawProfile profile;
    if (text.empty() || text[0] != '\n') {
        Throw(place, PngFault::kRawProfileNoLineBreak);
    }
    const auto nameEnd = std::find(text.begin() + 1, text.end(), '\n');
    if (nameEnd == text.end()) {
        Throw(place, PngFault::kRawProfileNameUnended);
    }
    profile.name.assign(text.begin() + 1, nameEnd);
    std::size_t at = static_cast<std::size_t>(nameEnd - text.begin()) + 1;
    const std::size_t fieldStart = at;
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    std::uint64_t length = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        // Tested before the digit is added, so an eleventh digit throws and length stays below
        // 10^10, far from overflowing 64 bits.
        if (digits == kLengthDigits) {
            Throw(place, PngFault::kRawProfileLengthDigits);
        }
        length = length * 10 + (text[at] - '0');
    }
    if (at < text.size() && text[at] == '\r') {
        ++at;
    }
    if (digits == 0 || at == text.size() || text[at] != '\n') {
        Throw(place, PngFault::kRawProfileNoLength);
    }
    // Must precede the reserve and the cast to size_t below, which rely on a bounded length.
    if (length > maxBytes) {
        Throw(place, PngFault::kRawProfileTooLarge, length, maxBytes);
    }
    profile.lengthFieldWidth = at - fieldStart;
    // The digits that follow bound the bytes, whatever the length line claims.
    profile.bytes.reserve(std::min(static_cast<std::size_t>(length), (text.size() - at) / 2));
    int high = -1;  // the first digit of a pair, while the second is awaited
    std::size_t lineDigits = 0;
    bool sawLetter = false;
    for (++at; at < text.size(); ++at) {
        const std::uint8_t byte = text[at];
        if (IsLineBreak(byte)) {
            // The first line that holds digits sets the width; blank lines before it leave 0, and
            // later, shorter lines do not change it.
            if (profile.lineDigits == 0) {
                profile.lineDigits = lineDigits;
            }
            continue;
        }
        const std::optional<int> value = HexValue(byte);
        // A digit after the declared bytes are complete is refused as well: with length 2, the E
        // in "ABCDE" throws.
        if (!value || profile.bytes.size() == length) {
            Throw(place, PngFault::kRawProfileNotHex, length);
        }
        // The first letter decides the case for the whole profile. In ASCII A-F sort before a-f,
        // so comparing with 'F' tells them apart.
        if (!sawLetter && *value >= 10) {
            sawLetter = true;
            profile.upperCase = byte <= 'F';
        }
        ++lineDigits;
        if (high >= 0) {
            profile.bytes.push_back(static_cast<std::uint8_t>(high << 4 | *value));
            high = -1;
        } else {
            high = *value;
        }
    }
    // Catches both an unpaired last digit and whole bytes missing.
    if (high >= 0 || profile.bytes.size() != length) {
        Throw(place, PngFault::kRawProfileFewDigits, length);
    }
    // Digits without any line break form one line, whose length becomes the width.
    if (profile.lineDigits == 0) {
        profile.lineDigits = lineDigits;
    }
    return profile;
}

std::vector<std::uint8_t> RewriteRawProfileDigits(std::span<const std::uint8_t> text,
                                                  std::span<const std::uint8_t> bytes,
                                                  bool upperCase) {
    std::vector<std::uint8_t> rewritten(text.begin(), text.end());
    std::size_t at = 0;
    // The digits follow the third line break (after the empty first line, the name, the length).
    for (int breaks = 0; breaks < 3 && at < rewritten.size(); ++at) {
        // The loop still steps past the third break before it stops, which leaves at on the first
        // digit.
        breaks += rewritten[at] == '\n' ? 1 : 0;
    }
    std::size_t digit = 0;
    for (; at < rewritten.size() && digit < 2 * bytes.size(); ++at) {
        if (IsLineBreak(rewritten[at])) {
            continue;
        }
        const std::uint8_t byte = bytes[digit / 2];
        // Even digits take the high half of a byte, odd ones the low half: 0x4F is written as 4,
        // then F.
        rewritten[at] = HexDigit(digit % 2 == 0 ? byte >> 4 : byte, upperCase);
        ++digit;
    }
    if (digit != 2 * bytes.size()) {
        throw std::logic_error("A raw profile was rewritten with another count of bytes.");
    }
    return rewritten;
}

std::vector<std::uint8_t> WriteRawProfile(const RawProfile& profile,
                                          std::span<const std::uint8_t> bytes) {
    std::string length = std::to_string(bytes.size());
    // For a width of 8, "20" gets six spaces in front; a number longer than the field is written
    // whole and widens it.
    if (length.size() < profile.lengthFieldWidth) {
        length.insert(0, profile.lengthFieldWidth - length.size(), ' ');
    }
    std::vector<std::uint8_t> text;
    const std::string head = "\n" + profile.name + "\n" + length + "\n";
    text.assign(head.begin(), head.end());
    // A profile read without digits has width 0, which would make the modulo below divide by zero.
    const std::size_t lineDigits = std::max<std::size_t>(profile.lineDigits, 2);
    for (std::size_t digit = 0; digit < 2 * bytes.size(); ++digit) {
        const std::uint8_t byte = bytes[digit / 2];
        text.push_back(HexDigit(digit % 2 == 0 ? byte >> 4 : byte, profile.upperCase));
        // A full last line gets one break, not two. 40 bytes at 72 digits a line give lines of 72
        // and 8 digits.
        if ((digit + 1) % lineDigits == 0 || digit + 1 == 2 * bytes.size()) {
            text.push_back('\n');
        }
    }
    return text;
}

}  // namespace bmpdpi::stores::png
