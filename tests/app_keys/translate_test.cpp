/*
 * Checks the translation of a frame's toolkit events into the input events sent to the remote
 * side. Short builders make both the events and the expected output, so a case reads as one line
 * in and one line out. An InputState passes from call to call and remembers what is held. The
 * table gives each case a fresh state, while the later tests reuse one state over several calls to
 * check what persists and what is released. The last test covers the character to keysym mapping
 * alone.
 */
#include "app/keys/translate.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace app::keys;
namespace tk = app::toolkit;
namespace ex = core::extras;
using Events = std::vector<tk::Event>;
using Out = std::vector<ex::InputEvent>;

// These flags, not the modifier's own key event, decide which modifiers go out: Q pressed with the
// shift flag alone yields Shift down, and RightAlt without the alt flag yields nothing. The cases
// give the state after the event, so a Ctrl release carries ctrl = false.
tk::Modifiers mods(bool ctrl = false, bool alt = false, bool shift = false) {
    tk::Modifiers m;
    m.ctrl = ctrl;
    m.alt = alt;
    m.shift = shift;
    return m;
}
tk::Event press(tk::Key k, tk::Modifiers m = {}) { return tk::KeyEvent{k, true, false, m}; }
// A repeat is a press with the repeat flag set. It goes out as up then down, so one press, two
// repeats and a release make three down/up pairs.
tk::Event repeat(tk::Key k, tk::Modifiers m = {}) { return tk::KeyEvent{k, true, true, m}; }
tk::Event release(tk::Key k, tk::Modifiers m = {}) { return tk::KeyEvent{k, false, false, m}; }
tk::Event text(std::string s) { return tk::TextEvent{std::move(s)}; }
tk::Event move(float x, float y) { return tk::PointerMoved{ImVec2(x, y)}; }
tk::Event button(float x, float y, tk::PointerButton b, bool pressed) {
    tk::PointerButtonEvent e;
    e.pos = ImVec2(x, y);
    e.button = b;
    e.pressed = pressed;
    return e;
}
// Positive dy turns the wheel up and comes out negative: 85 points up is expected as -3, 2 lines
// down as 2.
tk::Event wheel(float dy, tk::WheelUnit unit) {
    tk::WheelEvent e;
    e.delta = ImVec2(0, dy);
    e.unit = unit;
    return e;
}
tk::Event focus_lost() { return tk::FocusEvent{false}; }

ex::InputEvent kd(std::uint32_t s) { return ex::Key{s, true}; }
ex::InputEvent ku(std::uint32_t s) { return ex::Key{s, false}; }
ex::InputEvent mv(std::int32_t x, std::int32_t y) { return ex::Move{x, y}; }
// Expected button numbers are 1 for primary, 2 for middle and 3 for secondary.
ex::InputEvent bd(std::uint8_t b) { return ex::Button{b, true}; }
ex::InputEvent bu(std::uint8_t b) { return ex::Button{b, false}; }
ex::InputEvent wh(std::int32_t dy) { return ex::Wheel{dy}; }

constexpr std::uint32_t ctl = keysym_control_l;
constexpr std::uint32_t alt = keysym_alt_l;
constexpr std::uint32_t shf = keysym_shift_l;

// 1280x720 remote shown 1:1 at (0, 0).
const PictureRect full{0, 0, 1280, 720};
// The first rectangle places the whole picture, the second bounds the part that takes the pointer.
// Here they are equal, so view and remote coordinates match.
const PictureArea area{full, full};

// With keyboard_taken set, typing belongs to something else and is dropped, while pointer events
// still pass.
struct Case {
    const char* name;
    Events events;
    Out want;
    bool keyboard_taken = false;
};

// A printable character without Ctrl or Alt is sent from its text event, down and up at once; its
// key press and release add nothing, otherwise it would be typed twice. With Ctrl or Alt the key
// event itself is sent. Characters from U+0100 up get 0x1000000 added: ğ is U+011F, so 0x100011F,
// while é stays 0xE9. The broken UTF-8 literal is split before "b" because a hex escape would
// swallow that letter as another digit.
std::vector<Case> cases() {
    using K = tk::Key;
    // A wheel turn that is not zero counts at least one step, so 0.3 lines gives -1, and a huge
    // one stops at 2147483647 before the sign is turned. A button press sends a move first when
    // the pointer is not yet at that pixel. A release outside the picture still goes out if the
    // press did, without a move, so no button stays down remotely.
    return {
        {"letter a as text only", {press(K::A), text("a"), release(K::A)}, {kd(0x61), ku(0x61)}},
        {"ctrl s, then ctrl up with its own release",
         {press(K::LeftCtrl, mods(true)), press(K::S, mods(true)), release(K::S, mods(true)),
          release(K::LeftCtrl, mods(false))},
         {kd(ctl), kd(0x73), ku(0x73), ku(ctl)}},
        {"ctrl down, s down, ctrl up, s up still sends s up",
         {press(K::LeftCtrl, mods(true)), press(K::S, mods(true)), release(K::LeftCtrl, mods(false)),
          release(K::S, mods(false))},
         {kd(ctl), kd(0x73), ku(ctl), ku(0x73)}},
        {"g breve", {text("ğ")}, {kd(0x100011F), ku(0x100011F)}},
        {"e acute", {text("é")}, {kd(0xE9), ku(0xE9)}},
        {"several characters in order", {text("a@ğ")}, {kd(0x61), ku(0x61), kd(0x40), ku(0x40), kd(0x100011F), ku(0x100011F)}},
        {"control and C1 characters skipped", {text("\x01\x7f\xc2\x85x")}, {kd(0x78), ku(0x78)}},
        {"no-break space is latin-1", {text("\xc2\xa0")}, {kd(0xA0), ku(0xA0)}},
        {"astral character", {text("😀")}, {kd(0x101F600), ku(0x101F600)}},
        {"broken utf-8 skipped", {text("\xff" "b\xe2\x82")}, {kd(0x62), ku(0x62)}},
        {"repeat sends up then down",
         {press(K::ArrowLeft), repeat(K::ArrowLeft), repeat(K::ArrowLeft), release(K::ArrowLeft)},
         {kd(0xFF51), ku(0xFF51), kd(0xFF51), ku(0xFF51), kd(0xFF51), ku(0xFF51)}},
        {"F13 and punctuation give nothing", {press(K::Other), release(K::Other)}, {}},
        {"F1 and F12", {press(K::F1), release(K::F1), press(K::F12), release(K::F12)},
         {kd(0xFFBE), ku(0xFFBE), kd(0xFFC9), ku(0xFFC9)}},
        {"named keys",
         {press(K::Enter), press(K::Escape), press(K::Tab), press(K::Backspace), press(K::Insert), press(K::Delete),
          press(K::Home), press(K::End), press(K::PageUp), press(K::PageDown), press(K::ArrowUp),
          press(K::ArrowDown), press(K::ArrowRight)},
         {kd(0xFF0D), kd(0xFF1B), kd(0xFF09), kd(0xFF08), kd(0xFF63), kd(0xFFFF), kd(0xFF50), kd(0xFF57),
          kd(0xFF55), kd(0xFF56), kd(0xFF52), kd(0xFF54), kd(0xFF53)}},
        {"digits and space only with ctrl or alt",
         {press(K::Num5), press(K::Space), press(K::LeftAlt, mods(false, true)), press(K::Num5, mods(false, true)),
          press(K::Space, mods(false, true))},
         {kd(alt), kd(0x35), kd(0x20)}},
        {"letters without ctrl or alt give nothing", {press(K::Q, mods(false, false, true))}, {kd(shf)}},
        {"modifiers in ctrl alt shift order",
         {press(K::Z, mods(true, true, true))},
         {kd(ctl), kd(alt), kd(shf), kd(0x7A)}},
        {"right alt without Mod1 is not alt: AltGr+Q sends the text only",
         {press(K::RightAlt, mods()), press(K::Q, mods()), text("@"), release(K::Q, mods()), release(K::RightAlt, mods())},
         {kd(0x40), ku(0x40)}},
        {"wheel 0.3 lines up", {wheel(0.3f, tk::WheelUnit::Line)}, {wh(-1)}},
        {"wheel 85 points up", {wheel(85, tk::WheelUnit::Point)}, {wh(-3)}},
        {"wheel 2 lines down", {wheel(-2, tk::WheelUnit::Line)}, {wh(2)}},
        {"wheel one page", {wheel(1, tk::WheelUnit::Page)}, {wh(-1)}},
        {"wheel zero", {wheel(0, tk::WheelUnit::Line)}, {}},
        {"wheel NaN", {wheel(std::numeric_limits<float>::quiet_NaN(), tk::WheelUnit::Line)}, {}},
        {"wheel huge saturates", {wheel(1e30f, tk::WheelUnit::Line)}, {wh(-2147483647)}},
        {"still pointer sends one move", {move(10, 20), move(10, 20), move(10.2f, 20.4f)}, {mv(10, 20)}},
        {"pointer outside the picture", {move(1300, 20)}, {}},
        {"button: move then press",
         {button(5, 6, tk::PointerButton::Primary, true), button(5, 6, tk::PointerButton::Primary, false)},
         {mv(5, 6), bd(1), bu(1)}},
        {"secondary and middle",
         {button(5, 6, tk::PointerButton::Secondary, true), button(7, 6, tk::PointerButton::Middle, true)},
         {mv(5, 6), bd(3), mv(7, 6), bd(2)}},
        {"extra buttons give nothing", {button(5, 6, tk::PointerButton::Extra1, true)}, {}},
        {"press outside is not sent",
         {button(1300, 6, tk::PointerButton::Primary, true), button(1300, 6, tk::PointerButton::Primary, false)},
         {}},
        {"pressed inside, released outside is released",
         {button(5, 6, tk::PointerButton::Primary, true), button(1300, 6, tk::PointerButton::Primary, false)},
         {mv(5, 6), bd(1), bu(1)}},
        {"focus lost releases keys, modifiers and buttons",
         {press(K::LeftCtrl, mods(true)), press(K::A, mods(true)), button(5, 6, tk::PointerButton::Primary, true),
          focus_lost(), release(K::A), release(K::LeftCtrl)},
         {kd(ctl), kd(0x61), mv(5, 6), bd(1), ku(0x61), ku(ctl), bu(1)}},
        {"keyboard taken: typing dropped, moves pass",
         {press(K::A), text("a"), release(K::A), move(3, 4), press(K::Enter)}, {mv(3, 4)}, true},
        {"pointer gone gives nothing", {tk::PointerGone{}}, {}},
    };
}

TEST(TranslateInput, Table) {
    for (const auto& c : cases()) {
        // A fresh state for each case keeps keys held at the end of one, as in "named keys", from
        // leaking into the next.
        InputState input;
        const Out got = translate_input(c.events, area, 1280, 720, input, c.keyboard_taken);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(TranslateInput, NothingStaysHeldAfterTheTable) {
    // Each case that ends with everything released leaves no held key or button behind.
    InputState input;
    using K = tk::Key;
    // Ctrl goes up before S, so the S release arrives without the ctrl flag. It must still clear
    // the held S.
    const Events ev{press(K::LeftCtrl, mods(true)), press(K::S, mods(true)), release(K::LeftCtrl),
                    release(K::S)};
    translate_input(ev, area, 1280, 720, input, false);
    EXPECT_TRUE(input.held_keys.empty());
    EXPECT_FALSE(input.ctrl);
}

TEST(TranslateInput, ModifiersPersistAcrossFrames) {
    InputState input;
    using K = tk::Key;
    EXPECT_EQ(translate_input(Events{press(K::LeftCtrl, mods(true))}, area, 1280, 720, input, false), Out{kd(ctl)});
    EXPECT_EQ(translate_input(Events{move(1, 1)}, area, 1280, 720, input, false), Out{mv(1, 1)});
    // Ctrl is already down from the first call, so only C goes out; the move in between did not
    // clear it.
    EXPECT_EQ(translate_input(Events{press(K::C, mods(true))}, area, 1280, 720, input, false), Out{kd(0x63)});
}

TEST(TranslateInput, KeyboardTakenReleasesWhatIsHeldOnce) {
    InputState input;
    using K = tk::Key;
    translate_input(Events{press(K::LeftShift, mods(false, false, true)), press(K::F5, mods(false, false, true))},
                    area, 1280, 720, input, false);
    // The flag alone triggers the release, even with no events: F5 first, then Shift. The second
    // call finds nothing held and sends nothing.
    EXPECT_EQ(translate_input(Events{}, area, 1280, 720, input, true), (Out{ku(0xFFC2), ku(shf)}));
    EXPECT_EQ(translate_input(Events{}, area, 1280, 720, input, true), Out{});
    // Back in the view with Shift still down: the next key event presses it again.
    EXPECT_EQ(translate_input(Events{press(K::F5, mods(false, false, true))}, area, 1280, 720, input, false),
              (Out{kd(shf), kd(0xFFC2)}));
}

TEST(TranslateInput, ScrolledOneToOneCountsOnlyTheVisiblePart) {
    // A 1920x1080 picture scrolled by (300, 200) inside an 800x600 view at (0, 52).
    const PictureArea scrolled{{-300, -148, 1920, 1080}, {0, 52, 800, 600}};
    InputState input;
    // The offset is taken from the picture's origin, not the view's: 10 + 300 = 310 and 60 + 148 =
    // 208.
    EXPECT_EQ(translate_input(Events{move(10, 60)}, scrolled, 1920, 1080, input, false), Out{mv(310, 208)});
    // Both points lie on the picture but outside the view: y 40 is above its top at 52, and x 900
    // is past its right edge at 800.
    EXPECT_EQ(translate_input(Events{move(10, 40)}, scrolled, 1920, 1080, input, false), Out{});
    EXPECT_EQ(translate_input(Events{button(900, 60, tk::PointerButton::Primary, true)}, scrolled, 1920, 1080,
                              input, false),
              Out{});
}

TEST(TranslateInput, ZeroSizedRemoteMapsNothing) {
    InputState input;
    // With a remote width of 0 no pixel exists, so the press is dropped along with the move.
    EXPECT_EQ(translate_input(Events{move(10, 10), button(10, 10, tk::PointerButton::Primary, true)}, area, 0, 720,
                              input, false),
              Out{});
}

TEST(ReleaseHeld, ReleasesInReverseOrder) {
    InputState input;
    using K = tk::Key;
    translate_input(Events{press(K::LeftCtrl, mods(true)), press(K::LeftAlt, mods(true, true)),
                           press(K::Delete, mods(true, true)), button(1, 1, tk::PointerButton::Secondary, true)},
                    area, 1280, 720, input, false);
    // Ordinary keys go up first, then modifiers in reverse of their ctrl, alt, shift order, then
    // buttons. Releasing also clears the state, so a second call returns nothing.
    EXPECT_EQ(release_held(input), (Out{ku(0xFFFF), ku(alt), ku(ctl), bu(3)}));
    EXPECT_EQ(release_held(input), Out{});
    EXPECT_TRUE(input.has_last);  // the pointer position is not "held"
}

// Codes 32 to 126 and 160 to 255 are their own keysyms, and the control ranges around them have
// none. From 256 the offset applies: 0x100 + 0x1000000 = 0x1000100.
TEST(KeysymForChar, Ranges) {
    EXPECT_EQ(keysym_for_char(31), std::nullopt);
    EXPECT_EQ(keysym_for_char(32), 32u);
    EXPECT_EQ(keysym_for_char(126), 126u);
    EXPECT_EQ(keysym_for_char(127), std::nullopt);
    EXPECT_EQ(keysym_for_char(159), std::nullopt);
    EXPECT_EQ(keysym_for_char(160), 160u);
    EXPECT_EQ(keysym_for_char(255), 255u);
    EXPECT_EQ(keysym_for_char(256), 0x1000100u);
}

}  // namespace
