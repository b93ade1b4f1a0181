// The oracle for JPEG files from real writers and built in code: after a plan is applied, every
// resolution that `exiftool -a -G1` lists, in every group and every duplicate, holds the asked
// value (but IFD1's, the thumbnail's); GraphicsMagick (which reads JFIF only) sees it too; the
// compressed data stays byte for byte and a second plan is empty.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "StoreFileBuilders.h"
#include "stores/core/ByteSource.h"
#include "stores/jpeg/JpegStores.h"

namespace bmpdpi::stores {
namespace {

using testing::BuildJpeg;
using testing::Bytes;
using tiff::ByteOrder;

constexpr std::uint32_t kFixedOne = 65536;

struct NamedFile {
    std::string name;
    Bytes bytes;
};

std::vector<NamedFile> OracleInputs() {
    std::vector<NamedFile> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(BMPDPI_TEST_DATA_DIR) + "/jpeg")) {
        if (entry.path().extension() == ".jpg") {
            const std::string name = entry.path().filename().string();
            files.push_back({name, testing::ReadTestData("jpeg/" + name)});
        }
    }
    Bytes twoInfos = testing::PhotoshopResources(300 * kFixedOne, 1, 300 * kFixedOne, 1);
    testing::Append(twoInfos, testing::PhotoshopResources(150 * kFixedOne, 2, 150 * kFixedOne, 2));
    std::vector<Bytes> split = testing::PhotoshopSegments(twoInfos, {32, 70});
    split.insert(split.begin(),
                 testing::ExifSegment(testing::ExifBlock(ByteOrder::kBigEndian, 1, 1)));
    files.push_back({"built-exif-photoshop-split.jpg", BuildJpeg(split)});
    files.push_back({"built-restart-photoshop-split.jpg",
                     BuildJpeg(testing::PhotoshopSegments(twoInfos, {40}),
                               testing::PlainJpeg("jpeg/cjpeg-restart.jpg"))});
    return files;
}

std::string RunCommand(const std::string& command) {
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
    return output;
}

// Every "[group] Tag : value" line exiftool prints for the file, in order.
struct Listed {
    std::string group;
    std::string tag;
    double value = 0;
};

std::vector<Listed> ExiftoolLists(const std::string& path) {
    std::istringstream lines(
        RunCommand("exiftool -a -G1 -s -n -XResolution -YResolution "
                   "-ResolutionUnit '" +
                   path + "'"));
    std::vector<Listed> listed;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Listed entry;
        std::string colon;
        fields >> entry.group >> entry.tag >> colon >> entry.value;
        listed.push_back(entry);
    }
    return listed;
}

// Dots per inch per unit of a group's ResolutionUnit: JFIF counts 1 inch, 2 cm; EXIF and XMP
// 2 inch, 3 cm; Photoshop always per inch.
double InchesPer(const std::string& group, double unit) {
    if (group == "[Photoshop]") {
        return 1;
    }
    const double centimetres = group == "[JFIF]" ? 2 : 3;
    return unit == centimetres ? 2.54 : 1;
}

class JpegOracleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "bmpdpi-oracle-XXXXXX");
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

    std::filesystem::path directory_;
};

TEST_F(JpegOracleTest, EveryGroupExiftoolListsHoldsTheAskedValue) {
    for (const TargetResolution& target :
         {TargetResolution{300, 150, false}, TargetResolution{299.72, 299.72, true}}) {
        for (const NamedFile& input : OracleInputs()) {
            SCOPED_TRACE(input.name + (target.preferCentimetre ? ", --dpcm" : ""));
            const Plan plan = PlanJpegResolution(MemorySource(input.bytes, input.name), target);
            const Bytes output = ApplyPlan(input.bytes, plan);
            EXPECT_EQ(testing::JpegScanData(output), testing::JpegScanData(input.bytes));
            EXPECT_TRUE(PlanJpegResolution(MemorySource(output, "out.jpg"), target).Empty());
            const std::string path = Write("out-" + input.name, output);
            const std::vector<Listed> listed = ExiftoolLists(path);
            std::map<std::string, double> unitOf;
            for (const Listed& entry : listed) {
                if (entry.tag == "ResolutionUnit") {
                    unitOf[entry.group] = entry.value;
                }
            }
            std::size_t values = 0;
            for (const Listed& entry : listed) {
                if (entry.group == "[IFD1]") {
                    continue;  // the thumbnail's own resolution, which set leaves alone
                }
                if (entry.tag == "ResolutionUnit") {
                    EXPECT_EQ(entry.value, unitOf[entry.group]) << entry.group << " units differ";
                    continue;
                }
                const double asked = entry.tag == "XResolution" ? target.xDpi : target.yDpi;
                const double dpi = entry.value * InchesPer(entry.group, unitOf[entry.group]);
                // JFIF holds whole dots per inch.
                EXPECT_NEAR(dpi, asked, entry.group == "[JFIF]" ? 0.5 : 0.003)
                    << entry.group << " " << entry.tag;
                ++values;
            }
            EXPECT_GE(values, 2u);  // at least JFIF's pair
            std::istringstream gm(RunCommand("gm identify -format '%x %y %U' '" + path + "'"));
            double x = 0;
            double y = 0;
            std::string unit;
            gm >> x >> y >> unit;
            EXPECT_EQ(unit, "PixelsPerInch");
            EXPECT_NEAR(x, target.xDpi, 0.5);
            EXPECT_NEAR(y, target.yDpi, 0.5);
        }
    }
}

// Why a store segment among the scans is a faulty part (JpegStoresTest): ImageMagick, which
// libjpeg hands such a segment while decoding, takes its resolution from EXIF and Photoshop
// resources there, where exiftool and GraphicsMagick keep to the JFIF before the scans.
TEST_F(JpegOracleTest, ImageMagickTakesAResolutionFromSegmentsAmongTheScans) {
    const Bytes input = BuildJpeg({testing::JfifSegment(1, 300, 300)},
                                  testing::PlainJpeg("jpeg/pillow-progressive.jpg"));
    const std::vector<std::pair<const char*, Bytes>> segments{
        {"EXIF", testing::ExifSegment(testing::ExifBlock(ByteOrder::kLittleEndian, 72, 72))},
        {"Photoshop", testing::PhotoshopSegment(72 * kFixedOne, 1, 72 * kFixedOne, 1)}};
    for (const auto& [name, segment] : segments) {
        SCOPED_TRACE(name);
        std::size_t offset = 0;
        const std::string path = Write(std::string("among-") + name + ".jpg",
                                       testing::WithSegmentAmongScans(input, segment, offset));
        EXPECT_EQ(RunCommand("identify -format '%x %y %U' '" + path + "'"), "72 72 PixelsPerInch");
        EXPECT_EQ(RunCommand("gm identify -format '%x %y' '" + path + "'"), "300 300\n");
        const std::vector<Listed> listed = ExiftoolLists(path);
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed[0].group, "[JFIF]");
        EXPECT_EQ(listed[0].value, 300);
    }
}

}  // namespace
}  // namespace bmpdpi::stores
