#pragma once

#include <QColorTransform>
#include <cstdint>
#include <optional>
#include <span>

namespace bmpdpi {

// The transform that takes a bitmap's pixels from the colour space of its embedded ICC profile to
// sRGB, the colour space that pictures without a profile are taken to be in and that the window
// draws in. None when there is no profile, when it describes sRGB already, or when Qt cannot use
// it (damaged, or of a kind Qt does not read): the picture then shows without colour management,
// which is never an error.
std::optional<QColorTransform> TransformToSrgb(std::span<const std::uint8_t> iccProfile);

}  // namespace bmpdpi
