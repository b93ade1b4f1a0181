#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <span>
#include <string>

#include "BmpBuilder.h"
#include "ReferenceImage.h"
#include "formats/core/Errors.h"

namespace bmpdpi::test {

// An input that a fuzz target once found to misbehave, with what it must give now.
struct FuzzFinding {
    const char* name;
    const char* refusalPart;  // a phrase of the refusal; empty when the file must open and draw
};

// The fuzz targets draw on a canvas this size, premultiplied as a window's backing store is.
constexpr int kFuzzCanvasPixels = 48;

// Checks every file of a regressions folder whose name matches pattern: each must be listed in
// findings (a file added there without an expectation fails), and each either opens, saves back
// unchanged and draws as the fuzz target draws it (at the canvas's top-left and bottom-right
// corners), or is refused with its phrase and leaves the picture empty.
template <typename Graphic>
void ExpectFuzzFindingsGiveWhatTheyShould(const std::string& folderPath, const QString& pattern,
                                          std::span<const FuzzFinding> findings) {
    const QDir folder(QString::fromStdString(folderPath));
    ASSERT_EQ(folder.entryList({pattern}, QDir::Files).size(),
              static_cast<qsizetype>(findings.size()));
    for (const FuzzFinding& finding : findings) {
        SCOPED_TRACE(finding.name);
        const auto bytes = ReadFileBytes(folder.filePath(finding.name).toStdString());
        Graphic graphic;
        try {
            LoadBytes(graphic, bytes);
            EXPECT_STREQ(finding.refusalPart, "") << "the file opened";
            EXPECT_EQ(SavedBytes(graphic), bytes);
            QImage canvas(kFuzzCanvasPixels, kFuzzCanvasPixels,
                          QImage::Format_ARGB32_Premultiplied);
            canvas.fill(Qt::white);
            QPainter painter(&canvas);
            graphic.Draw(painter, {0, 0});
            graphic.Draw(painter, {kFuzzCanvasPixels - graphic.Width(),
                                   kFuzzCanvasPixels - graphic.Height()});
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(finding.refusalPart), std::string::npos)
                << error.what();
            EXPECT_NE(finding.refusalPart[0], '\0') << error.what();
            EXPECT_TRUE(graphic.Empty());
        }
    }
}

}  // namespace bmpdpi::test
