#include "formats/jpeg/JpegMarkers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/jpeg/JpegFaults.h"

namespace bmpdpi::jpeg {

namespace {

[[noreturn]] void Throw(const std::string& subject, JpegFault fault, FaultValues values = {}) {
    ThrowFaultFor(kJpegFaults, fault, subject, std::move(values));
}

std::uint8_t ReadByte(const FileBytes& file, std::uint64_t offset) {
    std::array<std::uint8_t, 1> byte{};
    file.Read(offset, byte);
    return byte[0];
}

bool HasLength(std::uint8_t code) {
    return !(code == kTem || code == kSoi || code == kEoi || (code >= kRst0 && code <= kRst7));
}

// Steps over fill bytes from offset (which holds 0xFF) and returns the marker's code, with offset
// moved to the 0xFF right before it.
std::uint8_t ReadMarkerCode(const FileBytes& file, const std::string& subject,
                            std::uint64_t& offset) {
    if (!file.Contains(offset, kMarkerSize)) {
        Throw(subject, JpegFault::kEndsBeforeImageData, {.offset = offset});
    }
    if (ReadByte(file, offset) != kMarkerPrefix) {
        Throw(subject, JpegFault::kNoMarker, {.offset = offset});
    }
    std::uint8_t code = ReadByte(file, offset + 1);
    for (std::size_t fill = 0; code == kMarkerPrefix; ++fill) {
        if (fill == kMaxJpegFillBytes) {
            Throw(subject, JpegFault::kTooManyFillBytes,
                  {.offset = offset, .limit = kMaxJpegFillBytes});
        }
        ++offset;
        if (!file.Contains(offset, kMarkerSize)) {
            Throw(subject, JpegFault::kEndsInFillBytes, {.offset = offset});
        }
        code = ReadByte(file, offset + 1);
    }
    return code;
}

// The length field of the segment whose marker is at offset, checked against the file.
std::uint16_t ReadSegmentLength(const FileBytes& file, const std::string& subject,
                                std::uint64_t offset) {
    const std::uint64_t lengthOffset = offset + kMarkerSize;
    if (!file.Contains(lengthOffset, kLengthFieldSize)) {
        Throw(subject, JpegFault::kEndsInMarker, {.offset = offset});
    }
    std::array<std::uint8_t, kLengthFieldSize> lengthBytes{};
    file.Read(lengthOffset, lengthBytes);
    const std::uint16_t length = bytes::U16BigEndian(lengthBytes, 0);
    if (length < kLengthFieldSize) {
        Throw(subject, JpegFault::kSegmentLengthShort, {.offset = offset, .value = length});
    }
    if (!file.Contains(lengthOffset, length)) {
        Throw(subject, JpegFault::kSegmentPastEnd, {.offset = offset, .value = length});
    }
    return length;
}

// The picture's size from the frame header, the first before the first scan.
void ReadFrameHeader(const FileBytes& file, const std::string& subject,
                     const MarkerSegment& segment, MarkerLayout& layout) {
    if (segment.PayloadSize() < kFrameHeaderSize) {
        Throw(subject, JpegFault::kFrameHeaderShort, {.offset = segment.offset});
    }
    std::array<std::uint8_t, kFrameHeaderSize> frame{};
    file.Read(segment.PayloadOffset(), frame);
    layout.height = bytes::U16BigEndian(frame, 1);
    layout.width = bytes::U16BigEndian(frame, 3);
}

// Which byte of word, in memory order, is the first whose bits are set.
std::size_t FirstSetByte(std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(word)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(word)) / 8;
    }
}

// Where the first 0xFF of bytes that is not a stuffed byte's (0xFF 0x00) lies, or one that ends
// bytes; count where there is none. Entropy-coded data holds a stuffed 0xFF about every 170
// bytes: looked for one by one (memchr), they took a third of a JPEG's walk, where 16 bytes at a
// time, and their next bytes beside them, rarely leave the loop.
std::size_t FindUnstuffedPrefix(const std::uint8_t* bytes, std::size_t count) {
    using Block = std::uint8_t __attribute__((vector_size(16)));
    constexpr std::size_t kBlockBytes = sizeof(Block);
    std::size_t at = 0;
    for (; at + kBlockBytes < count; at += kBlockBytes) {
        Block block;
        Block following;
        std::memcpy(&block, bytes + at, kBlockBytes);
        std::memcpy(&following, bytes + at + 1, kBlockBytes);
        const auto found = (block == kMarkerPrefix) & (following != 0);  // each byte 0 or ~0
        std::array<std::uint64_t, 2> halves{};
        std::memcpy(halves.data(), &found, kBlockBytes);
        if (halves[0] != 0) {
            return at + FirstSetByte(halves[0]);
        }
        if (halves[1] != 0) {
            return at + sizeof(std::uint64_t) + FirstSetByte(halves[1]);
        }
    }
    for (; at < count; ++at) {
        if (bytes[at] == kMarkerPrefix && (at + 1 == count || bytes[at + 1] != 0)) {
            return at;
        }
    }
    return count;
}

// The file's bytes from an offset on, read in blocks, for the forward scan of the image data.
class ForwardReader {
  public:
    ForwardReader(const FileBytes& file, std::uint64_t offset) : file_(file), offset_(offset) {}

    std::uint64_t Offset() const { return offset_ - (buffer_.size() - next_); }
    // The next byte, or nothing at the end of the file.
    std::optional<std::uint8_t> Next() {
        if (next_ == buffer_.size() && !Fill()) {
            return std::nullopt;
        }
        return buffer_[next_++];
    }
    // Steps to the next 0xFF, past those of stuffed bytes (0xFF 0x00) and restart markers that
    // lie whole in the buffer (the caller steps over one split by its end); false at the end of
    // the file. Most 0xFF bytes in entropy-coded data are stuffed ones, one every 256 bytes or
    // so, which this keeps out of the caller's byte-by-byte reading.
    bool FindMarkerPrefix() {
        for (;;) {
            if (next_ == buffer_.size() && !Fill()) {
                return false;
            }
            next_ += FindUnstuffedPrefix(buffer_.data() + next_, buffer_.size() - next_);
            if (next_ == buffer_.size()) {
                continue;
            }
            if (next_ + 1 < buffer_.size()) {
                const std::uint8_t code = buffer_[next_ + 1];
                if (code == 0 || (code >= kRst0 && code <= kRst7)) {
                    next_ += kMarkerSize;
                    continue;
                }
            }
            return true;
        }
    }
    // Steps over count bytes; false when the file ends first.
    bool Skip(std::uint64_t count) {
        const std::uint64_t target = Offset() + count;
        if (target > file_.Size()) {
            return false;
        }
        if (count <= buffer_.size() - next_) {
            next_ += static_cast<std::size_t>(count);
            return true;
        }
        buffer_.clear();
        next_ = 0;
        offset_ = target;
        return true;
    }

  private:
    bool Fill() {
        const std::uint64_t left = file_.Size() - offset_;
        if (left == 0) {
            return false;
        }
        buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kScanBlockBytes)));
        file_.Read(offset_, buffer_);
        offset_ += buffer_.size();
        next_ = 0;
        return true;
    }

    static constexpr std::size_t kScanBlockBytes = std::size_t{64} << 10;
    const FileBytes& file_;
    std::uint64_t offset_;  // of the byte after the buffer
    std::vector<std::uint8_t> buffer_;
    std::size_t next_ = 0;
};

// Walks the scans from the first SOS: entropy-coded data, in which 0xFF is followed by 0x00
// (a stuffed byte) or a restart marker, and the marker segments between the scans of a
// progressive or multi-scan file, stepped over by their lengths, each handed to visit (when
// given) once it is known to lie whole in the file. True when an EOI is reached.
bool ScanReachesEoi(const FileBytes& file, const std::string& subject,
                    std::uint64_t firstScanOffset, const MarkerVisitor& visit) {
    ForwardReader reader(file, firstScanOffset);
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
        const std::uint64_t markerOffset = reader.Offset() - kMarkerSize;
        if (*code == kEoi) {
            return true;
        }
        if (*code == 0 || !HasLength(*code)) {
            continue;  // a stuffed byte, a restart marker
        }
        if (++segments > kMaxJpegSegments) {
            Throw(subject, JpegFault::kTooManyScanSegments,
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
        if (visit) {
            visit(MarkerSegment{*code, markerOffset, length});
        }
    }
    return false;
}

// A JPEG ends with EOI after its last scan. Most files end there, which one read of the last two
// bytes shows (0xFF 0xD9 cannot occur inside entropy-coded data); a file with bytes after its
// EOI (a trailer: another picture, a phone's appended data), or whose segments among the scans
// are wanted (visitAmongScans), is scanned forward to the EOI.
bool IsComplete(const FileBytes& file, const std::string& subject, std::uint64_t firstScanOffset,
                const MarkerVisitor& visitAmongScans) {
    const std::uint64_t size = file.Size();
    if (!visitAmongScans &&
        size >= firstScanOffset + kMarkerSize + kLengthFieldSize + kMarkerSize) {
        std::array<std::uint8_t, kMarkerSize> tail{};
        file.Read(size - kMarkerSize, tail);
        if (tail[0] == kMarkerPrefix && tail[1] == kEoi) {
            return true;
        }
    }
    return ScanReachesEoi(file, subject, firstScanOffset, visitAmongScans);
}

std::string IncompleteFault(std::uint64_t firstScanOffset) {
    return "its image data from offset " + std::to_string(firstScanOffset) +
           " runs to the end of the file without an end-of-image marker.";
}

// Whether the scan header whose SOS marker is at offset, its length field and all it counts, lies
// inside the file.
bool ScanHeaderFits(const FileBytes& file, std::uint64_t offset) {
    const std::uint64_t lengthOffset = offset + kMarkerSize;
    if (!file.Contains(lengthOffset, kLengthFieldSize)) {
        return false;
    }
    std::array<std::uint8_t, kLengthFieldSize> lengthBytes{};
    file.Read(lengthOffset, lengthBytes);
    const std::uint16_t length = bytes::U16BigEndian(lengthBytes, 0);
    return length >= kLengthFieldSize && file.Contains(lengthOffset, length);
}

// The marker at offset, a standalone one (length 0) or a segment; raises for the markers that
// cannot stand before the first scan.
MarkerSegment ReadMarker(const FileBytes& file, const std::string& subject, std::uint8_t code,
                         std::uint64_t offset) {
    if (code == kTem || (code >= kRst0 && code <= kRst7)) {
        return MarkerSegment{code, offset, 0};
    }
    if (code == kEoi) {
        Throw(subject, JpegFault::kEoiBeforeImageData, {.offset = offset});
    }
    if (code == 0 || code == kSoi) {
        Throw(subject, JpegFault::kStrayMarker, {.offset = offset});
    }
    return MarkerSegment{code, offset, ReadSegmentLength(file, subject, offset)};
}

}  // namespace

bool IsFrameMarker(std::uint8_t code) {
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

bool StartsWithJpegSignature(std::span<const std::uint8_t> prefix) {
    return prefix.size() >= sizeof kJpegSignature &&
           std::equal(std::begin(kJpegSignature), std::end(kJpegSignature), prefix.begin());
}

MarkerLayout WalkMarkers(const FileBytes& file, const std::string& subject,
                         const MarkerVisitor& visit, bool readUpToACutInTheScans,
                         const MarkerVisitor& visitAmongScans) {
    if (!file.Contains(0, kMarkerSize) || ReadByte(file, 0) != kMarkerPrefix ||
        ReadByte(file, 1) != kSoi) {
        Throw(subject, JpegFault::kNoSoi);
    }
    MarkerLayout layout;
    bool seenFrame = false;
    std::uint64_t offset = kMarkerSize;
    for (;;) {
        const std::uint8_t code = ReadMarkerCode(file, subject, offset);
        if (code == kSos) {
            layout.firstScanOffset = offset;
            break;
        }
        if (++layout.markerCount > kMaxJpegSegments) {
            Throw(subject, JpegFault::kTooManySegments,
                  {.offset = offset, .limit = kMaxJpegSegments});
        }
        const MarkerSegment marker = ReadMarker(file, subject, code, offset);
        if (IsFrameMarker(code)) {
            if (seenFrame) {
                Throw(subject, JpegFault::kSecondFrameHeader, {.offset = offset});
            }
            ReadFrameHeader(file, subject, marker, layout);
            seenFrame = true;
        }
        visit(marker);
        offset += kMarkerSize + marker.length;
    }
    if (!seenFrame) {
        Throw(subject, JpegFault::kNoFrameHeader, {.offset = layout.firstScanOffset});
    }
    if (!IsComplete(file, subject, layout.firstScanOffset, visitAmongScans)) {
        // Read up to a cut only after the first scan's header: cut inside it, the file is
        // refused as it is without the option.
        if (!readUpToACutInTheScans || !ScanHeaderFits(file, layout.firstScanOffset)) {
            Throw(subject, JpegFault::kNoEoi, {.offset = layout.firstScanOffset});
        }
        layout.cutShort = subject + " is cut short: " + IncompleteFault(layout.firstScanOffset);
    }
    return layout;
}

}  // namespace bmpdpi::jpeg
