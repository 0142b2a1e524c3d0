/*
 * Turns toolkit events into the key, button, move and wheel events sent to the host.
 * translate_input walks one frame in order and gives each event to its handler, which appends to
 * one output list. InputState is the memory shared between frames: modifiers and moves go out only
 * when they differ from it, and keys and buttons left down are recorded in it. release_keys and
 * release_held read that record back to lift them, so a handler that leaves something down must
 * enter it there.
 */
#include "base/utf8.hpp"
#include "app/keys/translate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app::keys {

using core::extras::InputEvent;
using toolkit::Key;

namespace {

using Out = std::vector<InputEvent>;

void key(Out& out, std::uint32_t sym, bool down) { out.emplace_back(core::extras::Key{sym, down}); }

std::uint32_t key_number(Key k) { return static_cast<std::uint32_t>(k); }

bool in_range(Key k, Key first, Key last) { return key_number(k) >= key_number(first) && key_number(k) <= key_number(last); }

bool inside(const PictureRect& r, ImVec2 q) {
    return q.x >= r.left && q.x <= r.right() && q.y >= r.top && q.y <= r.bottom();
}

std::optional<RemotePoint> map_in_area(ImVec2 q, const PictureArea& area, std::uint64_t w, std::uint64_t h) {
    // A scrolled picture reaches past the screen: with its left edge at -500 at 1:1, view x 100 is
    // remote pixel 600, but only if the visible part holds the point.
    if (!inside(area.visible, q)) return std::nullopt;
    return map_pointer_to_remote(q.x, q.y, area.picture, w, h);
}

std::optional<std::uint8_t> button_number(toolkit::PointerButton b) {
    switch (b) {
    case toolkit::PointerButton::Primary: return 1;
    case toolkit::PointerButton::Secondary: return 3;
    case toolkit::PointerButton::Middle: return 2;
    case toolkit::PointerButton::Extra1:
    case toolkit::PointerButton::Extra2: return std::nullopt;
    }
    return std::nullopt;
}

// Decodes UTF-8; a broken sequence gives nothing for its first byte and decoding goes on.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < s.size();) {
        if (const auto cp = base::next_utf8(s, i)) cps.push_back(*cp);
    }
    return cps;
}

// Counts whole steps and rounds up, so that a small movement still scrolls: 10 points give 1 step,
// 90 points give ceil(2.25) = 3. Only a delta of 0 or NaN gives 0; a huge one stops at the int32
// maximum.
std::int32_t wheel_steps(float d, toolkit::WheelUnit unit) {
    if (std::isnan(d)) return 0;
    const float u = unit == toolkit::WheelUnit::Line ? 1.0f : 40.0f;
    const double n = std::ceil(static_cast<double>(std::fabs(d)) / u);
    if (n >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(n);
}

void on_modifiers(InputState& input, const toolkit::Modifiers& m, Out& out) {
    if (m.ctrl != input.ctrl) key(out, keysym_control_l, m.ctrl);
    if (m.alt != input.alt) key(out, keysym_alt_l, m.alt);
    if (m.shift != input.shift) key(out, keysym_shift_l, m.shift);
    input.ctrl = m.ctrl;
    input.alt = m.alt;
    input.shift = m.shift;
}

void on_key(InputState& input, const toolkit::KeyEvent& e, Out& out) {
    // Modifiers go first, so Ctrl+C reaches the host as Control down, then 0x63 down.
    on_modifiers(input, e.modifiers, out);
    const std::uint32_t id = key_number(e.key);
    auto held = std::find_if(input.held_keys.begin(), input.held_keys.end(),
                             [id](const HeldKey& h) { return h.key == id; });
    if (!e.pressed) {
        // The up goes out for what was sent down, whatever the modifiers are now.
        if (held != input.held_keys.end()) {
            key(out, held->sym, false);
            input.held_keys.erase(held);
        } else if (auto sym = keysym_for_key(e.key, e.modifiers.ctrl || e.modifiers.alt)) {
            key(out, *sym, false);
        }
        return;
    }
    const auto sym = keysym_for_key(e.key, e.modifiers.ctrl || e.modifiers.alt);
    // Without a keysym nothing is pressed, but an entry made earlier stays: a letter pressed with
    // Ctrl that repeats after Ctrl went up is still lifted when it is released.
    if (!sym) return;
    if (held != input.held_keys.end() && held->sym != *sym) {
        // Held under another meaning (a modifier changed while it repeats): lift that one.
        key(out, held->sym, false);
        input.held_keys.erase(held);
        held = input.held_keys.end();
    }
    // A repeat goes out as up and down, so the host sees a fresh press while held_keys keeps its
    // one entry.
    if (e.repeat) key(out, *sym, false);
    key(out, *sym, true);
    if (held == input.held_keys.end()) input.held_keys.push_back(HeldKey{id, *sym});
}

void on_text(const toolkit::TextEvent& e, Out& out) {
    // Each character is pressed and released at once, so text never enters held_keys and needs no
    // later release.
    for (char32_t c : code_points(e.text)) {
        if (auto sym = keysym_for_char(c)) {
            key(out, *sym, true);
            key(out, *sym, false);
        }
    }
}

void on_button(InputState& input, const toolkit::PointerButtonEvent& e, const PictureArea& area,
               std::uint64_t w, std::uint64_t h, Out& out) {
    const auto b = button_number(e.button);
    if (!b) return;
    const auto at = map_in_area(e.pos, area, w, h);
    auto held = std::find(input.held_buttons.begin(), input.held_buttons.end(), *b);
    if (e.pressed) {
        if (!at) return;
        // The move comes before the press, or the host would click at the position it was told
        // last.
        queue_move(input, at->x, at->y, out);
        out.emplace_back(core::extras::Button{*b, true});
        if (held == input.held_buttons.end()) input.held_buttons.push_back(*b);
        return;
    }
    // A drag may end outside the picture: the release of a button held on the host still goes out,
    // only without a move, or the button would stay down there. A release outside for a button not
    // held is dropped.
    if (!at && held == input.held_buttons.end()) return;
    if (at) queue_move(input, at->x, at->y, out);
    out.emplace_back(core::extras::Button{*b, false});
    if (held != input.held_buttons.end()) input.held_buttons.erase(held);
}

}  // namespace

std::optional<std::uint32_t> keysym_for_key(Key k, bool ctrl_or_alt) {
    switch (k) {
    case Key::ArrowDown: return 0xFF54;
    case Key::ArrowLeft: return 0xFF51;
    case Key::ArrowRight: return 0xFF53;
    case Key::ArrowUp: return 0xFF52;
    case Key::Escape: return 0xFF1B;
    case Key::Tab: return 0xFF09;
    case Key::Backspace: return 0xFF08;
    case Key::Enter: return 0xFF0D;
    case Key::Insert: return 0xFF63;
    case Key::Delete: return keysym_delete;
    case Key::Home: return 0xFF50;
    case Key::End: return 0xFF57;
    case Key::PageUp: return 0xFF55;
    case Key::PageDown: return 0xFF56;
    case Key::Space: return ctrl_or_alt ? std::optional<std::uint32_t>(0x20) : std::nullopt;
    default: break;
    }
    // Relies on the toolkit numbering F1 to F12 without gaps: F5 becomes 0xFFBE + 4 = 0xFFC2.
    if (in_range(k, Key::F1, Key::F12)) return 0xFFBE + (key_number(k) - key_number(Key::F1));
    if (!ctrl_or_alt) return std::nullopt;
    if (in_range(k, Key::A, Key::Z)) return 0x61 + (key_number(k) - key_number(Key::A));
    if (in_range(k, Key::Num0, Key::Num9)) return 0x30 + (key_number(k) - key_number(Key::Num0));
    return std::nullopt;
}

std::optional<std::uint32_t> keysym_for_char(char32_t c) {
    if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
    // Latin-1 characters are their own keysym, so é is 0xE9; above 255 the code point is offset,
    // so ş, U+015F, becomes 0x100015F.
    if (c <= 255) return static_cast<std::uint32_t>(c);
    return 0x1000000u + static_cast<std::uint32_t>(c);
}

void queue_move(InputState& input, std::int32_t x, std::int32_t y, Out& out) {
    // has_last lets a first move to (0, 0) through, which the zeroed last_x and last_y would
    // otherwise suppress.
    if (input.has_last && input.last_x == x && input.last_y == y) return;
    input.has_last = true;
    input.last_x = x;
    input.last_y = y;
    out.emplace_back(core::extras::Move{x, y});
}

std::vector<InputEvent> release_keys(InputState& input) {
    Out out;
    // Keys go up last pressed first, and before the modifiers: Ctrl+C ends with C up, then Control
    // up.
    for (auto it = input.held_keys.rbegin(); it != input.held_keys.rend(); ++it) key(out, it->sym, false);
    input.held_keys.clear();
    if (input.shift) key(out, keysym_shift_l, false);
    if (input.alt) key(out, keysym_alt_l, false);
    if (input.ctrl) key(out, keysym_control_l, false);
    // Cleared flags make the next key event send a still held Ctrl down again, since on_modifiers
    // then sees a difference.
    input.shift = input.alt = input.ctrl = false;
    return out;
}

std::vector<InputEvent> release_held(InputState& input) {
    Out out = release_keys(input);
    for (auto it = input.held_buttons.rbegin(); it != input.held_buttons.rend(); ++it)
        out.emplace_back(core::extras::Button{*it, false});
    input.held_buttons.clear();
    return out;
}

std::vector<InputEvent> translate_input(std::span<const toolkit::Event> events, const PictureArea& area,
                                        std::uint64_t w, std::uint64_t h, InputState& input, bool keyboard_taken) {
    Out out;
    if (keyboard_taken) out = release_keys(input);
    for (const auto& ev : events) {
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, toolkit::KeyEvent>) {
                    if (!keyboard_taken) on_key(input, e, out);
                } else if constexpr (std::is_same_v<T, toolkit::TextEvent>) {
                    if (!keyboard_taken) on_text(e, out);
                } else if constexpr (std::is_same_v<T, toolkit::PointerMoved>) {
                    if (auto at = map_in_area(e.pos, area, w, h)) queue_move(input, at->x, at->y, out);
                } else if constexpr (std::is_same_v<T, toolkit::PointerButtonEvent>) {
                    on_button(input, e, area, w, h, out);
                } else if constexpr (std::is_same_v<T, toolkit::WheelEvent>) {
                    const std::int32_t n = wheel_steps(e.delta.y, e.unit);
                    // A positive delta is sent negative: 2 lines become -2.
                    if (n >= 1) out.emplace_back(core::extras::Wheel{e.delta.y > 0 ? -n : n});
                } else if constexpr (std::is_same_v<T, toolkit::FocusEvent>) {
                    if (!e.focused) {
                        // The ups join the output at the place of the focus event, after the downs
                        // of earlier events in the same frame.
                        auto ups = release_held(input);
                        out.insert(out.end(), ups.begin(), ups.end());
                    }
                } else {
                    static_assert(std::is_same_v<T, toolkit::PointerGone>, "every event kind is handled");
                }
            },
            ev);
    }
    return out;
}

}  // namespace app::keys

namespace app {

void queue_pointer_move(keys::InputState& input, std::int32_t x, std::int32_t y,
                        std::vector<core::extras::InputEvent>& out) {
    keys::queue_move(input, x, y, out);
}

}  // namespace app
