#pragma once
// The GUI context every screen and the application state talk to: repaint requests, window
// commands, textures, clipboard and the frame's input. The native window (run_native) implements
// it over GLFW and OpenGL; the headless test harness implements it with a recording fake.
//
// Everything here is for the GUI thread, except repaint(): the Repaint it returns may be called
// from any thread (background tasks call it after each event they send).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>

#include "base/error.hpp"
#include "core/async/ui_sender.hpp"

namespace app::toolkit {

// Logical keys (the key's meaning in the keyboard layout, not its position). Keys the program
// gives no meaning to (punctuation, F13 and above, keypad operators ...) arrive as Other.
enum class Key : std::uint8_t {
    Other,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    Space, Enter, Escape, Tab, Backspace, Insert, Delete, Home, End, PageUp, PageDown,
    ArrowLeft, ArrowRight, ArrowUp, ArrowDown,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    // The modifier keys themselves; their state also rides on every event in Modifiers.
    LeftCtrl, RightCtrl, LeftShift, RightShift, LeftAlt, RightAlt, LeftSuper, RightSuper,
};

// Modifier state as it is after the event: a Ctrl press carries ctrl = true, its release false.
struct Modifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };

enum class WheelUnit : std::uint8_t { Line, Point, Page };

// One key press, release or automatic repeat (repeat implies pressed).
struct KeyEvent {
    Key key = Key::Other;
    bool pressed = false;
    bool repeat = false;
    Modifiers modifiers;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Typed text (one character per event from the native window), UTF-8.
struct TextEvent {
    std::string text;
    friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

// Pointer positions are in window points, origin top left (the same space as ImGui's).
struct PointerMoved {
    ImVec2 pos;
};

struct PointerButtonEvent {
    ImVec2 pos;
    PointerButton button = PointerButton::Primary;
    bool pressed = false;
    Modifiers modifiers;
};

// Positive y: the content should move down (the wheel turned up, away from the user).
struct WheelEvent {
    ImVec2 delta;
    WheelUnit unit = WheelUnit::Line;
    Modifiers modifiers;
};

// The pointer left the window.
struct PointerGone {};

// The window gained or lost the keyboard focus.
struct FocusEvent {
    bool focused = false;
};

// Build lists of events in place, e.g. events.emplace_back(std::in_place_type<TextEvent>, TextEvent{"ğ"}):
// GCC 12 at -O2 warns falsely ("may be used uninitialized") when a whole Event holding a string is
// moved into a vector, and CI builds with -Werror.
using Event = std::variant<KeyEvent, TextEvent, PointerMoved, PointerButtonEvent, WheelEvent, PointerGone,
                           FocusEvent>;

// Window commands are collected during the frame and applied at its end, in the order given.
enum class WindowCommand : std::uint8_t {
    Minimise,
    Restore,        // out of the minimised state
    FrontAndFocus,  // raise above other windows and take the keyboard focus
    CancelClose,    // the close requested in this frame does not happen
    FullScreenOn,   // the window's size and position are remembered
    FullScreenOff,  // back to the remembered size and position
    Close,          // ends the loop after this frame, as a close that is not cancelled (tools, tests)
};

enum class TextureFilter : std::uint8_t { Linear, Nearest };

// A rectangle of a texture in texels, origin top left.
struct TexelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const TexelRect&, const TexelRect&) = default;
};

class Gui;

// A named RGBA texture owned by the caller. Move-only; dropping it frees the GPU texture on the
// GUI thread (before the next frame). It must not outlive the Gui that made it: the application
// object is destroyed before its Gui, so fields of App are fine.
class Texture {
public:
    Texture() = default;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    ~Texture();

    explicit operator bool() const { return gui_ != nullptr; }
    // What ImGui::Image and ImDrawList::AddImage take.
    ImTextureID id() const { return id_; }
    int width() const { return width_; }
    int height() const { return height_; }
    ImVec2 size() const { return ImVec2(static_cast<float>(width_), static_cast<float>(height_)); }
    const std::string& name() const { return name_; }
    std::uint64_t handle() const { return handle_; }

private:
    friend class Gui;
    void reset();

    Gui* gui_ = nullptr;
    std::uint64_t handle_ = 0;
    ImTextureID id_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::string name_;
};

class Gui {
public:
    virtual ~Gui() = default;

    // --- Repaint -------------------------------------------------------------------------------
    // A frame as soon as possible.
    virtual void request_repaint() = 0;
    // A frame at the latest after `delay`; several requests keep the earliest deadline.
    virtual void request_repaint_after(std::chrono::nanoseconds delay) = 0;
    // The thread-safe callback for background senders (UiSender, run_host, viewer tasks).
    virtual core::async::Repaint repaint() = 0;
    // The same for senders whose events often change nothing on screen (a viewer session's
    // pictures of a tab in the background, its unchanged statistics): the loop runs logic() at
    // once, and draws the frame only when logic calls need_frame() or something else asks for it.
    virtual core::async::Repaint logic_wake() { return repaint(); }
    // From logic(): what it applied changes the window (see logic_wake).
    virtual void need_frame() {}

    // --- Window ----------------------------------------------------------------------------------
    virtual void command(WindowCommand c) = 0;
    // The user asked to close the window in this frame (window manager or title bar). Unless
    // CancelClose is given in the same frame, the loop ends after this frame.
    virtual bool close_requested() const = 0;
    virtual bool minimised() const = 0;
    virtual bool focused() const = 0;
    virtual bool full_screen() const = 0;

    // --- Textures ---------------------------------------------------------------------------------
    // rgba holds width * height * 4 bytes, rows top to bottom, straight alpha. Fails on a size of 0,
    // a buffer of the wrong length or a texture the driver refuses.
    virtual base::Result<Texture> load_texture(std::string_view name, int width, int height,
                                               std::span<const std::uint8_t> rgba, TextureFilter filter) = 0;
    // Replaces the content; the same size updates in place, another size reallocates.
    virtual base::Status update_texture(Texture& texture, int width, int height,
                                        std::span<const std::uint8_t> rgba) = 0;
    // Replaces only `parts` of the texture, taken from `rgba`, its whole new content (width * height
    // * 4 bytes): the rest keeps what it holds. Another size than the texture's replaces it whole.
    // The window then draws again only what those parts reach, where nothing else changed.
    virtual base::Status update_texture_parts(Texture& texture, int width, int height,
                                              std::span<const std::uint8_t> rgba, std::span<const TexelRect> parts) {
        (void)parts;
        return update_texture(texture, width, height, rgba);
    }
    // Paints the texture into [min, max] as an opaque picture: its pixels replace what lies
    // behind them, without blending (a software rasteriser draws that far faster, and it need
    // draw nothing that the picture covers). What is drawn after it blends as usual. Painted at
    // its own size on whole pixels, each pixel is its texel: no filtering is worked out for it.
    virtual void add_opaque_image(ImDrawList* list, const Texture& texture, ImVec2 min, ImVec2 max) {
        list->AddImage(texture.id(), min, max);
    }

    // --- Clipboard --------------------------------------------------------------------------------
    // The clipboard's text, invalid UTF-8 repaired with U+FFFD; empty when there is none.
    virtual std::string clipboard_text() = 0;
    virtual void set_clipboard_text(std::string_view text) = 0;

    // --- This frame's input --------------------------------------------------------------------
    // Every input event since the previous frame, in the order it happened. ImGui has already
    // seen the same input; screens that forward input (the session view) read this list.
    virtual const std::vector<Event>& events() const = 0;
    // Files dropped on the window in this frame; paths as the system gave them (bytes).
    virtual const std::vector<std::filesystem::path>& dropped_paths() const = 0;
    // From ui(): this frame shows a remote screen over [min, max], and a click there changes
    // nothing of this window (no field holds the keyboard, no popup is open). The clicks that the
    // next frame takes there go to it without waiting for the interface to settle. Declared anew
    // by every frame that draws it.
    virtual void remote_input_area(ImVec2 min, ImVec2 max) {
        (void)min;
        (void)max;
    }
    // A drag that offers files is over the window now: from its first move over the window until
    // it leaves, drops or its source goes away. Drags of anything else (text) do not count.
    virtual bool files_dragged_over() const { return false; }

protected:
    // For implementations: wraps a handle they made into a Texture that calls free_texture later.
    Texture make_texture(std::uint64_t handle, ImTextureID id, int width, int height, std::string name);
    void set_texture_size(Texture& t, int width, int height) {
        t.width_ = width;
        t.height_ = height;
    }

private:
    friend class Texture;
    // Called when a Texture is dropped; the implementation frees it on the GUI thread.
    virtual void free_texture(std::uint64_t handle) = 0;
};

}  // namespace app::toolkit
