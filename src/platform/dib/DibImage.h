#pragma once

#include <QImage>

#include "formats/dib/Dib.h"

namespace bmpdpi::dib {

// The decoded pixels as a QImage (ARGB32 when they carry alpha, else RGB32); a null image when
// there is not memory enough for it.
QImage ImageFromPixels(const DibPixels& pixels);

}  // namespace bmpdpi::dib
