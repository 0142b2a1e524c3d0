#pragma once
// Layout code that learns only while drawing that its frame was not final (a panel whose content
// changed size) asks the loop for one more frame here.
namespace app::toolkit {

void request_another_frame();
// True once after a request; the native loop reads it after each frame.
bool take_another_frame();

}  // namespace app::toolkit
