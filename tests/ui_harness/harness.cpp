/*
 * Runs screen code through real ImGui frames with no window, with a fake toolkit that records what
 * the screen asks of it. Scripted input waits in queues; frame() feeds the events to ImGui, gives
 * the same list and the dropped paths to the fake toolkit, draws between NewFrame and Render, then
 * keeps the labels that were recorded. Clicks by label search that kept list, so a frame must have
 * been drawn before a label can be found. The last pointer position and modifiers are remembered
 * when input is queued, and later mouse events are built from them.
 */
#include "tests/ui_harness/harness.hpp"

#include <algorithm>
#include <atomic>

#include "app/toolkit/fonts.hpp"
#include "app/toolkit/keys.hpp"
#include "app/toolkit/utf8_repair.hpp"

namespace ui_harness {

using app::toolkit::Event;
using app::toolkit::Key;

// Shared with the callbacks that repaint() hands out: atomic so they may run on another thread,
// and held by shared_ptr so they may outlive the FakeGui.
struct FakeGui::Counter {
    std::atomic<int> calls{0};
};

FakeGui::FakeGui() : background_(std::make_shared<Counter>()) {}
FakeGui::~FakeGui() = default;

void FakeGui::request_repaint() { ++repaint_requests; }

void FakeGui::request_repaint_after(std::chrono::nanoseconds delay) { repaint_delays.push_back(delay); }

core::async::Repaint FakeGui::repaint() {
    // The callback captures this copy and not the FakeGui, so a late call still has a live counter
    // to add to.
    auto counter = background_;
    return core::async::make_repaint([counter] { counter->calls.fetch_add(1); });
}

int FakeGui::background_repaints() const { return background_->calls.load(); }

void FakeGui::command(app::toolkit::WindowCommand c) { commands.push_back(c); }

base::Result<app::toolkit::Texture> FakeGui::load_texture(std::string_view name, int width, int height,
                                                          std::span<const std::uint8_t> rgba,
                                                          app::toolkit::TextureFilter filter) {
    // Tested before the byte count, because a negative size cast to size_t would become a huge
    // number.
    if (width <= 0 || height <= 0) return base::fail("texture {}: empty size {}x{}", name, width, height);
    // Four bytes per pixel, so 2x3 needs 24. The casts come before the multiplication so that it
    // is not done in int.
    if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return base::fail("texture {}: {} bytes for {}x{}", name, rgba.size(), width, height);
    // Handles start at 1 and are not reused, so the record of a freed texture is never overwritten
    // by a later one.
    const std::uint64_t h = next_handle_++;
    // The pixels are copied, so the caller's span need only last for this call.
    textures[h] = TextureRecord{std::string(name), width, height, filter, {rgba.begin(), rgba.end()}, 0, {}, false};
    // The handle doubles as the ImGui texture id; there is no GPU texture behind it, and it is
    // never null because handles start at 1.
    return make_texture(h, reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(h)), width, height,
                        std::string(name));
}

base::Status FakeGui::update_texture(app::toolkit::Texture& texture, int width, int height,
                                     std::span<const std::uint8_t> rgba) {
    const auto it = textures.find(texture.handle());
    // Freed records stay in the map, so finding the handle is not enough and the flag must be
    // tested too.
    if (!texture || it == textures.end() || it->second.freed) return base::fail("texture update: no such texture");
    if (width <= 0 || height <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return base::fail("texture {}: {} bytes for {}x{}", texture.name(), rgba.size(), width, height);
    it->second.width = width;
    it->second.height = height;
    it->second.rgba.assign(rgba.begin(), rgba.end());
    // Drops the rectangles of an earlier partial update, so that they are not taken for this
    // one's.
    it->second.parts.clear();
    ++it->second.updates;
    // Keeps the caller's Texture in step with the record, as a whole update may change the size.
    set_texture_size(texture, width, height);
    return base::ok();
}

base::Status FakeGui::update_texture_parts(app::toolkit::Texture& texture, int width, int height,
                                           std::span<const std::uint8_t> rgba,
                                           std::span<const app::toolkit::TexelRect> parts) {
    const auto it = textures.find(texture.handle());
    if (!texture || it == textures.end() || it->second.freed) return base::fail("texture update: no such texture");
    // With no parts, or a new size, the stored pixels cannot be patched in place because their row
    // length or extent would differ, so the whole image is replaced.
    if (parts.empty() || width != it->second.width || height != it->second.height)
        return update_texture(texture, width, height, rgba);
    if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return base::fail("texture {}: {} bytes for {}x{}", texture.name(), rgba.size(), width, height);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (const auto& r : parts) {
        if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > width || r.y + r.height > height)
            return base::fail("texture {}: a part outside it", texture.name());
        for (int y = r.y; y < r.y + r.height; ++y) {
            // The span holds the full image, not packed parts, so one offset serves source and
            // target. At width 10, the texel x=2, y=3 is at 3*40 + 2*4 = 128.
            const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(r.x) * 4;
            std::copy_n(rgba.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::size_t>(r.width) * 4,
                        it->second.rgba.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    it->second.parts.assign(parts.begin(), parts.end());
    ++it->second.updates;
    return base::ok();
}

// Marks the record and keeps it, so a test can still read what the texture held; an unknown handle
// is ignored.
void FakeGui::free_texture(std::uint64_t handle) {
    const auto it = textures.find(handle);
    if (it != textures.end()) it->second.freed = true;
}

// The map is ordered by handle, so when live textures share a name the oldest one is returned.
std::optional<std::uint64_t> FakeGui::texture_by_name(std::string_view name) const {
    for (const auto& [h, t] : textures)
        if (t.name == name && !t.freed) return h;
    return std::nullopt;
}

// Only the returned copy is repaired; the stored clipboard keeps the bytes a test put there.
std::string FakeGui::clipboard_text() { return app::toolkit::repair_utf8(clipboard); }

void FakeGui::set_clipboard_text(std::string_view text) {
    clipboard = std::string(text);
    clipboard_writes.emplace_back(text);
}

namespace {

const char* get_clipboard(void* user) {
    // ImGui reads the returned pointer after this function ends, so the text must outlive the
    // call; the next call overwrites it.
    static std::string text;
    text = static_cast<FakeGui*>(user)->clipboard_text();
    return text.c_str();
}

void set_clipboard(void* user, const char* text) { static_cast<FakeGui*>(user)->set_clipboard_text(text); }

}  // namespace

Harness::Harness(ImVec2 display_size) {
    // Remembered so that the destructor can hand ImGui back to whatever context was current
    // before.
    previous_ = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display_size;
    // Without a settings file no window layout carries over from one run to the next.
    io.IniFilename = nullptr;
    io.BackendPlatformName = "tavrune_ui_harness";
    // The callbacks get this address back as their user pointer; it stays valid because a Harness
    // cannot be copied or moved.
    io.ClipboardUserData = &gui_;
    io.GetClipboardTextFn = get_clipboard;
    io.SetClipboardTextFn = set_clipboard;
    app::toolkit::set_key_map(io);
    app::toolkit::add_fonts(*io.Fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the font atlas, which NewFrame requires and no renderer does
    // here. The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    app::theme::apply_style();
    app::theme::set_item_recording(true);
}

Harness::~Harness() {
    app::theme::set_item_recording(false);
    ImGui::DestroyContext(ctx_);
    // Destroying the current context leaves ImGui with none, so the earlier one is restored
    // afterwards.
    ImGui::SetCurrentContext(previous_);
}

// Writes to the current context's IO, so frame() selects the context first. The last branch takes
// the focus event; a new event type without a focused member will not compile until it gets a
// branch.
void Harness::apply(const Event& e) {
    ImGuiIO& io = ImGui::GetIO();
    std::visit(
        [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, app::toolkit::KeyEvent>) {
                const int code = app::toolkit::glfw_code(ev.key);
                // A key code outside the array is dropped, but the modifiers below are still
                // applied.
                if (code >= 0 && code < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[code] = ev.pressed;
                io.KeyCtrl = ev.modifiers.ctrl;
                io.KeyAlt = ev.modifiers.alt;
                io.KeyShift = ev.modifiers.shift;
                io.KeySuper = ev.modifiers.super;
            } else if constexpr (std::is_same_v<T, app::toolkit::TextEvent>) {
                io.AddInputCharactersUTF8(ev.text.c_str());
            } else if constexpr (std::is_same_v<T, app::toolkit::PointerMoved>) {
                io.MousePos = ev.pos;
            } else if constexpr (std::is_same_v<T, app::toolkit::PointerButtonEvent>) {
                io.MousePos = ev.pos;
                io.MouseDown[static_cast<int>(ev.button)] = ev.pressed;
            } else if constexpr (std::is_same_v<T, app::toolkit::WheelEvent>) {
                // Added up, so wheel events of 1 and 2 lines in one frame scroll by 3.
                io.MouseWheel += ev.delta.y;
                io.MouseWheelH += ev.delta.x;
            } else if constexpr (std::is_same_v<T, app::toolkit::PointerGone>) {
                // ImGui's own value for no mouse position, so nothing counts as hovered.
                io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            } else {
                io.AddFocusEvent(ev.focused);
            }
        },
        e);
}

void Harness::frame(const Draw& draw, float dt) {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // ImGui needs time to move forward, so zero or a negative step falls back to 1/60 s.
    io.DeltaTime = dt > 0 ? dt : 1.f / 60.f;
    for (const Event& e : queued_) apply(e);
    gui_.frame_events = std::move(queued_);
    gui_.frame_drops = std::move(queued_drops_);
    // A moved-from vector has no promised content; clearing makes sure the next frame starts with
    // no old events.
    queued_.clear();
    queued_drops_.clear();
    ImGui::NewFrame();
    // An empty function is allowed and gives a frame that only delivers the input.
    if (draw) draw(gui_);
    ImGui::Render();
    // Copied before the recorder is cleared, so the kept list holds this frame's labels only.
    last_items_ = app::theme::recorded_items();
    app::theme::clear_recorded_items();
    gui_.close_requested_now = false;
}

void Harness::frames(int n, const Draw& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
}

void Harness::move_mouse(ImVec2 pos) {
    queued_.emplace_back(std::in_place_type<app::toolkit::PointerMoved>, app::toolkit::PointerMoved{pos});
    // Updated when queued and not when delivered, so a button event queued next already carries
    // this position.
    mouse_ = pos;
}

void Harness::mouse_button(app::toolkit::PointerButton b, bool pressed) {
    queued_.emplace_back(std::in_place_type<app::toolkit::PointerButtonEvent>, app::toolkit::PointerButtonEvent{mouse_, b, pressed, mods_});
}

void Harness::wheel(float lines_y, float lines_x) {
    queued_.emplace_back(std::in_place_type<app::toolkit::WheelEvent>, app::toolkit::WheelEvent{ImVec2(lines_x, lines_y), app::toolkit::WheelUnit::Line, mods_});
}

void Harness::key(Key k, bool pressed, app::toolkit::Modifiers mods, bool repeat) {
    mods_ = mods;
    // A repeat counts as pressed, whatever the pressed argument says.
    queued_.emplace_back(std::in_place_type<app::toolkit::KeyEvent>, app::toolkit::KeyEvent{k, pressed || repeat, repeat, mods});
}

void Harness::text(std::string_view utf8) {
    // One event per character, as the native window gives them.
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        // The lead byte gives the length: "Ç" starts with 0xC3 and takes 2 bytes. ASCII and stray
        // continuation bytes go alone, and a sequence cut short by the end is clipped.
        int n = 1;
        const auto b = static_cast<unsigned char>(*p);
        if (b >= 0xF0) n = 4;
        else if (b >= 0xE0) n = 3;
        else if (b >= 0xC0) n = 2;
        if (p + n > end) n = static_cast<int>(end - p);
        queued_.emplace_back(std::in_place_type<app::toolkit::TextEvent>, app::toolkit::TextEvent{std::string(p, static_cast<std::size_t>(n))});
        p += n;
    }
}

void Harness::drop(std::vector<std::filesystem::path> paths) {
    for (auto& p : paths) queued_drops_.push_back(std::move(p));
}

void Harness::focus(bool focused) {
    // The flag changes at once, while ImGui learns of it in the next frame.
    gui_.is_focused = focused;
    queued_.emplace_back(std::in_place_type<app::toolkit::FocusEvent>, app::toolkit::FocusEvent{focused});
}

const std::vector<app::theme::ItemRecord>& Harness::items() const { return last_items_; }

std::optional<app::theme::ItemRecord> Harness::find(std::string_view label) const {
    // The newest drawing of the label wins: a modal drawn over a page comes last.
    for (auto it = last_items_.rbegin(); it != last_items_.rend(); ++it)
        if (it->label == label) return *it;
    return std::nullopt;
}

bool Harness::click_at(ImVec2 pos, const Draw& draw) {
    move_mouse(pos);
    // Press and release need frames of their own: applied in one frame, the release would
    // overwrite the press before ImGui saw it.
    frame(draw);
    mouse_button(app::toolkit::PointerButton::Primary, true);
    frame(draw);
    mouse_button(app::toolkit::PointerButton::Primary, false);
    frame(draw);
    return true;
}

bool Harness::click(std::string_view label, const Draw& draw) {
    const auto item = find(label);
    if (!item) return false;
    // An item from (10,20) to (110,40) is clicked at (60,30), where it stood in the last frame
    // drawn.
    return click_at(ImVec2((item->min.x + item->max.x) * 0.5f, (item->min.y + item->max.y) * 0.5f), draw);
}

bool Harness::type_into(std::string_view label, std::string_view utf8, const Draw& draw) {
    if (!click(label, draw)) return false;
    type(utf8, draw);
    return true;
}

void Harness::type(std::string_view utf8, const Draw& draw) {
    text(utf8);
    frame(draw);
}

void Harness::press(Key k, const Draw& draw, app::toolkit::Modifiers mods) {
    key(k, true, mods);
    frame(draw);
    // The release carries the same modifiers, so they stay set in ImGui until the next key event.
    key(k, false, mods);
    frame(draw);
}

}  // namespace ui_harness
