// Injection through XTest: the desktop binding, then one action per event.
#include <algorithm>
#include <vector>

#include "core/input/input.hpp"
#include "platform/named_event.hpp"
#include "platform/x11/xtest_input.hpp"

namespace core::input {

struct InputInjector::Platform {
    std::unique_ptr<platform::x11::XTestInput> x;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> held_keys;  // keysym pressed, keycode used
    std::vector<unsigned> held_buttons;

    void release_all() {
        if (x) {
            for (auto it = held_keys.rbegin(); it != held_keys.rend(); ++it) x->key(it->second, false);
            for (unsigned b : held_buttons) x->button(b, false);
        }
        held_keys.clear();
        held_buttons.clear();
    }

    std::vector<std::uint8_t> busy_keycodes() const {
        std::vector<std::uint8_t> out;
        for (const auto& [sym, code] : held_keys) out.push_back(code);
        return out;
    }

    void press(std::uint32_t keysym, std::uint8_t keycode) {
        x->key(keycode, true);
        auto it = std::find_if(held_keys.begin(), held_keys.end(), [&](const auto& e) { return e.first == keysym; });
        if (it == held_keys.end()) held_keys.emplace_back(keysym, keycode);
    }

    // A release goes to the keycode its press used; a key that is not held has nothing to release.
    void release(std::uint32_t keysym) {
        auto it = std::find_if(held_keys.begin(), held_keys.end(), [&](const auto& e) { return e.first == keysym; });
        if (it == held_keys.end()) return;
        x->key(it->second, false);
        held_keys.erase(it);
    }

    std::optional<std::uint8_t> keycode_or_spare(std::uint32_t keysym) {
        if (auto place = x->find(keysym)) return place->keycode;
        const auto busy = busy_keycodes();
        return x->bind_spare(keysym, busy);
    }

    // A character as itself: a keycode that gives it under the current Shift state, else a spare
    // keycode bound to it, which gives it whatever Shift says. The state is asked first: its round
    // trip also brings in a keymap change made meanwhile, so the lookup sees the map the key meets.
    std::optional<std::uint8_t> text_keycode(std::uint32_t keysym) {
        const auto mods = x->modifiers();
        if (!mods.lock) {
            if (auto place = x->find(keysym, mods.shift ? 1 : 0)) return place->keycode;
        }
        const auto busy = busy_keycodes();
        return x->bind_spare(keysym, busy);
    }
};

InputInjector::InputInjector(std::string sas_event, const base::Clock& clock)
    : sas_event_(std::move(sas_event)), clock_(&clock), platform_(std::make_unique<Platform>()) {}
InputInjector::InputInjector(InputInjector&&) noexcept = default;
InputInjector& InputInjector::operator=(InputInjector&&) noexcept = default;

InputInjector::~InputInjector() {
    if (platform_) platform_->release_all();
}

namespace {

constexpr auto kAttachWindow = std::chrono::milliseconds(250);

void bind_desktop(InputInjector& inj, InputInjector::Platform& p, const base::Clock& clock) {
    const auto now = clock.steady_now();
    if (inj.last_attach && now - *inj.last_attach <= kAttachWindow) return;
    const auto desktop = core::capture::attach_input_desktop();
    inj.last_attach = clock.steady_now();
    if (!desktop || (p.x && p.x->display_name() == *desktop && !p.x->lost())) return;
    auto fresh = platform::x11::XTestInput::open(*desktop);
    if (!fresh) return;  // injection goes on where it was
    if (p.x && p.x->lost()) {
        p.held_keys.clear();  // a lost server forgot them already
        p.held_buttons.clear();
    }
    p.release_all();
    p.x = std::move(*fresh);
}

void do_move(InputInjector::Platform& p, const core::extras::Move& m) {
    const auto [x, y] = map_pointer(core::capture::capture_geometry(), m.x, m.y);
    const auto desk = p.x->desktop();
    if (!desk) return;
    const auto at = clamp_to_desktop(x, y, desk->w, desk->h);
    if (!at) return;
    p.x->motion(at->first, at->second);
}

void do_button(InputInjector::Platform& p, const core::extras::Button& b) {
    const auto button = button_for(b.b);
    if (!button) return;
    p.x->button(*button, b.down);
    auto& held = p.held_buttons;
    const auto it = std::find(held.begin(), held.end(), *button);
    if (b.down && it == held.end()) held.push_back(*button);
    if (!b.down && it != held.end()) held.erase(it);
}

void do_wheel(InputInjector::Platform& p, const core::extras::Wheel& w) {
    const auto clicks = wheel_clicks(wheel_delta(w.dy));
    for (int i = 0; i < clicks.clicks; ++i) {
        p.x->button(clicks.button, true);
        p.x->button(clicks.button, false);
    }
}

void do_key(InputInjector& inj, InputInjector::Platform& p, const std::string& sas_event, const core::extras::Key& k) {
    const KeyPlan plan = plan_key(inj.ctrl_down, inj.alt_down, k);
    std::visit(
        [&](const auto& step) {
            using T = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<T, SendNothing>) {
            } else if constexpr (std::is_same_v<T, SetSasEvent>) {
                platform::set_named_event(sas_event);  // missing: the service is not running
            } else if constexpr (std::is_same_v<T, NamedKey>) {
                if (!step.down) return p.release(step.keysym);
                if (auto code = p.keycode_or_spare(step.keysym)) p.press(step.keysym, *code);
            } else if constexpr (std::is_same_v<T, CharKey>) {
                if (!step.down) return p.release(step.keysym);
                std::optional<std::uint8_t> code;
                if (step.shortcut) {
                    if (auto place = p.x->find(step.keysym)) code = place->keycode;
                }
                if (!code) code = p.text_keycode(step.keysym);
                if (code) p.press(step.keysym, *code);
            }
        },
        plan);
}

}  // namespace

bool start_input_hold(InputInjector& injector) {
    if (!injector.hold || !injector.hold->start()) return false;
    if (injector.platform_) injector.platform_->release_all();
    injector.ctrl_down = false;
    injector.alt_down = false;
    return true;
}

void inject_input(InputInjector& injector, const core::extras::InputEvent& event) {
    auto& p = *injector.platform_;
    if (injector.hold && injector.hold->on()) {
        // A hold started through another injector of the session: nothing may stay pressed either.
        p.release_all();
        return;
    }
    bind_desktop(injector, p, *injector.clock_);
    if (!p.x) {
        // Without a display only the Ctrl/Alt tracking and the Ctrl+Alt+Delete request remain.
        if (const auto* k = std::get_if<core::extras::Key>(&event)) {
            if (std::holds_alternative<SetSasEvent>(plan_key(injector.ctrl_down, injector.alt_down, *k)))
                platform::set_named_event(injector.sas_event_);
        }
        return;
    }
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, core::extras::Move>) {
                do_move(p, e);
            } else if constexpr (std::is_same_v<T, core::extras::Button>) {
                do_button(p, e);
            } else if constexpr (std::is_same_v<T, core::extras::Wheel>) {
                do_wheel(p, e);
            } else {
                do_key(injector, p, injector.sas_event_, e);
            }
        },
        event);
}

}  // namespace core::input
