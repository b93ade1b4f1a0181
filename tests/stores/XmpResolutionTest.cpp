/*
 * Checks reading and rewriting of the resolution stored in an XMP packet. Small builders assemble
 * packets as text, FindXmpResolution turns the bytes into properties with decoded text and byte
 * ranges, and PlanXmpResolution turns those ranges into edits that Apply carries out on the same
 * text. Rewritten output is read again, because the ranges found earlier describe the old bytes.
 * The other tests cover refusals with their error types and codes, the size and occurrence limits
 * at their exact edges, number parsing, later values that disagree, and the unit ImageMagick would
 * pick.
 */
#include "stores/xmp/XmpResolution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/Plan.h"

namespace bmpdpi::stores::xmp {
namespace {

// Copies by iterator, so NUL bytes inside the string survive. The UTF-16 packets and the
// NUL-padded one below depend on that.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Both constants are whole namespace declarations, ready to be pasted among the attributes of a
// start tag. Packet puts kRdf on rdf:RDF, so bodies can use the rdf prefix without binding it
// again.
constexpr const char* kRdf = "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'";
constexpr const char* kTiff = "xmlns:tiff='http://ns.adobe.com/tiff/1.0/'";

// A whole packet around the body, the way writers put it: trailer, padding, rdf:RDF.
std::string Packet(const std::string& body, std::size_t padding = 0) {
    // The padding sits between the closing x:xmpmeta tag and the trailer. With the default of 0
    // nothing can absorb growth, so a longer value makes the packet itself longer.
    return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF " +
           std::string(kRdf) + ">" + body + "</rdf:RDF></x:xmpmeta>" + std::string(padding, ' ') +
           "<?xpacket end='w'?>";
}

// Passing attributes replaces the tiff binding instead of adding to it. A caller that does so must
// bind whatever prefixes its content uses, or the packet stops being well-formed.
std::string Description(const std::string& inside, const std::string& attributes = kTiff) {
    return "<rdf:Description rdf:about='' " + attributes + ">" + inside + "</rdf:Description>";
}

// The three optionals hold the decoded text expected for the first occurrence of each property,
// with nullopt where there is none. The count covers all occurrences of the three properties
// together, so it can exceed the number of filled optionals.
struct FindCase {
    const char* name;
    std::string body;
    std::optional<std::string> x;
    std::optional<std::string> y;
    std::optional<std::string> unit;
    std::size_t occurrences;
};

// Two tests share this table: one reads the cases, the other rewrites them and reads the result. A
// new case therefore has to be both readable and rewritable, and packets that must be refused
// belong in the tests for errors.
std::vector<FindCase> FindCases() {
    const std::string tiff = kTiff;
    // Expected texts are decoded and trimmed: '7&#50;&#47;1' gives 7, 2, / and 1, so "72/1", and a
    // CDATA section holding 7 followed by "2 " joins to "72". With several blocks, 72/1 and 96/1
    // both count but the one written first is reported as x, which makes three occurrences with
    // the single YResolution.
    return {
        {"attributes, double quotes, spaces around '='",
         "<rdf:Description " + tiff +
             " tiff:XResolution=\"300/1\" tiff:YResolution = \"72\" tiff:ResolutionUnit=\"2\"/>",
         "300/1", "72", "2", 3},
        {"attributes, single quotes, another prefix, no unit",
         "<rdf:Description xmlns:t='http://ns.adobe.com/tiff/1.0/'\n t:XResolution='1/3'\n "
         "t:YResolution='2/3'/>",
         "1/3", "2/3", std::nullopt, 2},
        {"elements with whitespace around the values",
         Description("\n<tiff:XResolution>\n 96 </tiff:XResolution><tiff:YResolution>97</"
                     "tiff:YResolution><tiff:ResolutionUnit>3</tiff:ResolutionUnit>"),
         "96", "97", "3", 3},
        {"the default namespace",
         Description("<XResolution>5/1</XResolution><YResolution>6/1</YResolution>",
                     "xmlns='http://ns.adobe.com/tiff/1.0/'"),
         "5/1", "6/1", std::nullopt, 2},
        {"elements with CDATA",
         Description("<tiff:XResolution><![CDATA[72/1]]></tiff:XResolution>"
                     "<tiff:YResolution> <![CDATA[7]]>2 </tiff:YResolution>"),
         "72/1", "72", std::nullopt, 2},
        {"rdf:parseType Resource with rdf:value, a nested rdf:Description, rdf:value attribute",
         Description("<tiff:XResolution rdf:parseType='Resource'><rdf:value>8/1</rdf:value>"
                     "</tiff:XResolution><tiff:YResolution><rdf:Description><rdf:value>9/1"
                     "</rdf:value></rdf:Description></tiff:YResolution>"
                     "<tiff:ResolutionUnit rdf:value='3'/>"),
         "8/1", "9/1", "3", 3},
        {"character and entity references in values",
         "<rdf:Description " + tiff +
             " tiff:XResolution='72&#x2F;1' tiff:YResolution='7&#50;&#47;1'><tiff:ResolutionUnit>"
             "&#x32;</tiff:ResolutionUnit></rdf:Description>",
         "72/1", "72/1", "2", 3},
        {"comments, CDATA and instructions that hold the text are not properties",
         Description("<!-- <tiff:XResolution>5</tiff:XResolution> tiff:YResolution='5' -->"
                     "<?pi tiff:XResolution='5'?><dc:title xmlns:dc='http://purl.org/dc/elements/"
                     "1.1/'><![CDATA[<tiff:YResolution>5</tiff:YResolution>]]></dc:title>"),
         std::nullopt, std::nullopt, std::nullopt, 0},
        // With a TIFF property beside it: alone, exiftool would read it (refused below).
        {"a tiff prefix bound to another namespace, and TIFF names inside a structure",
         Description("<tiff:XResolution>1</tiff:XResolution>", "xmlns:tiff='http://example.com/'") +
             Description("<ex:S rdf:parseType='Resource'><t:XResolution>9</t:XResolution></ex:S>"
                         "<t:YResolution>4</t:YResolution>",
                         "xmlns:ex='http://ex/' xmlns:t='http://ns.adobe.com/tiff/1.0/'"),
         std::nullopt, "4", std::nullopt, 1},
        {"a longer name is not the property",
         "<rdf:Description " + tiff + " tiff:XResolutionX='1' tiff:YResolution='4'/>", std::nullopt,
         "4", std::nullopt, 1},
        {"several rdf:Description blocks: every occurrence, the first reported",
         "<rdf:Description " + tiff + " tiff:XResolution='72/1'/>" +
             Description("<t:XResolution>96/1</t:XResolution><t:YResolution>72/1</t:YResolution>",
                         "xmlns:t='http://ns.adobe.com/tiff/1.0/'"),
         "72/1", "72/1", std::nullopt, 3},
        {"only XResolution", "<rdf:Description " + tiff + " tiff:XResolution='72/1'/>", "72/1",
         std::nullopt, std::nullopt, 1},
        {"nonsense values are values",
         "<rdf:Description " + tiff + " tiff:XResolution='-72' tiff:YResolution='1e308'/>", "-72",
         "1e308", std::nullopt, 2},
    };
}

// Keeps an absent property as nullopt, so a mismatch between missing and present fails the
// comparison instead of dereferencing an empty optional.
std::optional<std::string> TextOf(const std::optional<XmpProperty>& property) {
    return property ? std::optional<std::string>(property->text) : std::nullopt;
}

TEST(XmpResolutionTest, FindsThePropertiesInEachForm) {
    for (const FindCase& findCase : FindCases()) {
        SCOPED_TRACE(findCase.name);
        const std::string text = Packet(findCase.body);
        const XmpResolution found = FindXmpResolution(Bytes(text));
        EXPECT_EQ(TextOf(found.x), findCase.x);
        EXPECT_EQ(TextOf(found.y), findCase.y);
        EXPECT_EQ(TextOf(found.unit), findCase.unit);
        EXPECT_EQ(found.all.size(), findCase.occurrences);
        // PlanXmpResolution is given these ranges along with the packet, so a range running past
        // the end of the packet would lead to edits outside it. The check covers later occurrences
        // too, not just the three reported ones.
        for (const XmpProperty& property : found.all) {
            EXPECT_LE(property.offset + property.rawLength, text.size());
        }
    }
}

// The range covers the value as written, before references are decoded or blanks trimmed: nine
// characters for 72&#x2F;1, although its text is 72/1. For an element it includes the spaces and
// the CDATA markers. An empty element has no content to point at, so its range is the closing
// "/>", and isEmptyElement tells the two situations apart.
TEST(XmpResolutionTest, ValueBytesAreTheWrittenOnes) {
    const std::string text =
        Packet("<rdf:Description " + std::string(kTiff) +
               " tiff:XResolution='72&#x2F;1'><tiff:YResolution> <![CDATA[5]]> "
               "</tiff:YResolution><tiff:ResolutionUnit/></rdf:Description>");
    const XmpResolution found = FindXmpResolution(Bytes(text));
    // Has to be an ASSERT, since the lines below dereference all three optionals.
    ASSERT_TRUE(found.x && found.y && found.unit);
    EXPECT_EQ(text.substr(found.x->offset, found.x->rawLength), "72&#x2F;1");
    EXPECT_EQ(text.substr(found.y->offset, found.y->rawLength), " <![CDATA[5]]> ");
    EXPECT_EQ(text.substr(found.unit->offset, found.unit->rawLength), "/>");
    EXPECT_TRUE(found.unit->isEmptyElement);
}

TEST(XmpResolutionTest, PacketsThatAreNotWellFormedAreMalformed) {
    // Each entry breaks a different rule of XML: an rdf:Description left open, an unbound prefix,
    // an undeclared entity, a bare '<' in an attribute value, no content at all, an unclosed root,
    // and an element left open around text that looks like a property. The first entry is used
    // again below for the message, so it should stay first.
    const std::vector<std::string> packets{
        Packet("<rdf:Description " + std::string(kTiff) + " tiff:XResolution='1'>"),
        Packet("<rdf:Description tiff:XResolution='1'/>"),  // unbound prefix
        Packet("<rdf:Description " + std::string(kTiff) + " tiff:XResolution='&dpi;'/>"),
        Packet("<rdf:Description " + std::string(kTiff) + " tiff:XResolution='1' a='<'/>"),
        "",
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'>",
        // Found by fuzzing the text matcher: an element's text holding another property.
        "<d " + std::string(kTiff) + "><tiff:YResolution> a tiff:XResolution='5' </d>",
    };
    for (const std::string& packet : packets) {
        SCOPED_TRACE(packet);
        EXPECT_THROW(FindXmpResolution(Bytes(packet)), MalformedFileError);
    }
    // The name is passed with a small "the" and the message is expected to begin with "The", so
    // the wording is fitted to the start of a sentence. Searching with rfind from position 0
    // matches only at the very beginning, and the parser's own detail after the colon is left
    // open.
    try {
        FindXmpResolution(Bytes(packets[0]), "the XMP packet of the file \"a.jpg\"");
        FAIL();
    } catch (const MalformedFileError& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("The XMP packet of the file \"a.jpg\" is not well-formed XML: ", 0),
                  0u)
            << error.what();
    }
}

TEST(XmpResolutionTest, PacketsThisProgramDoesNotReadAreUnsupported) {
    const std::string utf8 = Packet("<rdf:Description " + std::string(kTiff) +
                                    " tiff:XResolution='1' tiff:YResolution='1'/>");
    // Following each byte with a NUL gives little-endian UTF-16, since the markup is ASCII. The
    // list uses it once with the byte order mark and once without those two bytes, so the encoding
    // has to be noticed in both forms.
    std::string utf16 = "\xFF\xFE";
    for (const char c : utf8) {
        utf16 += c;
        utf16 += '\0';
    }
    // Apart from the oversized one, the packets here are refused for what they use or mean, not
    // for broken syntax. The document type packet swaps the xpacket header for a DOCTYPE and keeps
    // the rest. In the last packet XResolution holds an rdf:Seq, and the plain YResolution beside
    // it does not save the packet from being refused.
    const std::vector<std::string> packets{
        utf16,
        utf16.substr(2),
        "<!DOCTYPE x [<!ENTITY dpi '300/1'>]>" + utf8.substr(utf8.find("<x:xmpmeta")),
        "<?xml version='1.0' encoding='EBCDIC-US'?><x/>",
        std::string(kMaxXmpPacketBytes + 1, ' '),
        // exiftool reads these as the picture's XResolution; this program writes none of them.
        Packet(Description("<tiff:XResolution>1</tiff:XResolution>",
                           "xmlns:tiff='http://example.com/'")),
        Packet("<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' "
               "exif:XResolution='72/1' exif:YResolution='72/1'/>"),
        Packet(Description("<photoshop:XResolution>72</photoshop:XResolution>",
                           "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'")),
        Packet(Description("<tiff:XResolution><rdf:Seq><rdf:li>72/1</rdf:li></rdf:Seq>"
                           "</tiff:XResolution><tiff:YResolution>300/1</tiff:YResolution>",
                           kTiff)),
    };
    for (const std::string& packet : packets) {
        // Only the first 40 characters go into the trace, because one of the packets is larger
        // than kMaxXmpPacketBytes.
        SCOPED_TRACE(packet.substr(0, 40));
        EXPECT_THROW(FindXmpResolution(Bytes(packet)), UnsupportedFormatError);
    }
    // NUL bytes a writer padded the packet with are not part of it.
    EXPECT_EQ(FindXmpResolution(Bytes(utf8 + std::string(8, '\0'))).all.size(), 2u);
}

TEST(XmpResolutionTest, EachFaultCarriesItsCodeAfterThePacketsName) {
    struct CodeCase {
        std::string packet;
        const char* code;
        const char* messageStart;
    };
    // The oversized packet consists of spaces only, which is not well-formed XML either. Expecting
    // xmp.too-large for it therefore also fixes the order: size is judged before syntax.
    const std::vector<CodeCase> cases{
        {"<x:xmpmeta xmlns:x='adobe:ns:meta/'>", "xmp.not-well-formed",
         "The XMP packet of the file \"a.jpg\" is not well-formed XML: "},
        {"<!DOCTYPE x><x/>", "xmp.document-type",
         "The XMP packet of the file \"a.jpg\" has a document type declaration"},
        {"<?xml version='1.0' encoding='EBCDIC-US'?><x/>", "xmp.unknown-encoding",
         "The XMP packet of the file \"a.jpg\" is in an encoding this program does not read ("},
        {std::string(kMaxXmpPacketBytes + 1, ' '), "xmp.too-large",
         "The XMP packet of the file \"a.jpg\" has "},
    };
    for (const CodeCase& each : cases) {
        SCOPED_TRACE(each.code);
        try {
            FindXmpResolution(Bytes(each.packet), "the XMP packet of the file \"a.jpg\"");
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test at the first packet that was read.
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, each.code);
            EXPECT_EQ(std::string(error.what()).rfind(each.messageStart, 0), 0u) << error.what();
        }
    }
}

// Exact comparison works because these values have exact doubles or are the same literal: 145/2 is
// 72.5 with no rounding. 1e308 still fits a double while 1e999 does not, and it must give nullopt,
// not infinity. The whole text has to be a number, so "72dpi" and "1/2/3" are refused, as are a
// zero denominator and a missing side of the slash.
TEST(XmpResolutionTest, NumbersAreRationalsOrReals) {
    EXPECT_EQ(ParseXmpNumber("300/1"), 300.0);
    EXPECT_EQ(ParseXmpNumber("145/2"), 72.5);
    EXPECT_EQ(ParseXmpNumber("72"), 72.0);
    EXPECT_EQ(ParseXmpNumber("299.5"), 299.5);
    EXPECT_EQ(ParseXmpNumber("-72"), -72.0);
    EXPECT_EQ(ParseXmpNumber("-72/1"), -72.0);
    EXPECT_EQ(ParseXmpNumber("1e308"), 1e308);
    for (const char* bad :
         {"", "1/0", "/2", "3/", "abc", "1/2/3", "nan", "inf", "1e999", "72dpi"}) {
        EXPECT_EQ(ParseXmpNumber(bad), std::nullopt) << bad;
    }
}

// The edits carry offsets into the text they were planned from, so the same text must be passed
// here. Applying them to output that was already rewritten would hit the wrong bytes.
std::string Apply(const std::string& text, const XmpEdits& edits) {
    Plan plan;
    for (const Edit& edit : edits.edits) {
        plan.Add(edit);
    }
    const std::vector<std::uint8_t> output = ApplyPlan(Bytes(text), plan);
    return std::string(output.begin(), output.end());
}

TEST(XmpResolutionTest, EveryFormRewritesToTheTargetAndRereadsSo) {
    for (const FindCase& findCase : FindCases()) {
        SCOPED_TRACE(findCase.name);
        // Four spaces of padding give the rewrite something to use up before the packet has to
        // grow.
        const std::string text = Packet(findCase.body, 4);
        const XmpResolution found = FindXmpResolution(Bytes(text));
        const XmpEdits edits = PlanXmpResolution(Bytes(text), found, "300/1", "150/1", "2");
        const std::string output = Apply(text, edits);
        // growthBytes counts only what the padding could not absorb, so the old size plus
        // growthBytes must be the exact new size.
        EXPECT_EQ(output.size(), text.size() + edits.growthBytes);
        const XmpResolution after = FindXmpResolution(Bytes(output));
        // True when exactly one of the two resolutions was present. The rewrite then adds the
        // missing one, and the count rises by one. A missing unit is not added: a case without one
        // would otherwise fail the count.
        const bool partnerAdded = found.x.has_value() != found.y.has_value();
        EXPECT_EQ(after.all.size(), found.all.size() + (partnerAdded ? 1 : 0));
        // Goes through all occurrences, not only the first of each name, so a later block that
        // kept its old value would be caught.
        for (const XmpProperty& property : after.all) {
            EXPECT_EQ(property.text, property.name == XmpPropertyName::kXResolution   ? "300/1"
                                     : property.name == XmpPropertyName::kYResolution ? "150/1"
                                                                                      : "2");
        }
        // With neither resolution present nothing is inserted, so both stay absent. With either
        // one present, both must exist afterwards.
        EXPECT_EQ(after.x.has_value(), found.HasResolution());
        EXPECT_EQ(after.y.has_value(), found.HasResolution());
        // Planning the same targets on the rewritten packet must yield no edits. This shows that a
        // value already equal to its target is left alone, also in the forms with CDATA,
        // references or rdf:value.
        const XmpEdits again = PlanXmpResolution(Bytes(output), after, "300/1", "150/1", "2");
        EXPECT_TRUE(again.edits.empty());
    }
}

TEST(XmpResolutionTest, OnlyXResolutionGetsYResolutionBesideIt) {
    // The partner goes directly after the existing attribute, under the same prefix. The old value
    // keeps its single quotes, while the inserted attribute is written with double quotes.
    const std::string attribute =
        Packet("<rdf:Description " + std::string(kTiff) + " tiff:XResolution='72/1'/>");
    EXPECT_EQ(
        Apply(attribute, PlanXmpResolution(Bytes(attribute), FindXmpResolution(Bytes(attribute)),
                                           "300/1", "150/1", "2")),
        Packet("<rdf:Description " + std::string(kTiff) +
               " tiff:XResolution='300/1' tiff:YResolution=\"150/1\"/>"));
    // Here the prefix t is declared on the YResolution element itself, so it is out of scope once
    // that element closes. The inserted sibling must carry its own declaration, or the output
    // would have an unbound prefix.
    const std::string element = Packet(Description(
        "<t:YResolution xmlns:t='http://ns.adobe.com/tiff/1.0/'>7</t:YResolution>", ""));
    EXPECT_EQ(Apply(element, PlanXmpResolution(Bytes(element), FindXmpResolution(Bytes(element)),
                                               "300/1", "150/1", "2")),
              Packet(Description(
                  "<t:YResolution xmlns:t='http://ns.adobe.com/tiff/1.0/'>150/1</t:YResolution>"
                  "<t:XResolution xmlns:t=\"http://ns.adobe.com/tiff/1.0/\">300/1</t:XResolution>",
                  "")));
}

TEST(XmpResolutionTest, GrowthComesOutOfThePaddingBeforeTheTrailer) {
    // The tiff prefix is declared after the attributes that use it. XML allows this, so names can
    // only be resolved once the whole start tag is known.
    const std::string text = Packet(
        "<rdf:Description tiff:XResolution='7' tiff:YResolution='7' " + std::string(kTiff) + "/>",
        3);
    const std::vector<std::uint8_t> packet = Bytes(text);
    const XmpResolution found = FindXmpResolution(packet);
    const XmpEdits edits = PlanXmpResolution(packet, found, "300/1", "7", "2");
    EXPECT_EQ(edits.growthBytes, 1u);  // 4 more bytes, 3 of padding
    // One edit replaces the XResolution value and the other removes padding. YResolution already
    // has its target value, and a unit that is absent gets no edit.
    ASSERT_EQ(edits.edits.size(), 2u);
    EXPECT_EQ(edits.edits[1].removedLength, 3u);
    // The removed range is all three spaces, ending exactly where the trailer begins. Offsets are
    // those of the packet before the edit.
    EXPECT_EQ(edits.edits[1].offset + 3, text.find("<?xpacket end"));
    EXPECT_TRUE(PlanXmpResolution(packet, found, "7", "7", "2").edits.empty());
    // Shorter values give their bytes to the padding; the packet keeps its size.
    const std::string shorter =
        Packet("<rdf:Description tiff:XResolution='300/1' tiff:YResolution='7' " +
               std::string(kTiff) + "/>");
    EXPECT_EQ(Apply(shorter, PlanXmpResolution(Bytes(shorter), FindXmpResolution(Bytes(shorter)),
                                               "1", "7", "2")),
              Packet("<rdf:Description tiff:XResolution='1' tiff:YResolution='7' " +
                         std::string(kTiff) + "/>",
                     4));
}

// A packet of size bytes without padding: a comment fills it.
std::string FilledPacket(std::size_t size) {
    const std::string head = "<rdf:Description " + std::string(kTiff) +
                             " tiff:XResolution='1' tiff:YResolution='1'/><!--";
    const std::string empty = Packet(head + "-->");
    std::string filler(size - empty.size(), 'x');
    std::string text = Packet(head + filler + "-->");
    EXPECT_EQ(text.size(), size);
    return text;
}

TEST(XmpResolutionTest, GrowthStopsAtThePacketLimitItselfReads) {
    // "1" becomes "12": the output is just inside, at and just past the limit.
    for (const std::size_t over : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(over);
        // With over at 0 the output is one byte below the limit, at 1 it is exactly the limit, and
        // at 2 the input already fills the limit, so a single extra byte is too much. In that last
        // case reading still succeeds and it is the planning that throws, before any output is
        // made.
        const std::string text = FilledPacket(kMaxXmpPacketBytes - 2 + over);
        const XmpResolution found = FindXmpResolution(Bytes(text));
        if (over <= 1) {
            const XmpEdits edits = PlanXmpResolution(Bytes(text), found, "12", "1", "2");
            EXPECT_EQ(edits.growthBytes, 1u);
            const std::string output = Apply(text, edits);
            EXPECT_EQ(output.size(), kMaxXmpPacketBytes - 1 + over);
            EXPECT_EQ(FindXmpResolution(Bytes(output)).x->text, "12");
        } else {
            EXPECT_THROW(PlanXmpResolution(Bytes(text), found, "12", "1", "2"),
                         UnsupportedFormatError);
        }
    }
    EXPECT_NO_THROW(FindXmpResolution(Bytes(FilledPacket(kMaxXmpPacketBytes))));
}

// Each occurrence gets its own rdf:Description because an XML start tag may not repeat an
// attribute.
std::string ManyXResolutions(std::size_t count, bool withY) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i) {
        body += "<rdf:Description " + std::string(kTiff) + " tiff:XResolution='1'/>";
    }
    if (withY) {
        body += "<rdf:Description " + std::string(kTiff) + " tiff:YResolution='1'/>";
    }
    return Packet(body);
}

TEST(XmpResolutionTest, OccurrencesStopAtTheLimitAndTheInsertionStaysWithinIt) {
    const std::size_t limit = kMaxXmpResolutionProperties;
    // The limit counts X and Y together: limit - 1 of X and one Y are just accepted, and one more
    // X is refused.
    EXPECT_EQ(FindXmpResolution(Bytes(ManyXResolutions(limit - 1, true))).all.size(), limit);
    EXPECT_THROW(FindXmpResolution(Bytes(ManyXResolutions(limit, true))), UnsupportedFormatError);
    // Without YResolution the rewrite adds one: from limit - 1 it reaches the limit, no further.
    const std::string inside = ManyXResolutions(limit - 1, false);
    // However many XResolution values there are, a single YResolution is added. Adding one for
    // each would overshoot the limit here.
    const std::string output = Apply(
        inside, PlanXmpResolution(Bytes(inside), FindXmpResolution(Bytes(inside)), "2", "2", "2"));
    EXPECT_EQ(FindXmpResolution(Bytes(output)).all.size(), limit);
    // This packet can be read, but the added YResolution would take it to limit + 1. Planning
    // refuses it, so the program does not write a packet it could not read back.
    const std::string at = ManyXResolutions(limit, false);
    EXPECT_THROW(PlanXmpResolution(Bytes(at), FindXmpResolution(Bytes(at)), "2", "2", "2"),
                 UnsupportedFormatError);
}

TEST(XmpResolutionTest, LaterOccurrencesWithOtherValuesAreStoresOfTheirOwn) {
    // exiftool -a lists each; check holds each to the bounds.
    const std::string text = Packet(
        "<rdf:Description " + std::string(kTiff) +
        " tiff:XResolution='300/1' tiff:YResolution='300/1' "
        "tiff:ResolutionUnit='2'/><rdf:Description " +
        std::string(kTiff) + " tiff:XResolution='72/1' tiff:YResolution='300'/><rdf:Description " +
        std::string(kTiff) + " tiff:XResolution='72' tiff:ResolutionUnit='3'/>");
    const XmpResolution found = FindXmpResolution(Bytes(text));
    // The four later values give two stores, not one each. Values are compared as numbers: 300
    // agrees with the first YResolution 300/1, and the 72 in the third block repeats 72/1. The 9
    // is the offset to be stamped on the stores, checked below.
    const std::vector<ResolutionStore> later = XmpLaterValueStores(found, StoreKind{"xmp"}, 9);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].x, 72.0);
    EXPECT_EQ(later[0].y, 300.0);
    EXPECT_EQ(later[0].rawText, "72/1, a later tiff:XResolution");
    EXPECT_EQ(later[1].unit, ResolutionUnit::kCentimetre);
    EXPECT_EQ(later[1].offset, 9u);
    // 300 and 300/1 differ as text but not as numbers, so no later store is reported.
    const std::string agreeing = Packet("<rdf:Description " + std::string(kTiff) +
                                        " tiff:XResolution='300/1' tiff:YResolution='300/1'/>"
                                        "<rdf:Description " +
                                        std::string(kTiff) + " tiff:XResolution='300'/>");
    EXPECT_TRUE(
        XmpLaterValueStores(FindXmpResolution(Bytes(agreeing)), StoreKind{"xmp"}, 0).empty());
}

// Measured with ImageMagick 6.9.11 (identify -format "%x %y %U") on a JPEG whose JFIF says
// 300 dpi and whose one XMP packet is each body: the unit ImageMagick showed, none where it kept
// the JFIF's inch (its walk did not reach the element, or took no unit from its text).
TEST(XmpResolutionTest, ImageMagickReadsTheUnitItsOwnWalkFinds) {
    // These rules differ from those of FindXmpResolution on purpose: the prefix is matched as text
    // without regard to case, attributes do not count, the last rdf:Description with a usable
    // element wins, and inside one block the first element does.
    const std::string unitElement = "<tiff:ResolutionUnit>3</tiff:ResolutionUnit>";
    const auto element = [](const std::string& text) {
        return Description("<tiff:ResolutionUnit>" + text + "</tiff:ResolutionUnit>");
    };
    const struct {
        const char* name;
        std::string packet;
        // An empty optional means ImageMagick took no unit from the packet, which is different
        // from kNone, the result of a written unit 1.
        std::optional<ResolutionUnit> unit;
    } cases[] = {
        {"an element", Packet(Description(unitElement)), ResolutionUnit::kCentimetre},
        {"a later rdf:Description's element over an earlier one's",
         Packet(element("2") + element("3")), ResolutionUnit::kCentimetre},
        {"a later element over an earlier attribute",
         Packet("<rdf:Description " + std::string(kTiff) + " tiff:ResolutionUnit='2'/>" +
                Description(unitElement)),
         ResolutionUnit::kCentimetre},
        {"the prefix tiff bound to another namespace",
         Packet(Description(unitElement, "xmlns:tiff='http://example.com/other/'")),
         ResolutionUnit::kCentimetre},
        {"the name in other letter case",
         Packet(Description("<TIFF:resolutionunit>3</TIFF:resolutionunit>",
                            "xmlns:TIFF='http://ns.adobe.com/tiff/1.0/'")),
         ResolutionUnit::kCentimetre},
        {"ImageMagick's own name of the unit", Packet(element("PixelsPerCentimeter")),
         ResolutionUnit::kCentimetre},
        {"the first word of the text", Packet(element(" 3 4")), ResolutionUnit::kCentimetre},
        {"an rdf:value",
         Packet(Description("<tiff:ResolutionUnit rdf:parseType='Resource'>"
                            "<rdf:value>3</rdf:value></tiff:ResolutionUnit>")),
         ResolutionUnit::kCentimetre},
        {"a blank later element passed over", Packet(element("3") + element(" ")),
         ResolutionUnit::kCentimetre},
        {"unit 1", Packet(element("1")), ResolutionUnit::kNone},
        {"the first of two in one rdf:Description",
         Packet(Description("<tiff:ResolutionUnit>2</tiff:ResolutionUnit>" + unitElement)),
         ResolutionUnit::kInch},
        {"an attribute",
         Packet("<rdf:Description " + std::string(kTiff) + " tiff:ResolutionUnit='3'/>"),
         std::nullopt},
        {"text that is not one of its names", Packet(element("3.0")), std::nullopt},
        {"a sign before the number", Packet(element("+3")), std::nullopt},
        {"an element inside a structure",
         Packet(Description("<tiff:S rdf:parseType='Resource'>" + unitElement + "</tiff:S>")),
         std::nullopt},
        {"no x:xmpmeta root",
         "<rdf:RDF " + std::string(kRdf) + ">" + Description(unitElement) + "</rdf:RDF>",
         std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The packets still pass through FindXmpResolution and must not make it throw. A tiff
        // prefix bound to a foreign namespace is refused above when it carries XResolution, but is
        // read here, where only the unit stands under it.
        EXPECT_EQ(ImageMagickUnitElement(FindXmpResolution(Bytes(each.packet))), each.unit);
    }
}

}  // namespace
}  // namespace bmpdpi::stores::xmp
