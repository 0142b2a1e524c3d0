#include "app/toolkit/input_gate.hpp"

namespace app::toolkit {

void InputGate::button_released() {
    if (!exhausted_) holding_ = true;
}

void InputGate::frame_drawn(bool click_ended, bool focus_moving) {
    if (!click_ended && !focus_moving) {
        holding_ = false;
        exhausted_ = false;
        run_ = 0;
        return;
    }
    // Once the limit is reached, the keyboard stays open until the reason is gone.
    if (exhausted_ || run_ >= kMaxHeldFrames) {
        exhausted_ = true;
        holding_ = false;
        return;
    }
    ++run_;
    holding_ = true;
}

}  // namespace app::toolkit
