/*
 * Calls the holder's callback after a change, if one is set.
 */
#include "platform/graphic/Graphic.h"

namespace bmpdpi {

void TGraphic::Changed() const {
    if (onChange_) {
        onChange_();
    }
}

}  // namespace bmpdpi
