// The pure rules of input injection: pointer mapping, buttons, wheel and the key plan.
#include <algorithm>
#include <cstdlib>

#include "core/input/input.hpp"

namespace core::input {

// Scales a point of the output picture to the monitor it shows, then adds the monitor's origin.
// With an output 1280 wide and a monitor 1920 wide starting at x 1920, input 640 becomes 640 *
// 1920 / 1280 = 960, so X is 2880.
std::pair<std::int32_t, std::int32_t> map_pointer(const std::optional<core::capture::CaptureGeometry>& geometry,
                                                  std::int32_t x, std::int32_t y) {
    // Without usable geometry the point passes through unchanged; this test also keeps the
    // divisions below from dividing by zero.
    if (!geometry || geometry->output_width == 0 || geometry->output_height == 0) return {x, y};
    const auto ow = static_cast<std::int64_t>(geometry->output_width);
    const auto oh = static_cast<std::int64_t>(geometry->output_height);
    const auto& m = geometry->monitor;
    // Clamping before scaling keeps the scaled offset below the monitor's width, and the 64-bit
    // type keeps the product from overflowing.
    const std::int64_t cx = std::clamp<std::int64_t>(x, 0, ow - 1);
    const std::int64_t cy = std::clamp<std::int64_t>(y, 0, oh - 1);
    // The sums wrap like the signed 32-bit arithmetic they stand for.
    const auto X = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.x) +
                                             static_cast<std::uint32_t>(cx * m.w / ow));
    const auto Y = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.y) +
                                             static_cast<std::uint32_t>(cy * m.h / oh));
    return {X, Y};
}

std::optional<std::pair<std::int32_t, std::int32_t>> clamp_to_desktop(std::int32_t x, std::int32_t y, std::int32_t vw,
                                                                      std::int32_t vh) {
    // std::clamp needs its upper bound not to be below the lower one, so an empty desktop must
    // leave here.
    if (vw < 1 || vh < 1) return std::nullopt;
    return std::pair{std::clamp(x, 0, vw - 1), std::clamp(y, 0, vh - 1)};
}

std::optional<unsigned> button_for(std::uint8_t b) {
    if (b >= 1 && b <= 3) return unsigned{b};  // X numbers them the same way
    return std::nullopt;
}

// Flips the sign and caps the turn at 10 notches of 120: dy 3 gives -360, dy -25 gives 1200.
std::int32_t wheel_delta(std::int32_t dy) {
    if (dy == 0) return 0;
    // Widened first because the lowest 32-bit value has no positive counterpart in 32 bits.
    const std::int64_t magnitude = std::min<std::int64_t>(std::llabs(std::int64_t{dy}), 10);
    return static_cast<std::int32_t>(dy > 0 ? -120 * magnitude : 120 * magnitude);
}

// Counts whole notches only: -360 gives three clicks of button 5, and a delta of 60 gives zero
// clicks.
WheelClicks wheel_clicks(std::int32_t delta) {
    // A negative delta turns the wheel toward the user: button 5 scrolls down.
    return {delta < 0 ? 5u : 4u, std::abs(delta) / 120};
}

// Right-hand modifiers fold into the left ones, so a press and a release reach the same key
// whichever side was reported.
std::optional<std::uint32_t> named_key(std::uint32_t sym) {
    switch (sym) {
        case 0xFF08: case 0xFF09: case 0xFF0D: case 0xFF1B:
        case 0xFF50: case 0xFF51: case 0xFF52: case 0xFF53: case 0xFF54:
        case 0xFF55: case 0xFF56: case 0xFF57: case 0xFF63: case 0xFFFF:
            return sym;
        case 0xFFE1: case 0xFFE2: return 0xFFE1;  // Shift
        case 0xFFE3: case 0xFFE4: return 0xFFE3;  // Control
        case 0xFFE9: case 0xFFEA: return 0xFFE9;  // Alt
        case 0xFFEB: case 0xFFEC: return 0xFFEB;  // both Super keys as the left one
        default:
            if (sym >= 0xFFBE && sym <= 0xFFC9) return sym;  // F1 .. F12
            return std::nullopt;
    }
}

// Latin-1 keysyms equal their code points; others carry the code point above 0x1000000, so
// 0x10020AC yields 0x20AC.
std::optional<std::uint32_t> char_code(std::uint32_t sym) {
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return sym;
    if (sym >= 0x1000000 && sym <= 0x110FFFF) {
        const std::uint32_t c = sym - 0x1000000;
        if (c > 0xFFFF) return std::nullopt;  // outside the Basic Multilingual Plane
        return c;
    }
    return std::nullopt;
}

namespace {

// Reverses char_code and also normalises: 0x1000041 is read as 0x41 and comes back as plain 0x41.
std::uint32_t keysym_of(std::uint32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x1000000 + c;
}

}  // namespace

// The caller keeps both flags between calls. They are updated first, so a modifier's own event
// already counts, and left and right share one flag.
KeyPlan plan_key(bool& ctrl_down, bool& alt_down, const core::extras::Key& key) {
    if (key.sym == 0xFFE3 || key.sym == 0xFFE4) ctrl_down = key.down;
    if (key.sym == 0xFFE9 || key.sym == 0xFFEA) alt_down = key.down;
    // Must come before named_key, which would otherwise pass this key on as an ordinary one. The
    // release is swallowed because the press sent no key.
    if (key.sym == 0xFFFF && ctrl_down && alt_down) {
        if (key.down) return SetSasEvent{};
        return SendNothing{};
    }
    if (auto named = named_key(key.sym)) return NamedKey{*named, key.down};
    const auto c = char_code(key.sym);
    if (!c) return SendNothing{};
    return CharKey{keysym_of(*c), ctrl_down || alt_down, key.down};
}

}  // namespace core::input
