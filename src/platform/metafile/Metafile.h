#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "formats/emf/EmfFormat.h"
#include "formats/wmf/WmfFormat.h"
#include "platform/graphic/Graphic.h"

namespace bmpdpi {

// A Windows metafile (.wmf, with or without the placeable header) or enhanced metafile (.emf).
// Which one it is follows from the bytes, not the file name, so a misnamed file still opens. It
// keeps the exact bytes it was loaded from and writes them back unchanged; every record is
// checked on load, and drawing replays the records at the picture's own size.
class TMetafile final : public TGraphic {
  public:
    TMetafile();
    ~TMetafile() override;

    void SaveToStream(TStream& stream) const override;
    void LoadFromStream(TStream& stream) override;
    void Draw(QPainter& painter, QPoint topLeft) const override;
    int Width() const override;
    int Height() const override;
    bool Empty() const override { return bytes_.empty(); }
    std::string KindName() const override;

    // True for an enhanced metafile (EMF), false for a Windows metafile or an empty picture.
    bool Enhanced() const { return emf_ != nullptr; }
    std::span<const std::uint8_t> Bytes() const { return bytes_; }
    // How many records the picture has, its header and end record left out.
    std::size_t RecordCount() const;

  private:
    std::vector<std::uint8_t> bytes_;
    std::unique_ptr<wmf::WmfFile> wmf_;
    std::unique_ptr<emf::EmfFile> emf_;
};

}  // namespace bmpdpi
