#include "platform/bitmap/ColorProfile.h"

#include <QByteArray>
#include <QColorSpace>

namespace bmpdpi {

std::optional<QColorTransform> TransformToSrgb(std::span<const std::uint8_t> iccProfile) {
    if (iccProfile.empty()) {
        return std::nullopt;
    }
    // Qt checks the profile's header, tag table and every tag it reads against the profile's
    // size, and gives an invalid colour space for anything it cannot use.
    const QColorSpace profileSpace = QColorSpace::fromIccProfile(
        QByteArray::fromRawData(reinterpret_cast<const char*>(iccProfile.data()),
                                static_cast<qsizetype>(iccProfile.size())));
    const QColorSpace srgb(QColorSpace::SRgb);
    if (!profileSpace.isValid() || profileSpace == srgb) {
        return std::nullopt;
    }
    return profileSpace.transformationToColorSpace(srgb);
}

}  // namespace bmpdpi
