/*
 * Builds small Photoshop files in memory and checks how the PSD code reads, plans and rewrites the
 * resolutions they hold. The helpers at the top assemble a file from the bottom up: big-endian
 * integers, then single image resources, then a whole PSD or PSB around them. The tests pass those
 * bytes through a MemorySource to the readers, turn a target into a plan, apply the plan to the
 * same bytes and read the result again. Damaged, ambiguous or oversized input has to end in a
 * given exception class. One test also runs ImageMagick's identify on temporary files to confirm
 * what the readers claim about it.
 */
#include "stores/psd/PsdStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "XmpTestPackets.h"
#include "formats/core/Errors.h"
#include "stores/kinds/FileKinds.h"
#include "stores/tiff/NewExifBlock.h"

namespace bmpdpi::stores {
namespace {

using Bytes = std::vector<std::uint8_t>;

// High byte first, the order PSD uses for its numbers: 0x03ED is appended as 03 ED.
void AppendU16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

// High half first, so the whole number is big-endian too: 72 << 16 is appended as 00 48 00 00.
void AppendU32(Bytes& bytes, std::uint32_t value) {
    AppendU16(bytes, static_cast<std::uint16_t>(value >> 16));
    AppendU16(bytes, static_cast<std::uint16_t>(value));
}

// One image resource: signature, id, name, data length, data. With an empty name the part before
// the data takes 4 + 2 + 2 + 4 = 12 bytes, a size that offsets elsewhere in these tests rely on.
// The signature is a reference to char[5], so a literal that isn't exactly four characters long
// doesn't compile.
Bytes Resource(std::uint16_t id, const Bytes& data, const char (&signature)[5] = "8BIM") {
    Bytes resource(signature, signature + 4);
    AppendU16(resource, id);
    resource.insert(resource.end(), {0, 0});  // empty name
    // The length counts the data without its pad byte. Three bytes of data give a length of 3 but
    // a resource of 12 + 3 + 1 = 16 bytes.
    AppendU32(resource, static_cast<std::uint32_t>(data.size()));
    resource.insert(resource.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) {
        resource.push_back(0);
    }
    return resource;
}

// ResolutionInfo at dpi, 16.16 fixed, shown per inch.
Bytes ResolutionInfoData(std::uint32_t dpi) {
    // Two directions of 4 + 2 + 2 bytes make 16 bytes of data, hence a 28-byte resource with its
    // header.
    Bytes data;
    for (int direction = 0; direction < 2; ++direction) {
        // The whole number goes in the upper 16 bits and the fraction stays zero, so dpi must be
        // below 65536.
        AppendU32(data, dpi << 16);
        AppendU16(data, 1);
        AppendU16(data, 1);
    }
    return data;
}

// value is the text of a TIFF rational such as "72/1", used for both directions. The packet
// carries no tiff:ResolutionUnit.
Bytes Xmp(const std::string& value) {
    const std::string text =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:XResolution=\"" +
        value + "\" tiff:YResolution=\"" + value + "\"/></rdf:RDF></x:xmpmeta>";
    return Bytes(text.begin(), text.end());
}

using testing::ExpectTwoDescriptionsStores;
using testing::kTwoDescriptionsPacket;

// The pixels of a 2 x 1 RGB picture, raw: what no plan may touch.
const Bytes kImageData = {0, 0, 10, 20, 30, 40, 50, 60};
// With the eight bytes of kImageData this makes the 12-byte tail that the layout test looks for at
// the end of each output.
const Bytes kLayerSection = {0xAA, 0xBB, 0xCC, 0xDD};

// layers: the layer and mask information section (ImageMagick reads an empty one, not the
// default's four bytes).
Bytes Psd(const std::vector<Bytes>& resources, bool psb = false,
          const Bytes& layers = kLayerSection) {
    // The fixed part puts the version at bytes 4 and 5, the resources length at bytes 30 to 33 and
    // the first resource at byte 34. The damage test overwrites bytes by these offsets, so a
    // change to the layout here must be carried over there.
    Bytes file = {'8', 'B', 'P', 'S'};
    AppendU16(file, psb ? 2 : 1);
    file.insert(file.end(), 6, 0);
    AppendU16(file, 3);  // channels
    AppendU32(file, 1);  // height
    AppendU32(file, 2);  // width
    AppendU16(file, 8);  // depth
    AppendU16(file, 3);  // RGB
    AppendU32(file, 0);  // colour mode data
    // The resources are joined first because their total length has to be written ahead of them.
    Bytes section;
    for (const Bytes& resource : resources) {
        section.insert(section.end(), resource.begin(), resource.end());
    }
    AppendU32(file, static_cast<std::uint32_t>(section.size()));
    file.insert(file.end(), section.begin(), section.end());
    // A PSB gives the layer section's length in eight bytes, a PSD in four. These zeros are the
    // upper half; the resources length stays four bytes in both.
    if (psb) {
        AppendU32(file, 0);
    }
    AppendU32(file, static_cast<std::uint32_t>(layers.size()));
    file.insert(file.end(), layers.begin(), layers.end());
    file.insert(file.end(), kImageData.begin(), kImageData.end());
    return file;
}

// Keeps the order of the stores, so comparing the result with a list also checks the order in
// which the reader reports them.
std::vector<std::string> Keys(const FileStores& stores) {
    std::vector<std::string> keys;
    for (const ResolutionStore& store : stores.stores) {
        keys.emplace_back(store.kind.Key());
    }
    return keys;
}

TEST(PsdStoresTest, EveryLayoutIsSetWithTheLayerAndImageDataUntouched) {
    const Bytes exif = tiff::NewExifResolutionBlock({96, 96, false});
    const struct {
        const char* what;
        Bytes file;
        std::vector<std::string> storesBefore;
    } layouts[] = {
        {"no resources", Psd({}), {}},
        {"a thumbnail only", Psd({Resource(0x040C, {1, 2, 3})}), {}},
        {"ResolutionInfo", Psd({Resource(0x03ED, ResolutionInfoData(72))}), {"psd-resolution"}},
        {"PSB with ResolutionInfo",
         Psd({Resource(0x03ED, ResolutionInfoData(72))}, true),
         {"psd-resolution"}},
        {"all three, XMP odd and growing",
         Psd({Resource(0x03ED, ResolutionInfoData(72)), Resource(0x0422, exif),
              Resource(0x0424, Xmp("7/1"))}),
         {"psd-resolution", "psd-exif", "psd-xmp"}},
        {"XMP only, even", Psd({Resource(0x0424, Xmp("72/1"))}), {"psd-xmp"}},
        // The packet grows at the section's end, where a new ResolutionInfo must not go too.
        {"XMP only and last, odd and growing", Psd({Resource(0x0424, Xmp("7/1"))}), {"psd-xmp"}},
    };
    // The numbers are dots per inch in both targets; the flag changes only the unit they are to be
    // shown in. The second also has different x and y values, so swapped directions would be
    // noticed.
    const TargetResolution targets[] = {{300, 300, false}, {72.5, 150, true}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        // Kinds are compared by address: detection has to return the very kPsdFormat object.
        ASSERT_EQ(DetectFileKind(layout.file), &kPsdFormat);
        EXPECT_EQ(Keys(ReadStores(MemorySource(layout.file, "in.psd"), kPsdFormat)),
                  layout.storesBefore);
        for (const TargetResolution& target : targets) {
            const Bytes output =
                ApplyPlan(layout.file,
                          PlanResolution(MemorySource(layout.file, "in.psd"), kPsdFormat, target));
            // Stops before the iterator arithmetic below could step in front of the beginning of a
            // short output.
            ASSERT_GE(output.size(), kImageData.size() + kLayerSection.size());
            EXPECT_EQ(
                Bytes(output.end() - static_cast<long>(kImageData.size() + kLayerSection.size()),
                      output.end()),
                [] {
                    Bytes tail = kLayerSection;
                    tail.insert(tail.end(), kImageData.begin(), kImageData.end());
                    return tail;
                }());
            const MemorySource written(output, "out.psd");
            const FileStores after = ReadStores(written, kPsdFormat);
            ASSERT_FALSE(after.stores.empty());
            const std::vector<std::string> keys = Keys(after);
            // Holds also for layouts that began without ResolutionInfo: the plan has to add one,
            // whatever other stores exist.
            EXPECT_NE(std::find(keys.begin(), keys.end(), "psd-resolution"), keys.end());
            for (const ResolutionStore& store : after.stores) {
                // The margin leaves room for rounding: 72.5 dpi is about 28.5433 per centimetre,
                // which 16.16 fixed can't hold exactly.
                EXPECT_NEAR(*ToDotsPerInch(store.x, store.unit), target.xDpi, 0.01);
                EXPECT_NEAR(*ToDotsPerInch(store.y, store.unit), target.yDpi, 0.01);
            }
            // Setting the same target again must find nothing left to change.
            EXPECT_TRUE(PlanResolution(written, kPsdFormat, target).Empty());
        }
    }
}

TEST(PsdStoresTest, DamagedFilesAreMalformedAndUnknownResourcesUnsupported) {
    const Bytes good = Psd({Resource(0x03ED, ResolutionInfoData(72))});
    Bytes resourcesPastEnd = good;
    // The length grows from 28 to 255, while only 44 bytes follow it.
    resourcesPastEnd[33] = 0xFF;  // the resources section's length, low byte
    Bytes layerPastEnd = good;
    // The resources end at 34 + 28 = 62, where the layer length begins. Changing its high byte
    // turns 4 into 0x7F000004.
    layerPastEnd[34 + 28] = 0x7F;
    const auto imageDataBytes = static_cast<std::ptrdiff_t>(
        kImageData.size());  // the layer section's length, after 28 resource bytes
    const std::pair<const char*, Bytes> malformed[] = {
        {"header cut short", Bytes(good.begin(), good.begin() + 20)},
        {"cut inside the resources", Bytes(good.begin(), good.begin() + 40)},
        {"resources section past the end", resourcesPastEnd},
        {"layer section past the end", layerPastEnd},
        {"cut after the layer section", Bytes(good.begin(), good.end() - imageDataBytes)},
        {"cut inside the compression method", Bytes(good.begin(), good.end() - imageDataBytes + 1)},
    };
    for (const auto& [what, file] : malformed) {
        EXPECT_THROW(ReadPsdStores(MemorySource(file, "bad.psd")), MalformedFileError) << what;
    }
    // Each of them is cut short, told by its class and its code.
    const char* const cutCodes[] = {"psd.short-header",           "psd.section-past-end",
                                    "psd.section-past-end",       "psd.section-past-end",
                                    "psd.ends-before-image-data", "psd.ends-before-image-data"};
    for (std::size_t i = 0; i < std::size(malformed); ++i) {
        try {
            ReadPsdStores(MemorySource(malformed[i].second, "cut.psd"));
            // Reached only when nothing was thrown; an exception of another class leaves the test
            // body and fails the test.
            ADD_FAILURE() << malformed[i].first;
        } catch (const TruncatedFileError& error) {
            ASSERT_NE(error.fault(), nullptr) << error.what();
            EXPECT_EQ(error.fault()->code, cutCodes[i]) << malformed[i].first;
        }
    }
    // A resource of another signature hides what follows it: refused, not passed over.
    const Bytes foreign =
        Psd({Resource(0x0400, {1, 2}, "MeSa"), Resource(0x03ED, ResolutionInfoData(72))});
    EXPECT_THROW(ReadPsdStores(MemorySource(foreign, "foreign.psd")), UnsupportedFormatError);
    // Two ResolutionInfo resources: ImageMagick 6.9 shows the last, exiftool the first.
    const Bytes twoResolutionInfos =
        Psd({Resource(0x03ED, ResolutionInfoData(300)), Resource(0x03ED, ResolutionInfoData(72))});
    EXPECT_THROW(ReadPsdStores(MemorySource(twoResolutionInfos, "two.psd")),
                 UnsupportedFormatError);
    // Four bytes of data where a full ResolutionInfo has 16.
    const Bytes shortResolutionInfo = Psd({Resource(0x03ED, {0, 1, 0, 0})});
    EXPECT_THROW(ReadPsdStores(MemorySource(shortResolutionInfo, "short.psd")), MalformedFileError);
    Bytes version3 = good;
    // Low byte of the version. Psd writes 1 or 2 there, and a 3 must not be detected as any kind.
    version3[5] = 3;
    EXPECT_EQ(DetectFileKind(version3), nullptr);
}

TEST(PsdStoresTest, EveryLaterXmpValueIsAStore) {
    const Bytes file = Psd(
        {Resource(0x0424, Bytes(kTwoDescriptionsPacket.begin(), kTwoDescriptionsPacket.end()))});
    ExpectTwoDescriptionsStores(ReadPsdStores(MemorySource(file, "two.psd")), kPsdXmpStore);
}

// What ImageMagick's identify prints for file ("%x %y %U"), written to a temporary file.
std::string IdentifyPrints(const Bytes& file, const std::string& name) {
    const std::string path = ::testing::TempDir() + name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before identify opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    // The path stands in single quotes for the shell, so name must not contain one. Error output
    // is dropped: if identify can't run, the result is an empty string and the caller's comparison
    // fails.
    const std::string command = "identify -format '%x %y %U' '" + path + "' 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns a string. The null checks below take over that role.
    EXPECT_NE(pipe, nullptr);
    std::string printed;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        printed += buffer;
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    return printed;
}

// ImageMagick 6.9.11 counts ResolutionInfo (300 dpi here) in the unit of the XMP resource's
// tiff:ResolutionUnit element, as its own walk of the packet finds it; vips reads the file
// through ImageMagick. Each row: what identify prints (the oracle) and the dpi the readers line
// then says they show; set makes them agree again.
TEST(PsdStoresTest, ImageMagickTakesTheUnitOfAnXmpResolutionUnitElement) {
    const auto packet = [](const std::string& descriptions) {
        const std::string text =
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
            descriptions + "</rdf:RDF></x:xmpmeta>";
        return Bytes(text.begin(), text.end());
    };
    const auto unit = [](const std::string& value) {
        return "<rdf:Description xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
               "<tiff:ResolutionUnit>" +
               value + "</tiff:ResolutionUnit></rdf:Description>";
    };
    const struct {
        const char* name;
        Bytes xmp;
        const char* identifyPrints;
        // 300 dots counted per centimetre are 300 * 2.54 = 762 dpi. Without a value, ImageMagick
        // agrees with the file and no differing dpi may be reported.
        std::optional<double> magickSeesDpi;
    } cases[] = {
        {"per centimetre", packet(unit("3")), "300 300 PixelsPerCentimeter", 762},
        {"per inch", packet(unit("2")), "300 300 PixelsPerInch", std::nullopt},
        {"per inch, then per centimetre in a later rdf:Description", packet(unit("2") + unit("3")),
         "300 300 PixelsPerCentimeter", 762},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const Bytes file =
            Psd({Resource(0x03ED, ResolutionInfoData(300)), Resource(0x0424, each.xmp)}, false, {});
        EXPECT_EQ(IdentifyPrints(file, "unit.psd"), each.identifyPrints);
        for (const ReaderChoice& choice :
             ReadPsdStores(MemorySource(file, "unit.psd")).readerChoices) {
            const bool magick = choice.readers.find("ImageMagick") != std::string::npos;
            if (magick && each.magickSeesDpi) {
                ASSERT_TRUE(choice.seenDpi);
                EXPECT_NEAR(choice.seenDpi->first, *each.magickSeesDpi, 1e-3);
                EXPECT_NE(choice.readers.find("vips"), std::string::npos);
            } else if (magick) {
                EXPECT_FALSE(choice.seenDpi);
            }
        }
        // Whichever unit the target asks for, identify has to print 300 per inch afterwards, and
        // no reader may be left seeing another dpi.
        for (const bool perCentimetre : {false, true}) {
            const TargetResolution target{300, 300, perCentimetre};
            const Bytes output =
                ApplyPlan(file, PlanPsdResolution(MemorySource(file, "in.psd"), target));
            EXPECT_EQ(IdentifyPrints(output, "set.psd"), "300 300 PixelsPerInch");
            for (const ReaderChoice& choice :
                 ReadPsdStores(MemorySource(output, "out.psd")).readerChoices) {
                EXPECT_FALSE(choice.seenDpi) << choice.readers << " after set";
            }
        }
    }
}

// A file whose image resources section is sectionBytes long: one thumbnail-like resource filling
// it, no ResolutionInfo (12 bytes of resource header, even data).
Bytes PsdOfResources(std::size_t sectionBytes) {
    // sectionBytes must be at least 12, or the unsigned subtraction wraps around to a huge size.
    return Psd({Resource(0x040C, Bytes(sectionBytes - 12, 0))});
}

// set adds a 28-byte ResolutionInfo: just inside the section limit the output is read again, at
// it set refuses, past it the file is refused when read.
TEST(PsdStoresTest, SetNeverWritesAResourcesSectionLongerThanTheReaderReads) {
    // 28 bytes more bring the section to exactly the limit, which is still accepted.
    const Bytes inside = PsdOfResources(kMaxPsdResourcesBytes - 28);
    const Bytes output = ApplyPlan(
        inside, PlanResolution(MemorySource(inside, "in.psd"), kPsdFormat, {300, 300, false}));
    // The filler resource is no store, so the one counted is the added ResolutionInfo.
    EXPECT_EQ(ReadStores(MemorySource(output, "out.psd"), kPsdFormat).stores.size(), 1u);
    // Readable as it is, but 28 bytes more would end two past the limit, so planning has to throw
    // before there is any output. The sizes move in steps of two because resources are padded to
    // even lengths.
    const Bytes at = PsdOfResources(kMaxPsdResourcesBytes - 26);
    EXPECT_NO_THROW(ReadPsdStores(MemorySource(at, "at.psd")));
    EXPECT_THROW(PlanPsdResolution(MemorySource(at, "at.psd"), {300, 300, false}),
                 UnsupportedFormatError);
    EXPECT_THROW(ReadPsdStores(MemorySource(PsdOfResources(kMaxPsdResourcesBytes + 2), "x.psd")),
                 UnsupportedFormatError);
}

}  // namespace
}  // namespace bmpdpi::stores
