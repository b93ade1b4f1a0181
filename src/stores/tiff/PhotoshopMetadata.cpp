/*
 * Finds the EXIF block and the XMP packet among a block's Photoshop image resources, reports the
 * resolutions they record and plans the edits that set them. Reporting and planning start from the
 * same scan for the two resources, then pass the resource's bytes to the IFD0 and XMP code. The
 * stores carry file offsets, while the plan's edits carry offsets into the block's bytes. The
 * ImageMagick lookup makes a scan of its own, because it wants the last fitting packet rather than
 * the first.
 */
#include "stores/tiff/PhotoshopMetadata.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <string>

#include "formats/core/Errors.h"
#include "stores/photoshop/PhotoshopFaults.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores::tiff {

namespace {

// Spelled as single characters so that sizeof gives 6; a string literal would add a terminating
// zero and make it 7.
constexpr std::uint8_t kExifIdentifier[] = {'E', 'x', 'i', 'f', 0, 0};

struct Found {
    std::optional<photoshop::ImageResource> exif;
    std::optional<photoshop::ImageResource> xmp;
};

// The first resource of each id wins: a second EXIF or XMP resource is neither reported nor edited
// by the callers of this scan.
Found FindMetadata(const photoshop::ResourceBlock& block) {
    Found found;
    photoshop::ForEachImageResource(block, [&](const photoshop::ImageResource& resource) {
        if (resource.id == kPhotoshopExifId && !found.exif) {
            found.exif = resource;
        } else if (resource.id == kPhotoshopXmpId && !found.xmp) {
            found.xmp = resource;
        }
        return true;
    });
    return found;
}

std::span<const std::uint8_t> DataOf(const photoshop::ResourceBlock& block,
                                     const photoshop::ImageResource& resource) {
    return block.Bytes().subspan(resource.dataOffset, resource.dataSize);
}

// Where the EXIF resource's TIFF block starts, in the block's bytes.
std::size_t ExifBlockStart(const photoshop::ResourceBlock& block,
                           const photoshop::ImageResource& exif) {
    const std::span<const std::uint8_t> data = DataOf(block, exif);
    // The size test must come first: std::equal reads six bytes of data whatever its length.
    const bool identified =
        data.size() >= sizeof kExifIdentifier &&
        std::equal(std::begin(kExifIdentifier), std::end(kExifIdentifier), data.begin());
    return exif.dataOffset + (identified ? sizeof kExifIdentifier : 0);
}

// The rest of the resource from the TIFF header on. With dataOffset 100, dataSize 72 and the
// identifier present, start is 106 and 66 bytes remain. The subtraction cannot wrap, since start
// moves on by 6 only when the data has at least 6 bytes.
std::span<const std::uint8_t> ExifBlock(const photoshop::ResourceBlock& block,
                                        const photoshop::ImageResource& exif) {
    const std::size_t start = ExifBlockStart(block, exif);
    return block.Bytes().subspan(start, exif.dataOffset + exif.dataSize - start);
}

std::string PacketName(const photoshop::ResourceBlock& block) {
    return "the XMP packet of the Photoshop image resources of " + block.FileText();
}

[[noreturn]] void ThrowCannotGrow(const photoshop::ResourceBlock& block, const char* what) {
    ThrowFaultAbout(photoshop::kPhotoshopFaults,
                    photoshop::PhotoshopFault::kWouldGrowInsideResource, block.FileText(),
                    {.detail = what});
}

}  // namespace

std::vector<ResolutionStore> PhotoshopMetadataStores(const photoshop::ResourceBlock& block,
                                                     PhotoshopMetadataKinds kinds) {
    const Found found = FindMetadata(block);
    std::vector<ResolutionStore> stores;
    if (found.exif) {
        const MemorySource exif(ExifBlock(block, *found.exif), block.FileText());
        if (auto store = Ifd0StoreOrPartial(ReadIfd0Resolution(exif), kinds.exif,
                                            block.FileOffset(ExifBlockStart(block, *found.exif)))) {
            stores.push_back(std::move(*store));
        }
    }
    if (found.xmp) {
        const std::string name = PacketName(block);
        const xmp::XmpResolution values = xmp::FindXmpResolution(DataOf(block, *found.xmp), name);
        // A packet with a ResolutionUnit alone makes no store here, though PlanPhotoshopMetadata
        // still edits it.
        if (values.HasResolution()) {
            const std::uint64_t offset = block.FileOffset(found.xmp->offset);
            std::optional<ResolutionStore> store =
                xmp::XmpResolutionStore(values, kinds.xmp, offset);
            // Values are present but make no store, so this is raised as a fault instead of
            // leaving the packet out of the report.
            if (!store) {
                block.ThrowFault(found.xmp->offset, photoshop::PhotoshopFault::kXmpValueNotNumber);
            }
            stores.push_back(std::move(*store));
            for (ResolutionStore& later : xmp::XmpLaterValueStores(values, kinds.xmp, offset)) {
                stores.push_back(std::move(later));
            }
        }
    }
    return stores;
}

std::optional<xmp::XmpResolution> ImageMagickXmpPacket(const photoshop::ResourceBlock& block,
                                                       std::size_t end) {
    std::optional<photoshop::ImageResource> last;
    photoshop::ForEachImageResource(block, [&](const photoshop::ImageResource& resource) {
        // The end is exclusive: data at 40 with 60 bytes ends at 100, so it counts for an end of
        // 100 but not of 99.
        if (resource.id == kPhotoshopXmpId && resource.dataOffset + resource.dataSize <= end) {
            last = resource;
        }
        return true;
    });
    if (!last) {
        return std::nullopt;
    }
    return xmp::FindXmpResolution(DataOf(block, *last), PacketName(block));
}

Plan PlanPhotoshopMetadata(const photoshop::ResourceBlock& block, const TargetResolution& target,
                           XmpUnitWritten xmpUnit) {
    const Found found = FindMetadata(block);
    Plan plan;
    if (found.exif) {
        const MemorySource exif(ExifBlock(block, *found.exif), block.FileText());
        const Ifd0Resolution ifd0 = ReadIfd0Resolution(exif);
        // An IFD0 with neither value passes this test and goes on to the planner, which rewrites
        // existing tags only.
        if (!ifd0.HasResolution() && (ifd0.fields.x || ifd0.fields.y)) {
            ThrowCannotGrow(block,
                            "an EXIF block whose first directory holds one of XResolution "
                            "and YResolution alone");
        }
        // The start is given within the block, not the file, so these edits share the offset base
        // of the XMP edits below.
        PlanIfd0Resolution(exif, ExifBlockStart(block, *found.exif), target, plan);
    }
    if (found.xmp) {
        const std::string name = PacketName(block);
        const std::span<const std::uint8_t> packet = DataOf(block, *found.xmp);
        const xmp::XmpResolution values = xmp::FindXmpResolution(packet, name);
        if (values.HasResolution() || values.HasUnit()) {
            const xmp::XmpEdits edits = xmp::PlanXmpInUnit(
                packet, values, target,
                xmpUnit == XmpUnitWritten::kTarget && target.preferCentimetre, name);
            // Tested before the first XMP edit joins the plan, as longer text would change the
            // resource's size.
            if (edits.growthBytes > 0) {
                ThrowCannotGrow(block, "an XMP packet without padding for the new values");
            }
            for (const Edit& edit : edits.edits) {
                // The XMP planner counts from the start of the packet: an edit at 20 in a packet
                // whose data starts at 300 becomes 320 in the block.
                plan.Add(Edit{found.xmp->dataOffset + edit.offset, edit.removedLength, edit.bytes});
            }
        }
    }
    return plan;
}

}  // namespace bmpdpi::stores::tiff
