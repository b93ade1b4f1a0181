#pragma once

#include <QPainter>
#include <QPoint>
#include <cstdint>
#include <span>

#include "formats/wmf/WmfFormat.h"

namespace bmpdpi::wmf {

// Draws a parsed Windows metafile at its own size (the frame's pixels) with its top-left corner
// at topLeft, clipped to that rectangle. Records this player does not draw, and records whose
// parameters are too short for what they claim, are skipped.
void PlayWmf(QPainter& painter, QPoint topLeft, std::span<const std::uint8_t> file,
             const WmfFile& metafile);

// For a metafile whose header and records give it no size (no placeable header, no window
// extent): the frame of what its records draw, one logical unit to a pixel, found by playing
// them once onto a recording. An empty frame when they draw nothing within the largest picture
// this program shows around the origin.
Frame MeasureDrawnFrame(std::span<const std::uint8_t> file, const WmfFile& metafile);

}  // namespace bmpdpi::wmf
