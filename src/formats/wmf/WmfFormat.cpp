/*
 * Checks a Windows metafile's bytes and indexes its records without copying their contents.
 * ParseWmf reads the optional placeable header, then the standard header, then walks the records
 * by their stated sizes. The picture's frame comes from the placeable bounds when they are
 * present, and otherwise from the window records after the walk. RecordParams then reads one
 * indexed record's parameters and relies on the sizes ParseWmf has already checked, so it must be
 * given the same bytes the records were indexed from.
 */
#include "formats/wmf/WmfFormat.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi::wmf {

namespace {

constexpr std::uint16_t kMetaSetWindowOrg = 0x020B;
constexpr std::uint16_t kMetaSetWindowExt = 0x020C;

std::string At(std::size_t offset) {
    return " at byte " + std::to_string(offset);
}

bool IsStandardHeader(std::span<const std::uint8_t> file, std::size_t at) {
    if (!bytes::Fits(at, kStandardHeaderSize, file.size())) {
        return false;
    }
    const std::uint16_t type = bytes::U16(file, at);
    return (type == 1 || type == 2) && bytes::U16(file, at + 2) == kHeaderSizeWords;
}

// Rounds to the nearest pixel by adding half the divisor: 1000 units at 1440 per inch give (96000
// + 720) / 1440 = 67. The absolute value keeps a flipped axis from giving a negative size.
// unitsPerInch must not be 0.
std::int32_t ToPixels(std::int64_t units, std::int64_t unitsPerInch) {
    return static_cast<std::int32_t>((std::llabs(units) * kScreenPixelsPerInch + unitsPerInch / 2) /
                                     unitsPerInch);
}

void CheckPictureSize(const Frame& frame) {
    if (frame.widthPixels > kMaxPictureSidePixels || frame.heightPixels > kMaxPictureSidePixels) {
        throw UnsupportedFormatError(
            "The metafile's picture of " + std::to_string(frame.widthPixels) + " x " +
            std::to_string(frame.heightPixels) + " pixels is larger than the " +
            std::to_string(kMaxPictureSidePixels) + " x " + std::to_string(kMaxPictureSidePixels) +
            " supported.");
    }
}

// Without a placeable header the picture shows the window its records first set up, one
// logical unit to a pixel, as a metafile made on the screen was drawn there.
Frame FrameFromRecords(std::span<const std::uint8_t> file, const std::vector<Record>& records) {
    Frame frame;
    bool haveOrigin = false;
    for (const Record& record : records) {
        const RecordParams params(file, record);
        // The record stores y before x, so word 0 is the top. The first origin wins, and only if
        // it comes before the first extent, because that extent ends the search. With no extent
        // the frame stays 0 by 0.
        if (record.function == kMetaSetWindowOrg && params.Has(2) && !haveOrigin) {
            frame.top = params.S16(0);
            frame.left = params.S16(1);
            haveOrigin = true;
        } else if (record.function == kMetaSetWindowExt && params.Has(2)) {
            frame.height = params.S16(0);
            frame.width = params.S16(1);
            break;
        }
    }
    frame.widthPixels = std::abs(frame.width);
    frame.heightPixels = std::abs(frame.height);
    return frame;
}

}  // namespace

bool LooksLikeWmf(std::span<const std::uint8_t> file) {
    // Four bytes of key are enough here; the rest of the placeable header is checked only by
    // ParseWmf.
    if (file.size() >= 4 && bytes::U32(file, 0) == kPlaceableKey) {
        return true;
    }
    return IsStandardHeader(file, 0);
}

WmfFile ParseWmf(std::span<const std::uint8_t> file) {
    WmfFile result;
    std::size_t at = 0;
    if (file.size() >= 4 && bytes::U32(file, 0) == kPlaceableKey) {
        if (file.size() < kPlaceableHeaderSize) {
            throw MalformedFileError("The metafile's placeable header is cut short.");
        }
        std::uint16_t checksum = 0;
        // The ten words cover bytes 0 to 19, and the stored checksum follows them at byte 20.
        for (std::size_t word = 0; word < kPlaceableChecksumWords; ++word) {
            checksum ^= bytes::U16(file, word * 2);
        }
        if (checksum != bytes::U16(file, kPlaceableChecksumWords * 2)) {
            throw MalformedFileError(
                "The metafile's placeable header is damaged: its checksum does not match.");
        }
        PlaceableHeader header;
        header.left = bytes::S16(file, 6);
        header.top = bytes::S16(file, 8);
        header.right = bytes::S16(file, 10);
        header.bottom = bytes::S16(file, 12);
        header.unitsPerInch = bytes::U16(file, 14);
        // Must come before ToPixels, which divides by this value.
        if (header.unitsPerInch == 0) {
            throw MalformedFileError(
                "The metafile's placeable header gives 0 logical units per inch.");
        }
        // Only equal edges are refused. Reversed ones are a flipped axis: left 100 and right 0
        // give a width of -100.
        if (header.left == header.right || header.top == header.bottom) {
            throw MalformedFileError(
                "The metafile's placeable header gives an empty picture (" +
                std::to_string(header.left) + ", " + std::to_string(header.top) + ") to (" +
                std::to_string(header.right) + ", " + std::to_string(header.bottom) + ").");
        }
        result.placeable = header;
        result.frame.left = header.left;
        result.frame.top = header.top;
        result.frame.width = header.right - header.left;
        result.frame.height = header.bottom - header.top;
        // A tiny picture can round to nothing, as 5 units at 1440 per inch do (1200 / 1440 = 0),
        // so each side is kept to at least 1 pixel.
        result.frame.widthPixels = std::max(1, ToPixels(result.frame.width, header.unitsPerInch));
        result.frame.heightPixels = std::max(1, ToPixels(result.frame.height, header.unitsPerInch));
        CheckPictureSize(result.frame);
        at = kPlaceableHeaderSize;
    }
    if (!IsStandardHeader(file, at)) {
        throw MalformedFileError("This is not a Windows metafile: its header" + At(at) +
                                 " does not have type 1 or 2 and a size of 9 words.");
    }
    const std::uint16_t version = bytes::U16(file, at + 4);
    if (version != kVersion1 && version != kVersion3) {
        throw UnsupportedFormatError("Windows metafile version " + std::to_string(version >> 8) +
                                     "." + std::to_string(version & 0xFF) +
                                     " is not supported (only 1.0 and 3.0 exist).");
    }
    result.objectCount = bytes::U16(file, at + 10);
    at += kStandardHeaderSize;
    // The walk ends at the end-of-file record or at the end of the bytes, so a metafile without
    // that record is accepted. The total size in the header is not consulted.
    while (at < file.size()) {
        if (file.size() - at < kRecordHeaderSize) {
            throw MalformedFileError("The metafile's last record" + At(at) +
                                     " is cut off inside its own header.");
        }
        const std::uint32_t words = bytes::U32(file, at);
        const std::uint16_t function = bytes::U16(file, at + 4);
        // A size of 0 would leave the position unchanged, and 1 or 2 would make the parameter
        // length in RecordParams wrap below zero.
        if (words < kMinRecordWords) {
            throw MalformedFileError("The metafile's record" + At(at) + " claims a size of " +
                                     std::to_string(words) +
                                     " words, less than its own header: reading on would loop.");
        }
        // Widened before doubling: 0x80000003 words doubled in 32 bits would wrap to 6 and pass as
        // a record with no parameters.
        const std::uint64_t sizeBytes = std::uint64_t{words} * 2;
        if (!bytes::Fits(at, sizeBytes, file.size())) {
            throw MalformedFileError("The metafile's record" + At(at) + " of " +
                                     std::to_string(sizeBytes) +
                                     " bytes runs past the end of the file.");
        }
        if (function == kMetaEof) {
            break;
        }
        // Tested before adding, so exactly kMaxRecords records are accepted; the end-of-file
        // record does not count.
        if (result.records.size() >= kMaxRecords) {
            throw UnsupportedFormatError("The metafile has more than " +
                                         std::to_string(kMaxRecords) + " records.");
        }
        result.records.push_back(
            {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(sizeBytes), function});
        at += static_cast<std::size_t>(sizeBytes);
    }
    // Runs after the walk because reading parameters needs records whose sizes are already
    // checked.
    if (!result.placeable) {
        result.frame = FrameFromRecords(file, result.records);
        CheckPictureSize(result.frame);
    }
    return result;
}

// Does no checking of its own: the record must lie inside the file and be at least as long as its
// header. The parameters are a view, so the file's bytes must outlive this object.
RecordParams::RecordParams(std::span<const std::uint8_t> file, const Record& record)
    : params_(
          file.subspan(record.offset + kRecordHeaderSize, record.sizeBytes - kRecordHeaderSize)) {}

std::int16_t RecordParams::S16(std::size_t word) const {
    return Has(word + 1) ? bytes::S16(params_, word * 2) : std::int16_t{0};
}
std::uint16_t RecordParams::U16(std::size_t word) const {
    return Has(word + 1) ? bytes::U16(params_, word * 2) : 0;
}
// Each half is checked separately, so a missing high word reads as 0. Words 0x5678 and 0x1234 give
// 0x12345678.
std::uint32_t RecordParams::U32(std::size_t word) const {
    return static_cast<std::uint32_t>(U16(word)) | static_cast<std::uint32_t>(U16(word + 1)) << 16;
}
// A start exactly at the end gives an empty span, as does one beyond it.
std::span<const std::uint8_t> RecordParams::BytesFrom(std::size_t word) const {
    return word * 2 <= params_.size() ? params_.subspan(word * 2) : std::span<const std::uint8_t>();
}

}  // namespace bmpdpi::wmf
