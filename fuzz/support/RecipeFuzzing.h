// What the structured generators of the PNG and JPEG fuzz targets share: a reader of recipe
// bytes, and builders of the metadata both kinds embed, an EXIF block (TIFF structure with IFD0,
// IFD1 and the Exif, GPS and interoperability directories) and an XMP packet, each shaped by the
// recipe: which fields are there, how values are shared between directories, where a value
// points, what the text says.

#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bmpdpi::fuzzing {

// The recipe's bytes, read in turn; past the end every read gives 0, so that any prefix of a
// recipe builds a file.
class Recipe {
  public:
    explicit Recipe(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool Done() const { return at_ >= bytes_.size(); }
    std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : std::uint8_t{0}; }
    std::uint32_t U16() { return std::uint32_t{Byte()} << 8 | Byte(); }
    // A value in [0, count).
    std::uint32_t Below(std::uint32_t count) { return count == 0 ? 0 : U16() % count; }
    bool Bit() { return (Byte() & 1) != 0; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

inline void PutBe(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
    }
}

inline void PutText(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A TIFF-structured block written directory after directory, each directory's values right after
// it. Fields and values are named ("ifd0.282" the XResolution entry of IFD0, its value
// "ifd0.282.value"), so that links and shared values are patched once every place is known.
class TiffBlockWriter {
  public:
    explicit TiffBlockWriter(bool bigEndian) : bigEndian_(bigEndian) {
        PutText(out_, bigEndian ? "MM" : "II");
        Put(42, 2);
        Put(8, 4);
    }

    struct Entry {
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        std::vector<std::uint8_t> value;  // in the block's byte order; inline when at most 4
    };

    // Writes a directory named name (its entries in the order given) and its values.
    void Directory(const std::string& name, const std::vector<Entry>& entries) {
        places_[name] = Here();
        Put(entries.size(), 2);
        std::vector<std::pair<std::size_t, const Entry*>> outOfLine;
        for (const Entry& entry : entries) {
            const std::string key = name + "." + std::to_string(entry.tag);
            places_[key] = Here();
            Put(entry.tag, 2);
            Put(entry.type, 2);
            Put(entry.count, 4);
            if (entry.value.size() <= 4) {
                std::vector<std::uint8_t> field = entry.value;
                field.resize(4, 0);
                out_.insert(out_.end(), field.begin(), field.end());
            } else {
                outOfLine.emplace_back(Here(), &entry);
                Put(0, 4);
            }
        }
        places_[name + ".next"] = Here();
        Put(0, 4);
        for (const auto& [field, entry] : outOfLine) {
            const std::string key = name + "." + std::to_string(entry->tag) + ".value";
            places_[key] = Here();
            PatchAt(field, Here());
            out_.insert(out_.end(), entry->value.begin(), entry->value.end());
            if (out_.size() % 2 != 0) {
                out_.push_back(0);
            }
        }
    }

    void Raw(const std::string& name, std::span<const std::uint8_t> bytes) {
        places_[name] = Here();
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }

    bool Has(const std::string& name) const { return places_.count(name) != 0; }
    std::uint32_t At(const std::string& name) const {
        const auto found = places_.find(name);
        return found == places_.end() ? 0 : found->second;
    }
    // The 4-byte value field of entry key ("ifd0.34665") set to value.
    void SetField(const std::string& key, std::uint32_t value) {
        if (Has(key)) {
            PatchAt(At(key) + 8, value);
        }
    }
    void SetLink(const std::string& key, std::uint32_t value) {
        if (Has(key)) {
            PatchAt(At(key), value);
        }
    }

    std::vector<std::uint8_t> Value(std::initializer_list<std::uint32_t> parts,
                                    std::size_t width) const {
        std::vector<std::uint8_t> bytes;
        for (const std::uint32_t part : parts) {
            for (std::size_t i = 0; i < width; ++i) {
                const std::size_t shift = bigEndian_ ? width - 1 - i : i;
                bytes.push_back(static_cast<std::uint8_t>(part >> (8 * shift)));
            }
        }
        return bytes;
    }

    const std::vector<std::uint8_t>& Bytes() const { return out_; }

  private:
    std::uint32_t Here() const { return static_cast<std::uint32_t>(out_.size()); }
    void Put(std::uint64_t value, std::size_t width) {
        const std::vector<std::uint8_t> bytes = Value({static_cast<std::uint32_t>(value)}, width);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    void PatchAt(std::size_t at, std::uint32_t value) {
        const std::vector<std::uint8_t> bytes = Value({value}, 4);
        std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    bool bigEndian_;
    std::vector<std::uint8_t> out_;
    std::map<std::string, std::uint32_t> places_;
};

namespace recipe_detail {

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kUndefined = 7;
constexpr std::uint16_t kByte = 1;

// IFD0 or IFD1: the resolution tags as the shape asks, and what the directory holds besides.
inline std::vector<TiffBlockWriter::Entry> ResolutionEntries(const TiffBlockWriter& writer,
                                                             std::uint8_t shape,
                                                             std::uint32_t dpi) {
    std::vector<TiffBlockWriter::Entry> entries{
        {256, kShort, 1, writer.Value({16}, 2)},
    };
    // Bit 4 makes XResolution an SRATIONAL, bit 5 YResolution two rationals: forms a reader
    // may take or refuse, but a writer must not write over what lies after them.
    if ((shape & 1) != 0) {
        entries.push_back({282, static_cast<std::uint16_t>((shape & 16) != 0 ? 10 : kRational), 1,
                           writer.Value({dpi, 1}, 4)});
    }
    if ((shape & 2) != 0) {
        entries.push_back(
            (shape & 32) != 0
                ? TiffBlockWriter::Entry{283, kRational, 2, writer.Value({dpi, 1, dpi, 1}, 4)}
                : TiffBlockWriter::Entry{283, kRational, 1, writer.Value({dpi * 2, 2}, 4)});
    }
    if ((shape & 4) != 0) {
        // ResolutionUnit as SHORT, or as LONG, which some writers use; 1 to 3.
        const std::uint32_t unit = 1 + (shape >> 6) % 3;
        entries.push_back((shape & 8) != 0
                              ? TiffBlockWriter::Entry{296, kLong, 1, writer.Value({unit}, 4)}
                              : TiffBlockWriter::Entry{296, kShort, 1, writer.Value({unit}, 2)});
    }
    return entries;
}

}  // namespace recipe_detail

// An EXIF block (the TIFF structure, without "Exif\0\0") shaped by the recipe: IFD0 with some of
// XResolution, YResolution and ResolutionUnit, an Artist text, the Exif directory (with its
// interoperability directory) and the GPS one; IFD1 with its own resolution and a thumbnail. The
// sharing byte makes values meet: X and Y at one place, IFD1's values on IFD0's, IFD0's
// values inside the Exif directory, its UserComment, the GPS values or the thumbnail.
inline std::vector<std::uint8_t> ExifBlockFromRecipe(Recipe& recipe) {
    using namespace recipe_detail;
    const std::uint8_t flags = recipe.Byte();
    const std::uint8_t shape0 = recipe.Byte();
    const std::uint8_t shape1 = recipe.Byte();
    const std::uint8_t sharing = recipe.Byte();
    const std::uint32_t dpi = 1 + recipe.U16();
    const std::uint32_t commentBytes = recipe.Below(600);
    TiffBlockWriter writer((flags & 1) != 0);
    std::vector<TiffBlockWriter::Entry> ifd0 = ResolutionEntries(writer, shape0, dpi);
    ifd0.push_back({315, kAscii, 8, {'f', 'u', 'z', 'z', 'i', 'n', 'g', 0}});
    const bool exifIfd = (flags & 2) != 0;
    const bool gpsIfd = (flags & 4) != 0;
    const bool ifd1 = (flags & 8) != 0;
    if (exifIfd) {
        ifd0.push_back({34665, kLong, 1, writer.Value({0}, 4)});
    }
    if (gpsIfd) {
        ifd0.push_back({34853, kLong, 1, writer.Value({0}, 4)});
    }
    writer.Directory("ifd0", ifd0);
    if (exifIfd) {
        std::vector<std::uint8_t> comment(8 + commentBytes, 'c');
        std::copy_n("ASCII\0\0\0", 8, comment.begin());
        writer.Directory("exif",
                         {{36864, kUndefined, 4, {'0', '2', '3', '2'}},
                          {37510, kUndefined, static_cast<std::uint32_t>(comment.size()), comment},
                          {40962, kLong, 1, writer.Value({16}, 4)},
                          {40965, kLong, 1, writer.Value({0}, 4)}});
        writer.Directory("interop", {{1, kAscii, 4, {'R', '9', '8', 0}}});
        writer.SetField("ifd0.34665", writer.At("exif"));
        writer.SetField("exif.40965", writer.At("interop"));
    }
    if (gpsIfd) {
        writer.Directory("gps", {{0, kByte, 4, {2, 3, 0, 0}},
                                 {2, kRational, 3, writer.Value({51, 1, 30, 1, 0, 1}, 4)}});
        writer.SetField("ifd0.34853", writer.At("gps"));
    }
    if (ifd1) {
        std::vector<TiffBlockWriter::Entry> entries = ResolutionEntries(writer, shape1, 72);
        entries.push_back({259, kShort, 1, writer.Value({6}, 2)});
        entries.push_back({513, kLong, 1, writer.Value({0}, 4)});
        entries.push_back({514, kLong, 1, writer.Value({32}, 4)});
        writer.Directory("ifd1", entries);
        std::vector<std::uint8_t> thumbnail(32, 0x5A);
        thumbnail[0] = 0xFF;
        thumbnail[1] = 0xD8;
        thumbnail[30] = 0xFF;
        thumbnail[31] = 0xD9;
        writer.Raw("thumbnail", thumbnail);
        writer.SetField("ifd1.513", writer.At("thumbnail"));
        writer.SetLink("ifd0.next", writer.At("ifd1"));
    }
    // Where IFD0's XResolution value is moved to, if anywhere; Y follows with shape bit 4.
    const std::string targets[] = {
        "",          "ifd0.283.value", "ifd1.282.value", "exif", "exif.37510.value", "gps.2.value",
        "thumbnail", "ifd1",           "interop",        "ifd0"};
    const std::string& moveTo = targets[(sharing & 0x0F) % std::size(targets)];
    if (!moveTo.empty() && writer.Has(moveTo)) {
        writer.SetField("ifd0.282", writer.At(moveTo) + ((sharing >> 4) & 3) * 2);
    }
    if ((sharing & 0x40) != 0 && writer.Has("ifd0.282.value")) {
        writer.SetField("ifd1.282", writer.At("ifd0.282.value"));  // IFD1's X on IFD0's
        writer.SetField("ifd1.283", writer.At("ifd0.283.value"));
    }
    if ((sharing & 0x80) != 0 && writer.Has("ifd0.282") && writer.Has("ifd0.283")) {
        writer.SetField("ifd0.283", writer.At("ifd0.282.value"));  // X and Y at one place
    }
    return writer.Bytes();
}

// An XMP packet shaped by the recipe: attributes or elements, which of tiff:XResolution,
// tiff:YResolution and tiff:ResolutionUnit, their values (numbers, fractions, text that is not a
// number), the packet wrapper and its padding, a second description.
inline std::string XmpPacketFromRecipe(Recipe& recipe) {
    static constexpr std::array<std::string_view, 8> kValues{"300/1", "72",    "7200/100", "96/1",
                                                             "1/3",   "150.5", "abc",      "0/0"};
    const std::uint8_t shape = recipe.Byte();
    const std::string x(kValues[recipe.Byte() % kValues.size()]);
    const std::string y(kValues[recipe.Byte() % kValues.size()]);
    // Bit 7 of the shape pads ten times more, up to about 64 KiB, a JPEG segment's most.
    const std::uint32_t paddingLines = recipe.Below(64) * ((shape & 128) != 0 ? 10 : 1);
    std::string properties;
    const bool elements = (shape & 1) != 0;
    const auto property = [&](const std::string& name, const std::string& value) {
        properties += elements ? "<tiff:" + name + ">" + value + "</tiff:" + name + ">\n"
                               : " tiff:" + name + "=\"" + value + "\"";
    };
    if ((shape & 2) != 0) {
        property("XResolution", x);
    }
    if ((shape & 4) != 0) {
        property("YResolution", y);
    }
    if ((shape & 8) != 0) {
        property("ResolutionUnit", (shape & 64) != 0 ? "3" : "2");
    }
    const std::string open =
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"";
    std::string description =
        elements ? open + ">\n" + properties + "</rdf:Description>\n" : open + properties + "/>\n";
    if ((shape & 16) != 0) {
        description += open + " tiff:Orientation=\"1\"/>\n";
    }
    std::string packet =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
        description + "</rdf:RDF></x:xmpmeta>\n";
    if ((shape & 32) != 0) {
        std::string padding;
        for (std::uint32_t line = 0; line < paddingLines; ++line) {
            padding += std::string(99, ' ') + "\n";
        }
        packet = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" + packet +
                 padding + "<?xpacket end=\"w\"?>";
    }
    return packet;
}

// With BMPDPI_GENERATED_FILE set in the environment, each file a recipe builds is written to that
// path (the last one stays), so that a recipe from the corpus can be looked at with other tools:
//   BMPDPI_GENERATED_FILE=/tmp/a.png png_stores_fuzzer fuzz/png/seeds/apng-frames
inline void SaveGenerated(std::span<const std::uint8_t> file) {
    const char* path = std::getenv("BMPDPI_GENERATED_FILE");
    if (path == nullptr) {
        return;
    }
    if (std::FILE* out = std::fopen(path, "wb")) {
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
    }
}

}  // namespace bmpdpi::fuzzing
