#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "formats/core/FileBytes.h"

// The marker walk of a JPEG file, the one both the command's resolution stores
// (src/stores/jpeg) and the check of a JPEG image embedded in a BMP file (src/formats/bmp) use,
// so that the two accept and refuse the same files. Its rules:
// - SOI, then marker segments up to the first SOS (start of scan), each marker 0xFF and a code;
//   every marker but SOI, EOI, TEM and RSTn is followed by a 2-byte big-endian length that counts
//   itself and the payload, and the segment lies wholly inside the file;
// - a marker stands right where the previous segment ends, after at most kMaxJpegFillBytes fill
//   bytes (0xFF), which the JPEG standard allows before any marker. Other bytes there, 0xFF 0x00
//   among them, are refused: libjpeg steps over them only with a "Corrupt JPEG data: extraneous
//   bytes before marker" warning, a file damaged;
// - SOI or EOI before the first scan is refused, as libjpeg does;
// - one frame header (SOFn) before the first scan, long enough to give the picture's size; a
//   second one is refused (libjpeg: "two SOF markers"), as is a scan before any;
// - the file is complete: it ends with EOI, or its scans, read forward, reach an EOI before the
//   end (a file with a trailer). A file whose image data runs to its end without EOI is cut short.
namespace bmpdpi::jpeg {

// SOI and the 0xFF of the marker that must follow it.
inline constexpr std::uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};

inline constexpr std::uint8_t kMarkerPrefix = 0xFF;
inline constexpr std::uint8_t kSoi = 0xD8;
inline constexpr std::uint8_t kEoi = 0xD9;
inline constexpr std::uint8_t kSos = 0xDA;
inline constexpr std::uint8_t kTem = 0x01;
inline constexpr std::uint8_t kRst0 = 0xD0;
inline constexpr std::uint8_t kRst7 = 0xD7;
inline constexpr std::uint64_t kMarkerSize = 2;
inline constexpr std::uint64_t kLengthFieldSize = 2;
// Frame header payload: precision (1), lines (2), samples per line (2), components (1).
inline constexpr std::size_t kFrameHeaderSize = 6;

// Markers walked before the first SOS, and marker segments among the scans.
constexpr std::size_t kMaxJpegSegments = 65536;
// Fill bytes (0xFF) allowed before one marker.
constexpr std::size_t kMaxJpegFillBytes = 4096;

// One marker before the first scan, or a marker segment among the scans.
struct MarkerSegment {
    std::uint8_t code = 0;
    std::uint64_t offset = 0;  // of the marker's 0xFF (after any fill bytes)
    std::uint16_t length = 0;  // the length field: payload + 2; 0 for TEM and RSTn

    std::uint64_t PayloadOffset() const { return offset + kMarkerSize + kLengthFieldSize; }
    std::size_t PayloadSize() const { return length == 0 ? 0 : std::size_t{length} - 2; }
};

// What the walk found.
struct MarkerLayout {
    std::uint16_t width = 0;   // the frame header's samples per line
    std::uint16_t height = 0;  // its lines (0: given by a DNL marker after the first scan)
    // Markers before the first SOS (standalone ones too), at most kMaxJpegSegments.
    std::size_t markerCount = 0;
    std::uint64_t firstScanOffset = 0;  // of the first SOS marker
    // Read up to a cut in the scans: the sentence that says so.
    std::string cutShort;
};

// SOF0-SOF15 but DHT (C4), JPG (C8) and DAC (CC).
bool IsFrameMarker(std::uint8_t code);

// Whether the file's first bytes are SOI and the 0xFF of a marker.
bool StartsWithJpegSignature(std::span<const std::uint8_t> prefix);

// Called for each marker from SOI to the first SOS, neither included, in file order; or, given
// to WalkMarkers as visitAmongScans, for each marker segment from the first SOS on (SOS, DHT,
// APPn ...: those with a length, each lying whole in the file) up to the first EOI.
using MarkerVisitor = std::function<void(const MarkerSegment& marker)>;

// Walks the markers by the rules above, seeking past every payload but the frame header's, then
// makes sure the file is complete (one read of its last two bytes for a file that ends with EOI).
// Raises TruncatedFileError for a file cut short, MalformedFileError for a broken structure and
// UnsupportedFormatError past kMaxJpegSegments (before the first scan, and again among the
// scans) or kMaxJpegFillBytes; each message starts with subject ("The JPEG file \"a.jpg\"").
// With readUpToACutInTheScans, a file cut after the first scan's header (in the entropy-coded
// data, or anywhere in the scans after it) is walked and told cut short in cutShort. With
// visitAmongScans, the scans are always read forward to the EOI (rather than the last two bytes
// alone), so that the segments among them are found: libjpeg hands an APPn segment met while it
// decodes, between scans or after the last, to its reader as it does one before the first.
MarkerLayout WalkMarkers(const FileBytes& file, const std::string& subject,
                         const MarkerVisitor& visit, bool readUpToACutInTheScans = false,
                         const MarkerVisitor& visitAmongScans = {});

}  // namespace bmpdpi::jpeg
