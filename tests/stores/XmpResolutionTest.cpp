#include "stores/xmp/XmpResolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bmpdpi::stores::xmp {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct FindCase {
    const char* name;
    std::string packet;
    std::optional<std::string> x;
    std::optional<std::string> y;
    std::optional<std::string> unit;
};

TEST(XmpResolutionTest, FindsThePropertiesInEachForm) {
    const std::vector<FindCase> cases{
        {"attributes, double quotes",
         R"(<rdf:Description xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:XResolution="300/1" tiff:YResolution = "72" tiff:ResolutionUnit="2"/>)",
         "300/1", "72", "2"},
        {"attributes, single quotes, another prefix, no unit",
         R"(<rdf:Description xmlns:t='http://ns.adobe.com/tiff/1.0/'
  t:XResolution='1/3'
  t:YResolution='2/3'/>)",
         "1/3", "2/3", std::nullopt},
        {"elements with whitespace around the values",
         "<rdf:Description xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>\n"
         "<tiff:XResolution>\n 96 </tiff:XResolution><tiff:YResolution>97</tiff:YResolution>"
         "<tiff:ResolutionUnit>3</tiff:ResolutionUnit></rdf:Description>",
         "96", "97", "3"},
        {"the prefix bound to another namespace is not the TIFF one",
         R"(<rdf:Description xmlns:tiff="http://example.com/" tiff:XResolution="1" tiff:YResolution="1"/>)",
         std::nullopt, std::nullopt, std::nullopt},
        {"a longer property name is not the property",
         R"(<d xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:XResolutionX="1" tiff:YResolution="4"/>)",
         std::nullopt, "4", std::nullopt},
    };
    for (const FindCase& findCase : cases) {
        SCOPED_TRACE(findCase.name);
        const std::vector<std::uint8_t> packet = Bytes(findCase.packet);
        const XmpResolution found = FindXmpResolution(packet);
        const auto text = [](const std::optional<XmpProperty>& property) {
            return property ? std::optional<std::string>(property->text) : std::nullopt;
        };
        EXPECT_EQ(text(found.x), findCase.x);
        EXPECT_EQ(text(found.y), findCase.y);
        EXPECT_EQ(text(found.unit), findCase.unit);
        if (found.x) {
            EXPECT_EQ(findCase.packet.substr(found.x->offset, found.x->text.size()), found.x->text);
        }
    }
}

TEST(XmpResolutionTest, TextHoldingMarkupIsNotAValue) {
    // Found by fuzzing: an element's text holding another property as an attribute, whose edits
    // overlapped.
    const std::string text =
        "<d xmlns:tiff='http://ns.adobe.com/tiff/1.0/'><tiff:YResolution> a tiff:XResolution='5' "
        "</tiff:YResolution></d>";
    const std::vector<std::uint8_t> packet = Bytes(text);
    const XmpResolution inText = FindXmpResolution(packet);
    EXPECT_EQ(inText.x->text, "5");
    EXPECT_FALSE(inText.y.has_value());
    const std::string quoteInside =
        "<d xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:XResolution='1 "
        "tiff:YResolution=\"2\"'/>";
    const XmpResolution found = FindXmpResolution(Bytes(quoteInside));
    EXPECT_FALSE(found.x.has_value());
    EXPECT_EQ(found.y->text, "2");
    // Also found by fuzzing: an element start cut short, whose '>' is the next element's.
    const XmpResolution cut =
        FindXmpResolution(Bytes("<d xmlns:tiff='http://ns.adobe.com/tiff/1.0/'><tiff:XResolution\n"
                                "<tiff:YResolution>180/1</tiff:YResolution></d>"));
    EXPECT_FALSE(cut.x.has_value());
    EXPECT_EQ(cut.y->text, "180/1");
}

TEST(XmpResolutionTest, NumbersAreRationalsOrReals) {
    EXPECT_EQ(ParseXmpNumber("300/1"), 300.0);
    EXPECT_EQ(ParseXmpNumber("145/2"), 72.5);
    EXPECT_EQ(ParseXmpNumber("72"), 72.0);
    EXPECT_EQ(ParseXmpNumber("299.5"), 299.5);
    for (const char* bad : {"", "1/0", "/2", "3/", "-1", "abc", "1/2/3", "nan", "72dpi"}) {
        EXPECT_EQ(ParseXmpNumber(bad), std::nullopt) << bad;
    }
}

TEST(XmpResolutionTest, GrowthComesOutOfThePaddingBeforeTheTrailer) {
    const std::string text =
        R"(<x tiff:XResolution="7" tiff:YResolution="7" xmlns:tiff="http://ns.adobe.com/tiff/1.0/"/>   <?xpacket end="w"?>)";
    const std::vector<std::uint8_t> packet = Bytes(text);
    const XmpResolution found = FindXmpResolution(packet);
    const XmpEdits edits = PlanXmpResolution(packet, found, "300/1", "7", "2");
    EXPECT_EQ(edits.growthBytes, 1u);  // 4 more bytes, 3 of padding
    ASSERT_EQ(edits.edits.size(), 2u);
    EXPECT_EQ(edits.edits[1].removedLength, 3u);
    EXPECT_EQ(edits.edits[1].offset + 3, text.find("<?xpacket end"));
    EXPECT_TRUE(PlanXmpResolution(packet, found, "7", "7", "2").edits.empty());
}

}  // namespace
}  // namespace bmpdpi::stores::xmp
