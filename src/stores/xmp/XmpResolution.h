#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stores/core/Plan.h"
#include "stores/core/Store.h"

// The resolution properties of an XMP packet: tiff:XResolution, tiff:YResolution and
// tiff:ResolutionUnit of the namespace http://ns.adobe.com/tiff/1.0/ (under whatever prefix the
// packet binds it to), written as attributes of an rdf:Description (tiff:XResolution="300/1") or
// as elements (<tiff:XResolution>300/1</tiff:XResolution>). The packet is text; only the value
// texts are found and replaced, every other byte stays.
//
// A packet keeps its size when the new values are longer: the extra bytes come out of the
// whitespace padding before its "<?xpacket end" trailer. When the padding is too short the
// packet grows by the rest (the caller decides whether its container can grow); when the new
// values are shorter the padding grows by the difference (at the end of a packet without a
// trailer, where whitespace is allowed after the root element).
namespace bmpdpi::stores::xmp {

// The namespace the resolution properties belong to.
inline constexpr std::string_view kTiffNamespace = "http://ns.adobe.com/tiff/1.0/";
// The most namespace prefixes bound to kTiffNamespace that are looked at.
constexpr std::size_t kMaxTiffPrefixes = 16;

// A property's value text: where it lies in the packet and what it says.
struct XmpProperty {
    std::size_t offset = 0;
    std::string text;
};

struct XmpResolution {
    std::optional<XmpProperty> x;
    std::optional<XmpProperty> y;
    std::optional<XmpProperty> unit;

    bool HasResolution() const { return x.has_value() && y.has_value(); }
};

// The first occurrence of each property in packet. A value holding markup characters (<, >,
// quotes) is not a value, so two values found never overlap; should two properties find the
// same value (text that is not well-formed XML), none is found.
XmpResolution FindXmpResolution(std::span<const std::uint8_t> packet);

// The number an XMP rational ("300/1") or real ("72", "299.5") stands for; nothing for any
// other text or a zero denominator.
std::optional<double> ParseXmpNumber(std::string_view text);

// The store that found's values make, of the given kind at offset in the file: the unit its
// tiff:ResolutionUnit names (inch when the packet has none, kNone for one that is not a number).
// Nothing when a value is not a number: the caller refuses the file as malformed.
std::optional<ResolutionStore> XmpResolutionStore(const XmpResolution& found, StoreKind kind,
                                                  std::uint64_t offset);

// The edits, with offsets into packet, that give the found properties the new texts (unitText
// only where the packet has a unit), with the padding adjusted as described above.
// growthBytes: how many bytes longer the packet becomes (0 when the padding absorbed it all).
struct XmpEdits {
    std::vector<Edit> edits;
    std::size_t growthBytes = 0;
};
XmpEdits PlanXmpResolution(std::span<const std::uint8_t> packet, const XmpResolution& found,
                           const std::string& xText, const std::string& yText,
                           const std::string& unitText);

}  // namespace bmpdpi::stores::xmp
