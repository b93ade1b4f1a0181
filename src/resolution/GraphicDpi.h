#pragma once

#include <cstdint>

#include "platform/graphic/Graphic.h"
#include "platform/stream/Stream.h"

namespace bmpdpi {

inline constexpr const char* kWriteErrorMessage = "Error writing to Stream. Data not written.";
inline constexpr const char* kNoResolutionFieldsMessage =
    "This picture has no resolution fields to set, so its resolution was left unchanged. Only "
    "Windows bitmaps with an information header of 40 bytes or more record a resolution.";

// The horizontal resolution of the picture in whole dots per inch, read from its stream image;
// 0 for a picture whose image has no resolution fields (an empty bitmap, an OS/2 core bitmap,
// an icon, a metafile).
std::int32_t GetGraphicDpi(const TGraphic& graphic);

// Writes dpi into both resolution fields of the picture's stream image and has the picture load
// the patched image. A picture without resolution fields is left as it was and the user is told
// so; a write that falls short shows kWriteErrorMessage and leaves the picture unchanged. A dpi
// outside the field's range raises RangeError before anything is written. Errors from saving or
// loading the image pass on unchanged.
void SetGraphicDpi(TGraphic& graphic, std::int32_t dpi);

// The same, with the caller's empty working stream in place of a fresh memory stream; for tests
// of what happens when the stream refuses a write.
void SetGraphicDpiThrough(TGraphic& graphic, std::int32_t dpi, TStream& workingStream);

}  // namespace bmpdpi
