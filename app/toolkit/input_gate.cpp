#include "app/toolkit/input_gate.hpp"

#include <utility>

namespace app::toolkit {

void InputGate::button_released() {
    release_unseen_ = true;
    if (!exhausted_) holding_ = true;
}

void InputGate::focus_key_pressed() {
    focus_key_unseen_ = true;
    if (!exhausted_) holding_ = true;
}

void InputGate::modifier_release_held() {
    modifier_held_ = true;
    if (!exhausted_) holding_ = true;
}

void InputGate::frame_drawn(bool click_ended, bool focus_moving) {
    if (click_ended) release_unseen_ = false;
    // The frame that saw the key, then the one in which the focus moves.
    const bool focus_key = focus_key_unseen_ || focus_key_seen_;
    focus_key_seen_ = focus_key_unseen_;
    focus_key_unseen_ = false;
    // The held release is given after this frame; the keys after it, after the next.
    const bool modifier = std::exchange(modifier_held_, false);
    if (!click_ended && !focus_moving && !release_unseen_ && !focus_key && !modifier) {
        holding_ = false;
        exhausted_ = false;
        run_ = 0;
        return;
    }
    // Once the limit is reached, the keyboard stays open until the reason is gone.
    if (exhausted_ || run_ >= kMaxHeldFrames) {
        exhausted_ = true;
        holding_ = false;
        release_unseen_ = false;
        focus_key_seen_ = false;
        return;
    }
    ++run_;
    holding_ = true;
}

}  // namespace app::toolkit
