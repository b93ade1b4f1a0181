#pragma once

#include <optional>

#include "platform/forms/Layout.h"

namespace bmpdpi {

// The stored layout of the main window, read by TForm::LoadLayout when the window is built.
inline constexpr ControlLayout kForm1Controls[] = {
    {"Label1", 112, 8, 32, 13, "Label1", std::nullopt},
    {"Image1", 112, 32, 265, 177, "", std::nullopt, "Picture"},
    {"Button1", 8, 8, 97, 41, "Open BMP", 0},
    {"Button3", 8, 56, 97, 41, "Add/Save", 1},
};

inline constexpr StoredLayout kForm1Layout{
    {"Form1", 247, 130, 402, 261, "Form1", {"MS Sans Serif", -11}},
    kForm1Controls,
};

}  // namespace bmpdpi
