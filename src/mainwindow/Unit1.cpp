/*
 * Builds the main window and carries out its two commands. The constructor names the controls,
 * applies the stored layout and connects the buttons. Both commands work on the picture held by
 * Image1, so what one opens is what the other saves.
 */
#include "mainwindow/Unit1.h"

#include <QString>

#include "mainwindow/Unit1Layout.h"
#include "platform/messages/ShowMessage.h"
#include "resolution/GraphicDpi.h"

namespace bmpdpi {

TForm1* Form1 = nullptr;

TForm1::TForm1()
    : Button1(this),
      Image1(this),
      Button3(this),
      OpenPictureDialog1(this),
      Label1(this),
      SavePictureDialog1(this) {
    Button1.setObjectName(QStringLiteral("Button1"));
    Image1.setObjectName(QStringLiteral("Image1"));
    Button3.setObjectName(QStringLiteral("Button3"));
    OpenPictureDialog1.setObjectName(QStringLiteral("OpenPictureDialog1"));
    Label1.setObjectName(QStringLiteral("Label1"));
    SavePictureDialog1.setObjectName(QStringLiteral("SavePictureDialog1"));
    LoadLayout(kForm1Layout);
    Button1.SetOnClick([this](QObject* sender) { Button1Click(sender); });
    Button3.SetOnClick([this](QObject* sender) { Button3Click(sender); });
}

void TForm1::Button1Click(QObject* /*Sender*/) {
    if (!OpenPictureDialog1.Execute()) {
        return;
    }
    // Loading comes first because the label shows the resolution of the new picture. Cancelling
    // the dialog leaves both the picture and the label as they were.
    Image1.Picture().LoadFromFile(OpenPictureDialog1.FileName());
    const std::int32_t dpi = GetGraphicDpi(*Image1.Picture().Graphic());
    Label1.SetCaption(QString::number(dpi));
}

void TForm1::Button3Click(QObject* /*Sender*/) {
    TGraphic* graphic = Image1.Picture().Graphic();
    // Until a picture is there, no graphic exists to dereference below.
    if (graphic == nullptr) {
        ShowMessage(kNoPictureToSaveMessage);
        return;
    }
    SetGraphicDpi(*graphic, kSavedDpi);
    if (!SavePictureDialog1.Execute()) {
        return;
    }
    Image1.Picture().SaveToFile(SavePictureDialog1.FileName());
}

}  // namespace bmpdpi
