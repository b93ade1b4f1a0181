#include "platform/picture/PictureKinds.h"

#include <QFileInfo>

#include "platform/bitmap/Bitmap.h"
#include "platform/icon/Icon.h"

namespace bmpdpi {

const std::vector<PictureKind>& PictureKinds() {
    static const std::vector<PictureKind> kinds = {
        {"bmp", "Bitmaps", true, [] { return std::make_unique<TBitmap>(); }},
        {"ico", "Icons", true, [] { return std::make_unique<TIcon>(); }},
        {"emf", "Enhanced Metafiles", false, nullptr},
        {"wmf", "Metafiles", false, nullptr},
    };
    return kinds;
}

const PictureKind* FindPictureKind(const QString& fileName) {
    const QString extension = QFileInfo(fileName).suffix().toLower();
    for (const PictureKind& kind : PictureKinds()) {
        if (kind.extension == extension) {
            return &kind;
        }
    }
    return nullptr;
}

}  // namespace bmpdpi
