#include "stores/jpeg/JpegStores.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/ByteReader.h"
#include "platform/core/Errors.h"
#include "resolution/ResolutionFields.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

// A marker is 0xFF and a code; every marker but SOI, EOI, TEM and RSTn is followed by a 2-byte
// big-endian length that counts itself and the payload.
constexpr std::uint8_t kMarkerPrefix = 0xFF;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kTem = 0x01;
constexpr std::uint8_t kRst0 = 0xD0;
constexpr std::uint8_t kRst7 = 0xD7;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::uint8_t kApp13 = 0xED;
constexpr std::uint64_t kMarkerSize = 2;
constexpr std::uint64_t kLengthFieldSize = 2;
constexpr std::uint32_t kMaxSegmentLength = 0xFFFF;

// The APPn identifiers, each with its terminating zero bytes.
constexpr std::string_view kJfifIdentifier{"JFIF\0", 5};
constexpr std::string_view kExifIdentifier{"Exif\0\0", 6};
constexpr std::string_view kXmpIdentifier{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kPhotoshopIdentifier{"Photoshop 3.0\0", 14};
constexpr std::size_t kLongestIdentifier = kXmpIdentifier.size();

// JFIF APP0 payload after its identifier: version (2), units (1), Xdensity (2), Ydensity (2),
// Xthumbnail (1), Ythumbnail (1), thumbnail pixels.
constexpr std::size_t kJfifUnitsOffset = kJfifIdentifier.size() + 2;
constexpr std::size_t kJfifXDensityOffset = kJfifUnitsOffset + 1;
constexpr std::size_t kJfifYDensityOffset = kJfifXDensityOffset + 2;
constexpr std::size_t kJfifFieldsSize = 5;  // units and both densities
constexpr std::size_t kJfifMinimumPayload = kJfifIdentifier.size() + 9;
constexpr std::uint8_t kJfifUnitsInch = 1;
constexpr std::uint8_t kJfifUnitsCentimetre = 2;
constexpr std::uint32_t kMaxJfifDensity = 0xFFFF;

// Frame header payload: precision (1), lines (2), samples per line (2), components (1).
constexpr std::size_t kFrameHeaderSize = 6;

// Photoshop image resources: signature "8BIM" (4), id (2), Pascal name padded to an even size,
// data size (4), data padded to an even size.
constexpr std::array<std::uint8_t, 4> kResourceSignature{'8', 'B', 'I', 'M'};
constexpr std::uint16_t kResolutionInfoId = 0x03ED;
// ResolutionInfo: hRes (4, 16.16 fixed), hResUnit (2), widthUnit (2), vRes (4), vResUnit (2),
// heightUnit (2).
constexpr std::size_t kResolutionInfoSize = 16;
constexpr std::size_t kVerticalResolutionOffset = 8;
constexpr std::size_t kFixedAndUnitSize = 6;
constexpr std::uint16_t kPhotoshopUnitInch = 1;
constexpr std::uint16_t kPhotoshopUnitCentimetre = 2;
constexpr double kFixedOne = 65536.0;
constexpr std::uint32_t kMaxFixed = 0x7FFFFFFF;

enum class SegmentKind { kJfif, kExif, kXmp, kPhotoshop };

struct Segment {
    SegmentKind kind = SegmentKind::kJfif;
    std::uint64_t offset = 0;  // of the marker
    std::uint16_t length = 0;  // the length field: payload + 2

    std::uint64_t PayloadOffset() const { return offset + kMarkerSize + kLengthFieldSize; }
    std::size_t PayloadSize() const { return std::size_t{length} - kLengthFieldSize; }
};

struct JpegLayout {
    std::vector<Segment> segments;  // the resolution-bearing ones, in file order
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

[[noreturn]] void ThrowMalformed(const ByteSource& source, const std::string& fault) {
    throw MalformedFileError("The JPEG file \"" + source.Name() + "\" " + fault);
}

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

// Walks the markers from SOI to the first SOS.
JpegLayout ReadLayout(const ByteSource& source) {
    if (!source.Contains(0, kMarkerSize) || ReadByte(source, 0) != kMarkerPrefix ||
        ReadByte(source, 1) != kSoi) {
        ThrowMalformed(source, "does not start with the JPEG start-of-image marker.");
    }
    JpegLayout layout;
    bool seenFrame = false;
    std::uint64_t offset = kMarkerSize;
    for (std::size_t count = 0;; ++count) {
        if (count == kMaxJpegSegments) {
            throw UnsupportedFormatError("The JPEG file \"" + source.Name() + "\" has more than " +
                                         std::to_string(kMaxJpegSegments) +
                                         " segments before its image data.");
        }
        const std::uint8_t code = ReadMarkerCode(source, offset);
        if (code == kSos) {
            break;
        }
        if (code == kTem || (code >= kRst0 && code <= kRst7)) {
            offset += kMarkerSize;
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
        const Segment segment{SegmentKind::kJfif, offset, length};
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
            layout.segments.push_back(Segment{*kind, offset, length});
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

// --- JFIF

struct JfifFields {
    std::uint8_t units = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

JfifFields ReadJfif(const ByteSource& source, const Segment& segment) {
    if (segment.PayloadSize() < kJfifMinimumPayload) {
        ThrowMalformed(source, "has a JFIF segment at offset " + std::to_string(segment.offset) +
                                   " too short for its fields.");
    }
    const std::vector<std::uint8_t> payload =
        source.ReadVector(segment.PayloadOffset(), kJfifUnitsOffset + kJfifFieldsSize);
    return JfifFields{payload[kJfifUnitsOffset], bytes::U16BigEndian(payload, kJfifXDensityOffset),
                      bytes::U16BigEndian(payload, kJfifYDensityOffset)};
}

ResolutionStore JfifStore(const JfifFields& fields, const Segment& segment) {
    ResolutionStore store;
    store.kind = StoreKind::kJfif;
    store.offset = segment.offset;
    store.x = fields.x;
    store.y = fields.y;
    store.step = 1;  // Xdensity and Ydensity are whole numbers
    const std::string values = std::to_string(fields.x) + " x " + std::to_string(fields.y);
    if (fields.units == kJfifUnitsInch) {
        store.unit = ResolutionUnit::kInch;
        store.rawText = values + " per inch (units 1)";
    } else if (fields.units == kJfifUnitsCentimetre) {
        store.unit = ResolutionUnit::kCentimetre;
        store.rawText = values + " per cm (units 2)";
    } else {
        store.unit = ResolutionUnit::kNone;
        store.rawText = values + " aspect (units " + std::to_string(fields.units) + ")";
    }
    return store;
}

std::uint16_t JfifDensity(double dotsPerInch) {
    const double rounded = std::round(dotsPerInch);
    if (!(rounded >= 1 && rounded <= kMaxJfifDensity)) {
        throw RangeError("A JPEG file's JFIF segment cannot hold a resolution of " +
                         DpiForMessage(dotsPerInch) +
                         " dots per inch: it counts whole dots per inch from 1 to 65535.");
    }
    return static_cast<std::uint16_t>(rounded);
}

// Units and both densities, as they lie from kJfifUnitsOffset. Always per inch, also for
// --dpcm: Pillow reads a JFIF density only per inch (else EXIF, and 72 dpi for an EXIF
// resolution without ResolutionUnit), and ImageMagick takes an EXIF resolution without
// ResolutionUnit in the JFIF's unit, so a JFIF per centimetre made both see another value.
std::vector<std::uint8_t> JfifFieldBytes(const TargetResolution& target) {
    std::vector<std::uint8_t> fields(kJfifFieldsSize);
    fields[0] = kJfifUnitsInch;
    bytes::WriteU16BigEndian(fields, 1, JfifDensity(target.xDpi));
    bytes::WriteU16BigEndian(fields, 3, JfifDensity(target.yDpi));
    return fields;
}

// A JFIF 1.01 APP0 segment without thumbnail.
std::vector<std::uint8_t> JfifSegment(const TargetResolution& target) {
    constexpr std::size_t kLength = kLengthFieldSize + kJfifMinimumPayload;
    std::vector<std::uint8_t> segment(kMarkerSize + kLength, 0);
    segment[0] = kMarkerPrefix;
    segment[1] = kApp0;
    bytes::WriteU16BigEndian(segment, kMarkerSize, static_cast<std::uint16_t>(kLength));
    const std::size_t payload = kMarkerSize + kLengthFieldSize;
    std::copy(kJfifIdentifier.begin(), kJfifIdentifier.end(), segment.begin() + payload);
    segment[payload + kJfifIdentifier.size()] = 1;  // version 1.01
    segment[payload + kJfifIdentifier.size() + 1] = 1;
    const std::vector<std::uint8_t> fields = JfifFieldBytes(target);
    std::copy(fields.begin(), fields.end(), segment.begin() + payload + kJfifUnitsOffset);
    return segment;  // thumbnail width and height stay 0
}

// --- EXIF

struct ExifBlock {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;  // in the file
};

ExifBlock ReadExifBlock(const ByteSource& source, const Segment& segment) {
    std::vector<std::uint8_t> payload = ReadPayload(source, segment);
    payload.erase(payload.begin(),
                  payload.begin() + static_cast<std::ptrdiff_t>(kExifIdentifier.size()));
    return ExifBlock{std::move(payload), segment.PayloadOffset() + kExifIdentifier.size()};
}

// --- XMP

struct XmpPacket {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;  // in the file
    xmp::XmpResolution found;
};

std::string XmpPacketName(const ByteSource& source, const Segment& segment) {
    return "the XMP packet of the segment at offset " + std::to_string(segment.offset) +
           " of the JPEG file \"" + source.Name() + "\"";
}

XmpPacket ReadXmpPacket(const ByteSource& source, const Segment& segment) {
    std::vector<std::uint8_t> payload = ReadPayload(source, segment);
    payload.erase(payload.begin(),
                  payload.begin() + static_cast<std::ptrdiff_t>(kXmpIdentifier.size()));
    XmpPacket packet{std::move(payload), segment.PayloadOffset() + kXmpIdentifier.size(), {}};
    packet.found = xmp::FindXmpResolution(packet.bytes, XmpPacketName(source, segment));
    return packet;
}

double XmpValue(const ByteSource& source, const xmp::XmpProperty& property, const char* name) {
    const std::optional<double> value = xmp::ParseXmpNumber(property.text);
    if (!value) {
        ThrowMalformed(source, std::string("has an XMP tiff:") + name + " of \"" + property.text +
                                   "\", which is not a number.");
    }
    return *value;
}

ResolutionStore XmpStore(const ByteSource& source, const XmpPacket& packet,
                         const Segment& segment) {
    if (packet.found.x) {
        XmpValue(source, *packet.found.x, "XResolution");
    }
    if (packet.found.y) {
        XmpValue(source, *packet.found.y, "YResolution");
    }
    return *xmp::XmpResolutionStore(packet.found, StoreKind::kXmp, segment.offset);
}

std::string RationalText(tiff::Rational value) {
    return std::to_string(value.numerator) + "/" + std::to_string(value.denominator);
}

void PlanXmp(const ByteSource& source, const Segment& segment, const TargetResolution& target,
             Plan& plan) {
    const XmpPacket packet = ReadXmpPacket(source, segment);
    if (!packet.found.HasResolution()) {
        return;
    }
    XmpStore(source, packet, segment);  // refuses values that are not numbers
    // Per inch also for --dpcm: ImageMagick takes the unit of a JPEG's XMP with the value of
    // its JFIF (always per inch, see JfifFieldBytes) when there is no EXIF.
    const tiff::ResolutionValues values = tiff::ValuesForTarget(target, false);
    const xmp::XmpEdits edits = xmp::PlanXmpResolution(
        packet.bytes, packet.found, RationalText(values.x), RationalText(values.y),
        std::to_string(values.unit), XmpPacketName(source, segment));
    if (edits.growthBytes > 0) {
        const std::size_t newLength = std::size_t{segment.length} + edits.growthBytes;
        if (newLength > kMaxSegmentLength) {
            throw UnsupportedFormatError(
                "The JPEG file \"" + source.Name() + "\" has an XMP packet at offset " +
                std::to_string(segment.offset) +
                " without room for the new resolution: its padding is too short and its segment "
                "cannot grow past 65535 bytes.");
        }
        std::vector<std::uint8_t> lengthBytes(kLengthFieldSize);
        bytes::WriteU16BigEndian(lengthBytes, 0, static_cast<std::uint16_t>(newLength));
        plan.Replace(segment.offset + kMarkerSize, std::move(lengthBytes));
    }
    for (const Edit& edit : edits.edits) {
        plan.Add(Edit{packet.offset + edit.offset, edit.removedLength, edit.bytes});
    }
}

// --- Photoshop

struct PhotoshopResolution {
    std::uint64_t resourceOffset = 0;  // of the "8BIM" signature, in the file
    std::uint64_t dataOffset = 0;      // of hRes, in the file
    std::uint32_t horizontalFixed = 0;
    std::uint16_t horizontalUnit = 0;
    std::uint32_t verticalFixed = 0;
    std::uint16_t verticalUnit = 0;
};

std::optional<PhotoshopResolution> FindResolutionInfo(const ByteSource& source,
                                                      const Segment& segment) {
    const std::vector<std::uint8_t> payload = ReadPayload(source, segment);
    const auto fault = [&](std::size_t at) {
        ThrowMalformed(source, "has a Photoshop image resource at offset " +
                                   std::to_string(segment.PayloadOffset() + at) +
                                   " that runs past the end of its segment.");
    };
    std::size_t at = kPhotoshopIdentifier.size();
    // Each resource takes at least 12 bytes, so a segment bounds how many are walked.
    while (payload.size() - at >= kResourceSignature.size()) {
        if (!std::equal(kResourceSignature.begin(), kResourceSignature.end(),
                        payload.begin() + static_cast<std::ptrdiff_t>(at))) {
            // Not an image resource: the rest of the segment is left as it is.
            return std::nullopt;
        }
        const std::size_t resourceAt = at;
        if (!bytes::Fits(at, 4 + 2 + 1, payload.size())) {
            fault(resourceAt);
        }
        const std::uint16_t id = bytes::U16BigEndian(payload, at + 4);
        const std::size_t nameLength = payload[at + 6];
        // The Pascal name (length byte and characters) is padded to an even size.
        at += 4 + 2 + ((1 + nameLength + 1) & ~std::size_t{1});
        if (!bytes::Fits(at, 4, payload.size())) {
            fault(resourceAt);
        }
        const std::uint32_t dataSize = bytes::U32BigEndian(payload, at);
        at += 4;
        if (!bytes::Fits(at, dataSize, payload.size())) {
            fault(resourceAt);
        }
        if (id == kResolutionInfoId && dataSize >= kResolutionInfoSize) {
            return PhotoshopResolution{
                segment.PayloadOffset() + resourceAt,
                segment.PayloadOffset() + at,
                bytes::U32BigEndian(payload, at),
                bytes::U16BigEndian(payload, at + 4),
                bytes::U32BigEndian(payload, at + kVerticalResolutionOffset),
                bytes::U16BigEndian(payload, at + kVerticalResolutionOffset + 4)};
        }
        at += dataSize + (dataSize & 1);
        if (at > payload.size()) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ResolutionStore PhotoshopStore(const PhotoshopResolution& found) {
    ResolutionStore store;
    store.kind = StoreKind::kPhotoshop;
    store.offset = found.resourceOffset;
    store.x = found.horizontalFixed / kFixedOne;
    store.y = found.verticalFixed / kFixedOne;
    store.unit = ResolutionUnit::kInch;
    const auto shownIn = [](std::uint16_t unit) {
        return unit == kPhotoshopUnitCentimetre ? std::string("cm") : std::string("inch");
    };
    // 16.16 fixed point has at most 16 binary places: 5 decimals show every value apart.
    const auto decimal = [](double value) {
        std::ostringstream text;
        text << std::setprecision(10) << std::round(value * 1e5) / 1e5;
        return text.str();
    };
    store.rawText = decimal(store.x) + " x " + decimal(store.y) +
                    " per inch (16.16 fixed), shown per " + shownIn(found.horizontalUnit);
    return store;
}

std::vector<std::uint8_t> FixedAndUnit(double dotsPerInch, bool inCentimetres) {
    const double fixed = std::round(dotsPerInch * kFixedOne);
    if (!(fixed >= 1 && fixed <= kMaxFixed)) {
        throw RangeError("A JPEG file's Photoshop resolution cannot hold " +
                         DpiForMessage(dotsPerInch) +
                         " dots per inch: it holds values from 1/65536 to 32767.");
    }
    std::vector<std::uint8_t> bytes(kFixedAndUnitSize);
    bytes::WriteU32BigEndian(bytes, 0, static_cast<std::uint32_t>(fixed));
    bytes::WriteU16BigEndian(bytes, 4,
                             inCentimetres ? kPhotoshopUnitCentimetre : kPhotoshopUnitInch);
    return bytes;
}

void PlanPhotoshop(const ByteSource& source, const Segment& segment, const TargetResolution& target,
                   Plan& plan) {
    const std::optional<PhotoshopResolution> found = FindResolutionInfo(source, segment);
    if (!found) {
        return;
    }
    const auto replace = [&](std::uint64_t offset, std::vector<std::uint8_t> bytes) {
        if (source.ReadVector(offset, bytes.size()) != bytes) {
            plan.Replace(offset, std::move(bytes));
        }
    };
    replace(found->dataOffset, FixedAndUnit(target.xDpi, target.preferCentimetre));
    replace(found->dataOffset + kVerticalResolutionOffset,
            FixedAndUnit(target.yDpi, target.preferCentimetre));
}

// --- Readers

struct FirstStores {
    std::optional<std::size_t> jfif;
    std::optional<std::size_t> exif;
    std::optional<std::size_t> xmp;
    std::optional<std::size_t> photoshop;
    // The first of EXIF, XMP and Photoshop in file order.
    std::optional<std::size_t> firstMetadata;
};

void AddReaderChoices(FileStores& fileStores, const FirstStores& first) {
    const auto jfifIn =
        [&](std::initializer_list<ResolutionUnit> units) -> std::optional<std::size_t> {
        if (first.jfif && std::find(units.begin(), units.end(),
                                    fileStores.stores[*first.jfif].unit) != units.end()) {
            return first.jfif;
        }
        return std::nullopt;
    };
    const std::optional<std::size_t> jfifWithUnit =
        jfifIn({ResolutionUnit::kInch, ResolutionUnit::kCentimetre});
    const auto firstOf = [](std::initializer_list<std::optional<std::size_t>> choices) {
        for (const auto& choice : choices) {
            if (choice) {
                return choice;
            }
        }
        return std::optional<std::size_t>();
    };
    // Found by running the readers on files with each combination (tests/stores check it):
    // Qt reads JFIF in inches or centimetres only; Pillow reads JFIF in inches, else EXIF;
    // ImageMagick reads EXIF, else JFIF with a unit, else Photoshop's ResolutionInfo; vips reads
    // EXIF, else JFIF with a unit; exiftool's XResolution is the first of EXIF, XMP and
    // Photoshop in the file, else JFIF.
    AddReaderChoice(fileStores, "Qt", jfifWithUnit);
    AddReaderChoice(fileStores, "Pillow", firstOf({jfifIn({ResolutionUnit::kInch}), first.exif}));
    AddReaderChoice(fileStores, "ImageMagick",
                    firstOf({first.exif, jfifWithUnit, first.photoshop}));
    AddReaderChoice(fileStores, "vips", firstOf({first.exif, jfifWithUnit}));
    AddReaderChoice(fileStores, "exiftool", firstOf({first.firstMetadata, first.jfif}));
    // Not run here: Photoshop reads its own ResolutionInfo, else EXIF, else JFIF.
    AddReaderChoice(fileStores, "Photoshop", firstOf({first.photoshop, first.exif, jfifWithUnit}));
}

}  // namespace

FileStores ReadJpegStores(const ByteSource& source) {
    const JpegLayout layout = ReadLayout(source);
    FileStores fileStores;
    fileStores.kind = FileKind::kJpeg;
    fileStores.pixelWidth = layout.width;
    if (layout.height != 0) {
        fileStores.pixelHeight = layout.height;
    }
    FirstStores first;
    const auto add = [&](ResolutionStore store, std::optional<std::size_t>& firstOfKind,
                         bool metadata) {
        const std::size_t index = fileStores.stores.size();
        fileStores.stores.push_back(std::move(store));
        if (!firstOfKind) {
            firstOfKind = index;
        }
        if (metadata && !first.firstMetadata) {
            first.firstMetadata = index;
        }
    };
    for (const Segment& segment : layout.segments) {
        switch (segment.kind) {
            case SegmentKind::kJfif:
                add(JfifStore(ReadJfif(source, segment), segment), first.jfif, false);
                break;
            case SegmentKind::kExif: {
                const ExifBlock block = ReadExifBlock(source, segment);
                const MemorySource blockSource(block.bytes, source.Name());
                const tiff::Ifd0Resolution found = tiff::ReadIfd0Resolution(blockSource);
                if (auto store = tiff::Ifd0ResolutionStore(found, StoreKind::kExif, block.offset)) {
                    add(std::move(*store), first.exif, true);
                }
                break;
            }
            case SegmentKind::kXmp: {
                const XmpPacket packet = ReadXmpPacket(source, segment);
                if (packet.found.HasResolution()) {
                    add(XmpStore(source, packet, segment), first.xmp, true);
                    for (ResolutionStore& later :
                         xmp::XmpLaterValueStores(packet.found, StoreKind::kXmp, segment.offset)) {
                        add(std::move(later), first.xmp, true);
                    }
                }
                break;
            }
            case SegmentKind::kPhotoshop:
                if (const auto found = FindResolutionInfo(source, segment)) {
                    add(PhotoshopStore(*found), first.photoshop, true);
                }
                break;
        }
    }
    AddReaderChoices(fileStores, first);
    return fileStores;
}

Plan PlanJpegResolution(const ByteSource& source, const TargetResolution& target) {
    const JpegLayout layout = ReadLayout(source);
    Plan plan;
    bool hasJfif = false;
    for (const Segment& segment : layout.segments) {
        switch (segment.kind) {
            case SegmentKind::kJfif: {
                ReadJfif(source, segment);
                hasJfif = true;
                const std::uint64_t fieldsOffset = segment.PayloadOffset() + kJfifUnitsOffset;
                std::vector<std::uint8_t> fields = JfifFieldBytes(target);
                if (source.ReadVector(fieldsOffset, fields.size()) != fields) {
                    plan.Replace(fieldsOffset, std::move(fields));
                }
                break;
            }
            case SegmentKind::kExif: {
                const ExifBlock block = ReadExifBlock(source, segment);
                const MemorySource blockSource(block.bytes, source.Name());
                tiff::PlanIfd0Resolution(blockSource, block.offset, target, plan);
                break;
            }
            case SegmentKind::kXmp:
                PlanXmp(source, segment, target, plan);
                break;
            case SegmentKind::kPhotoshop:
                PlanPhotoshop(source, segment, target, plan);
                break;
        }
    }
    if (!hasJfif) {
        plan.Insert(kMarkerSize, JfifSegment(target));
    }
    return plan;
}

}  // namespace bmpdpi::stores
