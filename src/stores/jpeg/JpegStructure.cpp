#include "stores/jpeg/JpegStructure.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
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
        ThrowJpegFault(source, JpegFault::kEndsBeforeImageData, {.offset = offset});
    }
    if (ReadByte(source, offset) != kMarkerPrefix) {
        ThrowJpegFault(source, JpegFault::kNoMarker, {.offset = offset});
    }
    std::uint8_t code = ReadByte(source, offset + 1);
    for (std::size_t fill = 0; code == kMarkerPrefix; ++fill) {
        if (fill == kMaxJpegFillBytes) {
            ThrowJpegFault(source, JpegFault::kTooManyFillBytes,
                           {.offset = offset, .limit = kMaxJpegFillBytes});
        }
        ++offset;
        if (!source.Contains(offset, kMarkerSize)) {
            ThrowJpegFault(source, JpegFault::kEndsInFillBytes, {.offset = offset});
        }
        code = ReadByte(source, offset + 1);
    }
    return code;
}

// The file's bytes from an offset on, read in blocks, for the forward scan of the image data.
class ForwardReader {
  public:
    ForwardReader(const ByteSource& source, std::uint64_t offset)
        : source_(source), offset_(offset) {}

    std::uint64_t Offset() const { return offset_ - (buffer_.size() - next_); }
    // The next byte, or nothing at the end of the file.
    std::optional<std::uint8_t> Next() {
        if (next_ == buffer_.size() && !Fill()) {
            return std::nullopt;
        }
        return buffer_[next_++];
    }
    // Steps to the next 0xFF; false at the end of the file.
    bool FindMarkerPrefix() {
        for (;;) {
            if (next_ == buffer_.size() && !Fill()) {
                return false;
            }
            const auto* begin = buffer_.data() + next_;
            const auto* found = static_cast<const std::uint8_t*>(
                std::memchr(begin, kMarkerPrefix, buffer_.size() - next_));
            if (found != nullptr) {
                next_ += static_cast<std::size_t>(found - begin);
                return true;
            }
            next_ = buffer_.size();
        }
    }
    // Steps over count bytes; false when the file ends first.
    bool Skip(std::uint64_t count) {
        const std::uint64_t target = Offset() + count;
        if (target > source_.Size()) {
            return false;
        }
        buffer_.clear();
        next_ = 0;
        offset_ = target;
        return true;
    }

  private:
    bool Fill() {
        const std::uint64_t left = source_.Size() - offset_;
        if (left == 0) {
            return false;
        }
        buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kScanBlockBytes)));
        source_.ReadExact(offset_, buffer_);
        offset_ += buffer_.size();
        next_ = 0;
        return true;
    }

    static constexpr std::size_t kScanBlockBytes = std::size_t{64} << 10;
    const ByteSource& source_;
    std::uint64_t offset_;  // of the byte after the buffer
    std::vector<std::uint8_t> buffer_;
    std::size_t next_ = 0;
};

bool HasLength(std::uint8_t code) {
    return !(code == kTem || code == kSoi || code == kEoi || (code >= kRst0 && code <= kRst7));
}

// Walks the scans from the first SOS: entropy-coded data, in which 0xFF is followed by 0x00
// (a stuffed byte) or a restart marker, and the marker segments between the scans of a
// progressive or multi-scan file, stepped over by their lengths. True when an EOI is reached.
bool ScanReachesEoi(const ByteSource& source, std::uint64_t firstScanOffset) {
    ForwardReader reader(source, firstScanOffset);
    std::size_t segments = 0;
    while (reader.FindMarkerPrefix()) {
        reader.Next();  // the 0xFF
        std::optional<std::uint8_t> code = reader.Next();
        while (code == kMarkerPrefix) {
            code = reader.Next();  // fill bytes
        }
        if (!code) {
            return false;
        }
        if (*code == kEoi) {
            return true;
        }
        if (*code == 0 || !HasLength(*code)) {
            continue;  // a stuffed byte, a restart marker
        }
        if (++segments > kMaxJpegSegments) {
            ThrowJpegFault(source, JpegFault::kTooManyScanSegments,
                           {.offset = reader.Offset(), .limit = kMaxJpegSegments});
        }
        const std::optional<std::uint8_t> high = reader.Next();
        const std::optional<std::uint8_t> low = reader.Next();
        if (!high || !low) {
            return false;
        }
        const std::uint16_t length = static_cast<std::uint16_t>(*high << 8 | *low);
        if (length < kLengthFieldSize || !reader.Skip(length - kLengthFieldSize)) {
            return false;
        }
    }
    return false;
}

// A JPEG ends with EOI after its last scan. Most files end there, which one read of the last two
// bytes shows (0xFF 0xD9 cannot occur inside entropy-coded data); a file with bytes after its
// EOI (a trailer: another picture, a phone's appended data) is scanned forward to the EOI.
void CheckComplete(const ByteSource& source, std::uint64_t firstScanOffset) {
    const std::uint64_t size = source.Size();
    if (size >= firstScanOffset + kMarkerSize + kLengthFieldSize + kMarkerSize) {
        std::array<std::uint8_t, kMarkerSize> tail{};
        source.ReadExact(size - kMarkerSize, tail);
        if (tail[0] == kMarkerPrefix && tail[1] == kEoi) {
            return;
        }
    }
    if (!ScanReachesEoi(source, firstScanOffset)) {
        ThrowJpegFault(source, JpegFault::kNoEoi, {.offset = firstScanOffset});
    }
}

}  // namespace

void ThrowJpegFault(const ByteSource& source, JpegFault fault, FaultValues values) {
    ThrowFault(kJpegFaults, fault, source.Name(), std::move(values));
}

namespace {

// The length field of the segment whose marker is at offset, checked against the file.
std::uint16_t ReadSegmentLength(const ByteSource& source, std::uint64_t offset) {
    const std::uint64_t lengthOffset = offset + kMarkerSize;
    if (!source.Contains(lengthOffset, kLengthFieldSize)) {
        ThrowJpegFault(source, JpegFault::kEndsInMarker, {.offset = offset});
    }
    std::array<std::uint8_t, kLengthFieldSize> lengthBytes{};
    source.ReadExact(lengthOffset, lengthBytes);
    const std::uint16_t length = bytes::U16BigEndian(lengthBytes, 0);
    if (length < kLengthFieldSize) {
        ThrowJpegFault(source, JpegFault::kSegmentLengthShort, {.offset = offset, .value = length});
    }
    if (!source.Contains(lengthOffset, length)) {
        ThrowJpegFault(source, JpegFault::kSegmentPastEnd, {.offset = offset, .value = length});
    }
    return length;
}

// The first frame header's picture size, or a store segment kept in layout; returns whether the
// segment is a Photoshop one (which a next Photoshop segment continues).
bool NoteSegment(const ByteSource& source, std::uint8_t code, const Segment& segment,
                 bool followsPhotoshop, bool& seenFrame, JpegLayout& layout) {
    if (IsFrameMarker(code) && !seenFrame) {
        if (segment.PayloadSize() < kFrameHeaderSize) {
            ThrowJpegFault(source, JpegFault::kFrameHeaderShort, {.offset = segment.offset});
        }
        const std::vector<std::uint8_t> frame =
            source.ReadVector(segment.PayloadOffset(), kFrameHeaderSize);
        layout.height = bytes::U16BigEndian(frame, 1);
        layout.width = bytes::U16BigEndian(frame, 3);
        seenFrame = true;
        return false;
    }
    const auto kind = ClassifyApp(source, code, segment.PayloadOffset(), segment.PayloadSize());
    if (!kind) {
        return false;
    }
    if (layout.segments.size() == kMaxJpegStoreSegments) {
        ThrowJpegFault(source, JpegFault::kTooManyStoreSegments,
                       {.offset = segment.offset, .limit = kMaxJpegStoreSegments});
    }
    const bool photoshop = *kind == SegmentKind::kPhotoshop;
    layout.segments.push_back(
        Segment{*kind, segment.offset, segment.length, photoshop && followsPhotoshop});
    return photoshop;
}

}  // namespace

JpegLayout ReadLayout(const ByteSource& source) {
    if (!source.Contains(0, kMarkerSize) || ReadByte(source, 0) != kMarkerPrefix ||
        ReadByte(source, 1) != kSoi) {
        ThrowJpegFault(source, JpegFault::kNoSoi);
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
            ThrowJpegFault(source, JpegFault::kTooManySegments,
                           {.offset = offset, .limit = kMaxJpegSegments});
        }
        if (code == kTem || (code >= kRst0 && code <= kRst7)) {
            offset += kMarkerSize;
            previousWasPhotoshop = false;
            continue;
        }
        if (code == kEoi) {
            ThrowJpegFault(source, JpegFault::kEoiBeforeImageData, {.offset = offset});
        }
        if (code == 0 || code == kSoi) {
            ThrowJpegFault(source, JpegFault::kStrayMarker, {.offset = offset});
        }
        const std::uint16_t length = ReadSegmentLength(source, offset);
        const bool followsPhotoshop = std::exchange(previousWasPhotoshop, false);
        previousWasPhotoshop =
            NoteSegment(source, code, Segment{SegmentKind::kJfif, offset, length, false},
                        followsPhotoshop, seenFrame, layout);
        offset += kMarkerSize + length;
    }
    if (!seenFrame) {
        ThrowJpegFault(source, JpegFault::kNoFrameHeader, {.offset = layout.firstScanOffset});
    }
    CheckComplete(source, layout.firstScanOffset);
    return layout;
}

std::vector<std::uint8_t> ReadPayload(const ByteSource& source, const Segment& segment) {
    return source.ReadVector(segment.PayloadOffset(), segment.PayloadSize());
}
}  // namespace bmpdpi::stores::jpeg
