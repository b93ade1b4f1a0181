/*
 * Maps a file name's extension to the factory for its picture object, through one fixed table.
 */
#include "platform/picture/PictureKinds.h"

#include <QFileInfo>

#include "platform/bitmap/Bitmap.h"
#include "platform/icon/Icon.h"
#include "platform/metafile/Metafile.h"

namespace bmpdpi {

const std::vector<PictureKind>& PictureKinds() {
    static const std::vector<PictureKind> kinds = {
        {"bmp", "Bitmaps", [] { return std::make_unique<TBitmap>(); }},
        {"ico", "Icons", [] { return std::make_unique<TIcon>(); }},
        {"emf", "Enhanced Metafiles", [] { return std::make_unique<TMetafile>(); }},
        {"wmf", "Metafiles", [] { return std::make_unique<TMetafile>(); }},
    };
    return kinds;
}

const PictureKind* FindPictureKind(const QString& fileName) {
    // suffix() is the part after the last dot, so "Scan.old.BMP" gives "bmp"; a name without a dot
    // gives an empty string, which matches no kind.
    const QString extension = QFileInfo(fileName).suffix().toLower();
    for (const PictureKind& kind : PictureKinds()) {
        if (kind.extension == extension) {
            return &kind;
        }
    }
    return nullptr;
}

}  // namespace bmpdpi
