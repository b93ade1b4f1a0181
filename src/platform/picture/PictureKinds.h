#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/graphic/Graphic.h"

namespace bmpdpi {

// One kind of picture the picture model can load and save, found by the file name's extension.
struct PictureKind {
    QString extension;    // lower case, without the dot: "bmp"
    QString description;  // for the file dialogs: "Bitmaps"
    std::function<std::unique_ptr<TGraphic>()> create;
};

// Every kind, in the order the file dialogs list them.
const std::vector<PictureKind>& PictureKinds();

// The kind for a file name, comparing its extension without regard to case; nullptr if none.
const PictureKind* FindPictureKind(const QString& fileName);

}  // namespace bmpdpi
