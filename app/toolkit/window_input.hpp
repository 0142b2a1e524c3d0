#pragma once
// The native window's input: GLFW's callbacks go into the input queue (input_queue.hpp), and each
// drawn frame takes its run from it and gives it to ImGui's backend and to the frame's event list,
// in order. ImGui's backend reads the pointer and the buttons as they are when a frame starts; here
// it reads them as the run left them.
#include <filesystem>
#include <optional>
#include <vector>

#include "app/toolkit/gui.hpp"
#include "app/toolkit/input_queue.hpp"

struct GLFWwindow;

namespace app::toolkit {

class WindowInput {
public:
    explicit WindowInput(GLFWwindow* window);

    // --- GLFW's callbacks, on the GUI thread while it polls ---
    void key(int key, int scancode, int action, int mods);
    void character(unsigned int codepoint);
    void mouse_button(int button, int action, int mods);
    void scroll(double dx, double dy);
    void cursor_pos(double x, double y);
    void cursor_enter(bool entered);
    void focus(bool focused);
    void drop(int count, const char** paths);
    // Input came since the last call.
    bool take_arrived() { return std::exchange(arrived_, false); }

    // --- the frame loop ---
    // Before ImGui's frame: the frame's run to the backend and into `events` and `drops`.
    void begin_frame(std::vector<Event>& events, std::vector<std::filesystem::path>& drops);
    // After the backend's NewFrame, before ImGui's: the pointer and buttons as given.
    void after_backend_frame();
    // After the screens drew, before Render: characters no field took while the focus is on its
    // way to a field wait for the next frame.
    void after_screens();
    // From the screens, right after the item that shows a remote screen there
    // (Gui::remote_input_area).
    void remote_area(ImVec2 min, ImVec2 max);
    // After the frame is drawn: whether the interface has settled.
    void frame_drawn();
    // Frames are needed to give what waits.
    bool wants_frame() const { return queue_.wants_frame() || !carried_.empty(); }

private:
    void to_imgui(const RawEvent& e);
    void to_app(const RawEvent& e, std::vector<Event>& events, std::vector<std::filesystem::path>& drops);
    void push(RawEvent e);

    GLFWwindow* window_;
    InputQueue queue_;
    ImVec2 last_pointer_{-1, -1};  // where the latest motion left the pointer
    bool arrived_ = false;
    std::vector<ImWchar> carried_;
    // Declared by the frame being drawn: where, in which window, by which item.
    struct Remote {
        Area area;
        const void* root_window = nullptr;
        unsigned item = 0;
    };
    std::optional<Remote> remote_;
};

// Whether a click at any point of the declared area reaches the item that declared it and changes
// nothing else: no other item active (a field that would lose the keyboard), no window of another
// root above any part of it (a modal, a menu, an overlay). Read after the frame's windows are drawn.
bool remote_area_free(Area area, const void* root_window, unsigned item);

// What the frame left of ImGui's focus, active item, windows and pending focus requests.
FrameFocus frame_focus();

}  // namespace app::toolkit
