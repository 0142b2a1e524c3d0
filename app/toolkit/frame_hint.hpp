#pragma once
// Layout code that learns only while drawing that its frame was not final (a panel whose content
// changed size) asks the loop for one more frame here.
namespace app::toolkit {

void request_another_frame();
// True once after a request; the native loop reads it after each frame.
bool take_another_frame();

// A text field asked for the keyboard focus and does not have it yet, or Enter sent a form that
// may put the focus elsewhere: what is typed before the next frame is meant for the field that
// takes the focus then (see input_gate.hpp).
void focus_moving();
// True once after a call; the native loop reads it after each frame.
bool take_focus_moving();

}  // namespace app::toolkit
