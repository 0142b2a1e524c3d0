// The logical key of a key event under the layout's name for the key.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "app/toolkit/keys.hpp"

namespace app::toolkit {
namespace {

TEST(KeyFromLayout, OneLetterOrDigitNameWinsElseThePositionStays) {
    struct Case {
        int glfw_key;
        const char* name;
        Key want;
    };
    const Case cases[] = {
        {GLFW_KEY_Y, "z", Key::Z},             // German Z at the US Y
        {GLFW_KEY_Q, "A", Key::A},             // upper case name
        {GLFW_KEY_1, "&", Key::Num1},          // not a letter or digit: the position
        {GLFW_KEY_0, "0", Key::Num0},
        {GLFW_KEY_SEMICOLON, "\xc3\xb6", Key::Other},  // ö is no letter key here
        {GLFW_KEY_A, "\xc3\xb6", Key::A},      // several bytes: the position
        {GLFW_KEY_S, "", Key::S},
        {GLFW_KEY_D, nullptr, Key::D},
        {GLFW_KEY_E, "ee", Key::E},
        {GLFW_KEY_UNKNOWN, "q", Key::Q},
        {GLFW_KEY_UNKNOWN, nullptr, Key::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_from_layout(c.glfw_key, c.name), c.want) << c.glfw_key << " " << (c.name ? c.name : "null");
}

}  // namespace
}  // namespace app::toolkit
