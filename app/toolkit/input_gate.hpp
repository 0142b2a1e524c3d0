#pragma once
// When the keyboard waits a frame. A click or an Enter that opens a dialog shows the dialog's field
// only a frame or two later (the dialog is laid out unseen first, and the field's focus request
// lands in the frame after it is made); keys typed in between would find no field with the focus
// and be lost. So from a mouse button's release on, and after a frame in which a field asked for
// the focus it does not have yet, the keys and characters that come wait until the next frame has
// been drawn, and then reach the program in their order. The same after Tab or Enter, which move
// the focus a frame after ImGui sees them: typed together with them, the next characters would go
// to the field being left. A request that cannot land holds the keyboard for at most
// kMaxHeldFrames frames in a row.
namespace app::toolkit {

class InputGate {
public:
    static constexpr int kMaxHeldFrames = 6;

    // A mouse button let go: keys that come after it wait, through the frame in which the program
    // sees the release (a press and release that came together are seen a frame apart) and on as
    // frame_drawn says.
    void button_released();
    // Tab or Enter pressed: ImGui moves the focus (or sends the form) only in the frames after it
    // sees the key, so what is typed after it waits through the frame that sees it and the next.
    void focus_key_pressed();
    // A modifier's release waits for the frame that sees a key pressed under it (keys.hpp): keys
    // that come after it wait too, or they would count as pressed with the modifier.
    void modifier_release_held();
    // After each drawn frame: whether it ended a click (a mouse button let go) and whether a text
    // field asked for the keyboard focus in it (or Enter sent a form) without a field having it.
    void frame_drawn(bool click_ended, bool focus_moving);
    // Keys and characters that come now wait for the next frame.
    bool holding() const { return holding_; }

private:
    bool holding_ = false;
    bool release_unseen_ = false;
    bool focus_key_unseen_ = false;
    bool focus_key_seen_ = false;
    bool modifier_held_ = false;
    bool exhausted_ = false;
    int run_ = 0;
};

}  // namespace app::toolkit
