#pragma once
// Key numbering shared by the native window and the headless harness: ImGui 1.86 reads keys from
// io.KeysDown by the GLFW key code, so both feed ImGui the same codes.
#include <vector>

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

// A key press that no frame has seen yet: its GLFW key code and the GLFW modifier bits held then.
struct FreshPress {
    int key = 0;
    int mods = 0;
};
// ImGui sees only whether a key is down when a frame starts, so a release waits for the frame
// that sees its press: a key's own release while its press is fresh (a quick Enter), and a
// modifier's release while a key pressed under it is fresh (Ctrl+V let go at once, before a frame
// saw it, would reach the field as a plain V). A modifier pressed and let go alone is not held:
// what is typed after a quick Ctrl is no shortcut.
bool hold_release(int glfw_key, const std::vector<FreshPress>& fresh);

}  // namespace app::toolkit
