#pragma once
// When the keyboard waits a frame. A click or an Enter that opens a dialog shows the dialog's field
// only a frame or two later (the dialog is laid out unseen first, and the field's focus request
// lands in the frame after it is made); keys typed in between would find no field with the focus
// and be lost. So from a mouse button's release on, and after a frame in which a field asked for
// the focus it does not have yet, the keys and characters that come wait until the next frame has
// been drawn, and then reach the program in their order. A request that cannot land holds the keyboard for at most
// kMaxHeldFrames frames in a row.
namespace app::toolkit {

class InputGate {
public:
    static constexpr int kMaxHeldFrames = 4;

    // A mouse button let go: keys that come after it, even before the frame that sees the
    // release, wait (a person types right after the click that opens a dialog).
    void button_released();
    // After each drawn frame: whether it ended a click (a mouse button let go) and whether a text
    // field asked for the keyboard focus in it (or Enter sent a form) without a field having it.
    void frame_drawn(bool click_ended, bool focus_moving);
    // Keys and characters that come now wait for the next frame.
    bool holding() const { return holding_; }

private:
    bool holding_ = false;
    bool exhausted_ = false;
    int run_ = 0;
};

}  // namespace app::toolkit
