#include "app/toolkit/input_queue.hpp"

#include <algorithm>
#include <string>

#include <GLFW/glfw3.h>
#include <fmt/format.h>

namespace app::toolkit {

namespace {

bool is_modifier(int key) {
    switch (key) {
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER: return true;
    default: return false;
    }
}

// Keys that give characters; ImGui reads them as keys only under Ctrl or Super (shortcuts).
bool is_printable(int key) {
    return key == GLFW_KEY_UNKNOWN || (key >= GLFW_KEY_SPACE && key <= GLFW_KEY_WORLD_2) ||
           (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_EQUAL && key != GLFW_KEY_KP_ENTER);
}

// Keys after which the focus may be elsewhere, or a dialog open or closed.
bool moves_focus(int key) {
    return key == GLFW_KEY_TAB || key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER || key == GLFW_KEY_ESCAPE;
}

bool down(const std::vector<int>& keys, int a, int b) {
    return std::find(keys.begin(), keys.end(), a) != keys.end() || std::find(keys.begin(), keys.end(), b) != keys.end();
}

bool ctrl(const std::vector<int>& k) { return down(k, GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL); }
bool alt(const std::vector<int>& k) { return down(k, GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT); }
bool super(const std::vector<int>& k) { return down(k, GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER); }

// ImGui's text fields drop the frame's characters while Ctrl is down without Alt (AltGr on some
// systems is Ctrl+Alt).
bool drops_characters(const std::vector<int>& mods) { return ctrl(mods) && !alt(mods); }

void set_down(std::vector<int>& keys, int key, bool is_down) {
    std::erase(keys, key);
    if (is_down) keys.push_back(key);
}

constexpr int kButtonCode = 1000;  // buttons and keys share the run's list of changed codes

enum class Verdict {
    Take,    // in this frame's run
    Close,   // the last of this frame's run
    Settle,  // the last of this frame's run, and what comes after waits for the interface to settle
    Stop,    // for a later frame
};

// One frame's run of events as it is built: what ImGui will read of it when the frame starts.
struct Run {
    const std::optional<Area>& remote;
    std::vector<int> mods;     // modifier keys down after the run so far
    std::vector<int> changed;  // keys ImGui reads, and buttons, that went down or up in the run
    bool chars = false;
    bool key_press = false;  // a key ImGui reads as a key (Tab, arrows, Backspace, shortcuts ...)
    bool scroll = false;
    bool other = false;  // anything but pointer motion and modifier keys
    bool remote_click = false;  // a button of the run went to the remote screen

    bool has_changed(int code) const { return std::find(changed.begin(), changed.end(), code) != changed.end(); }

    Verdict admit(const raw::Key& k) {
        // ImGui makes its own repeats; the application's list keeps the window system's.
        if (k.action == GLFW_REPEAT) {
            other = true;
            return Verdict::Take;
        }
        const bool press = k.action == GLFW_PRESS;
        if (is_modifier(k.key)) {
            // A key ImGui reads must be seen with the modifiers it was pressed under, characters
            // under a state that keeps them, a wheel turn with its own. Nothing else reads them,
            // so Shift may come and go in one frame while capitals are typed.
            if (key_press || scroll) return Verdict::Stop;
            std::vector<int> next = mods;
            set_down(next, k.key, press);
            if (chars && drops_characters(next)) return Verdict::Stop;
            mods = std::move(next);
            return Verdict::Take;
        }
        other = true;
        if (is_printable(k.key) && !ctrl(mods) && !super(mods)) return Verdict::Take;
        // ImGui sees only whether the key is down when the frame starts, and takes a frame's
        // characters before its keys: one such key per frame, after the characters typed before it.
        if (has_changed(k.key)) return Verdict::Stop;
        if (press) {
            if (key_press) return Verdict::Stop;
            key_press = true;
        }
        changed.push_back(k.key);
        return press && moves_focus(k.key) ? Verdict::Settle : Verdict::Take;
    }

    Verdict admit(const raw::Char&) {
        if (key_press) return Verdict::Stop;
        chars = other = true;
        return Verdict::Take;
    }

    // A button goes alone, read where it happened; after its release the interface settles (a
    // click opens dialogs and moves the focus). Over the remote screen it moves nothing of ours:
    // it joins the run, after the characters typed before it and before what follows it.
    Verdict admit(const raw::Button& b) {
        if (remote && remote->contains(b.pos) && !scroll) {
            other = remote_click = true;
            return Verdict::Take;
        }
        if (other || scroll) return Verdict::Stop;
        changed.push_back(kButtonCode + b.button);
        other = true;
        return b.action == GLFW_PRESS ? Verdict::Close : Verdict::Settle;
    }

    // The wheel turns what is under the pointer when the frame starts. After a click on the remote
    // screen the pointer stays on it in its run: the frame reads the clicks as the picture's.
    Verdict admit(const raw::Move& m) {
        if (scroll || (remote_click && !remote->contains(m.pos))) return Verdict::Stop;
        return Verdict::Take;
    }
    Verdict admit(const raw::Scroll&) {
        scroll = true;
        return Verdict::Take;
    }
    Verdict admit(const raw::Enter&) { return scroll || remote_click ? Verdict::Stop : Verdict::Take; }

    // ImGui clears its keys and characters when the window loses the focus: nothing typed goes
    // with the change, before or after it.
    Verdict admit(const raw::Focus&) {
        if (other || scroll) return Verdict::Stop;
        other = true;
        return Verdict::Close;
    }

    Verdict admit(const raw::Drop&) {
        other = true;
        return Verdict::Take;
    }
};

}  // namespace

void InputQueue::push(RawEvent e) { pending_.push_back(std::move(e)); }

std::vector<GivenEvent> InputQueue::take_frame() {
    std::vector<GivenEvent> out;
    release_early(out);
    if (settling_ || pending_.empty()) return out;
    Run run{remote_};
    run.mods = modifiers_down_;
    std::size_t n = 0;
    bool settle = false;
    while (n < pending_.size()) {
        const Verdict v = std::visit([&](const auto& e) { return run.admit(e); }, pending_[n]);
        if (v == Verdict::Stop) break;
        ++n;
        if (v == Verdict::Close) break;
        if (v == Verdict::Settle) {
            settle = true;
            break;
        }
    }
    // The first event is always taken: a frame's run is never empty.
    if (n == 0) n = 1;
    for (std::size_t i = 0; i < n; ++i) {
        GivenEvent g{std::move(pending_[i])};
        if (const auto* k = std::get_if<raw::Key>(&g.event); k && k->action == GLFW_RELEASE) {
            // Let go in ImGui already: the application's list still gets it, in its place.
            if (std::erase(released_early_, k->key) > 0) g.imgui = false;
        }
        apply(g.event);
        out.push_back(std::move(g));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (settle) {
        settling_ = true;
        settle_frame_seen_ = false;
    }
    return out;
}

// A key ImGui has seen down whose release is already waiting is let go in ImGui now, modifiers
// excepted: they change what the waiting events mean.
void InputQueue::release_early(std::vector<GivenEvent>& out) {
    for (auto it = keys_down_.begin(); it != keys_down_.end();) {
        const int key = it->key;
        const bool let_go = std::any_of(pending_.begin(), pending_.end(), [&](const RawEvent& e) {
            const auto* k = std::get_if<raw::Key>(&e);
            return k != nullptr && k->key == key && k->action == GLFW_RELEASE;
        });
        if (!let_go) {
            ++it;
            continue;
        }
        raw::Key up = *it;
        up.action = GLFW_RELEASE;
        out.push_back(GivenEvent{up, true, false});
        released_early_.push_back(key);
        it = keys_down_.erase(it);
    }
}

void InputQueue::frame_drawn(FrameFocus focus, std::optional<Area> remote) {
    remote_ = remote;
    // The frame that took the closing event shows its effect only in the next one (a dialog drawn
    // from a state set by the click); from then on, a frame like the one before ends the wait.
    if (settling_) {
        if (!settle_frame_seen_) {
            settle_frame_seen_ = true;
        } else if (focus == last_) {
            settling_ = false;
        }
    }
    last_ = focus;
}

void InputQueue::apply(const RawEvent& e) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, raw::Key>) {
                if (v.action == GLFW_REPEAT) return;
                if (is_modifier(v.key)) {
                    set_down(modifiers_down_, v.key, v.action == GLFW_PRESS);
                    return;
                }
                std::erase_if(keys_down_, [&](const raw::Key& k) { return k.key == v.key; });
                if (v.action == GLFW_PRESS) keys_down_.push_back(v);
            } else if constexpr (std::is_same_v<T, raw::Button>) {
                if (v.button >= 0 && v.button < 5) given_.buttons[v.button] = v.action == GLFW_PRESS;
                given_.pointer = v.pos;
            } else if constexpr (std::is_same_v<T, raw::Move>) {
                given_.pointer = v.pos;
            } else if constexpr (std::is_same_v<T, raw::Enter>) {
                given_.inside = v.entered;
            } else if constexpr (std::is_same_v<T, raw::Focus>) {
                given_.focused = v.focused;
                // ImGui lets go of every key when the window loses the focus.
                if (!v.focused) {
                    modifiers_down_.clear();
                    keys_down_.clear();
                }
            }
        },
        e);
}

std::string describe(const RawEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, raw::Key>) {
                return fmt::format("key {} {}", v.key, v.action == GLFW_PRESS ? "down" : v.action == GLFW_RELEASE ? "up" : "repeat");
            } else if constexpr (std::is_same_v<T, raw::Char>) {
                return fmt::format("char U+{:04X}", v.codepoint);
            } else if constexpr (std::is_same_v<T, raw::Button>) {
                return fmt::format("button {} {} at {},{}", v.button, v.action == GLFW_PRESS ? "down" : "up", v.pos.x, v.pos.y);
            } else if constexpr (std::is_same_v<T, raw::Move>) {
                return fmt::format("move {},{}", v.pos.x, v.pos.y);
            } else if constexpr (std::is_same_v<T, raw::Scroll>) {
                return fmt::format("scroll {},{}", v.dx, v.dy);
            } else if constexpr (std::is_same_v<T, raw::Enter>) {
                return v.entered ? "enter" : "leave";
            } else if constexpr (std::is_same_v<T, raw::Focus>) {
                return v.focused ? "focus in" : "focus out";
            } else {
                return fmt::format("drop of {}", v.paths.size());
            }
        },
        e);
}

}  // namespace app::toolkit
