/*
 * Builds PNG and JPEG files in which one part is faulty and the rest can be read, and checks that
 * info, check and set agree on the fault. Two tables supply the cases; one loop writes each file,
 * runs the commands in process and compares text, JSON and exit status. The message found in
 * info's JSON is then expected word for word from the other outputs, so the wording is tied
 * together across commands. Where a case says so, exiftool and Pillow have to read the same
 * resolution, so both must be installed. A last test damages the PNG header itself, where nothing
 * of the file is reported as read.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "StoreFileBuilders.h"

namespace bmpdpi::cli {
namespace {

using stores::testing::BuildPng;
using stores::testing::Bytes;
using stores::testing::ExifBlock;
using stores::testing::PhysChunk;
using stores::testing::PngChunk;
using stores::testing::TextChunk;
using test::Contains;
using test::RunInProcess;

// The signature takes 8 bytes and IHDR 25: 4 for the length, 4 for the type, 13 of data and 4 for
// the CRC.
constexpr std::size_t kFirstChunkOffset = 33;  // after the signature and IHDR

// Text that is not a JSON object gives an empty object, in which each look-up comes out undefined,
// not an exception.
QJsonObject JsonOf(const std::string& line) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

// What a program prints, with its exit status folded into the text when it fails.
std::string Output(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // pclose gives the wait status, which is 0 only for a normal exit with 0; a pipe that never
    // opened counts as failed too. The "failed: " in front then makes the caller's comparison fail
    // and show the output.
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return status == 0 ? output : "failed: " + output;
}

// exiftool's XResolution of the file in the group named ("IFD0", "JFIF"), as a number.
std::string ExiftoolXResolution(const std::string& path, const std::string& group) {
    return Output("exiftool -s3 -n -" + group + ":XResolution '" + path + "'");
}

// Pillow's horizontal dpi after loading the whole picture (it reads chunks after IDAT then).
std::string PillowDpi(const std::string& path) {
    return Output(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = "
        "Image.open(sys.argv[1]); im.load(); print(round(im.info['dpi'][0], 4))\" '" +
        path + "' 2>&1");
}

struct FaultyPartCase {
    const char* name;
    // Also tells the format: the test compares it with "faulty.png" and takes anything else for a
    // JPEG.
    const char* fileName;
    Bytes file;
    // The stores still read, in file order, and the one faulty part.
    std::vector<std::string> stores;
    const char* fault;  // its code; "" for a fault raised as prose alone
    // Where the faulty part begins in the file; 0 means that the case does not check the place.
    std::uint64_t offset;
    const char* messagePart;
    // What exiftool's XResolution (of IFD0 in a PNG, of JFIF in a JPEG) and Pillow's dpi are,
    // where they read a part we read.
    std::optional<std::string> exiftool;
    std::optional<std::string> pillow;
};

std::vector<FaultyPartCase> JpegFaultyPartCases() {
    using stores::testing::BuildJpeg;
    using stores::testing::JfifSegment;
    const Bytes jfif = JfifSegment(1, 300, 300);
    // A segment put straight behind JFIF starts here, and a fault in it is reported at the
    // segment's start, not at the bad byte within.
    const std::uint64_t second = 2 + jfif.size();  // after SOI and JFIF
    const std::string notANumber =
        stores::testing::XmpPacketText(stores::testing::XmpAttributes("lots", "72/1", "2"), 4);
    // The EXIF case holds 4 bytes where a TIFF header needs 8. The JFIF segment before it is whole
    // and gives 300 dpi to each reader.
    return {
        {"a JPEG EXIF block cut inside its TIFF header",
         "faulty.jpg",
         BuildJpeg({jfif, stores::testing::ExifSegment({'I', 'I', 0, 0})}),
         {"jfif"},
         "tiff.header-cut",
         second,
         "EXIF block",
         "300",
         "300"},
        {"a JPEG XMP resolution that is not a number",
         "faulty.jpg",
         BuildJpeg({jfif, stores::testing::XmpSegment(notANumber)}),
         {"jfif"},
         "jpeg.xmp-value-not-number",
         0,
         "not a number",
         "300",
         "300"},
    };
}

std::vector<FaultyPartCase> FaultyPartCases() {
    const Bytes phys = PhysChunk(11811, 11811, 1);
    const Bytes exif300 =
        PngChunk("eXIf", ExifBlock(stores::tiff::ByteOrder::kBigEndian, 300, 300));
    const Bytes exif150 =
        PngChunk("eXIf", ExifBlock(stores::tiff::ByteOrder::kBigEndian, 150, 150));
    Bytes physBadCrc = phys;
    // Byte 10 is the third data byte, behind 4 of length and 4 of type. The flip turns the
    // horizontal 11811 (0x2E23) into 12067 (0x2F23) under the old CRC, while length and type stay
    // right, so the chunks after it are still found.
    physBadCrc[10] ^= 1;
    // A zTXt chunk keyed as a raw EXIF profile whose text is not a zlib stream.
    Bytes notZlibData{'R', 'a', 'w', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', ' ',
                      't', 'y', 'p', 'e', ' ', 'e', 'x', 'i', 'f', 0,   0};
    stores::testing::Append(notZlibData, {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'});
    // A little-endian TIFF header whose IFD0 offset, FF FF 00 00, is 65535 in a block of 8 bytes.
    const Bytes exifPastItsEnd = PngChunk("eXIf", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0});
    const std::string notANumber =
        stores::testing::XmpPacketText(stores::testing::XmpAttributes("many", "many", "2"), 0);
    const Bytes xmpNotANumber =
        TextChunk("iTXt", "XML:com.adobe.xmp", Bytes(notANumber.begin(), notANumber.end()));
    // The values follow the order of the struct's fields. A pHYs chunk has 12 + 9 = 21 bytes, so a
    // part right behind it starts at 33 + 21 = 54. The 299.9994 expected of Pillow is 11811 x
    // 0.0254.
    return {
        {"a second eXIf",
         "faulty.png",
         BuildPng({phys, exif300, exif150}),
         {"png-phys", "png-exif"},
         "png.exif-repeated",
         kFirstChunkOffset + phys.size() + exif300.size(),
         "second eXIf",
         "300",
         "299.9994"},
        {"pHYs after IDAT",
         "faulty.png",
         BuildPng({exif300}, 1, {phys}),
         {"png-exif"},
         "png.phys-after-idat",
         0,
         "misplaced or malformed pHYs",
         "300",
         std::nullopt},
        {"a pHYs whose CRC does not match",
         "faulty.png",
         BuildPng({physBadCrc, exif300}),
         {"png-exif"},
         "png.crc-mismatch",
         kFirstChunkOffset,
         "CRC of its pHYs chunk",
         "300",
         std::nullopt},
        {"a raw profile that is not a zlib stream",
         "faulty.png",
         BuildPng({phys, PngChunk("zTXt", notZlibData)}),
         {"png-phys"},
         "png.text-not-zlib",
         kFirstChunkOffset + phys.size(),
         "not a whole zlib stream",
         std::nullopt,
         "299.9994"},
        {"an XMP resolution that is not a number",
         "faulty.png",
         BuildPng({phys, xmpNotANumber}),
         {"png-phys"},
         "png.xmp-value-not-number",
         kFirstChunkOffset + phys.size(),
         "not a number",
         std::nullopt,
         "299.9994"},
        {"an eXIf whose IFD0 lies past its end",
         "faulty.png",
         BuildPng({phys, exifPastItsEnd}),
         {"png-phys"},
         "tiff.directory-past-end",
         kFirstChunkOffset + phys.size(),
         "EXIF",
         std::nullopt,
         "299.9994"},
    };
}

class FaultyPartsTest : public testing::Test {
  protected:
    // New for each test, but shared by the cases of the loop, which write over the same two file
    // names in turn.
    test::TempFolder folder_;
};

TEST_F(FaultyPartsTest, InfoShowsWhatItReadAndNamesTheFaultyPartWhileCheckAndSetFailTheFile) {
    std::vector<FaultyPartCase> cases = FaultyPartCases();
    for (FaultyPartCase& jpeg : JpegFaultyPartCases()) {
        cases.push_back(std::move(jpeg));
    }
    for (const FaultyPartCase& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string file = folder_.Write(each.fileName, each.file);
        // The std::string on one side makes this compare the text and not two pointers.
        const bool png = each.fileName == std::string("faulty.png");

        const auto info = RunInProcess({"info", file});
        EXPECT_EQ(info.status, kExitSomeFileFailed);
        for (const std::string& store : each.stores) {
            EXPECT_TRUE(Contains(info.out, "  " + store + " at byte ")) << info.out;
        }
        const std::string named = std::string("  faulty part at byte ") +
                                  (each.offset != 0 ? std::to_string(each.offset) : "");
        EXPECT_TRUE(Contains(info.out, named)) << info.out;
        EXPECT_TRUE(Contains(info.out, each.messagePart)) << info.out;
        EXPECT_TRUE(Contains(info.out, "\"" + file + "\"")) << info.out;
        if (*each.fault != 0) {
            EXPECT_TRUE(Contains(info.out, std::string(" (") + each.fault + "): ")) << info.out;
        }

        const QJsonObject json = JsonOf(RunInProcess({"info", "--json", file}).out);
        const QJsonArray stores = json["stores"].toArray();
        // ASSERT, because the loop below uses the same index in both lists and must not run past
        // the shorter one.
        ASSERT_EQ(stores.size(), static_cast<qsizetype>(each.stores.size()));
        for (qsizetype i = 0; i < stores.size(); ++i) {
            EXPECT_EQ(stores[i].toObject()["store"].toString().toStdString(),
                      each.stores[static_cast<std::size_t>(i)]);
        }
        const QJsonArray parts = json["faultyParts"].toArray();
        ASSERT_EQ(parts.size(), 1);
        const QJsonObject part = parts[0].toObject();
        if (*each.fault != 0) {
            EXPECT_EQ(part["fault"].toString().toStdString(), each.fault);
        } else {
            EXPECT_TRUE(part["fault"].isNull());
        }
        if (each.offset != 0) {
            EXPECT_EQ(part["offset"].toInteger(), static_cast<qint64>(each.offset));
        }
        EXPECT_EQ(part["error"].toString(), "malformed");
        // Taken from the JSON once and expected unchanged in the outputs of info, check and set
        // below.
        const std::string message = part["message"].toString().toStdString();
        EXPECT_TRUE(Contains(message, each.messagePart)) << message;
        EXPECT_EQ(info.err, "bmpdpi-cli: " + file +
                                ": read in part: not a valid picture (malformed file): " + message +
                                "\n");

        // check never passes it, whatever its stores hold, and gives the part's fault as why.
        const auto check = RunInProcess({"check", "--min-dpi", "1", file});
        // The limit of 1 dpi is far below what the stores hold, so the faulty part is the one
        // reason left to fail.
        EXPECT_EQ(check.status, kExitSomeFileFailed);
        EXPECT_EQ(check.out,
                  file + ": fails: not a valid picture (malformed file): " + message + "\n");
        const QJsonObject checkJson =
            JsonOf(RunInProcess({"check", "--json", "--min-dpi", "1", file}).out);
        EXPECT_FALSE(checkJson["pass"].toBool());
        EXPECT_EQ(checkJson["reasons"].toArray()[0].toString().toStdString(),
                  "not a valid picture (malformed file): " + message);

        // set refuses it with the reason and writes nothing.
        const std::string output = folder_.Path(std::string("out-") + each.fileName);
        const auto set = RunInProcess({"set", "--dpi", "72", "-o", output, file});
        EXPECT_EQ(set.status, kExitSomeFileFailed);
        EXPECT_EQ(set.err, "bmpdpi-cli: " + file +
                               ": skipped: not a valid picture (malformed file): " + message +
                               "\n");
        EXPECT_FALSE(std::filesystem::exists(output));

        // Other readers see in the parts we read what we report there.
        if (each.exiftool) {
            // Output keeps the line end that the tool prints, hence the added newline.
            EXPECT_EQ(ExiftoolXResolution(file, png ? "IFD0" : "JFIF"), *each.exiftool + "\n");
        }
        if (each.pillow) {
            EXPECT_EQ(PillowDpi(file), *each.pillow + "\n");
        }
    }
}

TEST_F(FaultyPartsTest, AFaultOfTheFileItselfStillFailsItWholeWithItsCodeAndOffset) {
    Bytes badIhdr = BuildPng({PhysChunk(11811, 11811, 1)});
    // The IHDR data starts at byte 16 with 4 bytes of width, so byte 20 is the top byte of the
    // height. The stored CRC no longer matches it.
    badIhdr[20] ^= 1;
    const std::string file = folder_.Write("bad-ihdr.png", badIhdr);
    const auto info = RunInProcess({"info", file});
    EXPECT_EQ(info.status, kExitSomeFileFailed);
    // Unlike a bad CRC in pHYs, one in IHDR leaves no stores to show, so the fault goes to
    // standard error alone.
    EXPECT_EQ(info.out, "");
    EXPECT_TRUE(Contains(info.err, "CRC of its IHDR chunk")) << info.err;

    const QJsonObject json = JsonOf(RunInProcess({"info", "--json", file}).out);
    EXPECT_EQ(json["error"].toString(), "malformed");
    EXPECT_EQ(json["fault"].toString(), "png.crc-mismatch");
    // IHDR starts right behind the 8 bytes of the signature.
    EXPECT_EQ(json["offset"].toInteger(), 8);
    const QJsonObject check = JsonOf(RunInProcess({"check", "--json", "--min-dpi", "1", file}).out);
    EXPECT_FALSE(check["pass"].toBool());
    EXPECT_EQ(check["fault"].toString(), "png.crc-mismatch");
}

}  // namespace
}  // namespace bmpdpi::cli
