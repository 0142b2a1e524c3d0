/*
 * Translates between GLFW key codes and the toolkit's logical keys, in both directions, through
 * one table built at compile time. Lookups scan it from the front, so when a logical key has
 * several codes, the order of the rows decides which one comes back. Layout-aware lookup tries the
 * key's printed name first and falls back to the table. ImGui's own key map is filled separately
 * and doesn't use the table.
 */
#include "app/toolkit/keys.hpp"

#include <array>
#include <utility>

#include <GLFW/glfw3.h>

namespace app::toolkit {

namespace {

struct Pair {
    Key key;
    int code;
};

// The size must match the rows written: 26 + 10 + 12 + 23 named + 1 keypad Enter + 4 fillers = 76.
// One row too many fails to compile; a row left unwritten would hold a zero code.
constexpr auto table = [] {
    std::array<Pair, 76> t{};
    std::size_t n = 0;
    // Adding the offset relies on Key keeping A to Z consecutive, as GLFW does; digits and
    // function keys below need the same.
    for (int i = 0; i < 26; ++i) t[n++] = {static_cast<Key>(static_cast<int>(Key::A) + i), GLFW_KEY_A + i};
    for (int i = 0; i < 10; ++i) t[n++] = {static_cast<Key>(static_cast<int>(Key::Num0) + i), GLFW_KEY_0 + i};
    for (int i = 0; i < 12; ++i) t[n++] = {static_cast<Key>(static_cast<int>(Key::F1) + i), GLFW_KEY_F1 + i};
    const std::pair<Key, int> named[] = {
        {Key::Space, GLFW_KEY_SPACE},         {Key::Enter, GLFW_KEY_ENTER},
        {Key::Escape, GLFW_KEY_ESCAPE},       {Key::Tab, GLFW_KEY_TAB},
        {Key::Backspace, GLFW_KEY_BACKSPACE}, {Key::Insert, GLFW_KEY_INSERT},
        {Key::Delete, GLFW_KEY_DELETE},       {Key::Home, GLFW_KEY_HOME},
        {Key::End, GLFW_KEY_END},             {Key::PageUp, GLFW_KEY_PAGE_UP},
        {Key::PageDown, GLFW_KEY_PAGE_DOWN},  {Key::ArrowLeft, GLFW_KEY_LEFT},
        {Key::ArrowRight, GLFW_KEY_RIGHT},    {Key::ArrowUp, GLFW_KEY_UP},
        {Key::ArrowDown, GLFW_KEY_DOWN},      {Key::LeftCtrl, GLFW_KEY_LEFT_CONTROL},
        {Key::RightCtrl, GLFW_KEY_RIGHT_CONTROL}, {Key::LeftShift, GLFW_KEY_LEFT_SHIFT},
        {Key::RightShift, GLFW_KEY_RIGHT_SHIFT},  {Key::LeftAlt, GLFW_KEY_LEFT_ALT},
        {Key::RightAlt, GLFW_KEY_RIGHT_ALT},      {Key::LeftSuper, GLFW_KEY_LEFT_SUPER},
        {Key::RightSuper, GLFW_KEY_RIGHT_SUPER},
    };
    for (auto [k, c] : named) t[n++] = {k, c};
    // The keypad's Enter means Enter.
    t[n++] = {Key::Enter, GLFW_KEY_KP_ENTER};
    // Fillers carry -1, which no lookup matches: key_from_glfw refuses negative codes and
    // glfw_code returns early for Other.
    t[n++] = {Key::Other, -1};
    t[n++] = {Key::Other, -1};
    t[n++] = {Key::Other, -1};
    t[n++] = {Key::Other, -1};
    return t;
}();

}  // namespace

Key key_from_glfw(int glfw_key) {
    for (const auto& p : table)
        if (p.code == glfw_key && glfw_key >= 0) return p.key;
    return Key::Other;
}

Key key_from_layout(int glfw_key, const char* layout_name) {
    // Only one-byte names qualify, so a name like "é", two bytes in UTF-8, falls through to the
    // position code. On a French layout the key at GLFW's Q position is named "a" and gives
    // Key::A.
    if (layout_name != nullptr && layout_name[0] != '\0' && layout_name[1] == '\0') {
        const char c = layout_name[0];
        if (c >= 'a' && c <= 'z') return static_cast<Key>(static_cast<int>(Key::A) + (c - 'a'));
        if (c >= 'A' && c <= 'Z') return static_cast<Key>(static_cast<int>(Key::A) + (c - 'A'));
        if (c >= '0' && c <= '9') return static_cast<Key>(static_cast<int>(Key::Num0) + (c - '0'));
    }
    return key_from_glfw(glfw_key);
}

// Enter gives the main key's code, since its row precedes the keypad's.
int glfw_code(Key key) {
    if (key == Key::Other) return -1;
    for (const auto& p : table)
        if (p.key == key) return p.code;
    return -1;
}

void set_key_map(ImGuiIO& io) {
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
    io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
    io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    // Kept apart from Enter here, although key_from_glfw merges the two.
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
    io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
    io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
    io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
    io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

}  // namespace app::toolkit
