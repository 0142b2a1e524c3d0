#pragma once
// Key numbering shared by the native window and the headless harness: ImGui 1.86 reads keys from
// io.KeysDown by the GLFW key code, so both feed ImGui the same codes.
#include "app/toolkit/gui.hpp"

namespace app::toolkit {

// The logical key of a GLFW key code (Other for keys without a meaning here).
Key key_from_glfw(int glfw_key);
// The logical key of a key event under the current layout: `layout_name` is what the layout puts
// on the key (glfwGetKeyName, may be null). A one-character letter or digit gives that letter or
// digit; anything else keeps the key's position code.
Key key_from_layout(int glfw_key, const char* layout_name);
// The GLFW key code of a logical key, the index into io.KeysDown; -1 for Other.
int glfw_code(Key key);
// Sets io.KeyMap the way the GLFW backend does, for a context without a window.
void set_key_map(ImGuiIO& io);

}  // namespace app::toolkit
