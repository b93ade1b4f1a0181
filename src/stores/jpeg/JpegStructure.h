#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/core/Fault.h"
#include "formats/jpeg/JpegMarkers.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Store.h"
#include "stores/jpeg/JpegFaults.h"

// The marker structure of a JPEG file as the store module walks it: SOI, then marker segments up
// to the first SOS (start of scan), after which entropy-coded data follows. Internal to the JPEG
// module.
namespace bmpdpi::stores::jpeg {

// The marker walk itself (lengths, fill bytes, the frame header, the end of the image) is
// src/formats/jpeg's, shared with the check of JPEG images embedded in BMP files.
using bmpdpi::jpeg::kLengthFieldSize;
using bmpdpi::jpeg::kMarkerPrefix;
using bmpdpi::jpeg::kMarkerSize;

inline constexpr std::uint8_t kApp0 = 0xE0;
inline constexpr std::uint8_t kApp1 = 0xE1;
inline constexpr std::uint8_t kApp8 = 0xE8;
inline constexpr std::uint8_t kApp13 = 0xED;
inline constexpr std::uint32_t kMaxSegmentLength = 0xFFFF;

// The APPn identifiers, each with its terminating zero bytes.
inline constexpr std::string_view kJfifIdentifier{"JFIF\0", 5};
inline constexpr std::string_view kExifIdentifier{"Exif\0\0", 6};
inline constexpr std::string_view kXmpIdentifier{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kPhotoshopIdentifier{"Photoshop 3.0\0", 14};
inline constexpr std::string_view kSpiffIdentifier{"SPIFF\0", 6};
inline constexpr std::size_t kLongestIdentifier = kXmpIdentifier.size();
// exiftool takes an APP1 segment for EXIF where "Exif" in any case and a zero follow up to this
// many bytes of anything.
inline constexpr std::size_t kExiftoolExifLeadBytes = 4;
// Extended XMP, the rest of a packet too long for one segment, which exiftool joins to the main
// packet only where that names it: not a packet of its own. After the identifier: the GUID (32
// bytes), the full length (4) and this piece's offset (4), then the piece.
inline constexpr std::size_t kXmpExtensionHeaderSize = 35 + 32 + 4 + 4;
// The extended XMP read for the TIFF namespace, over all its segments.
constexpr std::uint64_t kMaxJpegExtendedXmpBytes = std::uint64_t{16} << 20;
inline constexpr std::string_view kXmpExtensionIdentifier{"http://ns.adobe.com/xmp/extension/\0",
                                                          35};

// kExifLike: an APP1 segment that some readers take for EXIF and others skip, as its identifier
// is not kExifIdentifier: "exif\0\0" (exiftool), "Exif\0" and another byte than 0 (exiftool,
// Pillow, vips), "Exif" alone (vips), a few bytes before "Exif\0\0" (exiftool).
// kXmpLike: an APP1 segment without kXmpIdentifier that exiftool still reads as XMP (one that
// starts with "http" or "XMP\0", or holds "<exif:" or "<?xpacket") and that holds the TIFF
// namespace of tiff:XResolution; the other readers skip it.
// kJfifLike: an APP0 segment that starts "JFIF" without the zero after it, which Pillow reads as
// JFIF and libjpeg's readers and exiftool skip.
// kSpiff: an APP8 SPIFF header (ISO/IEC 10918-3), whose XResolution, YResolution and
// ResolutionUnit exiftool lists and libjpeg's readers and Pillow skip.
enum class SegmentKind { kJfif, kExif, kXmp, kPhotoshop, kExifLike, kXmpLike, kJfifLike, kSpiff };

struct Segment {
    SegmentKind kind = SegmentKind::kJfif;
    std::uint64_t offset = 0;  // of the marker
    std::uint16_t length = 0;  // the length field: payload + 2
    // A Photoshop segment right after another (no marker between them), whose image resources
    // continue the other's: exiftool reads such a run as one block.
    bool continuesPhotoshop = false;
    // Found after the first SOS, between scans or after the last: read by ImageMagick alone
    // (libjpeg hands it the segment while decoding), so neither read nor set.
    bool amongScans = false;

    std::uint64_t PayloadOffset() const { return offset + kMarkerSize + kLengthFieldSize; }
    std::size_t PayloadSize() const { return std::size_t{length} - kLengthFieldSize; }
};

struct JpegLayout {
    // The resolution-bearing ones, in file order, those among the scans (amongScans) included.
    std::vector<Segment> segments;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // Markers before the first SOS (standalone ones too), at most kMaxJpegSegments.
    std::size_t markerCount = 0;
    // Where the first SOS marker lies.
    std::uint64_t firstScanOffset = 0;
    // Read up to a cut in the scans: the sentence that says so.
    std::string cutShort;
    // Walked for info and check: the fault of a store segment is kept as a faulty part.
    bool keepsFaultyParts = false;
    // The extended XMP segment in whose piece (joined with the pieces of its GUID before it) the
    // TIFF namespace appears, where a main packet names that GUID: exiftool joins such extended
    // XMP to the main packet and reads a resolution from it, the other readers do not.
    std::optional<std::uint64_t> extendedXmpWithTiff;
};

// Raises the fault of the JPEG file source, as its row in kJpegFaults says.
[[noreturn]] void ThrowJpegFault(const ByteSource& source, JpegFault fault,
                                 FaultValues values = {});

// Walks the markers from SOI to the first SOS by jpeg::WalkMarkers' rules, reading besides the
// APPn identifiers, then reads the scans forward to the EOI for the APPn segments among them.
// Raises as jpeg::WalkMarkers does, and UnsupportedFormatError past kMaxJpegStoreSegments. With
// kReadUpToTheCut, a file cut after the first scan's header (in the entropy-coded data, or anywhere
// in the scans after it) is read and told cut short in the layout's cutShort.
JpegLayout ReadLayout(const ByteSource& source, CutShortFiles cut = CutShortFiles::kRefused);

// What a segment of that kind holds, as a message names it: "JFIF", "EXIF", "XMP", "Photoshop
// image resources", or "EXIF-like data" and the like for one that comes close to them.
std::string_view SegmentKindName(SegmentKind kind);

// A segment's payload, at most 65533 bytes.
std::vector<std::uint8_t> ReadPayload(const ByteSource& source, const Segment& segment);

}  // namespace bmpdpi::stores::jpeg
