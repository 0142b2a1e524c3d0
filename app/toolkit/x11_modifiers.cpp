// Kept apart from native_window.cpp: Xlib's macros (None, Bool, KeyPress...) stay out of it.
#include "app/toolkit/x11_modifiers.hpp"

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>

namespace app::toolkit {

bool right_alt_is_alt() {
    Display* display = glfwGetX11Display();
    const int keycode = glfwGetKeyScancode(GLFW_KEY_RIGHT_ALT);
    if (display == nullptr || keycode <= 0) return false;
    // Asked each time: the layout can change while the program runs.
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return false;
    bool alt = false;
    for (int i = 0; i < map->max_keypermod; ++i)
        if (map->modifiermap[Mod1MapIndex * map->max_keypermod + i] == keycode) alt = true;
    XFreeModifiermap(map);
    return alt;
}

}  // namespace app::toolkit
