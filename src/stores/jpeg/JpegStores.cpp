#include "stores/jpeg/JpegStores.h"

#include "stores/jpeg/JpegStructure.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "stores/core/FaultyParts.h"
#include "stores/photoshop/ResolutionInfo.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/PhotoshopMetadata.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

using namespace jpeg;  // the marker structure, this module's own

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

// --- JFIF

struct JfifFields {
    std::uint8_t units = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

JfifFields ReadJfif(const ByteSource& source, const Segment& segment) {
    if (segment.PayloadSize() < kJfifMinimumPayload) {
        ThrowJpegFault(source, JpegFault::kJfifShort, {.offset = segment.offset});
    }
    const std::vector<std::uint8_t> payload =
        source.ReadVector(segment.PayloadOffset(), kJfifUnitsOffset + kJfifFieldsSize);
    return JfifFields{payload[kJfifUnitsOffset], bytes::U16BigEndian(payload, kJfifXDensityOffset),
                      bytes::U16BigEndian(payload, kJfifYDensityOffset)};
}

ResolutionStore JfifStore(const JfifFields& fields, const Segment& segment) {
    ResolutionStore store;
    store.kind = kJfifStore;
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

// The file with a JFIF segment added must still be one the walk reads: the insertion adds a
// marker and a resolution-bearing segment, so a file at either limit is refused here, rather
// than written as one that info and check would refuse.
void CheckRoomForJfif(const ByteSource& source, const JpegLayout& layout) {
    if (layout.markerCount + 1 > kMaxJpegSegments) {
        ThrowJpegFault(source, JpegFault::kNoRoomForJfifSegment, {.limit = kMaxJpegSegments});
    }
    if (layout.segments.size() + 1 > kMaxJpegStoreSegments) {
        ThrowJpegFault(source, JpegFault::kNoRoomForJfifStoreSegment,
                       {.limit = kMaxJpegStoreSegments});
    }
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
        ThrowJpegFault(source, JpegFault::kXmpValueNotNumber,
                       {.detail = std::string(name) + " of \"" + property.text + "\""});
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
    return *xmp::XmpResolutionStore(packet.found, kXmpStore, segment.offset);
}

void PlanXmp(const ByteSource& source, const Segment& segment, const TargetResolution& target,
             Plan& plan) {
    const XmpPacket packet = ReadXmpPacket(source, segment);
    // A packet with a ResolutionUnit alone is planned too: ImageMagick counts the JFIF's density
    // in its unit, which then becomes inch like the JFIF's.
    if (!packet.found.HasResolution() && !packet.found.HasUnit()) {
        return;
    }
    if (packet.found.HasResolution()) {
        XmpStore(source, packet, segment);  // refuses values that are not numbers
    }
    // Per inch also for --dpcm: ImageMagick takes the unit of a JPEG's XMP with the value of
    // its JFIF (always per inch, see JfifFieldBytes) when there is no EXIF.
    const xmp::XmpEdits edits =
        xmp::PlanXmpForTarget(packet.bytes, packet.found, target, XmpPacketName(source, segment));
    if (edits.growthBytes > 0) {
        const std::size_t newLength = std::size_t{segment.length} + edits.growthBytes;
        if (newLength > kMaxSegmentLength) {
            ThrowJpegFault(source, JpegFault::kXmpSegmentFull, {.offset = segment.offset});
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

// The image resources of the Photoshop segment at segments[first] and of those that continue it,
// joined; each piece is a segment's payload after its identifier.
photoshop::ResourceBlock PhotoshopBlock(const ByteSource& source, std::span<const Segment> segments,
                                        std::size_t first) {
    std::size_t end = first + 1;
    while (end < segments.size() && segments[end].continuesPhotoshop) {
        ++end;
    }
    photoshop::ResourceBlock block("The JPEG file \"" + source.Name() + "\"",
                                   end - first == 1 ? "its segment" : "its segments");
    for (std::size_t i = first; i < end; ++i) {
        const std::vector<std::uint8_t> payload = ReadPayload(source, segments[i]);
        block.Append(std::span<const std::uint8_t>(payload).subspan(kPhotoshopIdentifier.size()),
                     segments[i].PayloadOffset() + kPhotoshopIdentifier.size());
    }
    return block;
}

// An XMP packet's rewrite keeps its size by taking padding for longer values (or giving it for
// shorter ones), possibly far from the values. Over several APP13 segments, a value and the
// padding in different segments would change both segments' sizes while their length fields
// stay, and the file would no longer read: such a rewrite is refused.
void CheckSegmentsKeepTheirSizes(const ByteSource& source, const photoshop::ResourceBlock& block,
                                 const Plan& metadata) {
    std::vector<long long> growth(block.PieceCount(), 0);
    for (const Edit& edit : metadata.Edits()) {
        std::size_t piece = 0;
        while (piece + 1 < block.PieceCount() && block.PieceEnd(piece) <= edit.offset) {
            ++piece;
        }
        growth[piece] +=
            static_cast<long long>(edit.bytes.size()) - static_cast<long long>(edit.removedLength);
    }
    if (std::any_of(growth.begin(), growth.end(), [](long long bytes) { return bytes != 0; })) {
        ThrowJpegFault(source, JpegFault::kPhotoshopXmpPaddingElsewhere);
    }
}

void PlanPhotoshop(const ByteSource& source, std::span<const Segment> segments, std::size_t first,
                   const TargetResolution& target, Plan& plan) {
    const photoshop::ResourceBlock block = PhotoshopBlock(source, segments, first);
    for (const photoshop::ResolutionInfo& info : photoshop::FindResolutionInfos(block)) {
        photoshop::PlanResolutionInfo(block, info, target, "JPEG", plan);
    }
    // The EXIF and XMP the resources hold, in place; an edit across two segments' payloads (a
    // segment header between its bytes) cannot be written as one.
    const Plan metadata = tiff::PlanPhotoshopMetadata(block, target);
    CheckSegmentsKeepTheirSizes(source, block, metadata);
    for (const Edit& edit : metadata.Edits()) {
        const std::uint64_t begin = block.FileOffset(edit.offset);
        if (edit.removedLength > 0 &&
            block.FileOffset(edit.offset + edit.removedLength - 1) - begin !=
                edit.removedLength - 1) {
            ThrowJpegFault(source, JpegFault::kPhotoshopValueSplit, {.offset = begin});
        }
        plan.Add(Edit{begin, edit.removedLength, edit.bytes});
    }
}

// --- Readers

// Two axes closer than this share of the first read as one value for Pillow's single reading.
constexpr double kPillowAxisTolerance = 1e-6;

// The stores each family of readers picks from, as the segments give them.
struct FirstStores {
    // The last JFIF segment: libjpeg (and so Qt, ImageMagick, vips) and exiftool keep the
    // values of the last one they pass.
    std::optional<std::size_t> lastJfif;
    // Pillow takes the density of every JFIF segment in units 1, so the last of those.
    std::optional<std::size_t> lastJfifPerInch;
    // The store of the first EXIF segment, the only one Pillow, ImageMagick and vips read (none
    // when that segment holds no resolution), and whether its IFD0 has a ResolutionUnit.
    std::optional<std::size_t> firstSegmentExif;
    bool firstSegmentExifHasUnit = false;
    // Whether that IFD0 has XResolution, and YResolution: a store with one alone is reported
    // with its value on both axes, which these readers fill otherwise.
    bool firstSegmentExifHasX = false;
    bool firstSegmentExifHasY = false;
    bool seenExif = false;
    std::optional<std::size_t> photoshop;
    // ImageMagick reads the image resources of the first Photoshop segment only (the segments
    // after it are joined to its profile but not read for a resolution), and there the last
    // ResolutionInfo.
    std::optional<std::size_t> imageMagickPhotoshop;
    // The first of EXIF, XMP and Photoshop in file order.
    std::optional<std::size_t> firstMetadata;
    // The unit ImageMagick takes for its own from the XMP packet it keeps: the first APP1 one's,
    // replaced by the first Photoshop segment's XMP resource, whichever comes first in the file.
    std::optional<ResolutionUnit> imageMagickXmpUnit;
    bool imageMagickXmpFromPhotoshop = false;
};

std::optional<std::size_t> FirstOf(std::initializer_list<std::optional<std::size_t>> choices) {
    for (const auto& choice : choices) {
        if (choice) {
            return choice;
        }
    }
    return std::nullopt;
}

// Pillow's JPEG reader takes the last JFIF density in inches; else, where the file has an EXIF
// segment, the first one's IFD0 XResolution for both axes, per centimetre for ResolutionUnit 3
// and per inch for any other, and 72 dpi for both axes when that block has no XResolution or
// no ResolutionUnit, or cannot be read.
void AddPillowChoice(FileStores& fileStores, const FirstStores& first) {
    constexpr double kPillowExifDefaultDpi = 72;
    if (first.lastJfifPerInch) {
        AddReaderChoice(fileStores, "Pillow", first.lastJfifPerInch);
    } else if (first.firstSegmentExif && first.firstSegmentExifHasUnit &&
               first.firstSegmentExifHasX) {
        const ResolutionStore& store = fileStores.stores[*first.firstSegmentExif];
        const std::optional<double> xDpi = ToDotsPerInch(store.x, store.unit);
        const std::optional<double> yDpi = ToDotsPerInch(store.y, store.unit);
        if (xDpi && yDpi && std::abs(*xDpi - *yDpi) > kPillowAxisTolerance * *xDpi) {
            AddReaderReading(fileStores, "Pillow", first.firstSegmentExif, {*xDpi, *xDpi},
                             "an EXIF block whose YResolution differs from its XResolution "
                             "(Pillow takes XResolution for both axes)");
        } else {
            AddReaderChoice(fileStores, "Pillow", first.firstSegmentExif);
        }
    } else if (first.seenExif) {
        AddReaderReading(fileStores, "Pillow", std::nullopt,
                         {kPillowExifDefaultDpi, kPillowExifDefaultDpi},
                         !first.firstSegmentExif       ? "an EXIF block without a resolution"
                         : !first.firstSegmentExifHasX ? "an EXIF block without XResolution"
                                                       : "an EXIF block without ResolutionUnit");
    } else {
        AddReaderChoice(fileStores, "Pillow", std::nullopt);
    }
}

// ImageMagick reads the first EXIF segment's resolution over what libjpeg gave it from the last
// JFIF: an axis the IFD0 lacks keeps the JFIF's density (72 without a JFIF), and the values
// count in the IFD0's ResolutionUnit, else in the JFIF's unit. Where that differs from the EXIF
// store as reported (its one value on both axes, or per inch without ResolutionUnit), the
// reading is what ImageMagick shows.
std::optional<std::pair<double, double>> ImageMagickExifReading(const FileStores& fileStores,
                                                                const FirstStores& first,
                                                                ResolutionUnit jfifUnit) {
    constexpr double kImageMagickDefaultDensity = 72;
    const bool partial = !first.firstSegmentExifHasX || !first.firstSegmentExifHasY;
    if (!partial && (first.firstSegmentExifHasUnit || jfifUnit != ResolutionUnit::kCentimetre)) {
        return std::nullopt;
    }
    const ResolutionStore& store = fileStores.stores[*first.firstSegmentExif];
    const ResolutionUnit unit = first.firstSegmentExifHasUnit ? store.unit : jfifUnit;
    double jfifX = kImageMagickDefaultDensity;
    double jfifY = kImageMagickDefaultDensity;
    if (first.lastJfif) {
        jfifX = fileStores.stores[*first.lastJfif].x;
        jfifY = fileStores.stores[*first.lastJfif].y;
    }
    const std::optional<double> x =
        ToDotsPerInch(first.firstSegmentExifHasX ? store.x : jfifX, unit);
    const std::optional<double> y =
        ToDotsPerInch(first.firstSegmentExifHasY ? store.y : jfifY, unit);
    if (!x || !y) {
        return std::nullopt;
    }
    return std::pair<double, double>{*x, *y};
}

// ImageMagick's store, or what it reads of the first EXIF segment where that differs from it.
void AddImageMagickChoice(FileStores& fileStores, const FirstStores& first,
                          std::optional<std::size_t> jfifWithUnit, ResolutionUnit jfifUnit) {
    const std::optional<std::size_t> exif = first.firstSegmentExif;
    const bool magickReadsExif = exif && (first.firstSegmentExifHasUnit || jfifWithUnit);
    const std::optional<std::pair<double, double>> magickSees =
        magickReadsExif ? ImageMagickExifReading(fileStores, first, jfifUnit) : std::nullopt;
    if (magickSees) {
        AddReaderReading(fileStores, "ImageMagick", exif, *magickSees,
                         !first.firstSegmentExifHasX   ? "an EXIF block with YResolution alone"
                         : !first.firstSegmentExifHasY ? "an EXIF block with XResolution alone"
                                                       : "an EXIF block without ResolutionUnit "
                                                         "beside a JFIF per centimetre");
    } else {
        AddReaderChoice(fileStores, "ImageMagick",
                        exif && !magickReadsExif
                            ? std::nullopt
                            : FirstOf({exif, jfifWithUnit, first.imageMagickPhotoshop}));
    }
}

// ImageMagick 6.9 takes an XMP tiff:ResolutionUnit element (not an attribute, and under the
// prefix "tiff" only) for the unit of what it reads, over a JFIF's, an EXIF block's without
// ResolutionUnit and Photoshop's (an EXIF ResolutionUnit wins): of source's values, or of its
// default density of 72 without one. Unit 1 leaves it no resolution.
void AddImageMagickXmpUnitChoice(FileStores& fileStores, std::optional<std::size_t> source,
                                 ResolutionUnit unit) {
    constexpr double kImageMagickDefaultDensity = 72;
    if (unit == ResolutionUnit::kNone) {
        AddReaderChoice(fileStores, "ImageMagick", std::nullopt);
        return;
    }
    if (source && fileStores.stores[*source].unit == unit) {
        AddReaderChoice(fileStores, "ImageMagick", source);
        return;
    }
    const double x = source ? fileStores.stores[*source].x : kImageMagickDefaultDensity;
    const double y = source ? fileStores.stores[*source].y : kImageMagickDefaultDensity;
    AddReaderReading(fileStores, "ImageMagick", source,
                     {*ToDotsPerInch(x, unit), *ToDotsPerInch(y, unit)},
                     std::string("an XMP tiff:ResolutionUnit element per ") +
                         (unit == ResolutionUnit::kCentimetre ? "centimetre" : "inch") +
                         (source ? "" : " without a resolution to count in it"));
}

void AddReaderChoices(FileStores& fileStores, const FirstStores& first) {
    std::optional<std::size_t> jfifWithUnit;
    ResolutionUnit jfifUnit = ResolutionUnit::kNone;
    if (first.lastJfif) {
        jfifUnit = fileStores.stores[*first.lastJfif].unit;
        if (jfifUnit != ResolutionUnit::kNone) {
            jfifWithUnit = first.lastJfif;
        }
    }
    const std::optional<std::size_t> exif = first.firstSegmentExif;
    // Found by running the readers on files with each combination (tests/stores check it):
    // Qt reads the last JFIF in inches or centimetres only. Pillow reads the last JFIF in
    // inches, else the first EXIF segment's XResolution (for both axes) when its IFD0 has a
    // ResolutionUnit (without one it reports its default of 72 dpi). ImageMagick reads the first
    // EXIF segment, whose values without a ResolutionUnit count in the last JFIF's unit (none
    // without a JFIF with units 1 or 2), else the last JFIF with a unit, else the last
    // ResolutionInfo of the first Photoshop segment. vips reads the first EXIF segment, else the
    // last JFIF with a unit. exiftool's XResolution is the first of EXIF, XMP and Photoshop (its
    // first ResolutionInfo) in the file, else the last JFIF. ImageMagick counts what it reads in
    // the first XMP packet's tiff:ResolutionUnit element where no EXIF ResolutionUnit is read.
    AddReaderChoice(fileStores, "Qt", jfifWithUnit);
    AddPillowChoice(fileStores, first);
    const bool partialExif = exif && (!first.firstSegmentExifHasX || !first.firstSegmentExifHasY);
    if (first.imageMagickXmpUnit && !(exif && first.firstSegmentExifHasUnit) && !partialExif) {
        AddImageMagickXmpUnitChoice(fileStores,
                                    FirstOf({exif, jfifWithUnit, first.imageMagickPhotoshop}),
                                    *first.imageMagickXmpUnit);
    } else {
        AddImageMagickChoice(fileStores, first, jfifWithUnit, jfifUnit);
    }
    AddReaderChoice(fileStores, "vips", FirstOf({exif, jfifWithUnit}));
    AddReaderChoice(fileStores, "exiftool", FirstOf({first.firstMetadata, first.lastJfif}));
    // Not run here: Photoshop reads its own ResolutionInfo, else EXIF, else JFIF.
    AddReaderChoice(fileStores, "Photoshop", FirstOf({first.photoshop, exif, jfifWithUnit}));
}

// The stores of a JPEG's segments in file order, and which of them each reader takes.
class StoreCollector {
  public:
    StoreCollector(const ByteSource& source, FileStores& fileStores)
        : source_(source), fileStores_(fileStores) {}

    void AddJfif(const Segment& segment) {
        const ResolutionStore store = JfifStore(ReadJfif(source_, segment), segment);
        const bool perInch = store.unit == ResolutionUnit::kInch;
        first_.lastJfif = Add(store, false);
        if (perInch) {
            first_.lastJfifPerInch = first_.lastJfif;
        }
    }

    void AddExif(const Segment& segment) {
        const ExifBlock block = ReadExifBlock(source_, segment);
        const MemorySource blockSource(block.bytes, source_.Name());
        const tiff::Ifd0Resolution found = tiff::ReadIfd0Resolution(blockSource);
        // An IFD0 with one of the two rationals alone is a store too: readers take it.
        auto store = tiff::Ifd0StoreOrPartial(found, kExifStore, block.offset);
        const bool firstSegment = !std::exchange(first_.seenExif, true);
        if (store) {
            const std::size_t index = Add(std::move(*store), true);
            if (firstSegment) {
                first_.firstSegmentExif = index;
                first_.firstSegmentExifHasUnit = found.fields.unit.has_value();
                first_.firstSegmentExifHasX = found.fields.x.has_value();
                first_.firstSegmentExifHasY = found.fields.y.has_value();
            }
        }
    }

    void AddXmp(const Segment& segment) {
        const XmpPacket packet = ReadXmpPacket(source_, segment);
        if (!std::exchange(seenXmp_, true) && !first_.imageMagickXmpFromPhotoshop) {
            first_.imageMagickXmpUnit = xmp::ImageMagickUnitElement(packet.found);
        }
        if (packet.found.HasResolution()) {
            Add(XmpStore(source_, packet, segment), true);
            for (ResolutionStore& later :
                 xmp::XmpLaterValueStores(packet.found, kXmpStore, segment.offset)) {
                Add(std::move(later), true);
            }
        }
    }

    // The resources of segments[first] and of the segments that continue it.
    void AddPhotoshop(std::span<const Segment> segments, std::size_t first) {
        const photoshop::ResourceBlock block = PhotoshopBlock(source_, segments, first);
        const bool firstSegment = !std::exchange(seenPhotoshop_, true);
        for (const photoshop::ResolutionInfo& info : photoshop::FindResolutionInfos(block)) {
            const std::size_t index =
                Add(photoshop::ResolutionInfoStore(info, block, kPhotoshopStore), true);
            if (!first_.photoshop) {
                first_.photoshop = index;
            }
            if (firstSegment &&
                info.resource.dataOffset + photoshop::kResolutionInfoSize <= block.PieceEnd(0)) {
                first_.imageMagickPhotoshop = index;
            }
        }
        for (ResolutionStore& metadata :
             tiff::PhotoshopMetadataStores(block, {kPhotoshopExifStore, kPhotoshopXmpStore})) {
            Add(std::move(metadata), true);
        }
        if (firstSegment) {
            if (const auto packet = tiff::ImageMagickXmpPacket(block, block.PieceEnd(0))) {
                first_.imageMagickXmpUnit = xmp::ImageMagickUnitElement(*packet);
                first_.imageMagickXmpFromPhotoshop = true;
            }
        }
    }

    const FirstStores& First() const { return first_; }

    // Runs add, one of the above; when it raises, the stores it added are taken back before the
    // error goes on, so that a segment that cannot be read whole adds nothing.
    template <typename AddSegment>
    void AddWhole(AddSegment&& add) {
        const std::size_t count = fileStores_.stores.size();
        const FirstStores first = first_;
        const bool seenPhotoshop = seenPhotoshop_;
        const bool seenXmp = seenXmp_;
        try {
            std::forward<AddSegment>(add)();
        } catch (...) {
            fileStores_.stores.resize(count);
            first_ = first;
            seenPhotoshop_ = seenPhotoshop;
            seenXmp_ = seenXmp;
            throw;
        }
    }

  private:
    // metadata: EXIF, XMP or Photoshop, which exiftool takes before JFIF.
    std::size_t Add(ResolutionStore store, bool metadata) {
        const std::size_t index = fileStores_.stores.size();
        fileStores_.stores.push_back(std::move(store));
        if (metadata && !first_.firstMetadata) {
            first_.firstMetadata = index;
        }
        return index;
    }

    const ByteSource& source_;
    FileStores& fileStores_;
    FirstStores first_;
    bool seenPhotoshop_ = false;
    bool seenXmp_ = false;
};

void RefuseExtendedXmp(const ByteSource& source, const JpegLayout& layout) {
    if (layout.extendedXmpWithTiff) {
        ThrowJpegFault(source, JpegFault::kExtendedXmpResolution,
                       {.offset = *layout.extendedXmpWithTiff});
    }
}

// Raises for a segment this program neither reads nor sets, as readers disagree on it: an APP1
// close to EXIF or XMP, an APP0 close to JFIF, a SPIFF header.
void RefuseUnread(const ByteSource& source, const Segment& segment) {
    const auto fault = [&]() -> std::optional<JpegFault> {
        switch (segment.kind) {
            case SegmentKind::kExifLike:
                return JpegFault::kExifLikeIdentifier;
            case SegmentKind::kXmpLike:
                return JpegFault::kXmpLikeIdentifier;
            case SegmentKind::kJfifLike:
                return JpegFault::kJfifLikeIdentifier;
            case SegmentKind::kSpiff:
                return JpegFault::kSpiffHeader;
            default:
                return std::nullopt;
        }
    }();
    if (fault) {
        ThrowJpegFault(source, *fault, {.offset = segment.offset});
    }
}

void RefuseAmongScans(const ByteSource& source, const Segment& segment) {
    if (segment.amongScans) {
        ThrowJpegFault(
            source, JpegFault::kStoreAmongScans,
            {.offset = segment.offset, .detail = std::string(SegmentKindName(segment.kind))});
    }
}

// The stores of the file; where the layout was walked keeping faulty parts, the fault of a JFIF,
// EXIF, XMP or Photoshop segment (or of the blocks it holds) is kept in FileStores::faultyParts
// and the other segments are still read: the walk has checked every segment's length already.
FileStores JpegStoresOf(const ByteSource& source, const JpegLayout& layout) {
    std::vector<FaultyPart> partFaults;
    std::vector<FaultyPart>* const faultyParts = layout.keepsFaultyParts ? &partFaults : nullptr;
    FileStores fileStores;
    fileStores.kind = &kJpegFormat;
    fileStores.cutShort = layout.cutShort;
    fileStores.pixelWidth = layout.width;
    if (layout.height != 0) {
        fileStores.pixelHeight = layout.height;
    }
    StoreCollector collector(source, fileStores);
    const auto addSegment = [&](std::size_t i) {
        const Segment& segment = layout.segments[i];
        RefuseAmongScans(source, segment);
        RefuseUnread(source, segment);
        switch (segment.kind) {
            case SegmentKind::kJfif:
                collector.AddJfif(segment);
                break;
            case SegmentKind::kExif:
                collector.AddExif(segment);
                break;
            case SegmentKind::kXmp:
                collector.AddXmp(segment);
                break;
            case SegmentKind::kPhotoshop:
                if (!segment.continuesPhotoshop) {  // else read with the segment it continues
                    collector.AddPhotoshop(layout.segments, i);
                }
                break;
            case SegmentKind::kExifLike:
            case SegmentKind::kXmpLike:
            case SegmentKind::kJfifLike:
            case SegmentKind::kSpiff:
                break;  // refused by RefuseUnread
        }
    };
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        ReadPart(faultyParts, layout.segments[i].offset,
                 [&] { collector.AddWhole([&] { addSegment(i); }); });
    }
    if (layout.extendedXmpWithTiff) {
        ReadPart(faultyParts, *layout.extendedXmpWithTiff,
                 [&] { RefuseExtendedXmp(source, layout); });
    }
    AddReaderChoices(fileStores, collector.First());
    fileStores.faultyParts = std::move(partFaults);
    return fileStores;
}

Plan PlanJpegFor(const ByteSource& source, const JpegLayout& layout,
                 const TargetResolution& target) {
    Plan plan;
    plan.SetCutShort(layout.cutShort);
    RefuseExtendedXmp(source, layout);
    bool hasJfif = false;
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Segment& segment = layout.segments[i];
        RefuseAmongScans(source, segment);
        RefuseUnread(source, segment);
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
                const tiff::Ifd0Resolution found =
                    tiff::PlanIfd0Resolution(blockSource, block.offset, target, plan);
                if (!found.HasResolution() && (found.fields.x || found.fields.y)) {
                    ThrowJpegFault(source, JpegFault::kExifOneResolutionTag,
                                   {.offset = segment.offset});
                }
                break;
            }
            case SegmentKind::kXmp:
                PlanXmp(source, segment, target, plan);
                break;
            case SegmentKind::kPhotoshop:
                if (!segment.continuesPhotoshop) {
                    PlanPhotoshop(source, layout.segments, i, target, plan);
                }
                break;
            case SegmentKind::kExifLike:
            case SegmentKind::kXmpLike:
            case SegmentKind::kJfifLike:
            case SegmentKind::kSpiff:
                break;  // refused by RefuseUnread
        }
    }
    if (!hasJfif) {
        CheckRoomForJfif(source, layout);
        plan.Insert(kMarkerSize, JfifSegment(target));
    }
    return plan;
}

bool StartsLikeJpeg(std::span<const std::uint8_t> prefix) {
    return bmpdpi::jpeg::StartsWithJpegSignature(prefix);
}

constexpr std::string_view kJpegExtensions[] = {"jpg", "jpeg", "jpe", "jfif", "jif"};

}  // namespace

FileStores ReadJpegStores(const ByteSource& source) {
    return JpegStoresOf(source, ReadLayout(source));
}

Plan PlanJpegResolution(const ByteSource& source, const TargetResolution& target) {
    return PlanJpegFor(source, ReadLayout(source), target);
}

namespace {

// Reading and planning derive from one walk of the file.
using JpegRow =
    LayoutRow<JpegLayout, WalkTakingCuts<JpegLayout, ReadLayout, CutShortFiles::kRefused>,
              JpegStoresOf, PlanJpegFor>;

JpegLayout WalkJpegKeepingFaultyParts(const ByteSource& source) {
    JpegLayout layout = ReadLayout(source, CutShortFiles::kRefused);
    layout.keepsFaultyParts = true;
    return layout;
}

using JpegCutRow =
    LayoutRow<JpegLayout, WalkTakingCuts<JpegLayout, ReadLayout, CutShortFiles::kReadUpToTheCut>,
              JpegStoresOf, PlanJpegFor>;
using JpegKeepingRow = LayoutRow<JpegLayout, WalkJpegKeepingFaultyParts, JpegStoresOf, PlanJpegFor>;

}  // namespace

const FileFormat kJpegFormat{.name = "JPEG",
                             .key = "jpeg",
                             .startsLike = StartsLikeJpeg,
                             .extensions = kJpegExtensions,
                             .walk = JpegRow::Walk,
                             .readStores = JpegRow::Stores,
                             .planResolution = JpegRow::PlanFor,
                             .walkUpToTheCut = JpegCutRow::Walk,
                             .walkKeepingFaultyParts = JpegKeepingRow::Walk};

}  // namespace bmpdpi::stores
