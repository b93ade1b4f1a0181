/*
 * Checks an enhanced metafile and builds an index of its records, then offers bounded reads inside
 * a single record. Parsing goes from signature to header fields, then to the picture's size in
 * screen pixels, and last to a walk over the records up to the end record. Each step relies on the
 * limits set by the one before, so their order matters. The index holds offsets and sizes rather
 * than data, so the file's bytes must stay alive while records are read through it.
 */
#include "formats/emf/EmfFormat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi::emf {

namespace {

// An inch is 25.4 mm, or 2540 hundredths.
constexpr std::int64_t kHundredthsMillimetrePerInch = 2540;

std::string At(std::size_t offset) {
    return " at byte " + std::to_string(offset);
}

// Reads left, top, right and bottom in that order. It checks nothing itself: the caller must know
// that 16 bytes are there from at.
Rect ReadRect(std::span<const std::uint8_t> file, std::size_t at) {
    return {bytes::S32(file, at), bytes::S32(file, at + 4), bytes::S32(file, at + 8),
            bytes::S32(file, at + 12)};
}

// Adding half the divisor rounds to the nearest pixel, and the result is at least 1. A frame 21000
// units wide (210 mm) gives (2016000 + 1270) / 2540 = 794. The caller caps length at INT32_MAX,
// which keeps the result within 32 bits.
std::int32_t ToPixels(std::int64_t length, std::int64_t unitsPerInch) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(
        1, (length * kScreenPixelsPerInch + unitsPerInch / 2) / unitsPerInch));
}

}  // namespace

bool LooksLikeEmf(std::span<const std::uint8_t> file) {
    // The size test must come first, as it makes the two reads valid. It also covers the fixed
    // header fields ParseEmf reads, the last of which ends at byte 88.
    return file.size() >= kMinHeaderRecordSize && bytes::U32(file, 0) == kEmrHeader &&
           bytes::U32(file, 40) == kSignature;
}

EmfFile ParseEmf(std::span<const std::uint8_t> file) {
    if (!LooksLikeEmf(file)) {
        throw MalformedFileError(
            "This is not an enhanced metafile: it does not start with an EMR_HEADER record "
            "carrying the \" EMF\" signature.");
    }
    const std::uint32_t headerSize = bytes::U32(file, 4);
    // The header may be longer than 88 bytes. Its size is also where the first record after it
    // starts, so it must be aligned and inside the file.
    if (headerSize < kMinHeaderRecordSize || headerSize % kRecordAlignment != 0 ||
        headerSize > file.size()) {
        throw MalformedFileError("The enhanced metafile's header record claims " +
                                 std::to_string(headerSize) +
                                 " bytes: fewer than 88, not a multiple of 4, or past the end of "
                                 "the file.");
    }
    EmfFile result;
    result.bounds = ReadRect(file, 8);
    result.frame = ReadRect(file, 24);
    const std::uint32_t totalBytes = bytes::U32(file, 48);
    const std::uint32_t recordCount = bytes::U32(file, 52);
    result.handles = bytes::U16(file, 56);
    result.devicePixelsX = bytes::S32(file, 72);
    result.devicePixelsY = bytes::S32(file, 76);
    result.deviceMillimetresX = bytes::S32(file, 80);
    result.deviceMillimetresY = bytes::S32(file, 84);
    // A file longer than its stated size is accepted; the walk below stops at totalBytes and
    // ignores the rest.
    if (totalBytes > file.size()) {
        throw MalformedFileError("The enhanced metafile is cut short: its header promises " +
                                 std::to_string(totalBytes) + " bytes, the file has " +
                                 std::to_string(file.size()) + ".");
    }
    if (totalBytes < headerSize) {
        throw MalformedFileError("The enhanced metafile's header gives a size of " +
                                 std::to_string(totalBytes) +
                                 " bytes, smaller than the header record itself.");
    }
    // A plausibility bound: each record takes at least 8 bytes, so 100 records need 800. The
    // product is taken in 64 bits so that a huge count cannot wrap.
    if (recordCount == 0 || std::uint64_t{recordCount} * kRecordHeaderSize > totalBytes) {
        throw MalformedFileError("The enhanced metafile's header counts " +
                                 std::to_string(recordCount) + " records, which " +
                                 std::to_string(totalBytes) + " bytes cannot hold.");
    }
    // A reference device without a size is taken as a 96 pixels-per-inch screen.
    if (result.devicePixelsX <= 0 || result.devicePixelsY <= 0 || result.deviceMillimetresX <= 0 ||
        result.deviceMillimetresY <= 0) {
        constexpr std::int32_t kFallbackDevicePixels = 1024;
        // 1024 * 254 / 960 is 270 in whole numbers, and 1024 pixels over 270 mm is about 96 per
        // inch. All four values are replaced together, so that stored and assumed sizes never mix.
        constexpr std::int32_t kFallbackDeviceMillimetres = kFallbackDevicePixels * 254 / 960;
        result.devicePixelsX = kFallbackDevicePixels;
        result.devicePixelsY = kFallbackDevicePixels;
        result.deviceMillimetresX = kFallbackDeviceMillimetres;
        result.deviceMillimetresY = kFallbackDeviceMillimetres;
    }
    // The picture's size is its frame; a file without a usable frame falls back to its bounds
    // on the reference device.
    const std::int64_t frameWidth = std::int64_t{result.frame.right} - result.frame.left;
    const std::int64_t frameHeight = std::int64_t{result.frame.bottom} - result.frame.top;
    // An empty or reversed frame on either axis sends both axes to the bounds. The differences are
    // 64-bit, since two 32-bit edges can lie further apart than INT32_MAX.
    if (frameWidth > 0 && frameHeight > 0) {
        result.widthPixels =
            ToPixels(std::min<std::int64_t>(frameWidth, INT32_MAX), kHundredthsMillimetrePerInch);
        result.heightPixels =
            ToPixels(std::min<std::int64_t>(frameHeight, INT32_MAX), kHundredthsMillimetrePerInch);
    } else {
        // Bounds include their last pixel, hence the 1: edges 0 and 99 make 100 pixels, and edges
        // 0 and -1 make none.
        const std::int64_t boundsWidth = std::int64_t{result.bounds.right} - result.bounds.left + 1;
        const std::int64_t boundsHeight =
            std::int64_t{result.bounds.bottom} - result.bounds.top + 1;
        if (boundsWidth <= 0 || boundsHeight <= 0) {
            throw MalformedFileError(
                "The enhanced metafile's header gives neither a frame nor bounds for its "
                "picture.");
        }
        // Bounds in reference pixels, through the reference device's millimetres, to screen
        // pixels. Computed in floating point: the product of three 32-bit fields does not fit
        // 64-bit integers. Anything beyond the limit is only reported as such.
        const auto toScreen = [](std::int64_t devicePixels, std::int32_t millimetres,
                                 std::int32_t referencePixels) {
            // With the fallback device, 1024 pixels become 1024 * 270 / 1024 = 270 mm, then 270 *
            // 96 / 25.4, which rounds to 1020. The reference size is positive by now, so the
            // division is valid.
            const double pixels = static_cast<double>(devicePixels) * millimetres /
                                  referencePixels * kScreenPixelsPerInch / 25.4;
            // Clamping to one past the limit keeps the conversion to an integer defined and still
            // lets the size check below refuse the picture.
            return static_cast<std::int32_t>(
                std::clamp(std::round(pixels), 1.0, double{kMaxPictureSidePixels} + 1));
        };
        result.widthPixels = toScreen(boundsWidth, result.deviceMillimetresX, result.devicePixelsX);
        result.heightPixels =
            toScreen(boundsHeight, result.deviceMillimetresY, result.devicePixelsY);
    }
    if (result.widthPixels > kMaxPictureSidePixels || result.heightPixels > kMaxPictureSidePixels) {
        throw UnsupportedFormatError(
            "The enhanced metafile's picture of " + std::to_string(result.widthPixels) + " x " +
            std::to_string(result.heightPixels) + " pixels is larger than the " +
            std::to_string(kMaxPictureSidePixels) + " x " + std::to_string(kMaxPictureSidePixels) +
            " supported.");
    }

    // Throughout the walk, at stays a multiple of 4 and never passes totalBytes, which is itself
    // no more than the file's size.
    std::size_t at = headerSize;
    bool ended = false;
    while (at < totalBytes) {
        if (totalBytes - at < kRecordHeaderSize) {
            throw MalformedFileError("The enhanced metafile's last record" + At(at) +
                                     " is cut off inside its own header.");
        }
        const std::uint32_t type = bytes::U32(file, at);
        const std::uint32_t size = bytes::U32(file, at + 4);
        // The minimum size guarantees that every step moves forward; a size of 0 would read the
        // same record for ever.
        if (size < kRecordHeaderSize || size % kRecordAlignment != 0) {
            throw MalformedFileError(
                "The enhanced metafile's record" + At(at) + " claims " + std::to_string(size) +
                " bytes: fewer than its own header or not a multiple of 4" +
                (size < kRecordHeaderSize ? ", so reading on would loop." : "."));
        }
        // Measured against the stated size, not the file's, so a record cannot reach into bytes
        // after the metafile.
        if (!bytes::Fits(at, size, totalBytes)) {
            throw MalformedFileError("The enhanced metafile's record" + At(at) + " of " +
                                     std::to_string(size) + " bytes runs past its end.");
        }
        // The end record has passed the same size checks but is not indexed, and anything after it
        // is left unread.
        if (type == kEmrEof) {
            ended = true;
            break;
        }
        // Tested after the end record, so a file with exactly kMaxRecords records before its end
        // is still accepted.
        if (result.records.size() >= kMaxRecords) {
            throw UnsupportedFormatError("The enhanced metafile has more than " +
                                         std::to_string(kMaxRecords) + " records.");
        }
        // The offset fits 32 bits because it is below totalBytes. RecordData takes its view from
        // this offset and size without checking them again.
        result.records.push_back({static_cast<std::uint32_t>(at), size, type});
        at += size;
    }
    // Reached without the end record when the last record finishes exactly at totalBytes, or when
    // the header fills the whole stated size.
    if (!ended) {
        throw MalformedFileError("The enhanced metafile ends without its EMR_EOF record.");
    }
    return result;
}

std::uint32_t RecordData::U32(std::size_t offset) const {
    // Has takes the end of the field, so a value partly outside counts as absent: in a 10-byte
    // record, offset 8 gives 0, not the two bytes left.
    return Has(offset + 4) ? bytes::U32(bytes_, offset) : 0;
}

std::int16_t RecordData::S16(std::size_t offset) const {
    return Has(offset + 2) ? bytes::S16(bytes_, offset) : std::int16_t{0};
}

float RecordData::F32(std::size_t offset) const {
    // Reinterprets the stored bits without converting the number. A field outside the record gives
    // 0.0, but stored infinities and NaNs come through unchanged.
    return std::bit_cast<float>(U32(offset));
}

std::span<const std::uint8_t> RecordData::Slice(std::uint64_t offset, std::uint64_t length) const {
    // The check is made on the 64-bit values, before they are narrowed to size_t. An empty result
    // can also mean that a length of 0 was asked for.
    if (!bytes::Fits(offset, length, bytes_.size())) {
        return {};
    }
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace bmpdpi::emf
