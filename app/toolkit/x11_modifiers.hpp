#pragma once
// What the X server says about modifier keys, for the native window's key events.

namespace app::toolkit {

// Whether the key at the right Alt position is an Alt (Mod1) key. Many layouts make it AltGr
// (ISO_Level3_Shift), which must not hold Alt down on the host. Needs GLFW initialised.
bool right_alt_is_alt();

}  // namespace app::toolkit
