#include "stores/xmp/XmpResolution.h"

#include "stores/tiff/ResolutionValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace bmpdpi::stores::xmp {

namespace {

constexpr std::string_view kNamespaceDeclaration = "xmlns:";
constexpr std::string_view kPacketTrailer = "<?xpacket end";

std::string_view TextOf(std::span<const std::uint8_t> packet) {
    return std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size());
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Characters of an XML name as XMP writers use them (ASCII letters, digits, '-', '_', '.').
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

std::size_t SkipSpaces(std::string_view text, std::size_t at) {
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    return at;
}

// The value of a quoted attribute value starting at at (the quote), as [begin, end).
std::optional<std::pair<std::size_t, std::size_t>> QuotedValue(std::string_view text,
                                                               std::size_t at) {
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
        return std::nullopt;
    }
    const std::size_t close = text.find(text[at], at + 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return std::make_pair(at + 1, close);
}

// Every prefix the packet binds to the TIFF namespace.
std::vector<std::string> TiffPrefixes(std::string_view text) {
    std::vector<std::string> prefixes;
    for (std::size_t at = text.find(kNamespaceDeclaration);
         at != std::string_view::npos && prefixes.size() < kMaxTiffPrefixes;
         at = text.find(kNamespaceDeclaration, at + 1)) {
        const std::size_t nameBegin = at + kNamespaceDeclaration.size();
        std::size_t nameEnd = nameBegin;
        while (nameEnd < text.size() && IsNameChar(text[nameEnd])) {
            ++nameEnd;
        }
        std::size_t next = SkipSpaces(text, nameEnd);
        if (nameEnd == nameBegin || next >= text.size() || text[next] != '=') {
            continue;
        }
        const auto value = QuotedValue(text, SkipSpaces(text, next + 1));
        if (value && text.substr(value->first, value->second - value->first) == kTiffNamespace) {
            prefixes.emplace_back(text.substr(nameBegin, nameEnd - nameBegin));
        }
    }
    return prefixes;
}

// The trimmed text in [begin, end) as a property, or nothing when it is empty.
std::optional<XmpProperty> Trimmed(std::string_view text, std::size_t begin, std::size_t end) {
    while (begin < end && IsSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && IsSpace(text[end - 1])) {
        --end;
    }
    if (begin == end ||
        text.substr(begin, end - begin).find_first_of("<>\"'") != std::string_view::npos) {
        return std::nullopt;
    }
    return XmpProperty{begin, std::string(text.substr(begin, end - begin))};
}

// The value of the first attribute (prefix:name="...") or element (<prefix:name>...</...>).
std::optional<XmpProperty> FindProperty(std::string_view text, const std::string& qualifiedName) {
    for (std::size_t at = text.find(qualifiedName); at != std::string_view::npos;
         at = text.find(qualifiedName, at + 1)) {
        const std::size_t after = at + qualifiedName.size();
        if (at == 0 || after >= text.size() || IsNameChar(text[after])) {
            continue;
        }
        const char before = text[at - 1];
        if (IsSpace(before)) {
            const std::size_t equals = SkipSpaces(text, after);
            if (equals >= text.size() || text[equals] != '=') {
                continue;
            }
            if (const auto value = QuotedValue(text, SkipSpaces(text, equals + 1))) {
                if (auto property = Trimmed(text, value->first, value->second)) {
                    return property;
                }
            }
        } else if (before == '<') {
            const std::size_t close = text.find('>', after);
            if (close == std::string_view::npos || text[close - 1] == '/' ||
                text.substr(after, close - after).find('<') != std::string_view::npos) {
                continue;
            }
            const std::size_t contentEnd = text.find('<', close + 1);
            if (contentEnd == std::string_view::npos) {
                continue;
            }
            if (auto property = Trimmed(text, close + 1, contentEnd)) {
                return property;
            }
        }
    }
    return std::nullopt;
}

std::optional<double> ParseWhole(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

}  // namespace

XmpResolution FindXmpResolution(std::span<const std::uint8_t> packet) {
    const std::string_view text = TextOf(packet);
    XmpResolution found;
    for (const std::string& prefix : TiffPrefixes(text)) {
        if (!found.x) {
            found.x = FindProperty(text, prefix + ":XResolution");
        }
        if (!found.y) {
            found.y = FindProperty(text, prefix + ":YResolution");
        }
        if (!found.unit) {
            found.unit = FindProperty(text, prefix + ":ResolutionUnit");
        }
    }
    // Text that is not well-formed XML can make two properties find one value; such a value
    // belongs to neither.
    const auto sameValue = [](const std::optional<XmpProperty>& a,
                              const std::optional<XmpProperty>& b) {
        return a && b && a->offset == b->offset;
    };
    if (sameValue(found.x, found.y) || sameValue(found.x, found.unit) ||
        sameValue(found.y, found.unit)) {
        return XmpResolution{};
    }
    return found;
}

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
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

XmpEdits PlanXmpResolution(std::span<const std::uint8_t> packet, const XmpResolution& found,
                           const std::string& xText, const std::string& yText,
                           const std::string& unitText) {
    const std::string_view text = TextOf(packet);
    XmpEdits result;
    std::int64_t sizeChange = 0;
    std::size_t lastValueEnd = 0;
    const auto rewrite = [&](const std::optional<XmpProperty>& property, const std::string& value) {
        if (!property) {
            return;
        }
        lastValueEnd = std::max(lastValueEnd, property->offset + property->text.size());
        if (property->text == value) {
            return;
        }
        sizeChange += static_cast<std::int64_t>(value.size()) -
                      static_cast<std::int64_t>(property->text.size());
        result.edits.push_back(Edit{property->offset, property->text.size(),
                                    std::vector<std::uint8_t>(value.begin(), value.end())});
    };
    rewrite(found.x, xText);
    rewrite(found.y, yText);
    rewrite(found.unit, unitText);

    const std::size_t trailer = text.rfind(kPacketTrailer);
    const bool hasTrailer = trailer != std::string_view::npos && trailer >= lastValueEnd;
    const std::size_t paddingEnd = hasTrailer ? trailer : text.size();
    std::size_t paddingBegin = paddingEnd;
    while (paddingBegin > lastValueEnd && IsSpace(text[paddingBegin - 1])) {
        --paddingBegin;
    }
    if (sizeChange > 0) {
        const std::size_t wanted = static_cast<std::size_t>(sizeChange);
        const std::size_t taken = std::min(wanted, paddingEnd - paddingBegin);
        if (taken > 0) {
            result.edits.push_back(Edit{paddingEnd - taken, taken, {}});
        }
        result.growthBytes = wanted - taken;
    } else if (sizeChange < 0) {
        result.edits.push_back(Edit{paddingEnd, 0,
                                    std::vector<std::uint8_t>(static_cast<std::size_t>(-sizeChange),
                                                              static_cast<std::uint8_t>(' '))});
    }
    return result;
}

std::optional<ResolutionStore> XmpResolutionStore(const XmpResolution& found, StoreKind kind,
                                                  std::uint64_t offset) {
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    const std::optional<double> x = ParseXmpNumber(found.x->text);
    const std::optional<double> y = ParseXmpNumber(found.y->text);
    if (!x || !y) {
        return std::nullopt;
    }
    ResolutionStore store;
    store.kind = kind;
    store.offset = offset;
    store.x = *x;
    store.y = *y;
    store.unit = tiff::StoreUnitOf(tiff::kUnitInch);
    if (found.unit) {
        const std::optional<double> unit = ParseXmpNumber(found.unit->text);
        store.unit = unit && *unit >= 0 && *unit <= 0xFFFF
                         ? tiff::StoreUnitOf(static_cast<std::uint16_t>(*unit))
                         : ResolutionUnit::kNone;
    }
    store.rawText = found.x->text + " x " + found.y->text + ", ResolutionUnit " +
                    (found.unit ? found.unit->text : std::string("absent"));
    return store;
}

}  // namespace bmpdpi::stores::xmp
