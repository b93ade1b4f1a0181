#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "BmpBuilder.h"
#include "ReferenceImage.h"
#include "platform/metafile/Metafile.h"

namespace bmpdpi::test {

// A metafile another program wrote, in a test data folder.
struct WrittenMetafile {
    const char* name;  // without the extension
    int width;         // the size the window gives it
    int height;
};

// Each file folder + NAME + "." + extension loads as a metafile of its kind (enhanced or not,
// named kindName) and size, saves back byte for byte and draws like NAME.reference.png beside it.
inline void ExpectLoadsSavesUnchangedAndDrawsLikeTheReference(
    const std::string& folder, const std::string& extension, bool enhanced,
    const std::string& kindName, std::initializer_list<WrittenMetafile> files) {
    for (const WrittenMetafile& file : files) {
        SCOPED_TRACE(file.name);
        const std::vector<std::uint8_t> bytes = ReadFileBytes(folder + file.name + "." + extension);
        TMetafile metafile;
        LoadBytes(metafile, bytes);
        EXPECT_EQ(metafile.Enhanced(), enhanced);
        EXPECT_EQ(metafile.KindName(), kindName);
        EXPECT_EQ(metafile.Width(), file.width);
        EXPECT_EQ(metafile.Height(), file.height);
        EXPECT_EQ(SavedBytes(metafile), bytes);
        const QImage rendering = Render(metafile);
        KeepRendering(rendering, std::string(file.name) + "-" + extension);
        const QImage reference(QString::fromStdString(folder + file.name + ".reference.png"));
        ASSERT_FALSE(reference.isNull());
        const ImageDifference difference = Compare(rendering, reference, 64);
        EXPECT_TRUE(difference.sameSize);
        // Text and edges may differ by anti-aliasing and font versions; the shapes may not.
        EXPECT_LE(difference.pixelsOverTolerance, difference.pixels / 50)
            << "largest channel difference " << difference.maxChannelDifference;
    }
}

}  // namespace bmpdpi::test
