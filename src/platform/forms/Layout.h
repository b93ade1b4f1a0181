#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace bmpdpi {

// A form's stored layout: what the form builder reads to place and label the controls. All
// positions and sizes are in pixels at 96 pixels per inch, the resolution the layout was made for.

struct FontLayout {
    std::string_view family;
    // The character height in pixels (-11 is 8 points at 96 pixels per inch). Stored layouts
    // write it negative; the sign (character or cell height) makes no difference here, since
    // the font is chosen by pixel size alone.
    int height;
};

struct FormLayout {
    std::string_view name;
    int left;  // outer position on the screen, frame included
    int top;
    int width;  // outer size, frame and caption bar included
    int height;
    std::string_view caption;
    FontLayout font;
};

struct ControlLayout {
    std::string_view name;  // the member's name; the control's object name
    int left;               // within the form's client area
    int top;
    int width;
    int height;
    std::string_view caption;              // empty for a control without one
    std::optional<int> tabOrder;           // none for a control that takes no focus
    std::string_view accessibleName = {};  // for a control without a caption
};

struct StoredLayout {
    FormLayout form;
    std::span<const ControlLayout> controls;
};

}  // namespace bmpdpi
