// The pure rules of input injection: pointer mapping, buttons, wheel and the key plan.
#include <gtest/gtest.h>

#include <climits>

#include "core/input/input.hpp"

namespace core::input {
namespace {

using core::capture::CaptureGeometry;
using core::capture::Monitor;
using core::extras::Key;

// Checks the pure input rules by value, with no display: each test feeds literal inputs to a rule
// and compares the whole result. The pointer, button and wheel rules depend on their arguments
// alone, so their rows can stand in any order. plan_key also reads and updates the caller's two
// modifier flags, so the calls in the two modifier tests form a sequence in which each step
// depends on those before it.
TEST(MapPointer, Table) {
    // A 1280 by 720 picture of a 2560 by 1440 monitor whose left edge is at 1920, so each picture
    // pixel spans two desktop pixels: (640, 360) gives 1920 + 1280 = 3200 and 720. The picture's
    // last column, 1279, gives 4478 rather than 4479.
    const CaptureGeometry wide{1280, Monitor{1920, 0, 2560, 1440, false}, 720};
    // A picture width of 0 leaves no scale to divide by; the point must come back unchanged, just
    // as with no geometry.
    const CaptureGeometry zero{0, Monitor{1920, 0, 2560, 1440, false}, 720};
    struct Row {
        std::optional<CaptureGeometry> g;
        std::int32_t x, y;
        std::pair<std::int32_t, std::int32_t> want;
    };
    const Row rows[] = {
        {wide, 640, 360, {3200, 720}},
        {wide, 5000, -7, {4478, 0}},  // limited to the last column and the first row
        {wide, 0, 0, {1920, 0}},
        {wide, 1279, 719, {1920 + 2558, 1438}},
        {std::nullopt, 123, -45, {123, -45}},  // before any capturer: desktop coordinates
        {zero, 77, 88, {77, 88}},
    };
    for (const auto& r : rows) EXPECT_EQ(map_pointer(r.g, r.x, r.y), r.want) << r.x << "," << r.y;
}

// Valid positions run from 0 to size - 1, so 700 on a 640 wide desktop becomes 639, while 639
// itself stays.
TEST(ClampToDesktop, Table) {
    using P = std::pair<std::int32_t, std::int32_t>;
    EXPECT_EQ(clamp_to_desktop(-5, 10, 640, 480), (std::optional<P>{{0, 10}}));
    EXPECT_EQ(clamp_to_desktop(700, 500, 640, 480), (std::optional<P>{{639, 479}}));
    EXPECT_EQ(clamp_to_desktop(639, 0, 640, 480), (std::optional<P>{{639, 0}}));
    // An empty or negative size has no pixel to clamp to, so the result is nullopt rather than a
    // position.
    EXPECT_EQ(clamp_to_desktop(1, 1, 0, 480), std::nullopt);
    EXPECT_EQ(clamp_to_desktop(1, 1, 640, -1), std::nullopt);
}

TEST(Buttons, OnlyOneToThree) {
    const std::pair<std::uint8_t, std::optional<unsigned>> rows[] = {
        {0, std::nullopt}, {1, 1u}, {2, 2u}, {3, 3u}, {4, std::nullopt}, {255, std::nullopt}};
    // The cast prints the button as a number; a std::uint8_t would go to the stream as a
    // character.
    for (const auto& [b, want] : rows) EXPECT_EQ(button_for(b), want) << int(b);
}

// One step is 120 with the sign turned round, limited to ten steps: -3 gives 360, then three
// clicks of button 4, while 25 gives -1200 and ten clicks of button 5. INT_MIN has no positive
// counterpart in 32 bits, so the limit has to apply before the sign is turned.
TEST(Wheel, DeltaAndClicks) {
    struct Row {
        std::int32_t dy;
        std::int32_t delta;
        WheelClicks clicks;
    };
    const Row rows[] = {
        {25, -1200, {5, 10}}, {-3, 360, {4, 3}},    {1, -120, {5, 1}},         {-1, 120, {4, 1}},
        {10, -1200, {5, 10}}, {-11, 1200, {4, 10}}, {INT_MIN, 1200, {4, 10}}, {INT_MAX, -1200, {5, 10}},
        {0, 0, {4, 0}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(wheel_delta(r.dy), r.delta) << r.dy;
        // Takes the expected delta, not the computed one, so a failure in wheel_delta doesn't
        // spread to this check.
        EXPECT_EQ(wheel_clicks(r.delta), r.clicks) << r.dy;
    }
}

TEST(KeyPlan, CtrlAltDeleteSetsTheEventAndInjectsNoDelete) {
    bool ctrl = false;
    bool alt = false;
    const std::pair<Key, KeyPlan> steps[] = {
        {{0xFFE3, true}, NamedKey{0xFFE3, true}},  {{0xFFE9, true}, NamedKey{0xFFE9, true}},
        {{0xFFFF, true}, SetSasEvent{}},           {{0xFFFF, false}, SendNothing{}},
        {{0xFFE9, false}, NamedKey{0xFFE9, false}}, {{0xFFE3, false}, NamedKey{0xFFE3, false}},
    };
    // The flags carry over between steps: Delete becomes SetSasEvent because the first two presses
    // set both. Its release sends nothing, as no Delete press went out.
    for (const auto& [key, want] : steps) EXPECT_EQ(plan_key(ctrl, alt, key), want) << std::hex << key.sym;
    // Both releases must clear their flags, or a later Delete alone would still count as the
    // combination.
    EXPECT_FALSE(ctrl);
    EXPECT_FALSE(alt);
}

TEST(KeyPlan, DeleteWithOnlyOneModifierOrAfterReleaseIsAnOrdinaryKey) {
    bool ctrl = false;
    bool alt = false;
    EXPECT_EQ(plan_key(ctrl, alt, {0xFFE4, true}), (KeyPlan{NamedKey{0xFFE3, true}}));  // right Ctrl tracked too
    EXPECT_EQ(plan_key(ctrl, alt, {0xFFFF, true}), (KeyPlan{NamedKey{0xFFFF, true}}));
    EXPECT_EQ(plan_key(ctrl, alt, {0xFFEA, true}), (KeyPlan{NamedKey{0xFFE9, true}}));
    // Releasing the right Alt clears the flag its press set, under the left key's keysym in both
    // directions.
    EXPECT_EQ(plan_key(ctrl, alt, {0xFFEA, false}), (KeyPlan{NamedKey{0xFFE9, false}}));
    // Alt is up again, so this release passes and pairs with the Delete press sent above.
    EXPECT_EQ(plan_key(ctrl, alt, {0xFFFF, false}), (KeyPlan{NamedKey{0xFFFF, false}}));
}

TEST(KeyPlan, NamedKeysCharactersAndWhatSendsNothing) {
    struct Row {
        std::uint32_t sym;
        bool ctrl;
        KeyPlan want;
    };
    const Row rows[] = {
        {0xFF08, false, NamedKey{0xFF08, true}},  // BackSpace
        {0xFF0D, false, NamedKey{0xFF0D, true}},  // Return
        {0xFF56, false, NamedKey{0xFF56, true}},  // Next
        {0xFF63, false, NamedKey{0xFF63, true}},  // Insert
        {0xFFBE, false, NamedKey{0xFFBE, true}},  // F1
        {0xFFC9, false, NamedKey{0xFFC9, true}},  // F12
        {0xFFE2, false, NamedKey{0xFFE1, true}},  // Shift_R as Shift
        {0xFFEC, false, NamedKey{0xFFEB, true}},  // Super_R as the left Super
        {0xFFCA, false, SendNothing{}},           // F13
        {0xFF8D, false, SendNothing{}},           // KP_Enter
        {0xFFE5, false, SendNothing{}},           // Caps_Lock
        {0xFF13, false, SendNothing{}},           // Pause
        {0x61, false, CharKey{0x61, false, true}},
        {0x61, true, CharKey{0x61, true, true}},
        {0x20, false, CharKey{0x20, false, true}},
        {0x7E, false, CharKey{0x7E, false, true}},
        {0xA0, false, CharKey{0xA0, false, true}},
        {0xFF, false, CharKey{0xFF, false, true}},
        {0x10000E9, false, CharKey{0xE9, false, true}},    // é by its Unicode keysym
        {0x10020AC, false, CharKey{0x10020AC, false, true}},  // €
        {0x100011F, true, CharKey{0x100011F, true, true}},    // ğ with Ctrl held
        {0x100FFFF, false, CharKey{0x100FFFF, false, true}},
        {0x1010000, false, SendNothing{}},  // outside the Basic Multilingual Plane
        {0x101F600, false, SendNothing{}},
        {0x1F, false, SendNothing{}},
        {0x7F, false, SendNothing{}},
        {0x9F, false, SendNothing{}},
        {0x1A1, false, SendNothing{}},  // a legacy keysym
        {0x20AC, false, SendNothing{}},  // the legacy EuroSign keysym
        {0x1110000, false, SendNothing{}},
    };
    for (const auto& r : rows) {
        // plan_key changes the flags it is given, so every row gets fresh copies and none inherits
        // a modifier from the row before.
        bool ctrl = r.ctrl;
        bool alt = false;
        EXPECT_EQ(plan_key(ctrl, alt, {r.sym, true}), r.want) << std::hex << r.sym;
    }
}

}  // namespace
}  // namespace core::input
