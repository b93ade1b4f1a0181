// Readers this program did not write, run on PNG and JPEG files: Pillow, ImageMagick, exiftool
// and vips through image_readers.py, and Qt's own image reader here. They check which store each
// family follows (the modules' reader choices), and that after a plan is applied they all see
// the new resolution while the compressed data stays byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "StoreFileBuilders.h"
#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/kinds/FileKinds.h"
#include "stores/png/PngStores.h"
#include "stores/tiff/ProtectedRanges.h"

namespace bmpdpi::stores {
namespace {

using testing::BuildJpeg;
using testing::BuildPng;
using testing::Bytes;
using testing::ExifBlock;
using testing::ExifSegment;
using testing::JfifSegment;
using testing::PhotoshopSegment;
using testing::PhysChunk;
using testing::PngChunk;
using testing::XmpAttributes;
using testing::XmpElements;
using testing::XmpPacketText;
using testing::XmpSegment;
using tiff::ByteOrder;

using Dpi = std::optional<std::pair<double, double>>;
using Seen = std::map<std::string, Dpi>;  // family -> what it sees

constexpr std::uint32_t kFixedOne = 65536;
const char* const kFamilies[] = {"Qt", "Pillow", "ImageMagick", "exiftool", "vips"};

struct NamedFile {
    std::string name;
    Bytes bytes;
};

std::vector<NamedFile> StoreCombinations() {
    const auto exif = [](std::uint32_t dpi, std::uint16_t unit = 2) {
        return ExifSegment(ExifBlock(ByteOrder::kLittleEndian, dpi, dpi, unit));
    };
    const auto xmp = [](const std::string& value) {
        return XmpSegment(XmpPacketText(XmpAttributes(value, value, "2"), 20));
    };
    const auto exifWithoutUnit = [](std::uint32_t dpi) {
        return ExifSegment(tiff::testing::BuildTiff(
            ByteOrder::kLittleEndian, false,
            {{tiff::testing::RationalEntry(tiff::kTagXResolution, dpi, 1, ByteOrder::kLittleEndian),
              tiff::testing::RationalEntry(tiff::kTagYResolution, dpi, 1,
                                           ByteOrder::kLittleEndian)}}));
    };
    const auto photoshop = [](std::uint32_t dpi) {
        return PhotoshopSegment(dpi * kFixedOne, 1, dpi * kFixedOne, 1);
    };
    const auto pngExif = [](std::uint32_t dpi) {
        return PngChunk("eXIf", ExifBlock(ByteOrder::kBigEndian, dpi, dpi));
    };
    const auto packet = [](const std::string& value) {
        const std::string text = XmpPacketText(XmpAttributes(value, value, "2"), 20);
        return Bytes(text.begin(), text.end());
    };
    const auto pngXmpz = [&](const std::string& value) {
        return testing::TextChunk("iTXt", "XML:com.adobe.xmp", packet(value), true);
    };
    const auto rawExifWithoutUnit = [](std::uint32_t dpi) {
        constexpr ByteOrder kOrder = ByteOrder::kLittleEndian;
        const Bytes block = tiff::testing::BuildTiff(
            kOrder, false,
            {{tiff::testing::RationalEntry(tiff::kTagXResolution, dpi, 1, kOrder),
              tiff::testing::RationalEntry(tiff::kTagYResolution, dpi, 1, kOrder)}});
        return testing::TextChunk(
            "zTXt", "Raw profile type exif",
            testing::RawProfileText("exif", testing::ExifWithIdentifier(block)));
    };
    const auto raw8bim = [](std::uint32_t dpi, std::uint16_t unit) {
        return testing::TextChunk(
            "tEXt", "Raw profile type 8bim",
            testing::RawProfileText(
                "8bim", testing::PhotoshopResources(dpi * kFixedOne, unit, dpi * kFixedOne, unit)));
    };
    const auto rawXmpUnit = [](const std::string& type, const std::string& unit) {
        const std::string text = XmpPacketText(
            "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">"
            "<tiff:ResolutionUnit>" +
                unit + "</tiff:ResolutionUnit></rdf:Description>",
            20);
        return testing::TextChunk(type, "Raw profile type xmp",
                                  testing::RawProfileText("xmp", Bytes(text.begin(), text.end())));
    };
    const auto pngRawXmp = [&](const std::string& value) {
        return testing::TextChunk("zTXt", "Raw profile type xmp",
                                  testing::RawProfileText("xmp", packet(value)));
    };
    const std::string kTiffUri = "http://ns.adobe.com/tiff/1.0/";
    const auto unitDescription = [](const std::string& unit, const std::string& uri) {
        return "<rdf:Description rdf:about=\"\" xmlns:tiff=\"" + uri + "\"><tiff:ResolutionUnit>" +
               unit + "</tiff:ResolutionUnit></rdf:Description>";
    };
    const auto photoshopXmp = [](const std::string& text) {
        Bytes resources{'8', 'B', 'I', 'M', 0x04, 0x24, 0, 0};
        testing::Append(resources, testing::BigEndian(text.size(), 4));
        resources.insert(resources.end(), text.begin(), text.end());
        resources.resize(resources.size() + resources.size() % 2);
        return testing::PhotoshopSegments(resources)[0];
    };
    return {
        {"jfif72-exif300.jpg", BuildJpeg({JfifSegment(1, 72, 72), exif(300)})},
        {"exif300-jfif72.jpg", BuildJpeg({exif(300), JfifSegment(1, 72, 72)})},
        {"jfif0-exif300.jpg", BuildJpeg({JfifSegment(0, 1, 1), exif(300)})},
        {"jfif-cm-exif300.jpg", BuildJpeg({JfifSegment(2, 47, 47), exif(300)})},
        {"jfif-cm.jpg", BuildJpeg({JfifSegment(2, 118, 118)})},
        {"exif-cm.jpg", BuildJpeg({exif(100, 3)})},
        {"exif-unit-none.jpg", BuildJpeg({JfifSegment(1, 72, 72), exif(300, 1)})},
        // No ResolutionUnit: ImageMagick takes the EXIF values in the JFIF's unit, Pillow falls
        // back to 72 dpi when JFIF does not count per inch.
        {"jfif72-exif300-no-unit.jpg",
         BuildJpeg({JfifSegment(1, 72, 72),
                    ExifSegment(tiff::testing::BuildTiff(
                        ByteOrder::kLittleEndian, false,
                        {{tiff::testing::RationalEntry(tiff::kTagXResolution, 300, 1,
                                                       ByteOrder::kLittleEndian),
                          tiff::testing::RationalEntry(tiff::kTagYResolution, 300, 1,
                                                       ByteOrder::kLittleEndian)}}))})},
        // Several JFIF segments: libjpeg's readers and exiftool keep the last, Pillow the last
        // in units 1.
        {"jfif72-jfif150.jpg", BuildJpeg({JfifSegment(1, 72, 72), JfifSegment(1, 150, 150)})},
        {"jfif150-jfif0.jpg", BuildJpeg({JfifSegment(1, 150, 150), JfifSegment(0, 1, 1)})},
        {"jfif-cm-jfif150.jpg", BuildJpeg({JfifSegment(2, 100, 100), JfifSegment(1, 150, 150)})},
        {"jfif150-jfif-cm.jpg", BuildJpeg({JfifSegment(1, 150, 150), JfifSegment(2, 100, 100)})},
        // Only the first EXIF segment counts for Pillow, ImageMagick and vips.
        {"exif300-exif150.jpg", BuildJpeg({exif(300), exif(150)})},
        {"jfif72-exif-no-resolution-exif300.jpg",
         BuildJpeg({JfifSegment(1, 72, 72),
                    ExifSegment(tiff::testing::BuildTiff(ByteOrder::kBigEndian, false, {{}})),
                    exif(300)})},
        {"exif-unit-none-only.jpg", BuildJpeg({JfifSegment(0, 1, 1), exif(300, 1)})},
        // EXIF without ResolutionUnit: ImageMagick takes its values in the JFIF's unit, none
        // without one; Pillow reports its default of 72 dpi.
        {"jfif0-exif300-no-unit-pillow-default.jpg",
         BuildJpeg({JfifSegment(0, 1, 1), exifWithoutUnit(300)})},
        {"exif300-no-unit-pillow-default.jpg", BuildJpeg({exifWithoutUnit(300)})},
        // EXIF alone at 300 x 150 dpi: Pillow takes XResolution for both axes.
        {"exif300x150.jpg",
         BuildJpeg({ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 300, 150, 2))})},
        {"jfif-cm-exif300-no-unit.jpg",
         BuildJpeg({JfifSegment(2, 118, 118), exifWithoutUnit(300)})},
        {"jfif-cm-exif-no-resolution.jpg",
         BuildJpeg({JfifSegment(2, 118, 118),
                    ExifSegment(tiff::testing::BuildTiff(ByteOrder::kBigEndian, false, {{}}))})},
        {"xmp-elements.jpg",
         BuildJpeg({XmpSegment(XmpPacketText(XmpElements("180/1", "180/1", "2"), 20))})},
        {"jfif0-xmp200.jpg", BuildJpeg({JfifSegment(0, 1, 1), xmp("200/1")})},
        // ImageMagick counts what it reads in an XMP tiff:ResolutionUnit element (not an
        // attribute) where no EXIF ResolutionUnit is read: 72 of its own without a resolution.
        {"jfif300-xmp-elements-cm.jpg",
         BuildJpeg({JfifSegment(1, 300, 300),
                    XmpSegment(XmpPacketText(XmpElements("300/1", "300/1", "3"), 20))})},
        {"xmp-elements-inch-alone.jpg",
         BuildJpeg({XmpSegment(XmpPacketText(XmpElements("300/1", "300/1", "2"), 20))})},
        {"exif-no-unit-xmp-elements-cm.jpg",
         BuildJpeg({exifWithoutUnit(300),
                    XmpSegment(XmpPacketText(XmpElements("300/1", "300/1", "3"), 20))})},
        {"photoshop300-xmp-elements-cm.jpg",
         BuildJpeg(
             {photoshop(300), XmpSegment(XmpPacketText(XmpElements("150/1", "150/1", "3"), 20))})},
        // ImageMagick's own walk of the packet: a later rdf:Description's element replaces an
        // earlier one's, any namespace the prefix tiff is bound to counts, and the XMP resource
        // of a Photoshop segment replaces the APP1 packet.
        {"jfif300-xmp-unit-inch-then-cm.jpg",
         BuildJpeg({JfifSegment(1, 300, 300),
                    XmpSegment(XmpPacketText(
                        unitDescription("2", kTiffUri) + unitDescription("3", kTiffUri), 20))})},
        {"jfif300-xmp-unit-cm-prefix-elsewhere.jpg",
         BuildJpeg({JfifSegment(1, 300, 300),
                    XmpSegment(XmpPacketText(unitDescription("3", "http://example.com/t/"), 20))})},
        {"jfif300-photoshop-xmp-unit-cm.jpg",
         BuildJpeg({JfifSegment(1, 300, 300),
                    photoshopXmp(XmpPacketText(unitDescription("3", kTiffUri), 20))})},
        {"exif300-xmp-elements-cm.jpg",
         BuildJpeg({exif(300), XmpSegment(XmpPacketText(XmpElements("300/1", "300/1", "3"), 20))})},
        {"photoshop300.jpg", BuildJpeg({photoshop(300)})},
        // Resources continued over two segments, ResolutionInfo's hRes cut in two.
        {"photoshop300-split.jpg",
         BuildJpeg(testing::PhotoshopSegments(
             testing::PhotoshopResources(300 * kFixedOne, 1, 300 * kFixedOne, 1), {32}))},
        // exiftool reads the first ResolutionInfo, ImageMagick the last of the first segment.
        {"photoshop300-150-one-segment.jpg", BuildJpeg(testing::PhotoshopSegments([] {
             Bytes both = testing::PhotoshopResources(300 * kFixedOne, 1, 300 * kFixedOne, 1);
             testing::Append(both,
                             testing::PhotoshopResources(150 * kFixedOne, 1, 150 * kFixedOne, 1));
             return both;
         }()))},
        {"photoshop300-comment-photoshop150.jpg",
         BuildJpeg({photoshop(300), testing::JpegSegment(0xFE, {'h', 'i'}), photoshop(150)})},
        // ImageMagick reads no resolution from a second segment.
        {"photoshop-iptc-comment-photoshop150.jpg",
         BuildJpeg(
             {testing::PhotoshopSegments(
                  testing::PhotoshopResources(150 * kFixedOne, 1, 150 * kFixedOne, 1), {16})[0],
              testing::JpegSegment(0xFE, {'h', 'i'}), photoshop(150)})},
        {"photoshop300-three-segments.jpg",
         BuildJpeg(testing::PhotoshopSegments(
             testing::PhotoshopResources(300 * kFixedOne, 1, 300 * kFixedOne, 1), {20, 40}))},
        {"jfif72-photoshop300.jpg", BuildJpeg({JfifSegment(1, 72, 72), photoshop(300)})},
        {"photoshop300-exif150.jpg", BuildJpeg({photoshop(300), exif(150)})},
        {"exif150-photoshop300.jpg", BuildJpeg({exif(150), photoshop(300)})},
        {"xmp200-photoshop300.jpg", BuildJpeg({xmp("200/1"), photoshop(300)})},
        {"photoshop300-xmp200.jpg", BuildJpeg({photoshop(300), xmp("200/1")})},
        {"all-four.jpg",
         BuildJpeg({JfifSegment(1, 72, 72), exif(150), xmp("200/1"), photoshop(300)})},
        {"big-endian-exif.jpg",
         BuildJpeg(
             {JfifSegment(0, 1, 1), ExifSegment(ExifBlock(ByteOrder::kBigEndian, 240, 240))})},
        {"phys72-exif300.png", BuildPng({PhysChunk(2835, 2835, 1), pngExif(300)})},
        {"exif300.png", BuildPng({pngExif(300)})},
        {"phys-aspect-exif300.png", BuildPng({PhysChunk(3, 2, 0), pngExif(300)})},
        {"phys150.png", BuildPng({PngChunk("tEXt", {'k', 0, 'v'}), PhysChunk(5906, 5906, 1)}, 4)},
        {"no-stores.png", BuildPng()},
        {"phys72-rawexif300.png",
         BuildPng({PhysChunk(2835, 2835, 1), testing::RawExifChunk("zTXt", 300)})},
        {"phys72-rawexif-bare300.png",
         BuildPng({PhysChunk(2835, 2835, 1)}, 1, {testing::RawExifChunk("tEXt", 300, false)})},
        {"phys72-rawexif-itxt300.png",
         BuildPng({PhysChunk(2835, 2835, 1), testing::RawExifChunk("iTXt", 300)})},
        {"phys72-rawapp1-300.png",
         BuildPng({PhysChunk(2835, 2835, 1), testing::RawExifChunk("zTXt", 300, true, "APP1")})},
        {"phys72-rawxmp200.png", BuildPng({PhysChunk(2835, 2835, 1), pngRawXmp("200/1")})},
        // ImageMagick counts pHYs' px/cm, a raw 8bim profile's dpi, a raw EXIF profile's values
        // without ResolutionUnit in the unit of the last raw XMP profile's unit element.
        {"phys300-rawxmp-unit-inch.png",
         BuildPng({PhysChunk(11811, 11811, 1), rawXmpUnit("tEXt", "2")})},
        {"phys300-rawxmp-unit-cm-then-inch.png",
         BuildPng({PhysChunk(11811, 11811, 1), rawXmpUnit("tEXt", "3"), rawXmpUnit("zTXt", "2")})},
        {"phys300-raw8bim300-rawxmp-unit-cm.png",
         BuildPng({PhysChunk(11811, 11811, 1), raw8bim(300, 1), rawXmpUnit("tEXt", "3")})},
        {"phys300-rawexif-nounit300-rawxmp-unit-inch.png",
         BuildPng({PhysChunk(11811, 11811, 1), rawExifWithoutUnit(300), rawXmpUnit("zTXt", "2")})},
        {"phys72-rawexif-nounit300.png",
         BuildPng({PhysChunk(2835, 2835, 1), rawExifWithoutUnit(300)})},
        {"rawexif-nounit300.png", BuildPng({rawExifWithoutUnit(300)})},
        {"phys72-rawexif200-rawexif300.png",
         BuildPng({PhysChunk(2835, 2835, 1), testing::RawExifChunk("zTXt", 200),
                   testing::RawExifChunk("tEXt", 300)})},
        {"phys72-xmptext200-exif300.png",
         BuildPng({PhysChunk(2835, 2835, 1),
                   testing::TextChunk("tEXt", "XML:com.adobe.xmp", packet("200/1")),
                   pngExif(300)})},
        {"phys72-xmpz200-exif300.png",
         BuildPng({PhysChunk(2835, 2835, 1), pngXmpz("200/1"), pngExif(300)})},
        // A raw 8bim profile (ImageMagick's from a JPEG's APP13 or a PSD): ImageMagick reads its
        // ResolutionInfo over pHYs, a raw EXIF profile over it; exiftool the first in the file.
        {"phys72-raw8bim300.png", BuildPng({PhysChunk(2835, 2835, 1), raw8bim(300, 1)})},
        {"phys72-raw8bim-cm150-rawexif200.png",
         BuildPng({PhysChunk(2835, 2835, 1), raw8bim(150, 2), testing::RawExifChunk("zTXt", 200)})},
        {"phys72-rawexif200-raw8bim300.png",
         BuildPng({PhysChunk(2835, 2835, 1), testing::RawExifChunk("zTXt", 200), raw8bim(300, 1)})},
        {"phys72-exif300-xmpz200.png",
         BuildPng({PhysChunk(2835, 2835, 1), pngExif(300), pngXmpz("200/1")})},
    };
}

std::vector<NamedFile> RealWritersFiles() {
    std::vector<NamedFile> files;
    for (const char* folder : {"png", "jpeg"}) {
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::string(BMPDPI_TEST_DATA_DIR) + "/" + folder)) {
            if (entry.path().extension() == ".png" || entry.path().extension() == ".jpg") {
                files.push_back({entry.path().filename().string(),
                                 testing::ReadTestData(std::string(folder) + "/" +
                                                       entry.path().filename().string())});
            }
        }
    }
    return files;
}

class ImageReadersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "bmpdpi-readers-XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = (directory_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return path;
    }

    // What every family sees in each file, by path.
    std::map<std::string, Seen> RunReaders(const std::vector<std::string>& paths) {
        std::string command =
            "/usr/bin/python3 '" + std::string(BMPDPI_TEST_SOURCE_DIR) + "/image_readers.py'";
        for (const std::string& path : paths) {
            command += " '" + path + "'";
        }
        std::string output;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, got);
        }
        EXPECT_EQ(::pclose(pipe), 0) << output;
        const nlohmann::json found = nlohmann::json::parse(output);
        std::map<std::string, Seen> seen;
        for (const std::string& path : paths) {
            for (const auto& [family, value] : found.at(path).items()) {
                seen[path][family] =
                    value.is_null() ? Dpi() : Dpi({value[0].get<double>(), value[1].get<double>()});
            }
            seen[path]["Qt"] = QtSees(path);
        }
        return seen;
    }

    static Dpi QtSees(const std::string& path) {
        QImageReader reader(QString::fromStdString(path));
        const QImage image = reader.read();
        EXPECT_FALSE(image.isNull()) << path << ": " << reader.errorString().toStdString();
        // A picture without a resolution keeps QImage's default.
        const QImage plain(1, 1, QImage::Format_RGB32);
        if (image.dotsPerMeterX() == plain.dotsPerMeterX() &&
            image.dotsPerMeterY() == plain.dotsPerMeterY()) {
            return std::nullopt;
        }
        return std::make_pair(image.dotsPerMeterX() * 0.0254, image.dotsPerMeterY() * 0.0254);
    }

    std::filesystem::path directory_;
};

std::optional<std::size_t> ChoiceOf(const FileStores& found, const std::string& family) {
    for (const ReaderChoice& choice : found.readerChoices) {
        if (choice.readers.find(family) != std::string::npos) {
            return choice.storeIndex;
        }
    }
    ADD_FAILURE() << family << " is not among the reader choices";
    return std::nullopt;
}

// What the module says the family shows in this file where it is not a store's own value.
std::optional<std::pair<double, double>> SeenOf(const FileStores& found,
                                                const std::string& family) {
    for (const ReaderChoice& choice : found.readerChoices) {
        if (choice.readers.find(family) != std::string::npos) {
            return choice.seenDpi;
        }
    }
    return std::nullopt;
}

FileStores StoresOf(const Bytes& bytes) {
    const MemorySource source(bytes, "file");
    return ReadStores(source, *DetectFileKind(bytes));
}

TEST_F(ImageReadersTest, EachFamilyFollowsTheStoreTheModulesSay) {
    std::vector<std::string> paths;
    std::vector<FileStores> predicted;
    for (const NamedFile& file : StoreCombinations()) {
        paths.push_back(Write(file.name, file.bytes));
        predicted.push_back(StoresOf(file.bytes));
    }
    const std::map<std::string, Seen> seen = RunReaders(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (const char* family : kFamilies) {
            SCOPED_TRACE(paths[i] + ", " + family);
            const Dpi& sees = seen.at(paths[i]).at(family);
            const std::optional<std::size_t> choice = ChoiceOf(predicted[i], family);
            const std::optional<std::pair<double, double>> seenDpi = SeenOf(predicted[i], family);
            if (seenDpi) {
                ASSERT_TRUE(sees.has_value());
                EXPECT_NEAR(sees->first, seenDpi->first, seenDpi->first * 0.002);
                EXPECT_NEAR(sees->second, seenDpi->second, seenDpi->second * 0.002);
                continue;
            }
            if (!choice) {
                EXPECT_FALSE(sees.has_value()) << sees->first;
                continue;
            }
            const ResolutionStore& store = predicted[i].stores[*choice];
            const std::optional<double> x = ToDotsPerInch(store.x, store.unit);
            const std::optional<double> y = ToDotsPerInch(store.y, store.unit);
            if (!x) {
                // A store without a unit: readers show nothing, or its bare values in a unit of
                // their own (vips takes them as pixels per mm); which store it was is all there
                // is to check.
                continue;
            }
            ASSERT_TRUE(sees.has_value()) << store.kind.Key();
            EXPECT_NEAR(sees->first, *x, *x * 0.002) << store.kind.Key();
            EXPECT_NEAR(sees->second, *y, *y * 0.002) << store.kind.Key();
        }
    }
}

// Why an APP1 segment almost like EXIF is a faulty part: before an EXIF segment at 300 dpi, one
// at 150 dpi is read by exiftool, or hides the next from Pillow (its 72 dpi) or vips, while the
// others read 300 dpi; without it, all read 300 dpi.
TEST_F(ImageReadersTest, AnApp1SegmentAlmostLikeExifSplitsTheReaders) {
    const Bytes exif300 = ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 300, 300));
    std::vector<std::string> paths{Write("exif300.jpg", BuildJpeg({exif300}))};
    for (const std::string& identifier : testing::ExifLikeIdentifiers()) {
        const Bytes file = BuildJpeg(
            {testing::App1Segment(identifier, ExifBlock(ByteOrder::kLittleEndian, 150, 150)),
             exif300});
        paths.push_back(Write("near-" + std::to_string(paths.size()) + ".jpg", file));
    }
    const std::map<std::string, Seen> seen = RunReaders(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "plain EXIF"
                            : testing::PrintableText(testing::ExifLikeIdentifiers()[i - 1]));
        std::size_t at300 = 0;
        for (const char* family : {"Pillow", "ImageMagick", "exiftool", "vips"}) {
            const Dpi& sees = seen.at(paths[i]).at(family);
            if (sees && std::abs(sees->first - 300) < 0.01 && std::abs(sees->second - 300) < 0.01) {
                ++at300;
            }
        }
        EXPECT_EQ(at300 == 4, i == 0) << at300 << " of 4 readers see 300 dpi";
    }
}

// Why an APP1 segment exiftool reads as XMP without XMP's identifier is a faulty part: beside a
// JFIF at 300 dpi, exiftool reads its 150 dpi, the others 300.
TEST_F(ImageReadersTest, AnApp1SegmentExiftoolReadsAsXmpSplitsTheReaders) {
    const std::string packet = XmpPacketText(XmpAttributes("150/1", "150/1", "2"), 20);
    std::vector<std::string> paths;
    for (const std::string& identifier : testing::XmpLikeIdentifiers()) {
        paths.push_back(Write(
            "xmp-like-" + std::to_string(paths.size()) + ".jpg",
            BuildJpeg({JfifSegment(1, 300, 300),
                       testing::App1Segment(identifier, Bytes(packet.begin(), packet.end()))})));
    }
    const std::map<std::string, Seen> seen = RunReaders(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(testing::PrintableText(testing::XmpLikeIdentifiers()[i]));
        const Dpi& exiftool = seen.at(paths[i]).at("exiftool");
        ASSERT_TRUE(exiftool.has_value());
        EXPECT_NEAR(exiftool->first, 150, 0.01);
        const Dpi& pillow = seen.at(paths[i]).at("Pillow");
        ASSERT_TRUE(pillow.has_value());
        EXPECT_NEAR(pillow->first, 300, 0.01);
    }
}

// Why such a text chunk is a faulty part: beside a pHYs at 300 dpi, ImageMagick or exiftool
// reads its 150 dpi.
TEST_F(ImageReadersTest, ATextChunkOnlyOneReaderTakesSplitsTheReaders) {
    std::vector<std::string> paths;
    for (const testing::NamedBytes& chunk : testing::TextChunksOneReaderTakes()) {
        paths.push_back(Write("text-" + std::to_string(paths.size()) + ".png",
                              BuildPng({PhysChunk(11811, 11811, 1), chunk.bytes})));
    }
    const std::map<std::string, Seen> seen = RunReaders(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(testing::TextChunksOneReaderTakes()[i].name);
        std::size_t at150 = 0;
        for (const char* family : {"ImageMagick", "exiftool"}) {
            const Dpi& sees = seen.at(paths[i]).at(family);
            if (sees && std::abs(sees->first - 150) < 0.01) {
                ++at150;
            }
        }
        EXPECT_EQ(at150, 1u);
        EXPECT_NEAR(seen.at(paths[i]).at("Pillow")->first, 300, 0.01);
    }
}

// Why an APP0 "JFIF" without its zero byte is a faulty part: Pillow reads its 150 dpi, the
// others the EXIF segment's 300.
TEST_F(ImageReadersTest, AnApp0SegmentAlmostLikeJfifSplitsTheReaders) {
    const std::string path = Write(
        "jfif-like.jpg", BuildJpeg({testing::JfifWithoutZeroSegment(150),
                                    ExifSegment(ExifBlock(ByteOrder::kLittleEndian, 300, 300))}));
    const Seen seen = RunReaders({path}).at(path);
    ASSERT_TRUE(seen.at("Pillow").has_value());
    EXPECT_NEAR(seen.at("Pillow")->first, 150, 0.01);
    for (const char* family : {"ImageMagick", "exiftool", "vips"}) {
        ASSERT_TRUE(seen.at(family).has_value()) << family;
        EXPECT_NEAR(seen.at(family)->first, 300, 0.01) << family;
    }
}

// Why an EXIF block with an IFD0 value past its end is damaged: Pillow stops at that entry and
// loses XResolution after it (its 72 dpi), exiftool reads the block's 300 dpi.
TEST_F(ImageReadersTest, AnIfd0ValuePastTheBlockHidesTheResolutionFromPillow) {
    constexpr ByteOrder kOrder = ByteOrder::kLittleEndian;
    constexpr std::uint16_t kTagOrientation = 274;
    std::vector<tiff::testing::TestEntry> entries{
        tiff::testing::LongEntry(kTagOrientation, 1, kOrder)};
    for (tiff::testing::TestEntry& entry : tiff::testing::ResolutionEntries(300, 300, 2, kOrder)) {
        entries.push_back(entry);
    }
    Bytes block = tiff::testing::BuildTiff(kOrder, false, {entries});
    block[17] = 0xFF;  // Orientation's count (bytes 14-17): 0xFF000001 LONGs
    const std::string path = Write("value-past-block.jpg", BuildJpeg({ExifSegment(block)}));
    EXPECT_THROW(StoresOf(BuildJpeg({ExifSegment(block)})), MalformedFileError);
    const Seen seen = RunReaders({path}).at(path);
    ASSERT_TRUE(seen.at("Pillow").has_value());
    EXPECT_NEAR(seen.at("Pillow")->first, 72, 0.01);
    ASSERT_TRUE(seen.at("exiftool").has_value());
    EXPECT_NEAR(seen.at("exiftool")->first, 300, 0.01);
}

// Qt keeps whole pixels per metre in an int: a pHYs above 2147483647 (which PNG does not allow)
// it shows negative, as it does a TIFF's XResolution above that many per metre; the gate's
// kMaxShownDpi. Under half a pixel per metre it shows its default. The other readers show them.
TEST_F(ImageReadersTest, QtShowsAResolutionPastAnIntsPixelsPerMetreNegative) {
    const auto tiffAt = [&](std::uint32_t numerator, std::uint32_t denominator) {
        constexpr ByteOrder kOrder = ByteOrder::kLittleEndian;
        constexpr std::uint16_t kTagBitsPerSample = 258;
        constexpr std::uint16_t kTagPhotometricInterpretation = 262;  // 1: black is zero
        return tiff::testing::BuildTiff(
            kOrder, false,
            {{tiff::testing::LongEntry(tiff::kTagImageWidth, 1, kOrder),
              tiff::testing::LongEntry(tiff::kTagImageLength, 1, kOrder),
              tiff::testing::LongEntry(tiff::kTagStripOffsets, 8, kOrder),
              tiff::testing::ShortEntry(kTagBitsPerSample, 8, kOrder),
              tiff::testing::ShortEntry(kTagPhotometricInterpretation, 1, kOrder),
              tiff::testing::LongEntry(tiff::kTagStripByteCounts, 1, kOrder),
              tiff::testing::RationalEntry(tiff::kTagXResolution, numerator, denominator, kOrder),
              tiff::testing::RationalEntry(tiff::kTagYResolution, numerator, denominator, kOrder),
              tiff::testing::ShortEntry(tiff::kTagResolutionUnit, 2, kOrder)}});
    };
    const std::string physMost =
        Write("phys-most.png", BuildPng({PhysChunk(2147483647, 2147483647, 1)}));
    const std::string physPast =
        Write("phys-past.png", BuildPng({PhysChunk(2147483648u, 2147483648u, 1)}));
    const std::string tiffMost = Write("tiff-most.tif", tiffAt(54546084, 1));
    const std::string tiffPast = Write("tiff-past.tif", tiffAt(4294967295u, 1));
    const std::string tiffTiny = Write("tiff-tiny.tif", tiffAt(1, 4294967295u));
    EXPECT_NEAR(QtSees(physMost)->first, 2147483647 * 0.0254, 0.01);
    EXPECT_LT(QtSees(physPast)->first, 0);
    EXPECT_NEAR(QtSees(tiffMost)->first, 54546084, 1);
    EXPECT_LT(QtSees(tiffPast)->first, 0);
    EXPECT_FALSE(QtSees(tiffTiny).has_value());
    // libtiff holds a TIFF's XResolution as a 32-bit float: 16777217 dpi shows as 16777216.
    const std::string tiffFloat = Write("tiff-float.tif", tiffAt(16777217, 1));
    EXPECT_NEAR(QtSees(tiffFloat)->first, 16777216, 0.02);
    const std::map<std::string, Seen> seen = RunReaders({physPast, tiffPast, tiffFloat});
    EXPECT_DOUBLE_EQ(seen.at(tiffFloat).at("ImageMagick")->first, 16777216);
    EXPECT_NEAR(seen.at(tiffFloat).at("Pillow")->first, 16777217, 0.01);
    EXPECT_NEAR(seen.at(physPast).at("Pillow")->first, 2147483648.0 * 0.0254, 1);
    EXPECT_NEAR(seen.at(tiffPast).at("Pillow")->first, 4294967295.0, 1);
}

Bytes CompressedData(const Bytes& file) {
    return DetectFileKind(file) == &kPngFormat ? testing::PngImageData(file)
                                               : testing::JpegScanData(file);
}

TEST_F(ImageReadersTest, AfterSetEveryReaderSeesTheNewResolution) {
    std::vector<NamedFile> inputs = RealWritersFiles();
    for (NamedFile& file : StoreCombinations()) {
        inputs.push_back(std::move(file));
    }
    const std::vector<TargetResolution> targets{
        {300, 300, false}, {150, 200, false}, {299.72, 299.72, true}};
    std::vector<std::string> paths;
    std::vector<Bytes> outputs;
    std::vector<std::size_t> targetOf;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const MemorySource source(inputs[i].bytes, inputs[i].name);
            const Plan plan = PlanResolution(source, *DetectFileKind(inputs[i].bytes), targets[t]);
            const Bytes output = ApplyPlan(inputs[i].bytes, plan);
            EXPECT_EQ(CompressedData(output), CompressedData(inputs[i].bytes)) << inputs[i].name;
            EXPECT_FALSE(CompressedData(output).empty()) << inputs[i].name;
            paths.push_back(Write(std::to_string(t) + "-" + inputs[i].name, output));
            outputs.push_back(output);
            targetOf.push_back(t);
        }
    }
    const std::map<std::string, Seen> seen = RunReaders(paths);
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const TargetResolution& target = targets[targetOf[p]];
        // JFIF counts whole dots per inch: up to half a dot off a fractional resolution.
        const double tolerance = target.preferCentimetre ? 0.5 : 0.02;
        for (const char* family : kFamilies) {
            SCOPED_TRACE(paths[p] + ", " + family);
            const Dpi& sees = seen.at(paths[p]).at(family);
            ASSERT_TRUE(sees.has_value());
            EXPECT_NEAR(sees->first, target.xDpi, tolerance);
            EXPECT_NEAR(sees->second, target.yDpi, tolerance);
        }
    }
}

// Every line a command prints.
std::vector<std::string> OutputLines(const std::string& command) {
    std::vector<std::string> lines;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char line[4096];
    while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
        lines.emplace_back(line, std::strcspn(line, "\n"));
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return lines;
}

// exiv2, and exiftool in every main-picture group it lists (-a: each IFD0 and XMP-tiff; IFD1 is
// the thumbnail's), read every EXIF and XMP resolution of a PNG whose raw profiles and
// compressed XMP were set: none keeps an old value.
TEST_F(ImageReadersTest, AfterSetExiv2AndEveryExiftoolGroupSeeThePngTextStoresSet) {
    const std::vector<NamedFile> inputs{
        {"exiv2-raw-exif.png", testing::ReadTestData("png/exiv2-raw-exif.png")},
        {"raw-app1-xmpz.png",
         BuildPng({PhysChunk(2835, 2835, 1), testing::RawExifChunk("zTXt", 96, true, "APP1"),
                   testing::TextChunk(
                       "iTXt", "XML:com.adobe.xmp",
                       [] {
                           const std::string text =
                               XmpPacketText(XmpAttributes("150/1", "150/1", "2"), 0);
                           return Bytes(text.begin(), text.end());
                       }(),
                       true)})},
        {"two-xmp.png",
         BuildPng({PhysChunk(2835, 2835, 1),
                   testing::TextChunk("tEXt", "XML:com.adobe.xmp",
                                      [] {
                                          const std::string text = XmpPacketText(
                                              XmpAttributes("150/1", "150/1", "2"), 0);
                                          return Bytes(text.begin(), text.end());
                                      }()),
                   testing::TextChunk("iTXt", "XML:com.adobe.xmp",
                                      [] {
                                          const std::string text = XmpPacketText(
                                              XmpAttributes("120/1", "120/1", "2"), 0);
                                          return Bytes(text.begin(), text.end());
                                      }())})},
    };
    for (const NamedFile& input : inputs) {
        SCOPED_TRACE(input.name);
        const MemorySource source(input.bytes, input.name);
        const Bytes output =
            ApplyPlan(input.bytes, PlanResolution(source, kPngFormat, {300, 300, false}));
        const std::string path = Write(input.name, output);
        const std::vector<std::string> exiv2 = OutputLines(
            "exiv2 -q -K Exif.Image.XResolution -K Exif.Image.YResolution -K Xmp.tiff.XResolution "
            "-K Xmp.tiff.YResolution -Pv '" +
            path + "'");
        EXPECT_GE(exiv2.size(), 2u);
        for (const std::string& value : exiv2) {
            EXPECT_EQ(value, "300/1");
        }
        const std::vector<std::string> exiftool = OutputLines(
            "exiftool -a -n -s3 -IFD0:XResolution -IFD0:YResolution "
            "-XMP-tiff:XResolution -XMP-tiff:YResolution '" +
            path + "'");
        EXPECT_GE(exiftool.size(), 2u);
        if (input.name == "two-xmp.png") {
            EXPECT_EQ(exiftool.size(), 4u);
        }
        for (const std::string& value : exiftool) {
            EXPECT_EQ(value, "300");
        }
    }
}

}  // namespace
}  // namespace bmpdpi::stores

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
