#pragma once

#include <QPainter>
#include <QPoint>
#include <cstdint>
#include <span>

#include "formats/emf/EmfFormat.h"

namespace bmpdpi::emf {

// Draws a parsed enhanced metafile at its own size (its frame in pixels) with its top-left
// corner at topLeft, clipped to that rectangle: the frame, converted to the reference device's
// pixels, is mapped onto the picture. Records this player does not draw are skipped, and so are
// records too short for what they claim.
void PlayEmf(QPainter& painter, QPoint topLeft, std::span<const std::uint8_t> file,
             const EmfFile& metafile);

}  // namespace bmpdpi::emf
