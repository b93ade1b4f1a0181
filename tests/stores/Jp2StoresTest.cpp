/*
 * Builds small JP2 files in memory, box by box, and checks how their resolutions are read, planned
 * and set. A file comes from Jp2, which puts the signature, the file type, a caller's header box
 * and further boxes before a fixed codestream. Most tests wrap the bytes in a MemorySource, read
 * the stores or make a plan, and where a plan is applied they read the output again. Files that
 * must be turned down are told apart by the type of the error and often by its fault code.
 */
#include "stores/jp2/Jp2Stores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "XmpTestPackets.h"
#include "formats/core/Errors.h"
#include "stores/kinds/FileKinds.h"
#include "stores/tiff/NewExifBlock.h"

namespace bmpdpi::stores {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the highest byte first, the order in which JP2 stores its numbers: 300 becomes 0, 0, 1,
// 44.
void AppendU32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The length field counts its own four bytes and the four of the type, so an empty box has length
// 8. The array reference of size 5 admits a four-character literal with its closing zero, which
// type + 4 leaves out.
Bytes Box(const char (&type)[5], const Bytes& content) {
    Bytes box;
    AppendU32(box, static_cast<std::uint32_t>(8 + content.size()));
    box.insert(box.end(), type, type + 4);
    box.insert(box.end(), content.begin(), content.end());
    return box;
}

// A box with the 8-byte length form (length field 1).
Bytes LongBox(const char (&type)[5], const Bytes& content) {
    Bytes box;
    AppendU32(box, 1);
    box.insert(box.end(), type, type + 4);
    // The 8-byte length is written as two halves with the high one zero, so content must stay
    // below 4 GiB. The header takes 4 + 4 + 8 = 16 bytes, and the length counts them too.
    AppendU32(box, 0);
    AppendU32(box, static_cast<std::uint32_t>(16 + content.size()));
    box.insert(box.end(), content.begin(), content.end());
    return box;
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// A whole box, not just a content: length 12, the type and four content bytes.
// DamagedFilesAreMalformed changes the first content byte, at index 8.
const Bytes kSignature = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
// SOC, stand-in codestream bytes, EOC: what no plan may touch.
const Bytes kCodestream = {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3, 4, 0xFF, 0xD9};

Bytes ImageHeader() {
    Bytes content;
    AppendU32(content, 3);  // height
    AppendU32(content, 5);  // width
    // Two bytes for three components, then bits per component less one (7 for 8 bits), compression
    // type 7, and two zero flags. With height and width the content is 14 bytes long.
    content.insert(content.end(), {0, 3, 7, 7, 0, 0});
    return Box("ihdr", content);
}

// 11811/1 and 5906/1 per metre (300 and 150 dpi), vertical first.
Bytes ResolutionBox(const char (&type)[5]) {
    // Numerator and denominator take two bytes each, vertical pair before horizontal, and the last
    // two bytes are the decimal exponents. 0x2E23 is 11811 and 0x1712 is 5906; 11811 per metre
    // times 0.0254 is 299.9994 dpi.
    return Box(type, {0x2E, 0x23, 0, 1, 0x17, 0x12, 0, 1, 0, 0});
}

Bytes Xmp() {
    // The value 7 is none of the targets the tests set, so a packet left as it was would show up
    // after a plan.
    const std::string text =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:XResolution=\"7/1\" "
        "tiff:YResolution=\"7/1\"/></rdf:RDF></x:xmpmeta>";
    // The sixteen bytes that say what the uuid box holds come before the packet. The test of
    // refused files cuts them off again, with the 8-byte box header, to get the bare text.
    Bytes content = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                     0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
    content.insert(content.end(), text.begin(), text.end());
    return Box("uuid", content);
}

using testing::ExpectTwoDescriptionsStores;
using testing::kTwoDescriptionsPacket;

// The identifier is exactly sixteen characters, as a uuid box needs. The EXIF marker with its two
// zero bytes follows, then a TIFF block holding 96 dpi, which again differs from the targets.
Bytes Exif() {
    const std::string uuid = "JpgTiffExif->JP2";
    Bytes content(uuid.begin(), uuid.end());
    content.insert(content.end(), {'E', 'x', 'i', 'f', 0, 0});
    const Bytes block = tiff::NewExifResolutionBlock({96, 96, false});
    content.insert(content.end(), block.begin(), block.end());
    return Box("uuid", content);
}

// The boxes in after stand between the header and the codestream, so a plan that lengthens the
// header moves them as well as the codestream.
Bytes Jp2(const Bytes& header, const std::vector<Bytes>& after = {}, bool codestreamToEnd = false) {
    Bytes file = Join({kSignature, Box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0}), header});
    for (const Bytes& box : after) {
        file.insert(file.end(), box.begin(), box.end());
    }
    Bytes codestream = Box("jp2c", kCodestream);
    if (codestreamToEnd) {
        // A length of 0 says that the box runs to the end of the file. That is valid for the last
        // box alone, which is why the codestream is appended after everything else.
        std::fill_n(codestream.begin(), 4, 0);
    }
    file.insert(file.end(), codestream.begin(), codestream.end());
    return file;
}

// Sorted, because std::includes needs ordered ranges and because the expected lists are written in
// alphabetical order. Repeated kinds stay in the list.
std::vector<std::string> Keys(const FileStores& stores) {
    std::vector<std::string> keys;
    for (const ResolutionStore& store : stores.stores) {
        keys.emplace_back(store.kind.Key());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Runs six layouts against three targets. The stores found first must still be there afterwards,
// joined by a capture and a display box where either was missing.
TEST(Jp2StoresTest, BothResolutionBoxesAreSetWhateverTheLayoutAndTheCodestreamStays) {
    const struct {
        const char* what;
        Bytes file;
        std::vector<std::string> storesBefore;
    } layouts[] = {
        {"no resolution box", Jp2(Box("jp2h", ImageHeader())), {}},
        {"capture only",
         Jp2(Box("jp2h", Join({ImageHeader(), Box("res ", ResolutionBox("resc"))}))),
         {"jp2-resc"}},
        {"both",
         Jp2(Box("jp2h", Join({ImageHeader(), Box("res ", Join({ResolutionBox("resc"),
                                                                ResolutionBox("resd")}))}))),
         {"jp2-resc", "jp2-resd"}},
        {"8-byte lengths",
         Jp2(LongBox("jp2h", Join({ImageHeader(), LongBox("res ", ResolutionBox("resd"))}))),
         {"jp2-resd"}},
        {"codestream to the end", Jp2(Box("jp2h", ImageHeader()), {}, true), {}},
        {"EXIF and XMP after the header",
         Jp2(Box("jp2h", ImageHeader()), {Exif(), Xmp()}),
         {"jp2-exif", "jp2-xmp"}},
    };
    // The second target needs a fraction, and the third joins a large and a small density and
    // prefers centimetres, so both axes and the choice of unit are exercised.
    const TargetResolution targets[] = {{300, 300, false}, {72.5, 150, false}, {2400, 1, true}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        // Compares addresses: detection has to return the very kJp2Format object that the calls
        // below are given.
        ASSERT_EQ(DetectFileKind(layout.file), &kJp2Format);
        EXPECT_EQ(Keys(ReadStores(MemorySource(layout.file, "in.jp2"), kJp2Format)),
                  layout.storesBefore);
        for (const TargetResolution& target : targets) {
            const Bytes output =
                ApplyPlan(layout.file,
                          PlanResolution(MemorySource(layout.file, "in.jp2"), kJp2Format, target));
            // Must be an ASSERT, since the comparison below steps back from the end of output by
            // the codestream's length and would leave the vector if the output were shorter.
            ASSERT_GE(output.size(), kCodestream.size());
            EXPECT_TRUE(std::equal(kCodestream.begin(), kCodestream.end(),
                                   output.end() - static_cast<long>(kCodestream.size())));
            const MemorySource written(output, "out.jp2");
            const FileStores after = ReadStores(written, kJp2Format);
            const std::vector<std::string> keys = Keys(after);
            EXPECT_TRUE(std::includes(keys.begin(), keys.end(), layout.storesBefore.begin(),
                                      layout.storesBefore.end()));
            // Both boxes are asked for even in the layouts that had neither, since readers may
            // look at one or the other.
            EXPECT_NE(std::find(keys.begin(), keys.end(), "jp2-resc"), keys.end());
            EXPECT_NE(std::find(keys.begin(), keys.end(), "jp2-resd"), keys.end());
            for (const ResolutionStore& store : after.stores) {
                // The boxes hold the value to a millionth; EXIF's and XMP's rationals keep three
                // decimals of pixels per centimetre with --dpcm (0.0013 dpi).
                const bool box = store.kind == kJp2CaptureStore || store.kind == kJp2DisplayStore;
                // The slack for a box grows with the value: 0.0003 dpi at 300 and 0.0024 at 2400.
                // The vertical value below gets its own, since 1 dpi beside 2400 would otherwise
                // pass with far too wide a margin.
                const double slack = box ? 1e-6 * target.xDpi : 0.0013;
                EXPECT_NEAR(*ToDotsPerInch(store.x, store.unit), target.xDpi, slack);
                EXPECT_NEAR(*ToDotsPerInch(store.y, store.unit), target.yDpi,
                            box ? 1e-6 * target.yDpi : 0.0013);
            }
            // Setting the same target twice must change nothing, so what was written has to
            // compare equal to the target in spite of the rounding.
            EXPECT_TRUE(PlanResolution(written, kJp2Format, target).Empty());
        }
    }
}

// Pillow 9.4 reads the exponent byte unsigned: 11811/1 x 10^-1 per metre (30 dpi) shows
// 2.999994e257 dpi (measured), so the gate weighs that reading.
TEST(Jp2StoresTest, PillowReadsANegativeGridExponentAsAnUnsignedByte) {
    // The exponent bytes 0xFF are -1 as signed numbers and 255 as unsigned ones, so the same box
    // means 1181.1 per metre or 11811 times ten to the 255th.
    const Bytes file =
        Jp2(Box("jp2h", Join({ImageHeader(), Box("res ", Box("resc", {0x2E, 0x23, 0, 1, 0x2E, 0x23,
                                                                      0, 1, 0xFF, 0xFF}))})));
    const FileStores stores = ReadStores(MemorySource(file, "in.jp2"), kJp2Format);
    ASSERT_EQ(stores.stores.size(), 1u);
    EXPECT_NEAR(*ToDotsPerInch(stores.stores[0].x, stores.stores[0].unit), 29.9999, 1e-3);
    bool pillowSeen = false;
    for (const ReaderChoice& choice : stores.readerChoices) {
        if (choice.readers == "Pillow") {
            ASSERT_TRUE(choice.seenDpi.has_value());
            // Divides by the expected value, as an absolute tolerance means nothing at this size.
            // The quotient has to be 1 within a millionth.
            EXPECT_NEAR(choice.seenDpi->first / 2.999994e257, 1, 1e-6);
            EXPECT_NEAR(choice.seenDpi->second / 2.999994e257, 1, 1e-6);
            pillowSeen = true;
        }
    }
    // Without this flag the test would pass if no reader choice were named exactly "Pillow",
    // because the loop would then check nothing.
    EXPECT_TRUE(pillowSeen);
}

// With no resolution boxes the plan must insert them, which shifts all that follows the header and
// would leave the offsets in the fragment table pointing at the wrong bytes. Where both boxes
// exist their values are overwritten in place, nothing moves, and the plan is allowed.
TEST(Jp2StoresTest, OffsetBoxesStopOnlyAPlanThatMovesTheirTargets) {
    const Bytes fragmentTable = Box("ftbl", Box("flst", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes withoutRes = Jp2(Box("jp2h", ImageHeader()), {fragmentTable});
    EXPECT_THROW(PlanJp2Resolution(MemorySource(withoutRes, "f.jpx"), {300, 300, false}),
                 UnsupportedFormatError);
    const Bytes withRes =
        Jp2(Box("jp2h", Join({ImageHeader(),
                              Box("res ", Join({ResolutionBox("resc"), ResolutionBox("resd")}))})),
            {fragmentTable});
    EXPECT_FALSE(PlanJp2Resolution(MemorySource(withRes, "f.jpx"), {72, 72, false}).Empty());
}

TEST(Jp2StoresTest, DamagedFilesAreMalformed) {
    const Bytes good = Jp2(Box("jp2h", Join({ImageHeader(), Box("res ", ResolutionBox("resc"))})));
    Bytes badSignature = good;
    badSignature[8] = 0;
    // The resolution box holds 2 bytes here where its fields take 10, though the box lengths
    // around it all agree.
    const Bytes shortRes =
        Jp2(Box("jp2h", Join({ImageHeader(), Box("res ", Box("resc", {1, 2}))})));
    Bytes zeroDenominator = good;
    const std::size_t resc = static_cast<std::size_t>(
        std::search(good.begin(), good.end(), std::begin("resc"), std::begin("resc") + 4) -
        good.begin());
    // The index resc points at the box type. Four bytes of type and two of numerator come before
    // the vertical denominator, whose two bytes change from 0, 1 to 0, 0.
    zeroDenominator[resc + 4 + 2] = 0;
    zeroDenominator[resc + 4 + 3] = 0;
    // The cut at 40 bytes falls inside jp2h: the signature takes 12 bytes and the file type 16, so
    // jp2h starts at 28 and keeps its own 8-byte header and 4 bytes of ihdr. In the last case jp2h
    // is present but starts with another box.
    const std::pair<const char*, Bytes> malformed[] = {
        {"signature", badSignature},
        {"cut inside the codestream", Bytes(good.begin(), good.end() - 3)},
        {"cut inside the header", Bytes(good.begin(), good.begin() + 40)},
        {"resolution box of 2 bytes", shortRes},
        {"zero denominator", zeroDenominator},
        {"no JP2 header",
         Join({kSignature, Box("ftyp", {'j', 'p', '2', ' '}), Box("jp2c", kCodestream)})},
        {"header without ihdr", Jp2(Box("jp2h", Box("colr", {1, 0, 0})))},
    };
    for (const auto& [what, file] : malformed) {
        EXPECT_THROW(ReadJp2Stores(MemorySource(file, "bad.jp2")), MalformedFileError) << what;
    }
    // The faults carry their codes, the box walk's its own (a cut one is cut short).
    const std::pair<const char*, const char*> codes[] = {
        {"signature", "jp2.no-signature"},
        {"cut inside the codestream", "isobmff.box-past-file"},
        {"resolution box of 2 bytes", "jp2.resolution-box-length"},
        {"zero denominator", "jp2.resolution-zero-denominator"},
        {"no JP2 header", "jp2.no-header"},
        {"header without ihdr", "jp2.no-image-header-first"},
    };
    // The names tie the two tables together, so a name in codes must also stand in malformed,
    // because the iterator found is dereferenced at once. Comparing through string_view compares
    // the text and not the pointers.
    for (const auto& [what, code] : codes) {
        const auto bad =
            std::find_if(std::begin(malformed), std::end(malformed),
                         [&](const auto& each) { return std::string_view(each.first) == what; });
        try {
            ReadJp2Stores(MemorySource(bad->second, "bad.jp2"));
            // Reached when nothing was thrown. An exception of another type leaves the try block
            // and fails the test as well.
            ADD_FAILURE() << what;
        } catch (const MalformedFileError& error) {
            // The fault is a pointer that can be null, so it is checked before the code is read
            // through it.
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, code) << what;
        }
    }
}

// The packet goes into a uuid box behind the same sixteen bytes that Xmp uses, so it is taken for
// the file's XMP and its stores have kind kJp2XmpStore.
TEST(Jp2StoresTest, EveryLaterXmpValueIsAStore) {
    Bytes content = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                     0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
    content.insert(content.end(), kTwoDescriptionsPacket.begin(), kTwoDescriptionsPacket.end());
    const Bytes file = Jp2(Box("jp2h", ImageHeader()), {Box("uuid", content)});
    ExpectTwoDescriptionsStores(ReadJp2Stores(MemorySource(file, "two.jp2")), kJp2XmpStore);
}

// The type is padded to four characters with a space, as JP2 types are.
Bytes XmlBox(const std::string& text) {
    return Box("xml ", Bytes(text.begin(), text.end()));
}

// exiftool reads every resc and resd of every res box, one outside jp2h and the XMP of an xml box:
// a store this program passed over would keep its value after set, so each is refused.
TEST(Jp2StoresTest, ResolutionsExiftoolReadsAndThisProgramWouldNotSetAreRefused) {
    const Bytes res = Box("res ", ResolutionBox("resc"));
    const Bytes uuidXmp = Xmp();
    const std::string xmp(uuidXmp.begin() + 8 + 16, uuidXmp.end());
    const std::pair<const char*, Bytes> refused[] = {
        {"two resc",
         Jp2(Box("jp2h", Join({ImageHeader(), Box("res ", Join({ResolutionBox("resc"),
                                                                ResolutionBox("resc")}))})))},
        {"two resd",
         Jp2(Box("jp2h", Join({ImageHeader(), Box("res ", Join({ResolutionBox("resd"),
                                                                ResolutionBox("resd")}))})))},
        {"two res", Jp2(Box("jp2h", Join({ImageHeader(), res, res})))},
        {"res outside jp2h", Jp2(Box("jp2h", ImageHeader()), {res})},
        {"XMP in an xml box", Jp2(Box("jp2h", ImageHeader()), {XmlBox(xmp)})},
    };
    // Matched to refused by position, so a new case needs its code at the same index.
    const char* codes[] = {"jp2.metadata-repeated", "jp2.metadata-repeated",
                           "jp2.metadata-repeated", "jp2.resolution-outside-header",
                           "jp2.xml-box-resolution"};
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        // These files are well formed, hence UnsupportedFormatError and not the malformed error
        // expected for damaged ones.
        const auto& [what, file] = refused[i];
        try {
            ReadJp2Stores(MemorySource(file, "odd.jp2"));
            ADD_FAILURE() << what;
        } catch (const UnsupportedFormatError& error) {
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, codes[i]) << what;
        }
    }
    // XML without a TIFF resolution (a GML description, XMP of other properties) stays readable.
    const Bytes other = Jp2(
        Box("jp2h", Join({ImageHeader(), res})),
        {XmlBox("<gml:FeatureCollection/>"), XmlBox("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>")});
    // The res box in the header is still read, and the two xml boxes neither add a store nor stop
    // the reading.
    EXPECT_EQ(Keys(ReadJp2Stores(MemorySource(other, "gml.jp2"))),
              std::vector<std::string>{"jp2-resc"});
}

// A file of boxCount boxes as the walk counts them (file type, jp2h, ihdr, the codestream and
// empty free boxes), without resolution boxes.
Bytes Jp2OfBoxes(std::size_t boxCount) {
    // The four boxes taken off are the file type, jp2h, ihdr and the codestream; the signature is
    // not counted. boxCount must be at least 4, or the unsigned subtraction wraps round.
    std::vector<Bytes> frees(boxCount - 4, Box("free", {}));
    return Jp2(Box("jp2h", ImageHeader()), frees);
}

// set adds three boxes (res, resc, resd): at the edge of the walk's box limit the output is read
// again, one box more and set refuses, past it the file is refused when read.
TEST(Jp2StoresTest, SetNeverWritesMoreBoxesThanTheReaderReads) {
    // Three below the limit, so the three added boxes bring the output to exactly kMaxJp2Boxes.
    const Bytes inside = Jp2OfBoxes(kMaxJp2Boxes - 3);
    const Bytes output = ApplyPlan(
        inside, PlanResolution(MemorySource(inside, "in.jp2"), kJp2Format, {300, 300, false}));
    EXPECT_EQ(ReadStores(MemorySource(output, "out.jp2"), kJp2Format).stores.size(), 2u);
    // With three boxes more this file would reach kMaxJp2Boxes + 1. It can be read as it is, so
    // the refusal has to come from the plan.
    const Bytes at = Jp2OfBoxes(kMaxJp2Boxes - 2);
    EXPECT_NO_THROW(ReadJp2Stores(MemorySource(at, "at.jp2")));
    EXPECT_THROW(PlanJp2Resolution(MemorySource(at, "at.jp2"), {300, 300, false}),
                 UnsupportedFormatError);
    EXPECT_THROW(ReadJp2Stores(MemorySource(Jp2OfBoxes(kMaxJp2Boxes + 1), "past.jp2")),
                 UnsupportedFormatError);
}

}  // namespace
}  // namespace bmpdpi::stores
