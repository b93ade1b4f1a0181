// Reads arbitrary bytes as an XMP packet and rewrites its resolution. Either the packet is
// refused with one of the program's errors, or: the rewritten packet reads again, with every
// occurrence at the asked value (and the missing one of XResolution and YResolution added), so
// no later occurrence gives a store of its own; planning it again changes nothing; and the
// edits touch only the values, the padding and the insertion beside the lone partner.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/Plan.h"
#include "stores/xmp/XmpResolution.h"

namespace {

using namespace bmpdpi;
using namespace bmpdpi::stores;
using namespace bmpdpi::stores::xmp;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Target {
    std::string x;
    std::string y;
    std::string unit;

    const std::string& For(XmpPropertyName name) const {
        return name == XmpPropertyName::kXResolution   ? x
               : name == XmpPropertyName::kYResolution ? y
                                                       : unit;
    }
};

bool IsWhitespace(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) {
        return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
    });
}

// Every edit replaces one value's bytes exactly, takes whitespace padding, or inserts.
void RequireEditsTouchOnlyValuesAndPadding(std::span<const std::uint8_t> packet,
                                           const XmpResolution& found, const XmpEdits& edits) {
    for (const Edit& edit : edits.edits) {
        Require(edit.offset + edit.removedLength <= packet.size());
        if (edit.removedLength == 0) {
            continue;
        }
        const auto sameRange = [&](const XmpProperty& p) {
            return p.offset == edit.offset && p.rawLength == edit.removedLength;
        };
        // ImageMagick's own tiff:ResolutionUnit element, where it is no TIFF property, is
        // written too.
        const bool isValue = std::any_of(found.all.begin(), found.all.end(), sameRange) ||
                             (found.imageMagickUnit && sameRange(*found.imageMagickUnit));
        Require(isValue ||
                (edit.bytes.empty() &&
                 IsWhitespace(packet.subspan(static_cast<std::size_t>(edit.offset),
                                             static_cast<std::size_t>(edit.removedLength)))));
    }
}

void RequireRewritten(const std::vector<std::uint8_t>& output, const XmpResolution& found,
                      const Target& target) {
    const XmpResolution after = FindXmpResolution(output);  // must not throw
    const bool partnerAdded = found.x.has_value() != found.y.has_value();
    Require(after.all.size() == found.all.size() + (partnerAdded ? 1 : 0));
    const std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
    for (const XmpProperty& property : after.all) {
        Require(property.text == target.For(property.name));
        Require(text.substr(property.offset, property.rawLength) == target.For(property.name));
    }
    Require(XmpLaterValueStores(after, StoreKind{"xmp"}, 0).empty());
    Require(after.x.has_value() == found.HasResolution());
    Require(after.y.has_value() == found.HasResolution());
    const XmpEdits again = PlanXmpResolution(output, after, target.x, target.y, target.unit);
    Require(again.edits.empty() && again.growthBytes == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The last byte picks the target, so the corpus covers values longer and shorter than most.
    const Target target =
        data[size - 1] % 2 == 0 ? Target{"300/1", "300/1", "2"} : Target{"145/2", "96/1", "2"};
    const std::span<const std::uint8_t> packet(data, size);
    XmpResolution found;
    try {
        found = FindXmpResolution(packet);
    } catch (const MalformedFileError&) {
        return 0;
    } catch (const UnsupportedFormatError&) {
        return 0;
    }
    for (std::size_t i = 0; i < found.all.size(); ++i) {
        Require(found.all[i].offset + found.all[i].rawLength <= found.textEnd);
        Require(i == 0 ||
                found.all[i - 1].offset + found.all[i - 1].rawLength <= found.all[i].offset ||
                found.all[i - 1].offset >= found.all[i].offset + found.all[i].rawLength);
    }
    XmpEdits edits;
    try {
        edits = PlanXmpResolution(packet, found, target.x, target.y, target.unit);
    } catch (const UnsupportedFormatError&) {
        return 0;  // the output would pass a limit the reader applies
    }
    RequireEditsTouchOnlyValuesAndPadding(packet, found, edits);
    Plan plan;
    for (const Edit& edit : edits.edits) {
        plan.Add(edit);  // raises on overlapping edits
    }
    const std::vector<std::uint8_t> output = ApplyPlan(packet, plan);
    Require(output.size() == size + edits.growthBytes);
    RequireRewritten(output, found, target);
    return 0;
}
