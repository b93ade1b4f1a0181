#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "platform/graphic/Graphic.h"

namespace bmpdpi {

// Holds the current picture object of a picture area and loads and saves it through files.
class TPicture {
  public:
    TPicture() = default;
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    // Picks the kind by the name's extension, reads the file into a new picture object and only
    // then replaces the current one. Raises a clear error naming the file (unknown extension,
    // file that cannot be opened, data the kind cannot read) and keeps the previous picture.
    void LoadFromFile(const QString& fileName);

    // Writes the current picture's stream image to fileName, in the picture's own kind whatever
    // the extension, replacing the file atomically. Does nothing when there is no picture.
    void SaveToFile(const QString& fileName) const;

    // The current picture object; nullptr until the first successful load.
    TGraphic* Graphic() const { return graphic_.get(); }

    // Called when the picture object is replaced or changes its content.
    void SetOnChange(std::function<void()> onChange);

  private:
    void NotifyChanged() const;

    std::unique_ptr<TGraphic> graphic_;
    std::function<void()> onChange_;
};

}  // namespace bmpdpi
