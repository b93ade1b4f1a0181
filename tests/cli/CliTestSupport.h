#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "BmpBuilder.h"
#include "cli/Runner.h"

namespace bmpdpi::cli::test {

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using bmpdpi::test::GetU32;
using bmpdpi::test::MakeBmp24;
using bmpdpi::test::MakeEmbeddedBmp;
using bmpdpi::test::PutU32;
using bmpdpi::test::ReadFileBytes;
using bmpdpi::test::TestDataPath;
using bmpdpi::test::WriteFileBytes;

// The result of one in-process run of the command.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline RunResult RunInProcess(const std::vector<std::string>& arguments,
                              RunEnvironment environment = {}) {
    std::ostringstream out;
    std::ostringstream err;
    environment.out = &out;
    environment.err = &err;
    const std::vector<std::string_view> views(arguments.begin(), arguments.end());
    RunResult result;
    result.status = RunProgram(views, environment);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// A temporary folder for one test, removed with everything in it afterwards.
class TempFolder {
  public:
    std::string Path(const std::string& name) const {
        return folder_.filePath(QString::fromStdString(name)).toStdString();
    }
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string path = Path(name);
        WriteFileBytes(path, bytes);
        return path;
    }
    std::string Root() const { return folder_.path().toStdString(); }
    // The names in the folder, so that tests can see that no temporary file was left behind.
    std::vector<std::string> Names(const std::string& sub = {}) const {
        QDir dir(QString::fromStdString(sub.empty() ? Root() : Path(sub)));
        std::vector<std::string> names;
        for (const QString& name : dir.entryList(
                 QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                 QDir::Name)) {
            names.push_back(name.toStdString());
        }
        return names;
    }

  private:
    QTemporaryDir folder_;
};

// The expected copy: the input with both fields set at full width and nothing else changed.
inline std::vector<std::uint8_t> WithFields(std::vector<std::uint8_t> bytes, std::uint32_t x,
                                            std::uint32_t y) {
    PutU32(bytes, 38, x);
    PutU32(bytes, 42, y);
    return bytes;
}

// A 12-byte OS/2 core header BMP: valid, but without resolution fields.
inline std::vector<std::uint8_t> MakeCoreBmp() {
    std::vector<std::uint8_t> bytes(14 + 12 + 4 * 2, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    PutU32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    PutU32(bytes, 10, 26);
    PutU32(bytes, 14, 12);
    bytes[18] = 1;  // width 1 (16-bit)
    bytes[20] = 2;  // height 2
    bytes[22] = 1;  // planes
    bytes[24] = 24;
    return bytes;
}

// The PNG file inside tests/data/bmp/embedded-png.bmp: 3 x 2 pixels.
inline std::vector<std::uint8_t> EmbeddedPngData() {
    const std::vector<std::uint8_t> bmp = ReadFileBytes(TestDataPath("bmp/embedded-png.bmp"));
    return {bmp.begin() + GetU32(bmp, 10), bmp.end()};
}

// The headers of a 3 x 2 baseline JPEG file (SOI, APP0, SOF0, SOS) with an empty scan: enough
// for everything but decoding.
inline std::vector<std::uint8_t> JpegHeadersData() {
    return {0xFF, 0xD8,                                                        // SOI
            0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00, 0x01, 0x01,  // APP0
            0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,                          //
            0xFF, 0xFF,                                                        // fill byte
            0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x03, 0x01, 0x01,  // SOF0 3 x 2
            0x11, 0x00,                                                        //
            0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,        // SOS
            0x00, 0xFF, 0xD9};                                                 // EOI
}

}  // namespace bmpdpi::cli::test
