#include "stores/psd/PsdStores.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "stores/core/EvenPadding.h"
#include "stores/photoshop/ImageResources.h"
#include "stores/photoshop/ResolutionInfo.h"
#include "stores/psd/PsdFaults.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

constexpr std::array<std::uint8_t, 4> kSignature{'8', 'B', 'P', 'S'};
// Header: signature (4), version (2), reserved (6), channels (2), height (4), width (4),
// depth (2), colour mode (2).
constexpr std::uint64_t kHeaderSize = 26;
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kHeightOffset = 14;
constexpr std::size_t kWidthOffset = 18;
constexpr std::uint16_t kVersionPsd = 1;
constexpr std::uint16_t kVersionPsb = 2;
constexpr std::uint64_t kSectionLengthSize = 4;
constexpr std::uint64_t kPsbLayerLengthSize = 8;
// The image data section's first field: its compression method.
constexpr std::uint64_t kCompressionSize = 2;
constexpr std::uint32_t kMaxSectionLength = 0xFFFFFFFFu;
constexpr std::uint16_t kExifResourceId = 0x0422;
constexpr std::uint16_t kXmpResourceId = 0x0424;
// A resource's data size field: the 4 bytes before its data.
constexpr std::size_t kDataSizeFieldSize = 4;

struct PsdLayout {
    bool psb = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The image resources section's length field, and its data.
    std::uint64_t resourcesLengthOffset = 0;
    std::uint32_t resourcesLength = 0;
    std::uint64_t ResourcesOffset() const { return resourcesLengthOffset + kSectionLengthSize; }
    std::uint64_t ResourcesEnd() const { return ResourcesOffset() + resourcesLength; }
};

std::string FileText(const ByteSource& source) {
    return "The Photoshop file \"" + source.Name() + "\"";
}

using psd::PsdFault;

[[noreturn]] void Throw(const ByteSource& source, PsdFault fault, FaultValues values = {}) {
    ThrowFault(psd::kPsdFaults, fault, source.Name(), std::move(values));
}

std::uint64_t ReadU32At(const ByteSource& source, std::uint64_t offset) {
    std::array<std::uint8_t, 4> field{};
    source.ReadExact(offset, field);
    return bytes::U32BigEndian(field, 0);
}

// A section's length at offset: the section must lie inside the file.
std::uint64_t SectionLength(const ByteSource& source, std::uint64_t offset,
                            std::uint64_t lengthSize, const char* name) {
    if (!source.Contains(offset, lengthSize)) {
        Throw(source, PsdFault::kEndsBeforeSectionLength, {.offset = offset, .detail = name});
    }
    std::uint64_t length = ReadU32At(source, offset);
    if (lengthSize == kPsbLayerLengthSize) {
        length = length << 32 | ReadU32At(source, offset + 4);
    }
    if (!source.Contains(offset + lengthSize, length)) {
        Throw(source, PsdFault::kSectionPastEnd,
              {.offset = offset + lengthSize, .detail = name, .value = length});
    }
    return length;
}

PsdLayout ReadLayout(const ByteSource& source) {
    if (source.Size() < kHeaderSize) {
        Throw(source, PsdFault::kShorterThanHeader);
    }
    std::array<std::uint8_t, kHeaderSize> header{};
    source.ReadExact(0, header);
    if (!std::equal(kSignature.begin(), kSignature.end(), header.begin())) {
        Throw(source, PsdFault::kNoSignature);
    }
    const std::uint16_t version = bytes::U16BigEndian(header, kVersionOffset);
    if (version != kVersionPsd && version != kVersionPsb) {
        Throw(source, PsdFault::kVersion, {.offset = kVersionOffset, .value = version});
    }
    PsdLayout layout;
    layout.psb = version == kVersionPsb;
    layout.height = bytes::U32BigEndian(header, kHeightOffset);
    layout.width = bytes::U32BigEndian(header, kWidthOffset);
    const std::uint64_t colourModeLength =
        SectionLength(source, kHeaderSize, kSectionLengthSize, "colour mode data");
    layout.resourcesLengthOffset = kHeaderSize + kSectionLengthSize + colourModeLength;
    const std::uint64_t resourcesLength =
        SectionLength(source, layout.resourcesLengthOffset, kSectionLengthSize, "image resources");
    if (resourcesLength > kMaxPsdResourcesBytes) {
        Throw(source, PsdFault::kResourcesTooLarge,
              {.offset = layout.resourcesLengthOffset,
               .value = resourcesLength,
               .limit = kMaxPsdResourcesBytes});
    }
    layout.resourcesLength = static_cast<std::uint32_t>(resourcesLength);
    // The layer and mask section must lie inside the file too: a file cut there is not whole.
    const std::uint64_t layerLengthSize = layout.psb ? kPsbLayerLengthSize : kSectionLengthSize;
    const std::uint64_t layerLength =
        SectionLength(source, layout.ResourcesEnd(), layerLengthSize, "layer and mask");
    // So must the image data's 2-byte compression method after it: Pillow and ImageMagick refuse
    // a file that ends before it.
    const std::uint64_t imageData = layout.ResourcesEnd() + layerLengthSize + layerLength;
    if (!source.Contains(imageData, kCompressionSize)) {
        Throw(source, PsdFault::kEndsBeforeImageData, {.offset = imageData});
    }
    return layout;
}

photoshop::ResourceBlock ReadResources(const ByteSource& source, const PsdLayout& layout) {
    const std::vector<std::uint8_t> bytes =
        source.ReadVector(layout.ResourcesOffset(), layout.resourcesLength);
    photoshop::ResourceBlock block(FileText(source), "its image resources section");
    block.Append(bytes, layout.ResourcesOffset());
    return block;
}

// What the image resources section holds of the resolution.
struct PsdResources {
    std::optional<photoshop::ResolutionInfo> resolutionInfo;
    std::optional<photoshop::ImageResource> exif;
    std::optional<photoshop::ImageResource> xmp;
};

PsdResources FindResources(const ByteSource& source, const photoshop::ResourceBlock& block) {
    PsdResources found;
    // ImageMagick reads the last ResolutionInfo, exiftool and this program the first: a file
    // with several would pass for the first's value while ImageMagick showed the last's.
    if (const std::size_t count = photoshop::FindResolutionInfos(block).size(); count > 1) {
        Throw(source, PsdFault::kSeveralResolutionInfos, {.value = count});
    }
    found.resolutionInfo = photoshop::FindResolutionInfo(block);
    std::size_t end = 0;
    photoshop::ForEachImageResource(block, [&](const photoshop::ImageResource& resource) {
        if (resource.id == kExifResourceId && !found.exif) {
            found.exif = resource;
        } else if (resource.id == kXmpResourceId && !found.xmp) {
            found.xmp = resource;
        }
        if (resource.id == photoshop::kResolutionInfoId &&
            resource.dataSize < photoshop::kResolutionInfoSize) {
            // Readers would take it for the file's resolution, beside a new one.
            block.ThrowFault(resource.offset, photoshop::PhotoshopFault::kResolutionInfoShort,
                             {.value = resource.dataSize});
        }
        end = resource.dataOffset + resource.dataSize + EvenPadding(resource.dataSize);
        return true;
    });
    // The walk stops at a resource of another signature than "8BIM"; what lies beyond it could
    // hold a resolution nobody here has read.
    if (end + EvenPadding(end) < block.Size()) {
        Throw(source, PsdFault::kResourceNot8bim, {.offset = block.FileOffset(end)});
    }
    return found;
}

std::span<const std::uint8_t> DataOf(const photoshop::ResourceBlock& block,
                                     const photoshop::ImageResource& resource) {
    return block.Bytes().subspan(resource.dataOffset, resource.dataSize);
}

std::optional<ResolutionStore> ExifStore(const ByteSource& source,
                                         const photoshop::ResourceBlock& block,
                                         const photoshop::ImageResource& exif) {
    const MemorySource exifSource(DataOf(block, exif), source.Name());
    return tiff::Ifd0StoreOrPartial(tiff::ReadIfd0Resolution(exifSource), kPsdExifStore,
                                    block.FileOffset(exif.dataOffset));
}

std::optional<ResolutionStore> XmpStore(const ByteSource& source,
                                        const photoshop::ResourceBlock& block,
                                        const photoshop::ImageResource& xmp) {
    const xmp::XmpResolution found = xmp::FindXmpResolution(DataOf(block, xmp));
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    std::optional<ResolutionStore> store =
        xmp::XmpResolutionStore(found, kPsdXmpStore, block.FileOffset(xmp.offset));
    if (!store) {
        Throw(source, PsdFault::kXmpValueNotNumber, {.offset = block.FileOffset(xmp.offset)});
    }
    return store;
}

std::vector<std::uint8_t> U32Bytes(std::uint64_t value) {
    std::vector<std::uint8_t> field(4);
    bytes::WriteU32BigEndian(field, 0, static_cast<std::uint32_t>(value));
    return field;
}

// The XMP values rewritten as text, per inch; a packet that grows makes its resource longer
// (data size, padding byte). Returns by how many bytes the section grows.
std::uint64_t PlanXmp(const ByteSource& source, const photoshop::ResourceBlock& block,
                      const photoshop::ImageResource& xmp, const TargetResolution& target,
                      Plan& plan) {
    const std::span<const std::uint8_t> packet = DataOf(block, xmp);
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    // A packet with a ResolutionUnit alone is planned too: ImageMagick counts ResolutionInfo in
    // it, and gets unit 2 with the ResolutionInfo per inch.
    if (!XmpStore(source, block, xmp) && !found.HasUnit()) {
        return 0;
    }
    xmp::XmpEdits edits = xmp::PlanXmpForTarget(packet, found, target);
    const std::uint64_t newSize = std::uint64_t{xmp.dataSize} + edits.growthBytes;
    FollowEvenPadding(edits.edits, xmp.dataSize, newSize);
    const std::uint64_t dataOffset = block.FileOffset(xmp.dataOffset);
    for (const Edit& edit : edits.edits) {
        plan.Add(Edit{dataOffset + edit.offset, edit.removedLength, edit.bytes});
    }
    if (newSize != xmp.dataSize) {
        plan.Replace(dataOffset - kDataSizeFieldSize, U32Bytes(newSize));
    }
    return newSize + EvenPadding(newSize) - xmp.dataSize - EvenPadding(xmp.dataSize);
}

// The unit ImageMagick takes from the XMP resource's tiff:ResolutionUnit as its own walk finds
// it (xmp::ImageMagickUnitElement), over ResolutionInfo's and the EXIF resource's.
std::optional<ResolutionUnit> ImageMagickXmpUnit(const photoshop::ResourceBlock& block,
                                                 const PsdResources& found) {
    return found.xmp
               ? xmp::ImageMagickUnitElement(xmp::FindXmpResolution(DataOf(block, *found.xmp)))
               : std::nullopt;
}

// ImageMagick reads ResolutionInfo's values per inch (divided by 2.54 for a display unit of
// centimetres), 72 without one, and then takes an XMP unit element's unit for theirs: per
// centimetre they show 2.54 times the store's dpi, unit 1 shows no resolution. vips reads the
// file through ImageMagick and shows the same where no EXIF resource gives it its own.
void AddImageMagickChoice(FileStores& fileStores, const std::string& readers,
                          std::optional<std::size_t> resolutionIndex,
                          const std::optional<photoshop::ResolutionInfo>& info,
                          std::optional<ResolutionUnit> xmpUnit) {
    constexpr double kImageMagickDefaultDensity = 72;
    if (!xmpUnit) {
        AddReaderChoice(fileStores, readers, resolutionIndex);
        return;
    }
    if (*xmpUnit == ResolutionUnit::kNone) {
        AddReaderChoice(fileStores, readers, std::nullopt);
        return;
    }
    const bool infoPerCentimetre =
        info && info->horizontalUnit == photoshop::kDisplayUnitCentimetre;
    if (resolutionIndex && infoPerCentimetre == (*xmpUnit == ResolutionUnit::kCentimetre)) {
        AddReaderChoice(fileStores, readers, resolutionIndex);
        return;
    }
    const ResolutionStore* store = resolutionIndex ? &fileStores.stores[*resolutionIndex] : nullptr;
    const double read = infoPerCentimetre ? 1 / *ToDotsPerInch(1, ResolutionUnit::kCentimetre) : 1;
    const double x = store ? store->x * read : kImageMagickDefaultDensity;
    const double y = store ? store->y * read : kImageMagickDefaultDensity;
    AddReaderReading(fileStores, readers, resolutionIndex,
                     {*ToDotsPerInch(x, *xmpUnit), *ToDotsPerInch(y, *xmpUnit)},
                     std::string("an XMP tiff:ResolutionUnit element per ") +
                         (*xmpUnit == ResolutionUnit::kCentimetre ? "centimetre" : "inch") +
                         (store ? "" : " without a resolution to count in it"));
}

void AddReaderChoices(FileStores& fileStores, std::optional<std::size_t> resolutionIndex,
                      std::optional<std::size_t> exifIndex, std::optional<std::size_t> xmpIndex,
                      const std::optional<photoshop::ResolutionInfo>& info,
                      std::optional<ResolutionUnit> magickXmpUnit) {
    // Measured on Debian 12 with files whose three stores differ: ImageMagick takes
    // ResolutionInfo (in the unit of an XMP unit element, above); vips (through ImageMagick)
    // EXIF, else what ImageMagick shows; exiftool's XResolution is the first of the three in the
    // file; exiv2 reads EXIF; Pillow none.
    std::optional<std::size_t> first;
    for (const auto index : {resolutionIndex, exifIndex, xmpIndex}) {
        if (index && (!first || *index < *first)) {
            first = index;
        }
    }
    AddImageMagickChoice(fileStores, "ImageMagick", resolutionIndex, info, magickXmpUnit);
    if (exifIndex) {
        AddReaderChoice(fileStores, "vips", exifIndex);
    } else {
        AddImageMagickChoice(fileStores, "vips", resolutionIndex, info, magickXmpUnit);
    }
    AddReaderChoice(fileStores, "exiftool", first);
    AddReaderChoice(fileStores, "exiv2", exifIndex);
    AddReaderChoice(fileStores, "Pillow", std::nullopt);
    // Not run here: Photoshop reads ResolutionInfo.
    AddReaderChoice(fileStores, "Photoshop", resolutionIndex);
}

bool StartsLikePsd(std::span<const std::uint8_t> prefix) {
    return prefix.size() >= kVersionOffset + 2 &&
           std::equal(kSignature.begin(), kSignature.end(), prefix.begin()) &&
           (bytes::U16BigEndian(prefix, kVersionOffset) == kVersionPsd ||
            bytes::U16BigEndian(prefix, kVersionOffset) == kVersionPsb);
}

constexpr std::string_view kPsdExtensions[] = {"psd", "psb"};

FileStores PsdStoresOf(const ByteSource& source, const PsdLayout& layout) {
    const photoshop::ResourceBlock block = ReadResources(source, layout);
    const PsdResources found = FindResources(source, block);
    FileStores fileStores;
    fileStores.kind = &kPsdFormat;
    fileStores.pixelWidth = layout.width;
    fileStores.pixelHeight = layout.height;
    std::vector<ResolutionStore> stores;
    if (found.resolutionInfo) {
        stores.push_back(
            photoshop::ResolutionInfoStore(*found.resolutionInfo, block, kPsdResolutionStore));
    }
    if (found.exif) {
        if (auto store = ExifStore(source, block, *found.exif)) {
            stores.push_back(*store);
        }
    }
    if (found.xmp) {
        if (auto store = XmpStore(source, block, *found.xmp)) {
            stores.push_back(*store);
            // exiftool lists a later value (a second rdf:Description's) too: a store of its own.
            for (ResolutionStore& later :
                 xmp::XmpLaterValueStores(xmp::FindXmpResolution(DataOf(block, *found.xmp)),
                                          store->kind, store->offset)) {
                stores.push_back(std::move(later));
            }
        }
    }
    std::stable_sort(
        stores.begin(), stores.end(),
        [](const ResolutionStore& a, const ResolutionStore& b) { return a.offset < b.offset; });
    std::optional<std::size_t> resolutionIndex;
    std::optional<std::size_t> exifIndex;
    std::optional<std::size_t> xmpIndex;
    for (std::size_t i = 0; i < stores.size(); ++i) {
        auto& slot = stores[i].kind == kPsdResolutionStore ? resolutionIndex
                     : stores[i].kind == kPsdExifStore     ? exifIndex
                                                           : xmpIndex;
        if (!slot) {
            slot = i;  // a packet's first value, not a later one
        }
    }
    fileStores.stores = std::move(stores);
    AddReaderChoices(fileStores, resolutionIndex, exifIndex, xmpIndex, found.resolutionInfo,
                     ImageMagickXmpUnit(block, found));
    return fileStores;
}

Plan PlanPsdFor(const ByteSource& source, const PsdLayout& layout, const TargetResolution& target) {
    const photoshop::ResourceBlock block = ReadResources(source, layout);
    const PsdResources found = FindResources(source, block);
    Plan plan;
    std::uint64_t growth = 0;
    // Per inch also for --dpcm where an XMP unit element is there: it becomes 2, and ImageMagick
    // would count a ResolutionInfo per centimetre (divided by 2.54) in inches.
    TargetResolution infoTarget = target;
    infoTarget.preferCentimetre = target.preferCentimetre && !ImageMagickXmpUnit(block, found);
    if (found.resolutionInfo) {
        photoshop::PlanResolutionInfo(block, *found.resolutionInfo, infoTarget, "Photoshop", plan);
    } else {
        std::vector<std::uint8_t> resource =
            photoshop::NewResolutionInfoResource(infoTarget, "Photoshop");
        growth += resource.size();
        // First in the section: the last resource's data (an XMP packet that grows, its padding
        // byte) may end where the section does, and two insertions at one offset would clash.
        plan.Insert(layout.ResourcesOffset(), std::move(resource));
    }
    if (found.exif) {
        const MemorySource exifSource(DataOf(block, *found.exif), source.Name());
        tiff::RequireOneRationalHoldsTheTarget(
            tiff::PlanIfd0Resolution(exifSource, block.FileOffset(found.exif->dataOffset), target,
                                     plan),
            target, source.Name());
    }
    if (found.xmp) {
        growth += PlanXmp(source, block, *found.xmp, target, plan);
    }
    if (growth != 0) {
        const std::uint64_t newLength = layout.resourcesLength + growth;
        // What this program reads again, and what the 32-bit length can count.
        if (newLength > kMaxPsdResourcesBytes || newLength > kMaxSectionLength) {
            Throw(source, PsdFault::kResourcesWouldGrowPastLimit,
                  {.offset = layout.resourcesLengthOffset, .value = newLength});
        }
        plan.Replace(layout.resourcesLengthOffset, U32Bytes(newLength));
    }
    return plan;
}

}  // namespace

FileStores ReadPsdStores(const ByteSource& source) {
    return PsdStoresOf(source, ReadLayout(source));
}

Plan PlanPsdResolution(const ByteSource& source, const TargetResolution& target) {
    return PlanPsdFor(source, ReadLayout(source), target);
}

namespace {

// Reading and planning derive from one walk of the file.
using PsdRow = LayoutRow<PsdLayout, ReadLayout, PsdStoresOf, PlanPsdFor>;

}  // namespace

const FileFormat kPsdFormat{.name = "Photoshop",
                            .key = "psd",
                            .startsLike = StartsLikePsd,
                            .extensions = kPsdExtensions,
                            .walk = PsdRow::Walk,
                            .readStores = PsdRow::Stores,
                            .planResolution = PsdRow::PlanFor};

}  // namespace bmpdpi::stores
