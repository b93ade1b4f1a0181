#include "stores/jpeg/JpegStructure.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "platform/core/ByteReader.h"
#include "platform/core/Errors.h"
#include "stores/jpeg/JpegStores.h"

namespace bmpdpi::stores::jpeg {

namespace {

std::uint8_t ReadByte(const ByteSource& source, std::uint64_t offset) {
    std::array<std::uint8_t, 1> byte{};
    source.ReadExact(offset, byte);
    return byte[0];
}

bool IsFrameMarker(std::uint8_t code) {
    // SOF0-SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view identifier) {
    return bytes.size() >= identifier.size() &&
           std::equal(identifier.begin(), identifier.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<SegmentKind> ClassifyApp(const ByteSource& source, std::uint8_t code,
                                       std::uint64_t payloadOffset, std::size_t payloadSize) {
    if (code != kApp0 && code != kApp1 && code != kApp13) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> head =
        source.ReadVector(payloadOffset, std::min(payloadSize, kLongestIdentifier));
    if (code == kApp0 && StartsWith(head, kJfifIdentifier)) {
        return SegmentKind::kJfif;
    }
    if (code == kApp1 && StartsWith(head, kExifIdentifier)) {
        return SegmentKind::kExif;
    }
    if (code == kApp1 && StartsWith(head, kXmpIdentifier)) {
        return SegmentKind::kXmp;
    }
    if (code == kApp13 && StartsWith(head, kPhotoshopIdentifier)) {
        return SegmentKind::kPhotoshop;
    }
    return std::nullopt;
}

// Steps over fill bytes from offset (which holds 0xFF) and returns the marker's code, with offset
// moved to the 0xFF right before it.
std::uint8_t ReadMarkerCode(const ByteSource& source, std::uint64_t& offset) {
    if (!source.Contains(offset, kMarkerSize)) {
        ThrowMalformed(source,
                       "ends at offset " + std::to_string(offset) + " before its image data.");
    }
    if (ReadByte(source, offset) != kMarkerPrefix) {
        ThrowMalformed(source, "has no marker at offset " + std::to_string(offset) +
                                   ", where the previous segment ends.");
    }
    std::uint8_t code = ReadByte(source, offset + 1);
    for (std::size_t fill = 0; code == kMarkerPrefix; ++fill) {
        if (fill == kMaxJpegFillBytes) {
            throw UnsupportedFormatError("The JPEG file \"" + source.Name() + "\" has more than " +
                                         std::to_string(kMaxJpegFillBytes) +
                                         " fill bytes before the marker at offset " +
                                         std::to_string(offset) + ".");
        }
        ++offset;
        if (!source.Contains(offset, kMarkerSize)) {
            ThrowMalformed(source,
                           "ends inside fill bytes at offset " + std::to_string(offset) + ".");
        }
        code = ReadByte(source, offset + 1);
    }
    return code;
}

}  // namespace

void ThrowMalformed(const ByteSource& source, const std::string& fault) {
    throw MalformedFileError("The JPEG file \"" + source.Name() + "\" " + fault);
}

JpegLayout ReadLayout(const ByteSource& source) {
    if (!source.Contains(0, kMarkerSize) || ReadByte(source, 0) != kMarkerPrefix ||
        ReadByte(source, 1) != kSoi) {
        ThrowMalformed(source, "does not start with the JPEG start-of-image marker.");
    }
    JpegLayout layout;
    bool seenFrame = false;
    bool previousWasPhotoshop = false;
    std::uint64_t offset = kMarkerSize;
    for (;;) {
        const std::uint8_t code = ReadMarkerCode(source, offset);
        if (code == kSos) {
            layout.firstScanOffset = offset;
            break;
        }
        if (++layout.markerCount > kMaxJpegSegments) {
            throw UnsupportedFormatError("The JPEG file \"" + source.Name() + "\" has more than " +
                                         std::to_string(kMaxJpegSegments) +
                                         " segments before its image data.");
        }
        if (code == kTem || (code >= kRst0 && code <= kRst7)) {
            offset += kMarkerSize;
            previousWasPhotoshop = false;
            continue;
        }
        if (code == kEoi) {
            ThrowMalformed(source, "ends its image at offset " + std::to_string(offset) +
                                       " before any image data.");
        }
        if (code == 0 || code == kSoi) {
            ThrowMalformed(source, "has a stray marker at offset " + std::to_string(offset) + ".");
        }
        const std::uint64_t lengthOffset = offset + kMarkerSize;
        if (!source.Contains(lengthOffset, kLengthFieldSize)) {
            ThrowMalformed(source,
                           "ends inside the marker at offset " + std::to_string(offset) + ".");
        }
        std::array<std::uint8_t, kLengthFieldSize> lengthBytes{};
        source.ReadExact(lengthOffset, lengthBytes);
        const std::uint16_t length = bytes::U16BigEndian(lengthBytes, 0);
        if (length < kLengthFieldSize || !source.Contains(lengthOffset, length)) {
            ThrowMalformed(source, "has a segment at offset " + std::to_string(offset) +
                                       " whose length of " + std::to_string(length) +
                                       " bytes does not fit the file.");
        }
        const Segment segment{SegmentKind::kJfif, offset, length, false};
        const bool followsPhotoshop = std::exchange(previousWasPhotoshop, false);
        if (IsFrameMarker(code) && !seenFrame) {
            if (segment.PayloadSize() < kFrameHeaderSize) {
                ThrowMalformed(source, "has a frame header at offset " + std::to_string(offset) +
                                           " too short to give the picture's size.");
            }
            const std::vector<std::uint8_t> frame =
                source.ReadVector(segment.PayloadOffset(), kFrameHeaderSize);
            layout.height = bytes::U16BigEndian(frame, 1);
            layout.width = bytes::U16BigEndian(frame, 3);
            seenFrame = true;
        } else if (const auto kind =
                       ClassifyApp(source, code, segment.PayloadOffset(), segment.PayloadSize())) {
            if (layout.segments.size() == kMaxJpegStoreSegments) {
                throw UnsupportedFormatError(
                    "The JPEG file \"" + source.Name() + "\" has more than " +
                    std::to_string(kMaxJpegStoreSegments) +
                    " JFIF, EXIF, XMP and Photoshop segments, more than this program reads.");
            }
            const bool photoshop = *kind == SegmentKind::kPhotoshop;
            layout.segments.push_back(
                Segment{*kind, offset, length, photoshop && followsPhotoshop});
            previousWasPhotoshop = photoshop;
        }
        offset = lengthOffset + length;
    }
    if (!seenFrame) {
        ThrowMalformed(source, "has no frame header before its image data.");
    }
    return layout;
}

std::vector<std::uint8_t> ReadPayload(const ByteSource& source, const Segment& segment) {
    return source.ReadVector(segment.PayloadOffset(), segment.PayloadSize());
}
}  // namespace bmpdpi::stores::jpeg
