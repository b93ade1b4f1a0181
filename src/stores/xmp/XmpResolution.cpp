/*
 * Finds the resolution properties in an XMP packet and plans the byte edits that give them new
 * values. FindXmpResolution screens the packet and runs PacketReader, whose expat handlers keep a
 * stack of open elements and record each property with its decoded text and its raw byte range.
 * XmpResolutionStore, XmpLaterValueStores and ImageMagickUnitElement turn that result into numbers
 * and units, while PlanXmpResolution replaces the ranges and lets the packet's padding absorb the
 * change in length. A result belongs to the bytes it was read from: its offsets fit no other
 * packet.
 */
#include "stores/xmp/XmpResolution.h"

#include "formats/core/Errors.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpFaults.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>

namespace bmpdpi::stores::xmp {

namespace {

constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kMetaNamespace = "adobe:ns:meta/";
// Between a name's namespace URI and its local part in the names expat passes; no XML 1.0
// character, so no URI holds it.
constexpr char kNameSeparator = '\x01';

// XML's four white space characters. std::isspace would depend on the locale and also take form
// feed and vertical tab.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole name must match, letter case included: "xresolution" gives nullopt. The namespace is
// not looked at here; both callers compare it with the TIFF URI before they use the answer.
std::optional<XmpPropertyName> PropertyNameOf(std::string_view localName) {
    if (localName == "XResolution") {
        return XmpPropertyName::kXResolution;
    }
    if (localName == "YResolution") {
        return XmpPropertyName::kYResolution;
    }
    if (localName == "ResolutionUnit") {
        return XmpPropertyName::kResolutionUnit;
    }
    return std::nullopt;
}

std::string_view LocalNameOf(XmpPropertyName name) {
    switch (name) {
        case XmpPropertyName::kXResolution:
            return "XResolution";
        case XmpPropertyName::kYResolution:
            return "YResolution";
        case XmpPropertyName::kResolutionUnit:
            break;
    }
    return "ResolutionUnit";
}

// A name as expat passes it with namespace processing: "uri\x01local", or "local" alone.
struct ExpandedName {
    std::string_view uri;
    std::string_view local;
};

ExpandedName SplitName(std::string_view name) {
    // A name in no namespace has no separator and comes back with an empty uri, so it matches none
    // of the namespaces the reader compares with.
    const std::size_t separator = name.rfind(kNameSeparator);
    if (separator == std::string_view::npos) {
        return ExpandedName{{}, name};
    }
    return ExpandedName{name.substr(0, separator), name.substr(separator + 1)};
}

// One attribute of a start tag as written: its qualified name and where its value lies
// (between the quotes), as offsets into the packet.
struct RawAttribute {
    std::string_view qualifiedName;
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
};

// The attributes of a start tag that expat has found well-formed: name, optional spaces, '=',
// optional spaces, a quoted value without its quote inside.
std::vector<RawAttribute> RawAttributesOf(std::string_view text, std::size_t tagBegin,
                                          std::size_t tagEnd) {
    // Expat passes attribute values decoded and without their positions, so the tag is scanned a
    // second time for the byte ranges that an edit needs. If tiff:XResolution="72/1" starts at
    // byte 100, the name takes 16 bytes, '=' is at 116 and the opening quote at 117, so valueBegin
    // is 118 and valueEnd, the closing quote, is 122.
    std::vector<RawAttribute> attributes;
    std::size_t at = tagBegin + 1;
    const auto skipSpaces = [&] {
        while (at < tagEnd && IsSpace(text[at])) {
            ++at;
        }
    };
    // Passes over the element's own name; what follows it is attributes or the end of the tag.
    while (at < tagEnd && !IsSpace(text[at]) && text[at] != '/' && text[at] != '>') {
        ++at;
    }
    for (;;) {
        skipSpaces();
        if (at >= tagEnd || text[at] == '/' || text[at] == '>') {
            return attributes;
        }
        const std::size_t nameBegin = at;
        while (at < tagEnd && !IsSpace(text[at]) && text[at] != '=') {
            ++at;
        }
        const std::string_view name = text.substr(nameBegin, at - nameBegin);
        skipSpaces();
        ++at;  // '='
        skipSpaces();
        // text[at] is the opening quote, single or double, and the search is for the same
        // character. A '>', a '/' or the other kind of quote inside the value therefore does not
        // end the scan early.
        const std::size_t close = text.find(text[at], at + 1);
        if (close == std::string_view::npos || close >= tagEnd) {
            return attributes;
        }
        attributes.push_back(RawAttribute{name, at + 1, close});
        at = close + 1;
    }
}

// What the reader knows of an open element.
struct Frame {
    std::string qualifiedName;  // as written
    std::size_t tagEnd = 0;     // the byte after its start tag
    bool isEmptyTag = false;
    // It and all its ancestors are RDF syntax or the x:xmpmeta root: a TIFF element inside is a
    // property, a TIFF attribute of it (an rdf:Description) too.
    bool syntaxOnly = false;
    // Inside a property: the property's frame index, and whether the path from the property to
    // here is RDF syntax only (where an rdf:value gives the property's value).
    std::optional<std::size_t> propertyFrame;
    bool valuePath = false;
    // An rdf:value element reached from the property through RDF elements only; when it ends, its
    // content becomes the property's value unless one was found before.
    bool isValueElement = false;
    // A property's own state: its name, whether it has element children, the value an rdf:value
    // gave it.
    std::optional<XmpPropertyName> propertyName;
    // Set by a direct child element. Without an rdf:value it marks a list or structure, and then
    // the text around the children is not taken for the value.
    bool hasChildElement = false;
    std::optional<XmpProperty> valueFound;
    std::string text;  // character data directly inside
    // Where ImageMagick 6.9's own walk of the packet stands (its tree from an x:... root, the
    // root's rdf:RDF, its rdf:Description children, their children, and theirs): the level, and
    // the names of the children it visited so far (the first of each name only).
    int magickLevel = 0;
    // True for a child of rdf:Description that is named tiff:ResolutionUnit in any letter case,
    // and passed on to that element's own children in the walk.
    bool magickUnitNode = false;
    std::vector<std::string> magickChildNames;
};

// The parser is freed on each way out of Read, the throwing ones included.
struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPointer = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// Reads one packet, once: Read moves the result out, so a second call would start from a
// moved-from state. The packet's bytes are only viewed and must outlive the reader. The handlers
// run inside expat's C code, so a fault met there is noted by Stop and thrown by Read after
// XML_Parse has returned.
class PacketReader {
  public:
    PacketReader(std::string_view text, std::string_view packetName)
        : text_(text), packetName_(packetName) {}

    XmpResolution Read();

  private:
    static void OnStartElement(void* data, const XML_Char* name, const XML_Char** attributes);
    static void OnEndElement(void* data, const XML_Char* name);
    static void OnCharacters(void* data, const XML_Char* characters, int length);
    static void OnStartNamespace(void* data, const XML_Char* prefix, const XML_Char* uri);
    static void OnEndNamespace(void* data, const XML_Char* prefix);
    static void OnInstruction(void* data, const XML_Char* target, const XML_Char* content);
    static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int);

    void StartElement(std::string_view name, const XML_Char** attributes);
    void EndElement();
    void AddTiffAttributes(const std::vector<RawAttribute>& raw, const XML_Char** attributes);
    std::optional<XmpProperty> RdfValueAttribute(const std::vector<RawAttribute>& raw,
                                                 const XML_Char** attributes);
    std::optional<std::string_view> UriOfPrefix(std::string_view prefix) const;
    std::optional<std::string_view> DecodedValue(const RawAttribute& raw,
                                                 const XML_Char** attributes) const;
    XmpProperty ContentValue(const Frame& frame, std::size_t contentEnd) const;
    void AddProperty(XmpProperty property);
    void Stop(XmpFault fault, FaultValues values = {});
    void NoteForeignResolution(std::string_view qualifiedName);
    void PlaceInMagickWalk(Frame& frame, Frame* parent) const;
    void NoteMagickUnitValue(const Frame& frame, std::size_t contentEnd);
    std::size_t ByteIndex() const;
    std::size_t ByteCount() const;

    std::string_view text_;
    std::string packetName_;
    // Borrowed from the owner inside Read and dangling once Read returns; the methods that use it
    // are meant for the time the parse is running.
    XML_Parser parser_ = nullptr;
    // The open elements, root first. A property's frame is remembered by index, not by pointer,
    // because push_back may move the frames.
    std::vector<Frame> frames_;
    // For each prefix the URIs declared by the open elements, the innermost last. It is needed
    // because the raw attributes carry prefixes while expat reports names by URI.
    std::map<std::string, std::vector<std::string>, std::less<>> bindings_;
    XmpResolution found_;
    std::optional<XmpFault> fault_;
    FaultValues faultValues_;
    std::string foreignResolution_;  // the first XResolution or YResolution of another namespace
};

std::size_t PacketReader::ByteIndex() const {
    return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
}

std::size_t PacketReader::ByteCount() const {
    return static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
}

void PacketReader::Stop(XmpFault fault, FaultValues values) {
    // The first fault wins. Expat may still deliver a few callbacks after XML_StopParser, such as
    // the end of an empty element, and a fault met in one of them must not replace the cause.
    if (!fault_) {
        fault_ = fault;
        faultValues_ = std::move(values);
    }
    // XML_FALSE makes the stop final rather than a pause, and XML_Parse then returns an error
    // status.
    XML_StopParser(parser_, XML_FALSE);
}

std::optional<std::string_view> PacketReader::UriOfPrefix(std::string_view prefix) const {
    const auto binding = bindings_.find(prefix);
    if (binding == bindings_.end() || binding->second.empty()) {
        return std::nullopt;
    }
    // The innermost declaration hides the outer ones. The view points into bindings_, so it holds
    // only until the declarations of that prefix change.
    return std::string_view(binding->second.back());
}

std::optional<std::string_view> PacketReader::DecodedValue(const RawAttribute& raw,
                                                           const XML_Char** attributes) const {
    const std::size_t colon = raw.qualifiedName.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;  // an attribute without a prefix has no namespace
    }
    const std::optional<std::string_view> uri = UriOfPrefix(raw.qualifiedName.substr(0, colon));
    if (!uri) {
        return std::nullopt;
    }
    const std::string_view local = raw.qualifiedName.substr(colon + 1);
    // Expat's list alternates names and values and ends with a null name. The match goes by URI
    // and local part, since expat has already replaced the prefix. The value found has its
    // character references resolved and lives only as long as the start tag's callback, so the
    // callers copy it.
    for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
        const ExpandedName name = SplitName(attribute[0]);
        if (name.uri == *uri && name.local == local) {
            return std::string_view(attribute[1]);
        }
    }
    return std::nullopt;
}

void PacketReader::AddProperty(XmpProperty property) {
    // Tested before the push, so the list never grows past the limit. PlanXmpResolution tests the
    // same limit before it adds a missing partner, or the rewritten packet would be refused here
    // on the next read.
    if (found_.all.size() >= kMaxXmpResolutionProperties) {
        Stop(XmpFault::kTooManyProperties,
             {.offset = ByteIndex(), .limit = kMaxXmpResolutionProperties});
        return;
    }
    found_.all.push_back(std::move(property));
}

// exiftool reports a property named XResolution or YResolution in any namespace (exif:,
// photoshop:, one of a writer's own) as the file's XResolution, before a JFIF's, where the
// packet has no TIFF one: such a packet is a store this program does not write, and must not
// pass for a packet without a resolution.
void PacketReader::NoteForeignResolution(std::string_view qualifiedName) {
    const std::size_t colon = qualifiedName.find(':');
    const std::string_view local =
        colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
    // The first name is kept for the fault's message. Whether it matters is decided in Read, since
    // a TIFF property may still follow.
    if ((local == "XResolution" || local == "YResolution") && foreignResolution_.empty()) {
        foreignResolution_ = std::string(qualifiedName);
    }
}

void PacketReader::AddTiffAttributes(const std::vector<RawAttribute>& raw,
                                     const XML_Char** attributes) {
    for (const RawAttribute& attribute : raw) {
        const std::size_t colon = attribute.qualifiedName.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // Namespace declarations such as xmlns:tiff take this branch too: the raw scan lists them
        // like other attributes, no binding exists for the prefix xmlns, and an empty optional
        // differs from the TIFF URI.
        if (UriOfPrefix(attribute.qualifiedName.substr(0, colon)) != kTiffNamespace) {
            NoteForeignResolution(attribute.qualifiedName);
            continue;
        }
        const auto name = PropertyNameOf(attribute.qualifiedName.substr(colon + 1));
        const auto value = DecodedValue(attribute, attributes);
        if (!name || !value) {
            continue;
        }
        XmpProperty property;
        // The range covers the value as written between the quotes, while text below is decoded
        // and trimmed for parsing. Spaces or character references in the value are thus replaced
        // along with it.
        property.offset = attribute.valueBegin;
        property.rawLength = attribute.valueEnd - attribute.valueBegin;
        property.text = std::string(Trim(*value));
        property.name = *name;
        property.isAttribute = true;
        property.qualifiedName = std::string(attribute.qualifiedName);
        // One past the closing quote, the first place where another attribute can be written.
        property.propertyEnd = attribute.valueEnd + 1;
        AddProperty(std::move(property));
    }
}

std::optional<XmpProperty> PacketReader::RdfValueAttribute(const std::vector<RawAttribute>& raw,
                                                           const XML_Char** attributes) {
    // The property's name, qualified name and end stay unset here: the attribute may sit on an RDF
    // element inside the property, and EndElement fills them in from the property's own frame.
    for (const RawAttribute& attribute : raw) {
        const std::size_t colon = attribute.qualifiedName.find(':');
        if (colon == std::string_view::npos ||
            attribute.qualifiedName.substr(colon + 1) != "value" ||
            UriOfPrefix(attribute.qualifiedName.substr(0, colon)) != kRdfNamespace) {
            continue;
        }
        if (const auto value = DecodedValue(attribute, attributes)) {
            XmpProperty property;
            property.offset = attribute.valueBegin;
            property.rawLength = attribute.valueEnd - attribute.valueBegin;
            property.text = std::string(Trim(*value));
            property.isAttribute = true;
            return property;
        }
    }
    return std::nullopt;
}

void PacketReader::StartElement(std::string_view name, const XML_Char** attributes) {
    // In this callback expat's byte index is at the tag's '<' and its byte count spans the whole
    // tag, so their sum is the first byte of the content.
    const std::size_t tagBegin = ByteIndex();
    Frame frame;
    frame.tagEnd = tagBegin + ByteCount();
    // Only an empty-element tag has '/' just before its '>'; a last attribute would put its
    // closing quote there.
    frame.isEmptyTag = frame.tagEnd >= tagBegin + 2 && text_[frame.tagEnd - 2] == '/';
    std::size_t nameEnd = tagBegin + 1;
    while (nameEnd < frame.tagEnd && !IsSpace(text_[nameEnd]) && text_[nameEnd] != '/' &&
           text_[nameEnd] != '>') {
        ++nameEnd;
    }
    frame.qualifiedName = std::string(text_.substr(tagBegin + 1, nameEnd - tagBegin - 1));
    const ExpandedName expanded = SplitName(name);
    const bool isRdf = expanded.uri == kRdfNamespace;
    const std::vector<RawAttribute> raw = RawAttributesOf(text_, tagBegin, frame.tagEnd);
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    // One element of another namespace turns this off for everything below it. Under x:xmpmeta,
    // rdf:RDF and rdf:Description it stays true, but a TIFF element nested inside, say, a history
    // entry of another schema does not describe this picture and is no property.
    frame.syntaxOnly =
        (parent == nullptr || parent->syntaxOnly) && (isRdf || expanded.uri == kMetaNamespace);
    // Tested first: whatever lies inside a property belongs to its value, so a TIFF element there
    // does not open a property of its own.
    if (parent != nullptr && parent->propertyFrame) {
        frame.propertyFrame = parent->propertyFrame;
        frame.valuePath = parent->valuePath && isRdf;
        frame.isValueElement = frame.valuePath && expanded.local == "value";
        if (parent->propertyName) {
            parent->hasChildElement = true;
        }
    } else if (parent != nullptr && parent->syntaxOnly && expanded.uri == kTiffNamespace) {
        frame.propertyName = PropertyNameOf(expanded.local);
        if (frame.propertyName) {
            // The index this frame will have once push_back at the end of the method has run.
            frame.propertyFrame = frames_.size();
            frame.valuePath = true;
        }
    } else if (parent != nullptr && parent->syntaxOnly && !isRdf) {
        NoteForeignResolution(frame.qualifiedName);
    }
    // If the property is this very element, it is not on the stack yet and its index equals
    // frames_.size(), so the local frame is used. The reference must not be used after push_back.
    Frame& property = frame.propertyFrame && *frame.propertyFrame < frames_.size()
                          ? frames_[*frame.propertyFrame]
                          : frame;
    // Looks for rdf:value written as an attribute, on the property itself or on an RDF element
    // inside it. The first value found stays.
    if (frame.valuePath && !frame.isValueElement && !property.valueFound) {
        property.valueFound = RdfValueAttribute(raw, attributes);
    }
    if (frame.syntaxOnly && isRdf && expanded.local == "Description") {
        AddTiffAttributes(raw, attributes);
    }
    // Has to come before the push: parent points into frames_, which may reallocate, and frame is
    // moved from.
    PlaceInMagickWalk(frame, parent);
    frames_.push_back(std::move(frame));
}

XmpProperty PacketReader::ContentValue(const Frame& frame, std::size_t contentEnd) const {
    XmpProperty property;
    property.text = std::string(Trim(frame.text));
    property.valueElementName = frame.qualifiedName;
    if (frame.isEmptyTag) {
        // An empty tag has no content to replace, so the range is its last two bytes, "/>".
        // PlanXmpResolution puts '>', the value and an end tag in their place, for which it needs
        // valueElementName.
        property.offset = frame.tagEnd - 2;
        property.rawLength = 2;
        property.isEmptyElement = true;
        return property;
    }
    // The whole content, whitespace included: exiftool reads " 72/1 " as that text, no number.
    property.offset = frame.tagEnd;
    property.rawLength = contentEnd - frame.tagEnd;
    return property;
}

void PacketReader::EndElement() {
    const std::size_t count = ByteCount();
    // The frame is taken off the stack first; the enclosing property, if there is one, keeps its
    // index below.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    // An empty-element tag ends where it begins: expat reports no bytes for its end.
    const std::size_t contentEnd = count == 0 ? frame.tagEnd : ByteIndex();
    const std::size_t elementEnd = count == 0 ? frame.tagEnd : ByteIndex() + count;
    // Called for every element, property or not, because ImageMagick goes by names as written and
    // not by namespaces.
    NoteMagickUnitValue(frame, contentEnd);
    if (frame.isValueElement && frame.propertyFrame && *frame.propertyFrame < frames_.size()) {
        Frame& property = frames_[*frame.propertyFrame];
        if (!property.valueFound) {
            property.valueFound = ContentValue(frame, contentEnd);
        }
    }
    if (!frame.propertyName) {
        return;
    }
    std::optional<XmpProperty> value = std::move(frame.valueFound);
    // An rdf:value found earlier takes precedence; the element's own text counts only when it has
    // no child elements. An XResolution holding an rdf:Seq has a child and no rdf:value, so value
    // stays empty and the packet is refused below.
    if (!value && !frame.hasChildElement) {
        value = ContentValue(frame, contentEnd);
    }
    if (!value) {
        // exiftool reads the item of an rdf:Seq, rdf:Bag or rdf:Alt (or a structure's fields)
        // as the property's value; left unread, the packet would pass for one without it.
        Stop(XmpFault::kListOrStructure,
             {.offset = ByteIndex(), .detail = std::string(frame.qualifiedName)});
        return;
    }
    if (value) {
        // These three come from the property element, also when the value was found in an
        // rdf:value inside it. valueElementName keeps the name of the element that holds the
        // content.
        value->name = *frame.propertyName;
        value->qualifiedName = frame.qualifiedName;
        value->propertyEnd = elementEnd;
        AddProperty(std::move(*value));
    }
}

// ImageMagick 6.9 parses the packet from its first "<x" with a tree of its own and makes a
// property of the first child of each name of every rdf:Description of the root's first
// rdf:RDF, keyed by its name as written, case aside (any namespace): a child without elements
// gives its text, one with elements each of its children's text (the first of each name); a
// blank text is passed over and a later value replaces an earlier. Its tiff:ResolutionUnit is
// the unit ImageMagick counts the file's resolution in (magickLevel 1 to 5 below).
void PacketReader::PlaceInMagickWalk(Frame& frame, Frame* parent) const {
    // In the usual packet x:xmpmeta gets level 1, rdf:RDF 2, rdf:Description 3,
    // tiff:ResolutionUnit 4 and an element inside that 5. Level 0 means outside the walk, and
    // since a parent at 0 returns early, everything below it stays outside too.
    if (parent == nullptr) {
        frame.magickLevel = frame.qualifiedName.starts_with('x') ? 1 : 0;
        return;
    }
    const int level = parent->magickLevel;
    if (level == 0 || level >= 5) {
        return;
    }
    std::vector<std::string>& seen = parent->magickChildNames;
    if (std::find(seen.begin(), seen.end(), frame.qualifiedName) != seen.end()) {
        return;  // the tree's walk of siblings passes the later ones of a name
    }
    if ((level == 1 && frame.qualifiedName != "rdf:RDF") ||
        (level == 2 && frame.qualifiedName != "rdf:Description")) {
        return;
    }
    if (level != 2) {
        seen.push_back(frame.qualifiedName);  // rdf:RDF once; every rdf:Description is read
    }
    frame.magickLevel = level + 1;
    const auto equalsIgnoringCase = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char l, char r) {
                   return std::tolower(static_cast<unsigned char>(l)) ==
                          std::tolower(static_cast<unsigned char>(r));
               });
    };
    // Decided once, at the children of rdf:Description; one level down the answer is inherited, so
    // that the elements inside a unit count whatever their names are.
    frame.magickUnitNode = level == 3
                               ? equalsIgnoringCase(frame.qualifiedName, "tiff:ResolutionUnit")
                               : parent->magickUnitNode;
}

void PacketReader::NoteMagickUnitValue(const Frame& frame, std::size_t contentEnd) {
    // PlaceInMagickWalk notes the name of each child of a level 4 element, so an empty list means
    // that it had no child elements.
    const bool leafOfDescription = frame.magickLevel == 4 && frame.magickChildNames.empty();
    if (!frame.magickUnitNode || (frame.magickLevel != 5 && !leafOfDescription) ||
        Trim(frame.text).empty()) {
        return;
    }
    // Assigned without looking at an earlier value, so the last one that is not blank remains, as
    // in ImageMagick.
    found_.imageMagickUnit = ContentValue(frame, contentEnd);
    found_.imageMagickUnit->name = XmpPropertyName::kResolutionUnit;
    found_.imageMagickUnit->qualifiedName = frame.qualifiedName;
}

void PacketReader::OnStartElement(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<PacketReader*>(data)->StartElement(name, attributes);
}

void PacketReader::OnEndElement(void* data, const XML_Char*) {
    static_cast<PacketReader*>(data)->EndElement();
}

void PacketReader::OnCharacters(void* data, const XML_Char* characters, int length) {
    auto* reader = static_cast<PacketReader*>(data);
    if (!reader->frames_.empty()) {
        // Expat may split one run of text over several calls, for instance at a line break or a
        // character reference, so the pieces are appended.
        reader->frames_.back().text.append(characters, static_cast<std::size_t>(length));
    }
}

void PacketReader::OnStartNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto* reader = static_cast<PacketReader*>(data);
    // Expat reports an element's declarations before its start tag, so a prefix declared on an
    // rdf:Description already resolves for that element's own attributes. A null uri is pushed as
    // well, which keeps the pops in OnEndNamespace in step.
    reader->bindings_[prefix != nullptr ? prefix : ""].emplace_back(uri != nullptr ? uri : "");
}

void PacketReader::OnEndNamespace(void* data, const XML_Char* prefix) {
    auto* reader = static_cast<PacketReader*>(data);
    std::vector<std::string>& uris = reader->bindings_[prefix != nullptr ? prefix : ""];
    if (!uris.empty()) {
        uris.pop_back();
    }
}

void PacketReader::OnInstruction(void* data, const XML_Char* target, const XML_Char* content) {
    auto* reader = static_cast<PacketReader*>(data);
    // No element is open before the root either, where the opening xpacket instruction stands; its
    // content starts with "begin", so the test for "end" tells the two apart.
    if (reader->frames_.empty() && std::string_view(target) == "xpacket" &&
        std::string_view(content).starts_with("end")) {
        // The offset of the instruction's first byte. The padding lies just before it.
        reader->found_.trailerOffset = reader->ByteIndex();
    }
}

void PacketReader::OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* reader = static_cast<PacketReader*>(data);
    // Without a document type the packet can declare no entities, so elements cannot come from
    // replacement text and the offsets expat reports are those of the elements' own bytes.
    reader->Stop(XmpFault::kDocumentType, {.offset = reader->ByteIndex()});
}

XmpResolution PacketReader::Read() {
    // With namespace processing on, expat joins URI and local part with this separator, which
    // SplitName relies on. The null encoding leaves the choice to the packet's byte order mark or
    // XML declaration, UTF-8 being the default.
    const ParserPointer parser(XML_ParserCreateNS(nullptr, kNameSeparator));
    if (!parser) {
        throw std::bad_alloc();
    }
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(parser_, OnCharacters);
    XML_SetNamespaceDeclHandler(parser_, OnStartNamespace, OnEndNamespace);
    XML_SetProcessingInstructionHandler(parser_, OnInstruction);
    XML_SetStartDoctypeDeclHandler(parser_, OnDoctype);
    // The zero bytes after the packet's text are already cut off here, so padding is later sought
    // before them.
    found_.textEnd = text_.size();
    const XML_Status status =
        XML_Parse(parser_, text_.data(), static_cast<int>(text_.size()), XML_TRUE);
    // Must come before the status tests: a stop by a handler also makes XML_Parse fail, and the
    // packet would be reported as not well-formed instead of by its real fault.
    if (fault_) {
        ThrowFaultAbout(kXmpFaults, *fault_, packetName_, std::move(faultValues_));
    }
    // Judged only after a complete parse, when it is certain that no TIFF property follows.
    if (status == XML_STATUS_OK && found_.all.empty() && !foreignResolution_.empty()) {
        ThrowFaultAbout(kXmpFaults, XmpFault::kForeignResolution, packetName_,
                        {.detail = foreignResolution_});
    }
    if (status != XML_STATUS_OK) {
        const XML_Error error = XML_GetErrorCode(parser_);
        ThrowFaultAbout(kXmpFaults,
                        error == XML_ERROR_UNKNOWN_ENCODING ? XmpFault::kUnknownEncoding
                                                            : XmpFault::kNotWellFormed,
                        packetName_,
                        {.offset = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_)),
                         .detail = XML_ErrorString(error)});
    }
    // The first property of each name becomes the value that counts; all keeps every one for
    // rewriting. With XResolution 72/1 and later 300/1, x is 72/1 and all holds both.
    for (const XmpProperty& property : found_.all) {
        std::optional<XmpProperty>& first =
            property.name == XmpPropertyName::kXResolution   ? found_.x
            : property.name == XmpPropertyName::kYResolution ? found_.y
                                                             : found_.unit;
        if (!first) {
            first = property;
        }
    }
    return std::move(found_);
}

// The whole text must be a decimal integer: "72 ", "+72" and "72.5" give nullopt, as does a number
// beyond 64 bits, for which from_chars reports an error.
std::optional<double> ParseWhole(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

}  // namespace

XmpResolution FindXmpResolution(std::span<const std::uint8_t> packet, std::string_view packetName) {
    // Tested before any other work, so that an oversized packet is never parsed.
    if (packet.size() > kMaxXmpPacketBytes) {
        ThrowFaultAbout(kXmpFaults, XmpFault::kTooLarge, packetName,
                        {.value = packet.size(), .limit = kMaxXmpPacketBytes});
    }
    // A zero byte is no XML character, and expat would take zeros after the root for an error.
    // Only the end is trimmed, so offsets into text are also offsets into packet.
    std::size_t textEnd = packet.size();
    while (textEnd > 0 && packet[textEnd - 1] == 0) {
        --textEnd;
    }
    // ASCII text such as '<' has a zero byte beside it in UTF-16 and UTF-32, which shows these
    // encodings without a byte order mark; the other two tests find the mark itself, FE FF or FF
    // FE.
    if (packet.size() >= 2 &&
        (packet[0] == 0 || packet[1] == 0 || (packet[0] == 0xFE && packet[1] == 0xFF) ||
         (packet[0] == 0xFF && packet[1] == 0xFE))) {
        ThrowFaultAbout(kXmpFaults, XmpFault::kWideEncoding, packetName);
    }
    const std::string_view text(reinterpret_cast<const char*>(packet.data()), textEnd);
    // An empty text is not caught earlier: expat finds no root element in it, and it is refused as
    // not well-formed.
    return PacketReader(text, packetName).Read();
}

// Reads a TIFF rational or a plain decimal: "72/1" gives 72, "11811/100" gives 118.11 and "300.5"
// gives 300.5. With a slash both sides must be whole numbers, so "72.5/1" and "1/2/3" give
// nullopt, and so does a zero denominator. Negative numbers and zero pass; judging them is left to
// the caller.
std::optional<double> ParseXmpNumber(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        const auto numerator = ParseWhole(text.substr(0, slash));
        const auto denominator = ParseWhole(text.substr(slash + 1));
        if (!numerator || !denominator || *denominator == 0) {
            return std::nullopt;
        }
        return *numerator / *denominator;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "inf" and "nan", which the isfinite test turns away.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

namespace {

std::vector<std::uint8_t> BytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The property that a packet with only partner of XResolution and YResolution lacks, written
// right after partner: an attribute beside it, or an element declaring the namespace itself
// (the partner's prefix may be declared on the partner alone).
Edit MissingPartner(const XmpProperty& partner, XmpPropertyName name, const std::string& value) {
    const std::size_t colon = partner.qualifiedName.find(':');
    // A partner without a prefix is an element under a default TIFF namespace; the new element
    // then gets no prefix and a plain xmlns declaration.
    const std::string prefix =
        colon == std::string::npos ? std::string() : partner.qualifiedName.substr(0, colon);
    const std::string qualifiedName =
        (prefix.empty() ? std::string() : prefix + ":") + std::string(LocalNameOf(name));
    std::string text;
    if (partner.isAttribute) {
        text = " " + qualifiedName + "=\"" + value + "\"";
    } else {
        text = "<" + qualifiedName + " xmlns" + (prefix.empty() ? "" : ":" + prefix) + "=\"" +
               std::string(kTiffNamespace) + "\">" + value + "</" + qualifiedName + ">";
    }
    // A removed length of 0 makes this a pure insertion.
    return Edit{partner.propertyEnd, 0, BytesOf(text)};
}

}  // namespace

// Turns the three texts into edits against the original packet: all offsets refer to the bytes
// before any edit. The texts are written without escaping, so they must hold no markup characters;
// PlanXmpInUnit passes numbers and a slash. The packet must be the one found was read from.
XmpEdits PlanXmpResolution(std::span<const std::uint8_t> packet, const XmpResolution& found,
                           const std::string& xText, const std::string& yText,
                           const std::string& unitText, std::string_view packetName) {
    const std::string_view text(reinterpret_cast<const char*>(packet.data()), packet.size());
    const auto valueFor = [&](XmpPropertyName name) -> const std::string& {
        return name == XmpPropertyName::kXResolution   ? xText
               : name == XmpPropertyName::kYResolution ? yText
                                                       : unitText;
    };
    XmpEdits result;
    std::int64_t sizeChange = 0;
    std::size_t lastValueEnd = 0;
    // Keeps two running facts beside the list: how far the last touched byte reaches, below which
    // no padding may be taken, and the signed sum of the length changes. "72/1" becoming
    // "11811/100" adds 5.
    const auto add = [&](Edit edit) {
        lastValueEnd = std::max(lastValueEnd, static_cast<std::size_t>(edit.offset) +
                                                  static_cast<std::size_t>(edit.removedLength));
        sizeChange += static_cast<std::int64_t>(edit.bytes.size()) -
                      static_cast<std::int64_t>(edit.removedLength);
        result.edits.push_back(std::move(edit));
    };
    for (const XmpProperty& property : found.all) {
        // Properties that need no edit count too, so that padding is never cut from within or
        // before a value.
        lastValueEnd = std::max(lastValueEnd, property.offset + property.rawLength);
        const std::string& value = valueFor(property.name);
        if (property.isEmptyElement) {
            // Compares the bytes as written, not the decoded text, so " 72/1 " is rewritten even
            // when the new value is "72/1".
            add(Edit{property.offset, property.rawLength,
                     BytesOf(">" + value + "</" + property.valueElementName + ">")});
        } else if (text.substr(property.offset, property.rawLength) != value) {
            add(Edit{property.offset, property.rawLength, BytesOf(value)});
        }
    }
    // ImageMagick's unit element where it is no TIFF property (the prefix tiff bound to another
    // namespace, the name in other letter case): it counts the values written in it too.
    if (const std::optional<XmpProperty>& magick = found.imageMagickUnit;
        magick && std::none_of(found.all.begin(), found.all.end(), [&](const XmpProperty& each) {
            return each.offset == magick->offset;
        })) {
        lastValueEnd = std::max(lastValueEnd, magick->offset + magick->rawLength);
        if (text.substr(magick->offset, magick->rawLength) != unitText) {
            add(Edit{magick->offset, magick->rawLength, BytesOf(unitText)});
        }
    }
    // Only a packet with exactly one of the two gets a partner, so only then does the limit
    // matter.
    if (found.x.has_value() != found.y.has_value() &&
        found.all.size() >= kMaxXmpResolutionProperties) {
        ThrowFaultAbout(kXmpFaults, XmpFault::kNoRoomForPartner, packetName,
                        {.value = found.all.size()});
    }
    // With neither of them present nothing is inserted here; existing ResolutionUnit values are
    // still rewritten above.
    if (found.x && !found.y) {
        add(MissingPartner(*found.x, XmpPropertyName::kYResolution, yText));
    } else if (found.y && !found.x) {
        add(MissingPartner(*found.y, XmpPropertyName::kXResolution, xText));
    }
    // Edits were added property by property, then the ImageMagick unit and the partner, so they
    // may be out of order. The padding edit below can be appended unsorted, since its offset is
    // never less than lastValueEnd.
    std::sort(result.edits.begin(), result.edits.end(),
              [](const Edit& a, const Edit& b) { return a.offset < b.offset; });

    const std::size_t textEnd = std::min(found.textEnd, text.size());
    // The trailer marks the end of the padding only if it lies behind every value and inside the
    // text; otherwise the end of the text is used.
    const std::size_t paddingEnd = found.trailerOffset && *found.trailerOffset >= lastValueEnd &&
                                           *found.trailerOffset <= textEnd
                                       ? *found.trailerOffset
                                       : textEnd;
    std::size_t paddingBegin = paddingEnd;
    // Walks back over white space but stops at the last value.
    while (paddingBegin > lastValueEnd && IsSpace(text[paddingBegin - 1])) {
        --paddingBegin;
    }
    // Growth is paid from the spaces at the end of the padding. If the values grow by 5 bytes and
    // 3 spaces are there, 3 are removed and growthBytes is 2; with 5 or more, the packet keeps its
    // length and growthBytes stays 0.
    if (sizeChange > 0) {
        const std::size_t wanted = static_cast<std::size_t>(sizeChange);
        const std::size_t taken = std::min(wanted, paddingEnd - paddingBegin);
        if (taken > 0) {
            result.edits.push_back(Edit{paddingEnd - taken, taken, {}});
        }
        result.growthBytes = wanted - taken;
    } else if (sizeChange < 0) {
        // Shrinking is made up with spaces, so the packet keeps its length and what follows it
        // need not move.
        result.edits.push_back(Edit{paddingEnd, 0,
                                    std::vector<std::uint8_t>(static_cast<std::size_t>(-sizeChange),
                                                              static_cast<std::uint8_t>(' '))});
    }
    // Keeps the result readable: FindXmpResolution refuses a packet above the same limit. Zero
    // bytes after the text count as well.
    if (packet.size() + result.growthBytes > kMaxXmpPacketBytes) {
        ThrowFaultAbout(kXmpFaults, XmpFault::kWouldGrowPastLimit, packetName,
                        {.value = packet.size() + result.growthBytes, .limit = kMaxXmpPacketBytes});
    }
    return result;
}

std::optional<ResolutionUnit> ImageMagickUnitElement(const XmpResolution& found) {
    if (!found.imageMagickUnit) {
        return std::nullopt;
    }
    // ImageMagick takes the first word (after spaces, commas or bars) for one of its names of
    // a unit, case aside, also with '-' or '_' inside: "3", "PixelsPerCentimeter".
    const std::string_view text = found.imageMagickUnit->text;
    const auto isSeparator = [](char c) { return IsSpace(c) || c == ',' || c == '|'; };
    std::size_t begin = 0;
    while (begin < text.size() && isSeparator(text[begin])) {
        ++begin;
    }
    std::string word;
    for (std::size_t at = begin; at < text.size() && !isSeparator(text[at]); ++at) {
        // A '-' or '_' is dropped unless it opens the word: "Pixels-Per-Inch" becomes
        // "pixelsperinch", while "-2" stays as it is and matches no unit. Blank text leaves an
        // empty word and ends in nullopt too.
        if (at == begin || (text[at] != '-' && text[at] != '_')) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        }
    }
    if (word == "1" || word == "undefined") {
        return ResolutionUnit::kNone;
    }
    if (word == "2" || word == "pixelsperinch") {
        return ResolutionUnit::kInch;
    }
    if (word == "3" || word == "pixelspercentimeter") {
        return ResolutionUnit::kCentimetre;
    }
    return std::nullopt;
}

std::optional<ResolutionStore> XmpResolutionStore(const XmpResolution& found, StoreKind kind,
                                                  std::uint64_t offset) {
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    // If only one axis is given, it stands for both: a lone XResolution of 300 gives 300 x 300.
    // HasResolution must be false when both are absent, or an empty optional would be read here.
    const XmpProperty& xProperty = found.x ? *found.x : *found.y;
    const XmpProperty& yProperty = found.y ? *found.y : *found.x;
    const std::optional<double> x = ParseXmpNumber(xProperty.text);
    const std::optional<double> y = ParseXmpNumber(yProperty.text);
    // One unreadable axis is enough to report no store at all, rather than half of one.
    if (!x || !y) {
        return std::nullopt;
    }
    ResolutionStore store;
    store.kind = kind;
    store.offset = offset;
    store.x = *x;
    store.y = *y;
    // Inches are assumed when the packet has no ResolutionUnit; a unit that is present but
    // unreadable gives kNone below.
    store.unit = tiff::StoreUnitOf(tiff::kUnitInch);
    if (found.unit) {
        const std::optional<double> unit = ParseXmpNumber(found.unit->text);
        // The range is tested before the cast, because converting a double that does not fit into
        // 16 bits is undefined.
        store.unit = unit && *unit >= 0 && *unit <= 0xFFFF
                         ? tiff::StoreUnitOf(static_cast<std::uint16_t>(*unit))
                         : ResolutionUnit::kNone;
    }
    const auto textOf = [](const std::optional<XmpProperty>& property) {
        return property ? property->text : std::string("absent");
    };
    store.rawText =
        textOf(found.x) + " x " + textOf(found.y) + ", ResolutionUnit " + textOf(found.unit);
    return store;
}

// Reports values that repeat a property name and disagree with the first one, for readers that
// take a later value. Each result is the first store with a single value exchanged: X 72, Y 72 and
// a later X of 300 give one extra store, 300 x 72. Without a readable first store the list is
// empty.
std::vector<ResolutionStore> XmpLaterValueStores(const XmpResolution& found, StoreKind kind,
                                                 std::uint64_t offset) {
    const std::optional<ResolutionStore> first = XmpResolutionStore(found, kind, offset);
    std::vector<ResolutionStore> stores;
    if (!first) {
        return stores;
    }
    for (const XmpProperty& property : found.all) {
        const std::optional<XmpProperty>& firstOfName =
            property.name == XmpPropertyName::kXResolution   ? found.x
            : property.name == XmpPropertyName::kYResolution ? found.y
                                                             : found.unit;
        const std::optional<double> value = ParseXmpNumber(property.text);
        // Equal offsets mean that this is the first value itself, already part of the first store;
        // text that is no number is passed over.
        if (!value || (firstOfName && firstOfName->offset == property.offset)) {
            continue;
        }
        ResolutionStore store = *first;
        if (property.name == XmpPropertyName::kXResolution) {
            store.x = *value;
        } else if (property.name == XmpPropertyName::kYResolution) {
            store.y = *value;
        } else {
            store.unit = *value >= 0 && *value <= 0xFFFF
                             ? tiff::StoreUnitOf(static_cast<std::uint16_t>(*value))
                             : ResolutionUnit::kNone;
        }
        const auto same = [&](const ResolutionStore& other) {
            return other.x == store.x && other.y == store.y && other.unit == store.unit;
        };
        // A repeat that changes nothing, or gives a combination already listed, adds no store.
        if (same(*first) || std::any_of(stores.begin(), stores.end(), same)) {
            continue;
        }
        store.rawText = property.text + ", a later tiff:" + std::string(LocalNameOf(property.name));
        stores.push_back(std::move(store));
    }
    return stores;
}

XmpEdits PlanXmpInUnit(std::span<const std::uint8_t> packet, const XmpResolution& found,
                       const TargetResolution& target, bool inCentimetres,
                       std::string_view packetName) {
    // One call supplies the numbers and the unit together, so the unit text written always fits
    // the two rationals.
    const tiff::ResolutionValues values = tiff::ValuesForTarget(target, inCentimetres);
    const auto text = [](tiff::Rational value) {
        return std::to_string(value.numerator) + "/" + std::to_string(value.denominator);
    };
    return PlanXmpResolution(packet, found, text(values.x), text(values.y),
                             std::to_string(values.unit), packetName);
}

// The usual entry point: the values are not asked for in centimetres.
XmpEdits PlanXmpForTarget(std::span<const std::uint8_t> packet, const XmpResolution& found,
                          const TargetResolution& target, std::string_view packetName) {
    return PlanXmpInUnit(packet, found, target, false, packetName);
}

}  // namespace bmpdpi::stores::xmp
