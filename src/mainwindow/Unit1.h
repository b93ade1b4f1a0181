#pragma once

#include <QObject>
#include <cstdint>

#include "platform/forms/Controls.h"
#include "platform/forms/Form.h"
#include "platform/forms/PictureDialogs.h"

namespace bmpdpi {

// Said when "Add/Save" is pressed before any picture has been opened.
inline constexpr const char* kNoPictureToSaveMessage =
    "There is no picture to save yet. Open a bitmap with \"Open BMP\" first.";

// The resolution "Add/Save" gives a picture before it is saved, in dots per inch.
inline constexpr std::int32_t kSavedDpi = 72;

// The program's window: a picture, a label with the picture's horizontal resolution, and the
// two commands "Open BMP" and "Add/Save". It keeps no state beyond its controls.
class TForm1 final : public TForm {
    Q_OBJECT

  public:
    TForm1();

    TButton Button1;
    TImage Image1;
    TButton Button3;
    TOpenPictureDialog OpenPictureDialog1;
    TLabel Label1;
    TSavePictureDialog SavePictureDialog1;

    // "Open BMP": asks for a file, shows its picture and the picture's horizontal resolution.
    void Button1Click(QObject* Sender);
    // "Add/Save": sets both resolutions to 72 dpi, then asks for a file name and saves there.
    void Button3Click(QObject* Sender);
};

// The program's window, set by Application.CreateForm.
extern TForm1* Form1;

}  // namespace bmpdpi
