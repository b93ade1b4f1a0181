/*
 * Reads and changes a picture's resolution through the image it saves: the graphic goes into a
 * stream, its leading bytes are parsed, and for a change both fields are patched there and the
 * stream is loaded back. Both setters share one path, in which loading is the last step, so an
 * early return never reloads the graphic.
 */
#include "resolution/GraphicDpi.h"

#include <array>

#include "formats/fields/ResolutionFields.h"
#include "platform/messages/ShowMessage.h"
#include "platform/stream/MemoryStream.h"

namespace bmpdpi {

namespace {

// The first bytes of the stream image, as many as the resolution fields need at most.
std::span<const std::uint8_t> ReadHeader(TStream& stream,
                                         std::array<std::uint8_t, kResolutionHeaderBytes>& buffer) {
    // The save just before went through the same stream, so reading has to go back to the image's
    // first byte.
    stream.SetPosition(0);
    const std::int64_t count = stream.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count));
}

bool WriteField(TStream& stream, std::size_t offset, std::int32_t value) {
    std::array<std::uint8_t, kResolutionFieldSize> bytes{};
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // Lowest byte first, whatever the host's byte order: 3780 (0x0EC4) is stored as C4 0E 00
        // 00.
        bytes[index] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * index));
    }
    stream.SetPosition(static_cast<std::int64_t>(offset));
    return stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size())) ==
           static_cast<std::int64_t>(bytes.size());
}

}  // namespace

std::int32_t GetGraphicDpi(const TGraphic& graphic) {
    TMemoryStream stream;
    graphic.SaveToStream(stream);
    std::array<std::uint8_t, kResolutionHeaderBytes> buffer{};
    const std::optional<ResolutionFields> fields = ReadResolutionFields(ReadHeader(stream, buffer));
    return fields ? DpiFromPelsPerMeter(fields->xPelsPerMeter) : 0;
}

void SetGraphicDpi(TGraphic& graphic, std::int32_t dpi) {
    TMemoryStream stream;
    SetGraphicDpiThrough(graphic, dpi, stream);
}

void SetGraphicDpiThrough(TGraphic& graphic, std::int32_t dpi, TStream& workingStream) {
    const std::int32_t pelsPerMeter = PelsPerMeterFromDpi(dpi);
    graphic.SaveToStream(workingStream);
    std::array<std::uint8_t, kResolutionHeaderBytes> buffer{};
    if (!HasResolutionFields(ReadHeader(workingStream, buffer))) {
        ShowMessage(kNoResolutionFieldsMessage);
        return;
    }
    // A failed first write skips the second, and a half-patched image is never loaded.
    if (!WriteField(workingStream, kXPelsPerMeterOffset, pelsPerMeter) ||
        !WriteField(workingStream, kYPelsPerMeterOffset, pelsPerMeter)) {
        ShowMessage(kWriteErrorMessage);
        return;
    }
    // The last write left the position just behind the vertical field.
    workingStream.SetPosition(0);
    graphic.LoadFromStream(workingStream);
}

}  // namespace bmpdpi
