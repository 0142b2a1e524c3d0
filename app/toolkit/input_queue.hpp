#pragma once
// The window's input in one queue, given to ImGui frame by frame in the order it happened.
//
// ImGui 1.86 has no event queue: it looks at which keys and buttons are down, where the pointer
// is and which characters came, once, when a frame starts. Whatever the window system reported
// since the last frame is one frame's input to it. A busy machine draws few frames and gets many
// events in each poll: a key pressed and let go in between is never seen as down, characters
// typed after a Backspace are inserted before it, a click is read where the pointer is by the
// time the frame starts, and keys typed after a click that opens a dialog find no field yet.
//
// So every event waits here, and each frame takes the longest run of the oldest events that
// ImGui reads as they happened (take_frame). An event that may move the focus or open something
// (a click's release, Tab, Enter, Escape, the window's own focus) closes its frame's run, and the
// events after it wait until the interface has settled: a later frame that leaves ImGui's
// focus, windows and pending focus requests as the frame before it did (frame_drawn). Nothing is
// counted or timed: the interface settles when it settles, and no event overtakes another.
//
// Clicks over a remote screen (the session's picture) are the exception: when the frame before
// said that a click there changes nothing of ours (no field holds the keyboard, no popup is open),
// they go to the host in the run with what came before and after them, and nothing waits for
// them. A double click stays a double click there however slowly frames come.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include <imgui.h>

#include "app/toolkit/gui.hpp"

namespace app::toolkit {

namespace raw {
// Codes are GLFW's (keys, buttons, actions, modifier bits), so ImGui's backend takes them as they
// are. `event` is what the application sees of the key: its meaning in the layout and the
// modifiers after it, worked out when it came (the window system's state moves on).
struct Key {
    int key = 0;
    int scancode = 0;
    int action = 0;
    int mods = 0;
    KeyEvent event;
};
struct Char {
    unsigned int codepoint = 0;
};
struct Button {
    int button = 0;
    int action = 0;
    int mods = 0;
    ImVec2 pos;
};
struct Move {
    ImVec2 pos;
};
struct Scroll {
    double dx = 0;
    double dy = 0;
    Modifiers modifiers;
};
// The pointer entered (true) or left the window.
struct Enter {
    bool entered = false;
};
// The window gained (true) or lost the keyboard focus.
struct Focus {
    bool focused = false;
};
struct Drop {
    std::vector<std::filesystem::path> paths;
};
}  // namespace raw

using RawEvent = std::variant<raw::Key, raw::Char, raw::Button, raw::Move, raw::Scroll, raw::Enter, raw::Focus, raw::Drop>;

// One event of a frame's run, and who gets it: ImGui's backend, the frame's event list, or both.
// A key let go is let go in ImGui as soon as a frame has seen it down, even while the release still
// waits in the queue behind other events: a key ImGui believes held repeats by itself.
struct GivenEvent {
    RawEvent event;
    bool imgui = true;
    bool app = true;
};

// What a drawn frame left behind, compared frame to frame to tell when the interface has settled.
struct FrameFocus {
    std::uint64_t signature = 0;  // focus, active item, open windows and what is still being laid out
    friend bool operator==(const FrameFocus&, const FrameFocus&) = default;
};

// A rectangle of the window in its points (ImGui's space).
struct Area {
    ImVec2 min;
    ImVec2 max;
    bool contains(ImVec2 p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }
};

// The pointer and keyboard as ImGui has been given them so far (the state its next frame reads).
struct GivenState {
    ImVec2 pointer{-1, -1};
    bool inside = false;   // the pointer is over the window
    bool focused = false;  // the window has the keyboard
    bool buttons[5] = {};
};

class InputQueue {
public:
    void push(RawEvent e);
    // The events for the frame about to start, oldest first; while the interface settles only the
    // early releases for ImGui.
    std::vector<GivenEvent> take_frame();
    // After each drawn frame, with what it left behind, and where it showed a remote screen that
    // clicks may reach without moving any focus of ours (none: nowhere).
    void frame_drawn(FrameFocus focus, std::optional<Area> remote = std::nullopt);

    // Events wait for the interface to settle; the loop keeps drawing frames meanwhile.
    bool settling() const { return settling_; }
    bool empty() const { return pending_.empty(); }
    // More frames are needed: events are waiting, or the interface is settling.
    bool wants_frame() const { return settling_ || !pending_.empty(); }
    const GivenState& given() const { return given_; }
    // The window's state when the loop starts.
    void start(GivenState state) { given_ = state; }

private:
    void apply(const RawEvent& e);

    std::vector<RawEvent> pending_;
    GivenState given_;
    void release_early(std::vector<GivenEvent>& out);

    // Modifier keys down as ImGui was given them, by GLFW code.
    std::vector<int> modifiers_down_;
    // Other keys ImGui has down, and those it was let go of before their release came up.
    std::vector<raw::Key> keys_down_;
    std::vector<int> released_early_;
    bool settling_ = false;
    bool settle_frame_seen_ = false;  // the frame that took the closing event has been drawn
    FrameFocus last_;
    std::optional<Area> remote_;  // as the last drawn frame declared it
};

// For tests and the trace: the event's kind and codes in a few words.
std::string describe(const RawEvent& e);

}  // namespace app::toolkit
