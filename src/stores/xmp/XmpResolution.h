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
// tiff:ResolutionUnit of the namespace http://ns.adobe.com/tiff/1.0/, read with an XML parser
// (expat) and bound by the namespace's URI, under any prefix or as the default namespace. A
// property counts where exiftool reports it as XMP-tiff: an element or attribute of the TIFF
// namespace whose ancestors are all RDF syntax (rdf:RDF, rdf:Description) or the x:xmpmeta
// root; its value is the element's text (character and entity references replaced, CDATA
// unwrapped), an attribute's value, or the rdf:value of an rdf:parseType="Resource" element or
// of a nested rdf:Description. Markup that merely holds the text (a comment, a CDATA section,
// a processing instruction, a property of another namespace or nested in a structure) is not
// a property. Every occurrence is found, in every rdf:Description.
//
// Only the bytes of the values are replaced; every other byte stays. A packet keeps its size
// when the new values are longer: the extra bytes come out of the whitespace padding before its
// "<?xpacket end" trailer. When the padding is too short the packet grows by the rest (the
// caller decides whether its container can grow); when the new values are shorter the padding
// grows by the difference (at the end of a packet without a trailer, where whitespace is
// allowed after the root element).
//
// A packet that is not well-formed XML (with namespaces) is refused as malformed. Packets in
// UTF-16 or UTF-32, in an encoding expat does not know, or with a document type declaration
// (which XMP does not use, and which could declare entities) are refused as unsupported.
namespace bmpdpi::stores::xmp {

// The namespace the resolution properties belong to.
inline constexpr std::string_view kTiffNamespace = "http://ns.adobe.com/tiff/1.0/";
// The largest packet read, and the largest a rewrite may make: as large as the largest text a
// PNG's compressed chunk may inflate to (16 MiB), so that each container's own limit (a JPEG
// segment's 64 KiB, a PNG chunk's, a WebP chunk's) is the one that binds.
constexpr std::size_t kMaxXmpPacketBytes = std::size_t{16} << 20;
// Occurrences of the three properties in one packet; writers put one of each.
constexpr std::size_t kMaxXmpResolutionProperties = 256;

enum class XmpPropertyName { kXResolution, kYResolution, kResolutionUnit };

// A property's value: where its bytes lie in the packet and what it says.
struct XmpProperty {
    std::size_t offset = 0;
    // The value as XML reads it (references replaced, CDATA unwrapped), without the whitespace
    // around it.
    std::string text;
    // The bytes the value takes in the packet from offset, all of an element's content or an
    // attribute's value: more than text's when it is written with whitespace, references or
    // CDATA, and then rewritten even when text is the new value; for an empty element
    // (<tiff:XResolution/>), its closing "/>".
    std::size_t rawLength = 0;
    XmpPropertyName name = XmpPropertyName::kXResolution;
    bool isAttribute = false;
    bool isEmptyElement = false;
    // The element whose text the value is (the property's, or its rdf:value's), as written.
    std::string valueElementName;
    // The property's attribute or element name as written ("t:XResolution"), and the byte after
    // it (after the attribute's closing quote, or the element's end tag).
    std::string qualifiedName;
    std::size_t propertyEnd = 0;
};

struct XmpResolution {
    // The first occurrence of each property, the one exiftool reports.
    std::optional<XmpProperty> x;
    std::optional<XmpProperty> y;
    std::optional<XmpProperty> unit;
    // Every occurrence of the three, in packet order.
    std::vector<XmpProperty> all;
    // Where the "<?xpacket end" trailer after the root element begins, when there is one, and
    // where the packet's text ends (before any NUL bytes a writer padded it with).
    std::optional<std::size_t> trailerOffset;
    std::size_t textEnd = 0;
    // The tiff:ResolutionUnit that ImageMagick 6.9 reads from the packet, by its own walk: the
    // last of the first such child element (that name as written, case aside, in any namespace)
    // of each rdf:Description of the x:... root's rdf:RDF, or of that element's children; blank
    // texts passed over. Attributes and deeper elements are not read. Where it is no TIFF
    // property (not in all), PlanXmpResolution writes the unit into it too.
    std::optional<XmpProperty> imageMagickUnit;

    // A packet with only one of XResolution and YResolution has one: readers report it.
    bool HasResolution() const { return x.has_value() || y.has_value(); }
    // A unit that exiftool or ImageMagick reads: a packet with it alone is planned too, as
    // ImageMagick counts the file's other values in it.
    bool HasUnit() const { return unit.has_value() || imageMagickUnit.has_value(); }
};

// The properties of packet, read as described above; packetName names it in the sentence of
// an error ("the XMP packet at offset 20 of the JPEG file \"a.jpg\"").
XmpResolution FindXmpResolution(std::span<const std::uint8_t> packet,
                                std::string_view packetName = "the XMP packet");

// The unit ImageMagick 6.9 takes from found's imageMagickUnit: its first word, one of
// ImageMagick's names of a unit: 1 or Undefined (none), 2 or PixelsPerInch (inch), 3 or
// PixelsPerCentimeter (centimetre), case aside; nothing for any other ("3.0", "+3", "3cm").
// ImageMagick counts the resolution it reads elsewhere in the file in that unit.
std::optional<ResolutionUnit> ImageMagickUnitElement(const XmpResolution& found);

// The number an XMP rational ("300/1", "-72/1") or real ("72", "299.5", "1e308") stands for;
// nothing for any other text, a zero denominator or a value that is not finite. Negative and
// absurd values are numbers: check fails them, set rewrites them.
std::optional<double> ParseXmpNumber(std::string_view text);

// The store that found's values make, of the given kind at offset in the file: the unit its
// tiff:ResolutionUnit names (inch when the packet has none, kNone for one that is not a number);
// a packet with only one of XResolution and YResolution gives that value to both.
// Nothing when a value is not a number: the caller refuses the file as malformed.
std::optional<ResolutionStore> XmpResolutionStore(const XmpResolution& found, StoreKind kind,
                                                  std::uint64_t offset);

// The stores of the occurrences after the first of each property that give another value:
// exiftool lists every occurrence (-a), so each is held to the bounds and compared with the
// first. Each is the first store with that one value in its place ("72/1, a later
// tiff:XResolution"); occurrences that are not numbers are left out (the first's are refused
// by the caller); the same store is given once.
std::vector<ResolutionStore> XmpLaterValueStores(const XmpResolution& found, StoreKind kind,
                                                 std::uint64_t offset);

// The edits, with offsets into packet, that give every occurrence of the found properties the
// new texts (unitText only where the packet has a unit, ImageMagick's unit element included), that
// add the one of XResolution and YResolution a packet lacks beside the other, with the padding
// adjusted as described above. growthBytes: how many bytes longer the packet becomes (0 when the
// padding absorbed it all). Refuses (UnsupportedFormatError) a rewrite that would make the packet
// longer than kMaxXmpPacketBytes, which FindXmpResolution would refuse to read.
struct XmpEdits {
    std::vector<Edit> edits;
    std::size_t growthBytes = 0;
};
XmpEdits PlanXmpResolution(std::span<const std::uint8_t> packet, const XmpResolution& found,
                           const std::string& xText, const std::string& yText,
                           const std::string& unitText,
                           std::string_view packetName = "the XMP packet");

// PlanXmpResolution with the target's values as every container writes its XMP: rationals in
// dots per inch and ResolutionUnit 2, also for a target that prefers centimetres (ImageMagick
// takes an XMP unit with another store's values, which stay per inch where they can).
XmpEdits PlanXmpForTarget(std::span<const std::uint8_t> packet, const XmpResolution& found,
                          const TargetResolution& target,
                          std::string_view packetName = "the XMP packet");

// PlanXmpForTarget with the values per centimetre (ResolutionUnit 3) where inCentimetres: as a
// TIFF's pages hold them, which ImageMagick counts in the packet's unit.
XmpEdits PlanXmpInUnit(std::span<const std::uint8_t> packet, const XmpResolution& found,
                       const TargetResolution& target, bool inCentimetres,
                       std::string_view packetName = "the XMP packet");

}  // namespace bmpdpi::stores::xmp
