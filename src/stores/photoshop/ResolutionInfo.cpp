/*
 * Decodes the resolution resources in a block of Photoshop image resources, turns them into stores
 * for reports, and encodes a target resolution over an existing resource or as a new one. Both
 * finders decode through ReadResolutionInfo, so a short resource raises the same fault in either.
 * The result keeps offsets counted in its block, so it must be passed on together with the block
 * it was read from. Both ways of writing encode through FixedAndUnit and so share one rounding and
 * one range check. The block itself is not modified: changes go into a Plan or a returned vector.
 */
#include "stores/photoshop/ResolutionInfo.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"

namespace bmpdpi::stores::photoshop {

namespace {

// Offsets in ResolutionInfo's data.
constexpr std::size_t kHorizontalOffset = 0;
constexpr std::size_t kWidthUnitOffset = 6;
constexpr std::size_t kVerticalOffset = 8;
constexpr std::size_t kHeightUnitOffset = 14;
// Counted from the start of a value, not of the data: the two display units lie at 0 + 4 = 4 and 8
// + 4 = 12.
constexpr std::size_t kUnitAfterFixed = 4;
constexpr std::size_t kFixedAndUnitSize = 6;
constexpr std::uint16_t kUnitInch = 1;
constexpr std::uint16_t kUnitCentimetre = kDisplayUnitCentimetre;
constexpr double kFixedOne = 65536.0;

// Encodes one axis. The unit only says how to show the value, which stays per inch: 300 gives 300
// * 65536 = 0x012C0000, so the bytes are 01 2C 00 00 and then 00 01, or 00 02 for centimetres.
std::vector<std::uint8_t> FixedAndUnit(double dotsPerInch, bool inCentimetres,
                                       const std::string& fileKindName) {
    const double fixed = std::round(dotsPerInch * kFixedOne);
    // Written as a negation so that NaN, which fails both comparisons, is refused too. It has to
    // come before the cast below, which is undefined for a double outside the range of uint32_t.
    if (!(fixed >= 1 && fixed <= kMaxFixed)) {
        throw RangeError("A " + fileKindName + " file's Photoshop resolution cannot hold " +
                         DpiForMessage(dotsPerInch) +
                         " dots per inch: it holds values from 1/65536 to 32767.");
    }
    std::vector<std::uint8_t> bytes(kFixedAndUnitSize);
    bytes::WriteU32BigEndian(bytes, 0, static_cast<std::uint32_t>(fixed));
    bytes::WriteU16BigEndian(bytes, kUnitAfterFixed, inCentimetres ? kUnitCentimetre : kUnitInch);
    return bytes;
}

// A ResolutionInfo shorter than its 16 bytes is damaged, not passed over: exiftool reads the
// fields it has (an 8-byte one shows its XResolution), which a new one beside it would not change.
ResolutionInfo ReadResolutionInfo(const ResourceBlock& block, const ImageResource& resource) {
    if (resource.dataSize < kResolutionInfoSize) {
        block.ThrowFault(resource.offset, PhotoshopFault::kResolutionInfoShort,
                         {.value = resource.dataSize});
    }
    // A resource with more than 16 bytes is accepted, and the bytes after the sixteenth are
    // ignored.
    const std::span<const std::uint8_t> data =
        block.Bytes().subspan(resource.dataOffset, kResolutionInfoSize);
    ResolutionInfo info;
    info.resource = resource;
    info.horizontalFixed = bytes::U32BigEndian(data, kHorizontalOffset);
    info.horizontalUnit = bytes::U16BigEndian(data, kHorizontalOffset + kUnitAfterFixed);
    info.widthUnit = bytes::U16BigEndian(data, kWidthUnitOffset);
    info.verticalFixed = bytes::U32BigEndian(data, kVerticalOffset);
    info.verticalUnit = bytes::U16BigEndian(data, kVerticalOffset + kUnitAfterFixed);
    info.heightUnit = bytes::U16BigEndian(data, kHeightUnitOffset);
    return info;
}

}  // namespace

std::optional<ResolutionInfo> FindResolutionInfo(const ResourceBlock& block) {
    // The minimum size of 0 lets a short resource be found and raise its fault, instead of being
    // skipped in favour of a later one.
    const std::optional<ImageResource> resource = FindImageResource(block, kResolutionInfoId, 0);
    if (!resource) {
        return std::nullopt;
    }
    return ReadResolutionInfo(block, *resource);
}

std::vector<ResolutionInfo> FindResolutionInfos(const ResourceBlock& block) {
    std::vector<ResolutionInfo> found;
    ForEachImageResource(block, [&](const ImageResource& resource) {
        if (resource.id != kResolutionInfoId) {
            return true;
        }
        // Tested before the append, so 16 resources pass and the seventeenth raises, before its
        // own size is looked at.
        if (found.size() == kMaxResolutionInfosPerBlock) {
            block.ThrowFault(resource.offset, PhotoshopFault::kTooManyResolutionInfos,
                             {.limit = kMaxResolutionInfosPerBlock});
        }
        found.push_back(ReadResolutionInfo(block, resource));
        return true;
    });
    return found;
}

ResolutionStore ResolutionInfoStore(const ResolutionInfo& info, const ResourceBlock& block,
                                    StoreKind kind) {
    ResolutionStore store;
    store.kind = kind;
    store.offset = block.FileOffset(info.resource.offset);
    store.x = info.horizontalFixed / kFixedOne;
    store.y = info.verticalFixed / kFixedOne;
    // Inch even when the display unit is centimetres: the stored number is per inch either way, so
    // converting it would be wrong.
    store.unit = ResolutionUnit::kInch;
    const auto shownIn = [](std::uint16_t unit) {
        return unit == kUnitCentimetre ? std::string("cm") : std::string("inch");
    };
    // 16.16 fixed point has at most 16 binary places: 5 decimals show every value apart.
    const auto decimal = [](double value) {
        std::ostringstream text;
        // Precision 10 counts significant digits: five before the point and five after. Rounding
        // first stops small values from showing more decimals: 4718593 / 65536 gives 72.00002, not
        // 72.00001526.
        text << std::setprecision(10) << std::round(value * 1e5) / 1e5;
        return text.str();
    };
    store.rawText = decimal(store.x) + " x " + decimal(store.y) +
                    " per inch (16.16 fixed), shown per " + shownIn(info.horizontalUnit);
    return store;
}

void PlanResolutionInfo(const ResourceBlock& block, const ResolutionInfo& info,
                        const TargetResolution& target, const std::string& fileKindName,
                        Plan& plan) {
    // Two separate writes, because the width unit at bytes 6-7 lies between the axes and must
    // stay. The edits for x enter the plan before y is checked, so a RangeError for y leaves the
    // plan partly filled.
    block.PlanWrite(info.resource.dataOffset + kHorizontalOffset,
                    FixedAndUnit(target.xDpi, target.preferCentimetre, fileKindName), plan);
    block.PlanWrite(info.resource.dataOffset + kVerticalOffset,
                    FixedAndUnit(target.yDpi, target.preferCentimetre, fileKindName), plan);
}

std::vector<std::uint8_t> NewResolutionInfoResource(const TargetResolution& target,
                                                    const std::string& fileKindName) {
    std::vector<std::uint8_t> resource(kNewResolutionInfoResourceSize, 0);
    constexpr std::uint8_t kSignature[] = {'8', 'B', 'I', 'M'};
    std::copy(std::begin(kSignature), std::end(kSignature), resource.begin());
    bytes::WriteU16BigEndian(resource, 4, kResolutionInfoId);
    // Bytes 6-7: the empty Pascal name, its length byte padded to an even size.
    bytes::WriteU32BigEndian(resource, 8, kResolutionInfoSize);
    // 4 + 2 + 2 + 4 bytes come before the data, so x fills bytes 12-17 and y bytes 20-25, with the
    // width and height units at 18 and 26.
    const std::size_t data = 12;
    const std::uint16_t shownUnit = target.preferCentimetre ? kUnitCentimetre : kUnitInch;
    const std::vector<std::uint8_t> x =
        FixedAndUnit(target.xDpi, target.preferCentimetre, fileKindName);
    const std::vector<std::uint8_t> y =
        FixedAndUnit(target.yDpi, target.preferCentimetre, fileKindName);
    std::copy(x.begin(), x.end(), resource.begin() + data + kHorizontalOffset);
    std::copy(y.begin(), y.end(), resource.begin() + data + kVerticalOffset);
    bytes::WriteU16BigEndian(resource, data + kWidthUnitOffset, shownUnit);
    bytes::WriteU16BigEndian(resource, data + kHeightUnitOffset, shownUnit);
    return resource;
}

}  // namespace bmpdpi::stores::photoshop
