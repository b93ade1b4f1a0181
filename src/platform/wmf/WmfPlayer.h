#pragma once

#include <QPainter>
#include <QPoint>
#include <cstdint>
#include <span>

#include "platform/wmf/WmfFormat.h"

namespace bmpdpi::wmf {

// Draws a parsed Windows metafile at its own size (the frame's pixels) with its top-left corner
// at topLeft, clipped to that rectangle. Records this player does not draw, and records whose
// parameters are too short for what they claim, are skipped.
void PlayWmf(QPainter& painter, QPoint topLeft, std::span<const std::uint8_t> file,
             const WmfFile& metafile);

}  // namespace bmpdpi::wmf
