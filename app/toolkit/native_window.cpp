// The native window over GLFW 3.3 and OpenGL 3: the frame loop, repaint, window commands,
// textures, clipboard and the ordered input event list.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// glBindSampler and the other GL 3.3 calls, which the system's libGL exports.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include "app/toolkit/drag_over.hpp"
#include "app/toolkit/fonts.hpp"
#include "app/toolkit/frame_hint.hpp"
#include "app/toolkit/frame_painter.hpp"
#include "app/toolkit/native.hpp"
#include "app/toolkit/textures.hpp"
#include "app/toolkit/utf8_repair.hpp"
#include "app/toolkit/window_input.hpp"
#include "base/atomic_file.hpp"
#include "base/small_file.hpp"
#include "core/helpers.hpp"

namespace app::toolkit {

namespace {

using clock = std::chrono::steady_clock;
constexpr std::int64_t no_deadline = INT64_MAX;

std::int64_t ticks(clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// GLFW may report from another thread (a Repaint's post); start-up reads its own thread's errors.
std::string& last_glfw_error() {
    thread_local std::string e;
    return e;
}

void on_glfw_error(int code, const char* text) { last_glfw_error() = fmt::format("{} (GLFW {})", text, code); }

// What background threads share with the loop: the wake-up and the deadline.
struct WakeState {
    std::mutex m;
    bool alive = true;                    // false once GLFW is gone: posting would be unsafe
    std::atomic<std::int64_t> deadline{no_deadline};
    std::atomic<bool> logic_woken{false};  // logic() is due; a frame only when it needs one

    void wake_now() {
        std::int64_t cur = deadline.load();
        const std::int64_t now = ticks(clock::now());
        while (cur > now && !deadline.compare_exchange_weak(cur, now)) {
        }
        post();
    }
    void wake_logic() {
        logic_woken.store(true);
        post();
    }
    void post() {
        std::lock_guard lock(m);
        if (alive) glfwPostEmptyEvent();
    }
    void merge(clock::time_point t) {
        const std::int64_t v = ticks(t);
        std::int64_t cur = deadline.load();
        while (v < cur && !deadline.compare_exchange_weak(cur, v)) {
        }
    }
};

// Writes imgui.ini off the GUI thread; the newest content wins.
class IniWriter {
public:
    explicit IniWriter(std::filesystem::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~IniWriter() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void write(std::string content) {
        {
            std::lock_guard lock(m_);
            pending_ = std::move(content);
        }
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || pending_; });
            if (pending_) {
                std::string content = std::move(*pending_);
                pending_.reset();
                lock.unlock();
                (void)base::write_file_atomic(path_, content, 0600);  // interface memory is a convenience
                lock.lock();
                continue;
            }
            if (stop_) return;
        }
    }
    std::filesystem::path path_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::string> pending_;
    bool stop_ = false;
    std::thread thread_;
};

// The picture's quad replaces what is behind it; the backend's own state comes back after it.
// A sampler named in the command's data (nearest filtering) stands in for the texture's own.
void opaque_picture(const ImDrawList*, const ImDrawCmd* cmd) {
    glDisable(GL_BLEND);
    const auto sampler = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd->UserCallbackData));
    if (sampler != 0) glBindSampler(0, sampler);
}

// Whether [min, max] shows the texture texel for pixel: its own size, on whole pixels.
bool texel_exact(const Texture& t, ImVec2 min, ImVec2 max) {
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    auto whole = [](float v) { return std::fabs(v - std::round(v)) < 0.01f; };
    return scale.x == 1 && scale.y == 1 && whole(min.x) && whole(min.y) &&
           std::fabs(max.x - min.x - static_cast<float>(t.width())) < 0.01f &&
           std::fabs(max.y - min.y - static_cast<float>(t.height())) < 0.01f;
}

class NativeGui final : public Gui {
public:
    NativeGui(GLFWwindow* w, std::shared_ptr<WakeState> wake)
        : win_(w), wake_(std::move(wake)), input_(w), drag_(w) {
        repaint_ = core::async::make_repaint([state = wake_] { state->wake_now(); });
        logic_wake_ = core::async::make_repaint([state = wake_] { state->wake_logic(); });
    }

    void request_repaint() override { wake_->merge(clock::now()); }
    void request_repaint_after(std::chrono::nanoseconds delay) override { wake_->merge(clock::now() + delay); }
    core::async::Repaint repaint() override { return repaint_; }
    core::async::Repaint logic_wake() override { return logic_wake_; }
    void need_frame() override { frame_needed_ = true; }
    bool take_frame_needed() { return std::exchange(frame_needed_, false); }

    void command(WindowCommand c) override { commands_.push_back(c); }
    bool close_requested() const override { return close_requested_; }
    bool minimised() const override { return glfwGetWindowAttrib(win_, GLFW_ICONIFIED) != 0; }
    bool focused() const override { return glfwGetWindowAttrib(win_, GLFW_FOCUSED) != 0; }
    bool full_screen() const override { return glfwGetWindowMonitor(win_) != nullptr; }

    base::Result<Texture> load_texture(std::string_view name, int width, int height, std::span<const std::uint8_t> rgba,
                                       TextureFilter filter) override {
        auto made = gl::create_texture(width, height, rgba, filter);
        if (!made) return std::unexpected(std::move(made.error()).context(fmt::format("texture {}", name)));
        const std::uint64_t handle = next_handle_++;
        gl_names_[handle] = *made;
        // A GL name may come back for a new texture: whatever drew under it shows new texels.
        changed_whole(*made, width, height);
        return make_texture(handle, reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*made)), width, height,
                            std::string(name));
    }

    base::Status update_texture(Texture& t, int width, int height, std::span<const std::uint8_t> rgba) override {
        return update_texture_parts(t, width, height, rgba, {});
    }

    base::Status update_texture_parts(Texture& t, int width, int height, std::span<const std::uint8_t> rgba,
                                      std::span<const TexelRect> parts) override {
        const auto it = gl_names_.find(t.handle());
        if (!t || it == gl_names_.end()) return base::fail("texture {}: not loaded", t.name());
        const bool whole = parts.empty() || width != t.width() || height != t.height();
        auto st = whole ? gl::update_texture(it->second, t.width(), t.height(), width, height, rgba)
                        : gl::update_texture_parts(it->second, t.width(), t.height(), width, height, rgba, parts);
        if (!st) return std::unexpected(std::move(st.error()).context(fmt::format("texture {}", t.name())));
        set_texture_size(t, width, height);
        if (whole) {
            changed_whole(it->second, width, height);
        } else {
            TextureDamage& d = damage_for(it->second, width, height);
            d.rects.insert(d.rects.end(), parts.begin(), parts.end());
        }
        return base::ok();
    }
    // What the textures were given since the last frame drawn.
    std::vector<TextureDamage> take_texture_damage() { return std::exchange(damage_, {}); }

    void add_opaque_image(ImDrawList* list, const Texture& t, ImVec2 min, ImVec2 max) override {
        // Linear filtering at 1:1 on whole pixels gives each pixel its texel: nearest gives the
        // same pixels for a fraction of the rasteriser's work.
        GLuint sampler = 0;
        if (texel_exact(t, min, max)) {
            if (nearest_sampler_ == 0) {
                glGenSamplers(1, &nearest_sampler_);
                glSamplerParameteri(nearest_sampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                glSamplerParameteri(nearest_sampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                glSamplerParameteri(nearest_sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glSamplerParameteri(nearest_sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            }
            sampler = nearest_sampler_;
        }
        list->AddCallback(opaque_picture, reinterpret_cast<void*>(static_cast<std::uintptr_t>(sampler)));
        list->AddImage(t.id(), min, max);
        list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    }
    void release_gl() {
        if (nearest_sampler_ != 0) glDeleteSamplers(1, &nearest_sampler_);
        nearest_sampler_ = 0;
    }
    // The window's content was lost (uncovered, redrawn by the system): shown whole again.
    void exposed() { exposed_ = true; }
    bool take_exposed() { return std::exchange(exposed_, false); }

    std::string clipboard_text() override {
        const char* text = glfwGetClipboardString(win_);
        return text == nullptr ? std::string() : repair_utf8(text);
    }
    void set_clipboard_text(std::string_view text) override {
        const std::string s = repair_utf8(text);
        glfwSetClipboardString(win_, s.c_str());
    }

    void remote_input_area(ImVec2 min, ImVec2 max) override { input_.remote_area(min, max); }

    const std::vector<Event>& events() const override { return events_; }
    const std::vector<std::filesystem::path>& dropped_paths() const override { return drops_; }
    bool files_dragged_over() const override { return drag_.files_over(); }

    // --- loop side ---
    WindowInput& input() { return input_; }
    void note_close() { close_seen_ = true; }
    // Input came, a drag over the window began or ended, or a close request, since the last call.
    bool take_input_seen() {
        const bool drag = drag_.update();
        return input_.take_arrived() || drag || std::exchange(close_seen_, false);
    }
    // A frame that is drawn takes its run of the waiting input; one that only runs logic takes none.
    void begin_frame(bool drawn) {
        if (drawn) {
            input_.begin_frame(events_, drops_);
        } else {
            events_.clear();
            drops_.clear();
        }
        close_requested_ = glfwWindowShouldClose(win_) != 0;
        free_dropped_textures();
    }
    // Applies the frame's commands in order; true when the loop should end.
    bool end_frame() {
        bool close = false;
        for (WindowCommand c : commands_) {
            switch (c) {
            case WindowCommand::Minimise:
                glfwIconifyWindow(win_);
                break;
            case WindowCommand::Restore:
                glfwRestoreWindow(win_);
                break;
            case WindowCommand::FrontAndFocus:
                glfwShowWindow(win_);
                glfwFocusWindow(win_);
                break;
            case WindowCommand::CancelClose:
                glfwSetWindowShouldClose(win_, GLFW_FALSE);
                break;
            case WindowCommand::FullScreenOn:
                full_screen_on();
                break;
            case WindowCommand::FullScreenOff:
                full_screen_off();
                break;
            case WindowCommand::Close:
                close = true;
                break;
            }
        }
        commands_.clear();
        return close || glfwWindowShouldClose(win_) != 0;
    }
    void free_dropped_textures() {
        std::vector<std::uint64_t> handles;
        {
            std::lock_guard lock(free_m_);
            handles.swap(to_free_);
        }
        for (auto h : handles) {
            const auto it = gl_names_.find(h);
            if (it == gl_names_.end()) continue;
            changed_whole(it->second, 1, 1);
            gl::delete_texture(it->second);
            gl_names_.erase(it);
        }
    }
    std::size_t live_textures() const { return gl_names_.size(); }

private:
    void free_texture(std::uint64_t handle) override {
        // A Texture may be dropped anywhere; GL names are freed on the GUI thread before the next frame.
        std::lock_guard lock(free_m_);
        to_free_.push_back(handle);
    }
    TextureDamage& damage_for(std::uint32_t name, int width, int height) {
        const auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
        for (auto& d : damage_)
            if (d.id == id) {
                d.width = width;
                d.height = height;
                return d;
            }
        return damage_.emplace_back(TextureDamage{id, width, height, false, {}});
    }
    void changed_whole(std::uint32_t name, int width, int height) {
        TextureDamage& d = damage_for(name, width, height);
        d.whole = true;
        d.rects.clear();
    }
    void full_screen_on() {
        if (glfwGetWindowMonitor(win_) != nullptr) return;
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        if (monitor == nullptr) return;
        const GLFWvidmode* mode = glfwGetVideoMode(monitor);
        if (mode == nullptr) return;
        glfwGetWindowPos(win_, &saved_x_, &saved_y_);
        glfwGetWindowSize(win_, &saved_w_, &saved_h_);
        glfwSetWindowMonitor(win_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    }
    void full_screen_off() {
        if (glfwGetWindowMonitor(win_) == nullptr) return;
        glfwSetWindowMonitor(win_, nullptr, saved_x_, saved_y_, saved_w_, saved_h_, 0);
    }

    GLFWwindow* win_;
    std::shared_ptr<WakeState> wake_;
    core::async::Repaint repaint_;
    core::async::Repaint logic_wake_;
    bool frame_needed_ = false;
    GLuint nearest_sampler_ = 0;
    std::vector<TextureDamage> damage_;
    bool exposed_ = false;
    std::vector<WindowCommand> commands_;
    bool close_requested_ = false;
    std::vector<Event> events_;
    std::vector<std::filesystem::path> drops_;
    bool close_seen_ = false;
    std::map<std::uint64_t, std::uint32_t> gl_names_;
    std::uint64_t next_handle_ = 1;
    std::mutex free_m_;
    std::vector<std::uint64_t> to_free_;
    int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
    WindowInput input_;
    DragOver drag_;
};

NativeGui* gui_of(GLFWwindow* w) { return static_cast<NativeGui*>(glfwGetWindowUserPointer(w)); }

void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) { gui_of(w)->input().key(key, scancode, action, mods); }
void on_char(GLFWwindow* w, unsigned int c) { gui_of(w)->input().character(c); }
void on_mouse_button(GLFWwindow* w, int button, int action, int mods) { gui_of(w)->input().mouse_button(button, action, mods); }
void on_scroll(GLFWwindow* w, double dx, double dy) { gui_of(w)->input().scroll(dx, dy); }
void on_cursor_pos(GLFWwindow* w, double x, double y) { gui_of(w)->input().cursor_pos(x, y); }
void on_cursor_enter(GLFWwindow* w, int entered) { gui_of(w)->input().cursor_enter(entered != 0); }
void on_focus(GLFWwindow* w, int focused) { gui_of(w)->input().focus(focused != 0); }
void on_drop(GLFWwindow* w, int count, const char** paths) { gui_of(w)->input().drop(count, paths); }

// A close request needs a frame, in which the application may cancel it.
void on_close(GLFWwindow* w) { gui_of(w)->note_close(); }

void on_refresh(GLFWwindow* w) {
    gui_of(w)->exposed();
    gui_of(w)->request_repaint();
}

// While a text field is active ImGui blinks its cursor (on 0.8 s, off 0.4 s); it needs a frame at
// each change.
std::optional<clock::time_point> next_blink(clock::time_point now) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!ImGui::GetIO().WantTextInput || g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId) return std::nullopt;
    const float t = std::fmod(g.InputTextState.CursorAnim, 1.2f);
    const float wait = (t < 0.8f ? 0.8f - t : 1.2f - t) + 0.01f;
    return now + std::chrono::duration_cast<clock::duration>(std::chrono::duration<float>(wait));
}

// ImGui lays out a new auto-sized window over a hidden first frame; without input or a deadline
// nothing would draw the second one.
bool layout_pending() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (const ImGuiWindow* w : g.Windows)
        if (w->Active && (w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0 ||
                          w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0))
            return true;
    return false;
}

// An auto-sized window (a hover text, a menu) takes the size its content had the frame before:
// content that grew (new figures in a hover text) shows cut off at the old size, and where the
// old size was near the window's edge, outside it, until another frame, which an idle window
// would not draw.
bool auto_size_pending() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (const ImGuiWindow* w : g.Windows) {
        if (!w->Active || w->Hidden || (w->Flags & ImGuiWindowFlags_AlwaysAutoResize) == 0) continue;
        const ImVec2 start = w->DC.CursorStartPos;
        const float x = w->ContentSizeExplicit.x != 0 ? w->ContentSizeExplicit.x
                                                      : IM_FLOOR(ImMax(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - start.x);
        const float y = w->ContentSizeExplicit.y != 0 ? w->ContentSizeExplicit.y
                                                      : IM_FLOOR(ImMax(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - start.y);
        if (x != w->ContentSizeIdeal.x || y != w->ContentSizeIdeal.y) return true;
    }
    return false;
}

// ImGui's own paste (Ctrl+V in a text field) must see repaired UTF-8 too.
const char* clipboard_for_imgui(void* window) {
    static std::string text;
    const char* raw = glfwGetClipboardString(static_cast<GLFWwindow*>(window));
    text = raw == nullptr ? std::string() : repair_utf8(raw);
    return text.c_str();
}

struct GlfwSession {
    std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
    GLFWwindow* window = nullptr;
    ~GlfwSession() {
        {
            std::lock_guard lock(wake->m);
            wake->alive = false;
        }
        if (window != nullptr) glfwDestroyWindow(window);
        glfwTerminate();
    }
};

std::filesystem::path ini_path_of(const WindowOptions& o) {
    if (o.ini_path) return *o.ini_path;
    return core::config_dir() / "imgui.ini";
}

}  // namespace

base::Status run_native(const WindowOptions& options, AppCreator creator) {
    glfwSetErrorCallback(on_glfw_error);
    if (glfwInit() != GLFW_TRUE) return base::fail("the window system cannot start: {}", last_glfw_error());
    GlfwSession session;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
    // A full-screen window stays when another window takes the focus: the file dialog it opens
    // over itself, or a window the user looks at beside the session.
    glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
    const int width = std::max(1, static_cast<int>(std::lround(options.width)));
    const int height = std::max(1, static_cast<int>(std::lround(options.height)));
    session.window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
    if (session.window == nullptr) return base::fail("the window cannot be opened: {}", last_glfw_error());
    GLFWwindow* win = session.window;
    if (options.min_width || options.min_height)
        glfwSetWindowSizeLimits(win, options.min_width ? static_cast<int>(std::lround(*options.min_width)) : GLFW_DONT_CARE,
                                options.min_height ? static_cast<int>(std::lround(*options.min_height)) : GLFW_DONT_CARE,
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(win);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGuiContext* ctx = ImGui::CreateContext();
    struct ContextGuard {
        ImGuiContext* c;
        ~ContextGuard() { ImGui::DestroyContext(c); }
    } ctx_guard{ctx};
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    if (!add_fonts(*io.Fonts)) return base::fail("the fonts cannot be built");

    NativeGui gui(win, session.wake);
    glfwSetWindowUserPointer(win, &gui);
    if (!ImGui_ImplGlfw_InitForOpenGL(win, false)) return base::fail("the GLFW backend cannot start");
    struct GlfwBackendGuard {
        ~GlfwBackendGuard() { ImGui_ImplGlfw_Shutdown(); }
    } glfw_guard;
    io.GetClipboardTextFn = clipboard_for_imgui;
    io.ClipboardUserData = win;
    if (!ImGui_ImplOpenGL3_Init("#version 150")) return base::fail("OpenGL 3 is not available");
    struct GlBackendGuard {
        ~GlBackendGuard() { ImGui_ImplOpenGL3_Shutdown(); }
    } gl_guard;

    glfwSetKeyCallback(win, on_key);
    glfwSetCharCallback(win, on_char);
    glfwSetMouseButtonCallback(win, on_mouse_button);
    glfwSetScrollCallback(win, on_scroll);
    glfwSetCursorPosCallback(win, on_cursor_pos);
    glfwSetCursorEnterCallback(win, on_cursor_enter);
    glfwSetWindowFocusCallback(win, on_focus);
    glfwSetDropCallback(win, on_drop);
    glfwSetWindowCloseCallback(win, on_close);
    glfwSetWindowRefreshCallback(win, on_refresh);

    std::unique_ptr<Application> app = creator ? creator(gui) : nullptr;
    if (!app) return base::fail("the application could not be created");

    std::unique_ptr<IniWriter> ini;
    if (app->persist_interface()) {
        const auto path = ini_path_of(options);
        // A missing or damaged file leaves ImGui's defaults; its parser skips what it does not know.
        // Read only as a small regular file: a FIFO there must not hold the window before it shows.
        if (auto text = base::read_small_file(path, 1u << 20); text && *text) {
            ImGui::LoadIniSettingsFromMemory((*text)->data(), (*text)->size());
        }
        ini = std::make_unique<IniWriter>(path);
    }

    FramePainter painter(options.whole_frames ? swapping_presenter(win) : window_presenter(win), opaque_picture);
    const auto save_every = std::max<std::chrono::milliseconds>(app->auto_save_interval(), std::chrono::seconds(1));
    auto next_save = clock::now() + save_every;
    int start_frames = 3;  // ImGui lays out new windows over the first frames
    bool extra_frame = false;
    int resize_frames = 0;  // frames in a row drawn for windows still taking their content's size
    int frame_no = 0;
    bool done = false;
    while (!done) {
        // Sleep until input, a Repaint or the nearest deadline.
        const auto now = clock::now();
        const std::int64_t dl = session.wake->deadline.load();
        const bool due = start_frames > 0 || extra_frame || dl <= ticks(now) || glfwWindowShouldClose(win);
        if (due || session.wake->logic_woken.load()) {
            glfwPollEvents();
        } else {
            std::optional<clock::time_point> repaint_at;
            if (dl != no_deadline) repaint_at = clock::time_point(std::chrono::nanoseconds(dl));
            const auto wake = next_wake(repaint_at, next_blink(now), next_save);
            if (options.sleeping) options.sleeping();
            if (wake) {
                const double secs = std::chrono::duration<double>(*wake - now).count();
                glfwWaitEventsTimeout(std::max(secs, 0.0));
            } else {
                glfwWaitEvents();
            }
        }
        const auto t = clock::now();
        const bool input = gui.take_input_seen();
        const bool deadline_passed = session.wake->deadline.load() <= ticks(t);
        const auto blink = next_blink(t);
        const bool blink_due = blink.has_value() && !due && !input && !deadline_passed;
        const bool logic_due = session.wake->logic_woken.exchange(false);
        const bool draw = due || input || deadline_passed || blink_due || glfwWindowShouldClose(win);
        if (!draw && !logic_due) {
            if (t >= next_save) {
                app->save();
                next_save = t + save_every;
            }
            continue;
        }
        if (deadline_passed) session.wake->deadline.store(no_deadline);
        if (draw) {
            extra_frame = input;  // one more frame after input settles hover and release states
            if (start_frames > 0) --start_frames;
        }

        gui.begin_frame(draw);
        app->logic(gui);
        const bool needed = gui.take_frame_needed();
        if (!draw && !needed && session.wake->deadline.load() > ticks(clock::now())) {
            // Woken for logic only, and what it applied changes nothing on screen.
            if (gui.end_frame()) done = true;
            if (clock::now() >= next_save) {
                app->save();
                next_save = clock::now() + save_every;
            }
            continue;
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        gui.input().after_backend_frame();
        ImGui::NewFrame();
        app->ui(gui);
        gui.input().after_screens();
        ImGui::Render();
        int fb_w = 0, fb_h = 0;
        glfwGetFramebufferSize(win, &fb_w, &fb_h);
        if (gui.take_exposed()) painter.exposed();
        const DrawnFrame drawn =
            painter.draw(ImGui::GetDrawData(), fb_w, fb_h, app->clear_color(), gui.take_texture_damage());
        ++frame_no;
        if (options.screenshot && frame_no >= options.screenshot->frames) {
            if (options.screenshot->done) options.screenshot->done(gl::read_pixels(fb_w, fb_h));
            done = true;
        }
        painter.present();
        if (options.frame_shown) options.frame_shown();
        if (options.frame_drawn) options.frame_drawn(drawn);
        if (options.frame_pause.count() > 0) std::this_thread::sleep_for(options.frame_pause);
        if (gui.end_frame()) done = true;
        if (take_another_frame() || layout_pending()) extra_frame = true;
        // A few in a row at most: a window whose content follows its own size would never settle.
        resize_frames = auto_size_pending() ? resize_frames + 1 : 0;
        if (resize_frames > 0 && resize_frames <= 3) extra_frame = true;
        gui.input().frame_drawn();
        if (gui.input().wants_frame()) extra_frame = true;

        if (ini && io.WantSaveIniSettings) {
            std::size_t size = 0;
            const char* data = ImGui::SaveIniSettingsToMemory(&size);
            ini->write(std::string(data, size));
            io.WantSaveIniSettings = false;
        }
        if (clock::now() >= next_save) {
            app->save();
            next_save = clock::now() + save_every;
        }
    }

    app->save();
    app->on_exit();
    if (ini) {
        std::size_t size = 0;
        const char* data = ImGui::SaveIniSettingsToMemory(&size);
        ini->write(std::string(data, size));
        ini.reset();
    }
    app.reset();
    gui.free_dropped_textures();
    gui.release_gl();
    return base::ok();
}

}  // namespace app::toolkit
