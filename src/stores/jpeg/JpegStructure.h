#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/core/Fault.h"
#include "stores/core/ByteSource.h"
#include "stores/jpeg/JpegFaults.h"

// The marker structure of a JPEG file as the store module walks it: SOI, then marker segments up
// to the first SOS (start of scan), after which entropy-coded data follows. Internal to the JPEG
// module.
namespace bmpdpi::stores::jpeg {

// A marker is 0xFF and a code; every marker but SOI, EOI, TEM and RSTn is followed by a 2-byte
// big-endian length that counts itself and the payload.
inline constexpr std::uint8_t kMarkerPrefix = 0xFF;
inline constexpr std::uint8_t kSoi = 0xD8;
inline constexpr std::uint8_t kEoi = 0xD9;
inline constexpr std::uint8_t kSos = 0xDA;
inline constexpr std::uint8_t kTem = 0x01;
inline constexpr std::uint8_t kRst0 = 0xD0;
inline constexpr std::uint8_t kRst7 = 0xD7;
inline constexpr std::uint8_t kApp0 = 0xE0;
inline constexpr std::uint8_t kApp1 = 0xE1;
inline constexpr std::uint8_t kApp13 = 0xED;
inline constexpr std::uint64_t kMarkerSize = 2;
inline constexpr std::uint64_t kLengthFieldSize = 2;
inline constexpr std::uint32_t kMaxSegmentLength = 0xFFFF;

// The APPn identifiers, each with its terminating zero bytes.
inline constexpr std::string_view kJfifIdentifier{"JFIF\0", 5};
inline constexpr std::string_view kExifIdentifier{"Exif\0\0", 6};
inline constexpr std::string_view kXmpIdentifier{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kPhotoshopIdentifier{"Photoshop 3.0\0", 14};
inline constexpr std::size_t kLongestIdentifier = kXmpIdentifier.size();

// Frame header payload: precision (1), lines (2), samples per line (2), components (1).
inline constexpr std::size_t kFrameHeaderSize = 6;

enum class SegmentKind { kJfif, kExif, kXmp, kPhotoshop };

struct Segment {
    SegmentKind kind = SegmentKind::kJfif;
    std::uint64_t offset = 0;  // of the marker
    std::uint16_t length = 0;  // the length field: payload + 2
    // A Photoshop segment right after another (no marker between them), whose image resources
    // continue the other's: exiftool reads such a run as one block.
    bool continuesPhotoshop = false;

    std::uint64_t PayloadOffset() const { return offset + kMarkerSize + kLengthFieldSize; }
    std::size_t PayloadSize() const { return std::size_t{length} - kLengthFieldSize; }
};

struct JpegLayout {
    std::vector<Segment> segments;  // the resolution-bearing ones, in file order
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // Markers before the first SOS (standalone ones too), at most kMaxJpegSegments.
    std::size_t markerCount = 0;
    // Where the first SOS marker lies.
    std::uint64_t firstScanOffset = 0;
};

// Raises the fault of the JPEG file source, as its row in kJpegFaults says.
[[noreturn]] void ThrowJpegFault(const ByteSource& source, JpegFault fault,
                                 FaultValues values = {});

// Walks the markers from SOI to the first SOS, seeking past every payload but the first frame
// header's and the APPn identifiers, then makes sure the file is complete: it ends with EOI
// (one read of its last two bytes), or the scans, read forward, reach an EOI before the end
// (a file with a trailer). Raises TruncatedFileError for a file cut short, MalformedFileError
// for a broken structure and UnsupportedFormatError past kMaxJpegSegments (before the first
// scan, and again among the scans), kMaxJpegFillBytes or kMaxJpegStoreSegments.
JpegLayout ReadLayout(const ByteSource& source);

// A segment's payload, at most 65533 bytes.
std::vector<std::uint8_t> ReadPayload(const ByteSource& source, const Segment& segment);

}  // namespace bmpdpi::stores::jpeg
