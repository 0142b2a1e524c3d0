// The session window's own cost on the software rasteriser: the desktop program's real window
// (App, its tab strip, bar and session view) on a private Xvfb, one session whose stand-in viewer
// task hands a new 1920x1080 picture to the frame slot 30 times a second (deliver_frame, as the
// video sink does) and statistics once a second. Per case (window size x fit or 1:1) it reports,
// per new picture: the GUI thread's CPU, the rasteriser threads' CPU (llvmpipe-*), the other
// threads', the X server's, the frames drawn, and the time from the slot write to the end of the
// swap that shows it. The stand-in's own CPU (it copies each picture) is left out of every figure.
//
//   session-window-bench [--seconds N] [--warmup N] [--cases LIST] [--pictures KINDS] [--fps N]
//                        [--idle yes|no] [--whole-frames yes|no]
//
// LIST: comma-separated window-fit, window-1to1, fhd-fit, fhd-1to1, qhd-fit, qhd-1to1 (default
// all): window = 1280x800 on a 1920x1080 screen, fhd = full screen 1920x1080, qhd = full screen
// 2560x1440. --idle yes adds the home page with no session (CPU only). --whole-frames yes draws
// and swaps every frame whole, as on a GL stack that keeps no back buffer.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/screens/session_window/session_tabs.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "app/toolkit/native.hpp"
#include "core/viewer/viewer_context.hpp"
#include "tests/support/test_support.hpp"
#include "tools/latency-probe/proc_cpu.hpp"

namespace {

namespace fs = std::filesystem;
namespace lp = tools::latency_probe;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using app::toolkit::Gui;
// Runs the real application window against a synthetic picture source and prints one table row per
// case. For a case, run_case starts an X server and hands a BenchApp to the native loop; its
// logic() opens the session, waits for the connection and the warm-up, measures, then closes the
// window. A feeder thread numbers the pictures and notes their write times in Shared; WatchingGui
// reads the number back at upload, and shown() matches the two after the swap. CPU figures are
// differences between cumulative counters read in begin() and end().
constexpr int kPictureWidth = 1920, kPictureHeight = 1080;
const std::string kTarget = "123456789";

struct Case {
    std::string name;
    int screen_w, screen_h;  // the X server's screen
    int window_w, window_h;  // the window before full screen
    bool full_screen;
    bool fit;
};

// Built on first use and returned by reference. Args copies the whole list as its default, and
// parse() looks names up in it.
const std::vector<Case>& all_cases() {
    static const std::vector<Case> cases = {
        {"window-fit", 1920, 1080, 1280, 800, false, true},  {"window-1to1", 1920, 1080, 1280, 800, false, false},
        {"fhd-fit", 1920, 1080, 1280, 800, true, true},      {"fhd-1to1", 1920, 1080, 1280, 800, true, false},
        {"qhd-fit", 2560, 1440, 1280, 800, true, true},      {"qhd-1to1", 2560, 1440, 1280, 800, true, false},
    };
    return cases;
}

enum class PictureKind { Motion, Typing, Static };

// Also the vocabulary of --pictures: parse() compares the argument with these strings, so changing
// one changes the command line as well as the row titles.
const char* kind_name(PictureKind k) {
    switch (k) {
    case PictureKind::Motion: return "motion";
    case PictureKind::Typing: return "typing";
    case PictureKind::Static: return "static";
    }
    return "?";
}

struct Args {
    double seconds = 10;
    double warmup = 3;
    double fps = 30;
    bool idle = true;
    bool whole_frames = false;
    std::vector<Case> cases = all_cases();
    std::vector<PictureKind> pictures = {PictureKind::Motion};
};

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string load_average() {
    std::istringstream in(read_file("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The kernel's thread id, which is what per-thread CPU times are listed under; a pthread_t could
// not be compared with it.
long gettid_now() { return static_cast<long>(::syscall(SYS_gettid)); }

// Times that cannot be read count as 0, so a case still yields a row.
double process_seconds(long pid) { return lp::process_cpu_seconds(static_cast<pid_t>(pid)).value_or(0); }

// CPU seconds of this process's threads, grouped: the GUI thread, the rasteriser's threads, the
// stand-in viewer task, everything else.
struct CpuSplit {
    double gui = 0, raster = 0, feeder = 0, other = 0;
    CpuSplit operator-(const CpuSplit& o) const {
        return {gui - o.gui, raster - o.raster, feeder - o.feeder, other - o.other};
    }
};

CpuSplit cpu_split(long gui_tid) {
    CpuSplit s;
    // The GUI thread is matched by id and comes first, the others by name. The feeder must
    // therefore keep the exact name it sets on itself, or its picture copying would be charged to
    // the viewer as other.
    for (const auto& t : lp::thread_cpu_seconds(0)) {
        if (t.tid == gui_tid) s.gui += t.seconds;
        else if (t.name.starts_with("llvmpipe")) s.raster += t.seconds;
        else if (t.name == "bench-feeder") s.feeder += t.seconds;
        else s.other += t.seconds;
    }
    return s;
}

// Nearest rank on a sorted copy, without interpolation. With 300 values and p = 0.95 the index is
// 0.95 * 299 + 0.5 = 284.55, cut to 284. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// What the stand-in viewer task and the window's hooks share.
struct Shared {
    std::mutex m;
    // Entries are added and never removed during a case, so the map's size doubles as the count of
    // pictures written, and a picture from the warm-up can still be matched when its swap falls
    // inside the measurement. Guarded by m.
    std::map<std::uint32_t, steady::time_point> written;  // picture number -> slot write
    // Ends both the feeder and the idle timer thread; each polls it.
    std::atomic<bool> stop{false};
};

constexpr std::uint32_t kTile = 32;

// The picture of number n: a gradient that moves with n (motion) or stands (typing, static), the
// typed characters so far as 32 x 32 blocks along a line (typing), and n in its first bytes.
class PictureMaker {
public:
    // Four bytes per pixel. The gradient is painted here because typing and static pictures never
    // repaint it.
    explicit PictureMaker(PictureKind kind) : kind_(kind), px_(std::size_t{kPictureWidth} * kPictureHeight * 4) {
        paint_gradient(0);
    }
    // What picture n changed against picture n - 1 (all of it for the first), as the video sink
    // hands it on.
    core::record::PictureUpdate make(std::uint32_t n) {
        using core::record::PixelRect;
        std::vector<PixelRect> changed;
        if (kind_ == PictureKind::Motion) {
            paint_gradient(n);
            changed.push_back(PixelRect{0, 0, kPictureWidth, kPictureHeight});
        }
        if (kind_ == PictureKind::Typing) {
            changed.push_back(type_character(n));
            changed.push_back(PixelRect{0, 0, kTile, kTile});  // the stamp
        }
        // Must follow the painting, which would overwrite the first pixel, and precede the copying
        // below, so that the patches carry the number. Static pictures keep their plain pixel
        // bytes there.
        if (kind_ != PictureKind::Static) std::memcpy(px_.data(), &n, sizeof n);
        // The first picture goes out whole whatever the kind, so the receiver has a base for later
        // patches. A static source then returns updates without patches.
        if (n == 0) return core::record::whole_update(core::record::RgbaFrame{px_, kPictureWidth, kPictureHeight});
        core::record::PictureUpdate u;
        u.width = kPictureWidth;
        u.height = kPictureHeight;
        for (const auto& r : changed) {
            // A patch owns its pixels, packed without gaps: source rows are a full picture width
            // apart, target rows r.width apart. A 32 x 32 tile takes 4096 bytes.
            core::record::PicturePatch p{r, std::vector<std::uint8_t>(static_cast<std::size_t>(r.area()) * 4)};
            for (std::uint32_t y = 0; y < r.height; ++y)
                std::memcpy(p.pixels.data() + std::size_t{y} * r.width * 4,
                            px_.data() + ((std::size_t{r.y} + y) * kPictureWidth + r.x) * 4, std::size_t{r.width} * 4);
            u.patches.push_back(std::move(p));
        }
        return u;
    }

private:
    void paint_gradient(std::uint32_t n) {
        for (int y = 0; y < kPictureHeight; ++y)
            for (int x = 0; x < kPictureWidth; ++x) {
                std::uint8_t* p = &px_[(static_cast<std::size_t>(y) * kPictureWidth + x) * 4];
                // Red runs from 0 at the left to 254 at x = 1919 for n = 0, and moves 7 pixels per
                // picture. The cast wraps it: once x + 7n reaches 1928 the quotient is 256 and
                // becomes 0, so the ramp starts again.
                p[0] = static_cast<std::uint8_t>((x + static_cast<int>(n) * 7) * 255 / kPictureWidth);
                p[1] = static_cast<std::uint8_t>(y * 255 / kPictureHeight);
                p[2] = 160;
                p[3] = 255;
            }
    }
    // One more character on the line (a line of 40 of them, rewritten from its start).
    core::record::PixelRect type_character(std::uint32_t n) {
        // Picture 41 lands at x = 432, one block in. The last block of the line starts at 400 + 39
        // * 32 = 1648 and ends at 1680, inside the picture, and row 512 keeps the line clear of
        // the stamp tile.
        const std::uint32_t x0 = 400 + (n % 40) * kTile, y0 = 512;
        for (std::uint32_t y = y0; y < y0 + kTile; ++y)
            for (std::uint32_t x = x0; x < x0 + kTile; ++x) {
                std::uint8_t* p = &px_[(static_cast<std::size_t>(y) * kPictureWidth + x) * 4];
                // Cells of 4 x 4 pixels, one diagonal in three dark. Adding n shifts the pattern,
                // and since 40 is not a multiple of 3, a block rewritten 40 pictures later really
                // differs from the one it replaces.
                const bool ink = ((x - x0) / 4 + (y - y0) / 4 + n) % 3 == 0;
                p[0] = p[1] = p[2] = ink ? 20 : 235;
                p[3] = 255;
            }
        return {x0, y0, kTile, kTile};
    }
    PictureKind kind_;
    std::vector<std::uint8_t> px_;
};

// The viewer task's side of the contract: Connected, HostInfo, then pictures through
// deliver_frame at the given rate (what each changed), each stamped with its number in its first
// bytes, and the same statistics every second.
void stand_in_viewer(app::ViewerTask task, std::shared_ptr<Shared> shared, double fps, PictureKind kind) {
    // Linux allows 15 characters in a thread name, and cpu_split compares this one in full.
    pthread_setname_np(pthread_self(), "bench-feeder");
    namespace ev = core::viewer::event;
    task.events.send(ev::Connected{});
    task.events.send(ev::HostInfo{false});
    PictureMaker maker(kind);
    const auto period = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / fps));
    auto next = steady::now() + 300ms;
    // Between two pictures, as the task's own once-a-second timer falls.
    auto next_stats = next + period / 2;
    for (std::uint32_t n = 0; !shared->stop.load(); ++n) {
        if (next_stats < next) {
            std::this_thread::sleep_until(next_stats);
            next_stats += 1s;
            task.events.send(ev::Stats{static_cast<std::uint64_t>(fps), 2000, kPictureWidth, kPictureHeight, 35.0});
        }
        std::this_thread::sleep_until(next);
        // Advances from the planned time, not from the clock, so a late picture does not shift the
        // schedule; sleep_until returns at once for times already past, and the feeder catches up.
        next += period;
        core::record::PictureUpdate update = maker.make(n);
        {
            std::lock_guard lock(shared->m);
            // Noted after the picture is made and before it is delivered. The time to build it
            // stays out of the delay, and the window cannot show a number that is not in the map
            // yet.
            shared->written[n] = steady::now();
        }
        core::viewer::deliver_frame(task.frame, task.events, std::move(update));
    }
}

// The real Gui with the picture uploads watched: the stamp of each uploaded picture.
class WatchingGui final : public Gui {
public:
    explicit WatchingGui(Gui& inner) : inner_(inner) {}
    void request_repaint() override { inner_.request_repaint(); }
    void request_repaint_after(std::chrono::nanoseconds d) override { inner_.request_repaint_after(d); }
    core::async::Repaint repaint() override { return inner_.repaint(); }
    void command(app::toolkit::WindowCommand c) override { inner_.command(c); }
    bool close_requested() const override { return inner_.close_requested(); }
    bool minimised() const override { return inner_.minimised(); }
    bool focused() const override { return inner_.focused(); }
    bool full_screen() const override { return inner_.full_screen(); }
    base::Result<app::toolkit::Texture> load_texture(std::string_view name, int w, int h,
                                                     std::span<const std::uint8_t> rgba,
                                                     app::toolkit::TextureFilter f) override {
        note(rgba);
        return inner_.load_texture(name, w, h, rgba, f);
    }
    base::Status update_texture(app::toolkit::Texture& t, int w, int h, std::span<const std::uint8_t> rgba) override {
        note(rgba);
        return inner_.update_texture(t, w, h, rgba);
    }
    base::Status update_texture_parts(app::toolkit::Texture& t, int w, int h, std::span<const std::uint8_t> rgba,
                                      std::span<const app::toolkit::TexelRect> parts) override {
        // The whole picture is passed even when a few parts are uploaded, so the stamp is at the
        // start of rgba whichever parts changed.
        note(rgba);
        return inner_.update_texture_parts(t, w, h, rgba, parts);
    }
    void add_opaque_image(ImDrawList* list, const app::toolkit::Texture& t, ImVec2 min, ImVec2 max) override {
        inner_.add_opaque_image(list, t, min, max);
    }
    core::async::Repaint logic_wake() override { return inner_.logic_wake(); }
    void need_frame() override { inner_.need_frame(); }
    std::string clipboard_text() override { return inner_.clipboard_text(); }
    void set_clipboard_text(std::string_view text) override { inner_.set_clipboard_text(text); }
    const std::vector<app::toolkit::Event>& events() const override { return inner_.events(); }
    const std::vector<fs::path>& dropped_paths() const override { return inner_.dropped_paths(); }

    // Stamps uploaded since the last call.
    std::vector<std::uint32_t> take_uploads() { return std::exchange(uploads_, {}); }
    std::size_t uploads = 0;

private:
    void note(std::span<const std::uint8_t> rgba) {
        // Too short to hold a stamp, so it is neither listed nor counted.
        if (rgba.size() < 4) return;
        std::uint32_t n = 0;
        std::memcpy(&n, rgba.data(), sizeof n);
        uploads_.push_back(n);
        ++uploads;
    }
    // No texture is created here; they all come from inner_.
    void free_texture(std::uint64_t) override {}
    Gui& inner_;
    std::vector<std::uint32_t> uploads_;
};

struct Result {
    double seconds = 0;
    // in_part is the share of frames whose swap was reported as Boxes. Pictures shown have no
    // counter of their own: that is the length of delays_ms.
    std::size_t written = 0, uploaded = 0, frames = 0, in_part = 0;
    std::vector<double> delays_ms;
    CpuSplit cpu;
    double process = 0, xserver = 0;
    std::string load;
    std::string error;
};

// The window's frames: the real App inside, the session opened at start, fit/1:1 and full screen
// set once it is connected, the measuring window after the warm-up.
class BenchApp final : public app::toolkit::Application {
public:
    BenchApp(Gui& gui, const Case& c, PictureKind kind, const Args& args, bool with_session, long xvfb_pid,
             Result& result)
        : watch_(gui), case_(c), kind_(kind), args_(args), with_session_(with_session), xvfb_pid_(xvfb_pid),
          result_(result) {
        app::Starters starters;
        starters.start_viewer_session = [this](boost::asio::any_io_executor, app::ViewerTask task) {
            // Replaces the real viewer with the feeder. One session per BenchApp is the rule:
            // assigning to a std::thread that is still running ends the process. shared_ is passed
            // as a shared pointer, so the thread holds its own reference.
            feeder_ = std::thread(stand_in_viewer, std::move(task), shared_, args_.fps, kind_);
        };
        app_ = app::App::create(app::AppInit{}, watch_, base::system_clock(), std::move(starters));
        // The thread that builds this object is taken as the GUI thread, so the factory must run
        // on the thread that later draws.
        gui_tid_ = gettid_now();
        start_ = steady::now();
    }
    // A std::thread destroyed while joinable ends the process, so the threads are also joined when
    // on_exit() was not reached.
    ~BenchApp() override { stop_feeder(); }

    void logic(Gui&) override {
        const auto now = steady::now();
        if (with_session_ && !opened_) {
            opened_ = true;
            app::open_session(*app_, watch_, kTarget, "bench");
        }
        app_->logic(watch_);
        // Checked after App::logic, so a connection handled in this pass takes effect at once. Fit
        // and full screen wait for it, and the warm-up counts from this moment, which keeps the
        // switch to full screen out of the figures.
        if (with_session_ && !configured_ && !app_->sessions.empty() &&
            std::holds_alternative<app::session_status::Connected>(app_->sessions[0].status)) {
            configured_ = true;
            app_->sessions[0].fit = case_.fit;
            if (case_.full_screen) app::session::set_full_screen(app_->sessions[0], watch_, true);
            ready_at_ = now;
        }
        const bool ready = !with_session_ || configured_;
        // Without a session the warm-up counts from construction. begin() reads a later clock than
        // now, so the next test sees a slightly negative span and cannot end the measurement in
        // the same pass.
        if (ready && !measuring_ && !ended_ && now - ready_at_.value_or(start_) >= seconds(args_.warmup)) begin();
        if (measuring_ && now - t0_ >= seconds(args_.seconds)) end();
        // The 60 s on top leave time to connect: with the defaults a case gives up after 73 s.
        if (now - start_ > seconds(args_.warmup + args_.seconds + 60)) {
            result_.error = "timed out";
            ended_ = true;
        }
        // Repeated on each later pass until the loop stops.
        if (ended_) watch_.command(app::toolkit::WindowCommand::Close);
        // Without a session nothing else wakes the loop: a timer thread does, once to begin and
        // once to end the measurement.
        if (!with_session_ && !timer_.joinable()) {
            timer_ = std::thread([this, repaint = watch_.repaint()] {
                // The margins put the wake-ups past the thresholds: with the defaults the first
                // falls at 3.5 s, after the 3 s warm-up, and the second 10.1 s later, after the 10
                // s of measuring.
                for (const double s : {args_.warmup + 0.5, args_.seconds + 0.1}) {
                    // Sleeps in slices of 50 ms, so stop_feeder() does not have to wait out the
                    // whole interval.
                    for (auto until = steady::now() + seconds(s); steady::now() < until && !shared_->stop;)
                        std::this_thread::sleep_for(50ms);
                    // The handle may be null or hold an empty function, so both are tested before
                    // the call.
                    if (repaint && *repaint) (*repaint)();
                }
            });
        }
    }
    void ui(Gui&) override {
        app_->ui(watch_);
        // Replaces the list, so stamps left from frames drawn before the measurement are dropped.
        // What remains belongs to the swap that follows.
        pending_ = watch_.take_uploads();
    }
    void on_exit() override {
        // Not App::on_exit: it ends the process.
        stop_feeder();
        app_->sessions.clear();
        app_->thumb_cache.clear();
    }
    std::array<float, 4> clear_color() const override { return app_->clear_color(); }
    bool persist_interface() const override { return false; }

    // After each swap: the pictures uploaded in this frame are on the screen now.
    void shown(app::toolkit::DrawnFrame drawn) {
        // Read before the lock is taken, so waiting for the feeder does not lengthen the delay.
        const auto now = steady::now();
        if (!measuring_) return;
        ++result_.frames;
        if (drawn == app::toolkit::DrawnFrame::Boxes) ++result_.in_part;
        std::lock_guard lock(shared_->m);
        for (const std::uint32_t n : pending_) {
            const auto it = shared_->written.find(n);
            // An upload whose first bytes are no known picture number is passed over. The first
            // static picture is one: it starts with the pixel 0, 0, 160, 255.
            if (it == shared_->written.end()) continue;
            result_.delays_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        }
        pending_.clear();
    }

private:
    static steady::duration seconds(double s) {
        return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
    }
    void begin() {
        measuring_ = true;
        t0_ = steady::now();
        cpu0_ = cpu_split(gui_tid_);
        proc0_ = process_seconds(::getpid());
        x0_ = process_seconds(xvfb_pid_);
        uploads0_ = watch_.uploads;
        // The feeder may be inserting at this moment, so even reading the size needs the lock.
        std::lock_guard lock(shared_->m);
        written0_ = shared_->written.size();
    }
    void end() {
        measuring_ = false;
        ended_ = true;
        result_.seconds = std::chrono::duration<double>(steady::now() - t0_).count();
        result_.cpu = cpu_split(gui_tid_) - cpu0_;
        result_.process = process_seconds(::getpid()) - proc0_;
        // Threads that ended meanwhile count in the process's time only.
        result_.cpu.other = std::max(0.0, result_.process - result_.cpu.gui - result_.cpu.raster - result_.cpu.feeder);
        result_.xserver = process_seconds(xvfb_pid_) - x0_;
        result_.uploaded = watch_.uploads - uploads0_;
        result_.load = load_average();
        std::lock_guard lock(shared_->m);
        result_.written = shared_->written.size() - written0_;
    }
    void stop_feeder() {
        // The flag goes first, since both joins wait for threads that leave their loops on it. A
        // second call finds nothing joinable, which lets on_exit() and the destructor both call
        // this. The feeder looks once per picture, so the wait can last about one period.
        shared_->stop = true;
        if (feeder_.joinable()) feeder_.join();
        if (timer_.joinable()) timer_.join();
    }

    // Declared before app_ and so destroyed after it; the App works through this object.
    WatchingGui watch_;
    Case case_;
    PictureKind kind_;
    Args args_;
    bool with_session_;
    long xvfb_pid_;
    Result& result_;
    std::unique_ptr<app::App> app_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread feeder_, timer_;
    long gui_tid_ = 0;
    steady::time_point start_, t0_;
    std::optional<steady::time_point> ready_at_;
    bool opened_ = false, configured_ = false, measuring_ = false, ended_ = false;
    CpuSplit cpu0_;
    double proc0_ = 0, x0_ = 0;
    std::size_t uploads0_ = 0, written0_ = 0;
    std::vector<std::uint32_t> pending_;
};

// Returns a Result in all cases, with error filled in on failure, so that main can go on to the
// next one. BenchApp writes into the local result by reference, and the loop has returned before
// it is handed back.
Result run_case(const Case& c, PictureKind kind, const Args& args, bool with_session) {
    Result result;
    testsupport::XvfbServer xvfb(c.screen_w, c.screen_h);
    if (!xvfb.ok()) {
        result.error = "no Xvfb";
        return result;
    }
    testsupport::ScopedEnv env;
    // The environment has to be complete before run_native, which opens the window and builds the
    // App. Each case gets its own display and empty config and profile directories, so no settings
    // carry over from one to the next.
    env.set("DISPLAY", xvfb.display());
    testsupport::TempDir dir;
    env.set("TAVRUNE_CONFIG_DIR", (dir.path() / "config").string());
    env.set("TAVRUNE_USER_PROFILE", (dir.path() / "profile").string());
    env.set("TAVRUNE_SERVER", "ws://127.0.0.1:9");
    fs::create_directories(dir.path() / "config");
    fs::create_directories(dir.path() / "profile");

    app::toolkit::WindowOptions o;
    o.title = "Tavrune Remote";
    o.app_name = "session-window-bench";
    o.width = static_cast<float>(c.window_w);
    o.height = static_cast<float>(c.window_h);
    o.whole_frames = args.whole_frames;
    // Does not own the application, which goes to run_native. It is null until the factory has
    // run, and the hook ignores frames drawn before that.
    BenchApp* bench = nullptr;
    o.frame_drawn = [&](app::toolkit::DrawnFrame drawn) {
        if (bench) bench->shown(drawn);
    };
    const auto st = app::toolkit::run_native(o, [&](Gui& gui) {
        auto a = std::make_unique<BenchApp>(gui, c, kind, args, with_session, xvfb.pid(), result);
        bench = a.get();
        return a;
    });
    if (!st) result.error = st.error().to_string();
    return result;
}

void print_header() {
    std::printf(
        "| case | frames per picture (drawn in part) | GUI thread ms/picture | rasteriser ms/picture | other ms/picture | viewer cores "
        "(GUI + rasteriser + other) | X server cores | slot write to swap end median / p95 / p99 (ms) | pictures "
        "written / uploaded / shown | load average |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
}

void print_row(const std::string& name, const Result& r) {
    if (!r.error.empty()) {
        std::printf("| %s | failed: %s |\n", name.c_str(), r.error.c_str());
        return;
    }
    // The idle page, and a static picture already uploaded during the warm-up, have nothing to
    // divide by, so the row gives total frames and cores and leaves the per-picture columns as
    // dashes.
    if (r.uploaded == 0) {
        const double secs = std::max(r.seconds, 1e-3);
        std::printf("| %s | %zu frames in %.0f s (%zu in part) | - | - | - | %.3f (%.3f + %.3f + %.3f) | %.3f | - | - | %s |\n", name.c_str(),
                    r.frames, r.seconds, r.in_part, (r.cpu.gui + r.cpu.raster + r.cpu.other) / secs, r.cpu.gui / secs,
                    r.cpu.raster / secs, r.cpu.other / secs, r.xserver / secs, r.load.c_str());
        std::fflush(stdout);
        return;
    }
    const double pictures = static_cast<double>(std::max<std::size_t>(r.uploaded, 1));
    const double secs = std::max(r.seconds, 1e-3);
    // The feeder is left out. Cores are CPU seconds over elapsed seconds: 3 s used in 10 s is
    // 0.30. Per picture, 1.5 s of GUI time over 300 uploads is 5.00 ms.
    const double viewer = r.cpu.gui + r.cpu.raster + r.cpu.other;
    std::printf("| %s | %.2f (%.2f) | %.2f | %.2f | %.2f | %.2f (%.2f + %.2f + %.2f) | %.2f | %.1f / %.1f / %.1f | %zu / %zu / "
                "%zu | %s |\n",
                name.c_str(), static_cast<double>(r.frames) / pictures, static_cast<double>(r.in_part) / pictures,
                r.cpu.gui * 1000 / pictures,
                r.cpu.raster * 1000 / pictures, r.cpu.other * 1000 / pictures, viewer / secs, r.cpu.gui / secs,
                r.cpu.raster / secs, r.cpu.other / secs, r.xserver / secs, percentile(r.delays_ms, 0.5),
                percentile(r.delays_ms, 0.95), percentile(r.delays_ms, 0.99), r.written, r.uploaded,
                r.delays_ms.size(), r.load.c_str());
    // Shows the row as soon as its case ends, even when the output goes to a file or a pipe.
    std::fflush(stdout);
}

std::optional<double> number(const std::string& v, double low, double high) {
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // The whole string must be a number, so 10s is refused at the s. Writing the range as a
    // negated test also refuses NaN, for which both comparisons are false.
    if (v.empty() || *end != '\0' || !(d >= low && d <= high)) return std::nullopt;
    return d;
}

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    // Options come in pairs of name and value. A number out of range leaves d empty, so --fps 200
    // falls through to the last branch and is refused like an unknown option.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        std::optional<double> d;
        if (k == "--seconds" && (d = number(v, 1, 600))) {
            a.seconds = *d;
        } else if (k == "--warmup" && (d = number(v, 0, 60))) {
            a.warmup = *d;
        } else if (k == "--fps" && (d = number(v, 1, 120))) {
            a.fps = *d;
        } else if (k == "--idle" && (v == "yes" || v == "no")) {
            a.idle = v == "yes";
        } else if (k == "--whole-frames" && (v == "yes" || v == "no")) {
            a.whole_frames = v == "yes";
        } else if (k == "--pictures") {
            // The list replaces the default, and a repeated option replaces the earlier one. Names
            // run in the order given and a name given twice runs twice; an unknown or empty name
            // refuses the command line.
            a.pictures.clear();
            std::stringstream in(v);
            for (std::string name; std::getline(in, name, ',');) {
                bool known = false;
                for (const auto kind : {PictureKind::Motion, PictureKind::Typing, PictureKind::Static}) {
                    if (name != kind_name(kind)) continue;
                    a.pictures.push_back(kind);
                    known = true;
                }
                if (!known) return std::nullopt;
            }
            if (a.pictures.empty()) return std::nullopt;
        } else if (k == "--cases") {
            a.cases.clear();
            std::stringstream in(v);
            for (std::string name; std::getline(in, name, ',');) {
                const auto& all = all_cases();
                const auto it = std::find_if(all.begin(), all.end(), [&](const Case& c) { return c.name == name; });
                if (it == all.end()) return std::nullopt;
                a.cases.push_back(*it);
            }
            if (a.cases.empty()) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // argc counts the program name, so complete pairs make it odd. A lone --fps gives 2, which the
    // loop never looks at, and is caught here.
    if (argc % 2 == 0) return std::nullopt;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: session-window-bench [--seconds N] [--warmup N] [--cases LIST] [--pictures KINDS] [--fps N]\n"
                     "                            [--idle yes|no] [--whole-frames yes|no]\n"
                     "LIST: window-fit,window-1to1,fhd-fit,fhd-1to1,qhd-fit,qhd-1to1; KINDS: motion,typing,static\n");
        return 2;
    }
    std::printf("%u processors; pictures %dx%d at %.0f per second; %.0f s per case after %.0f s of warm-up\n\n",
                std::thread::hardware_concurrency(), kPictureWidth, kPictureHeight, args->fps, args->seconds,
                args->warmup);
    print_header();
    // A failed case gets its own row and the rest still run. The exit status is 1 if any failed
    // and 2 for a bad command line.
    int failures = 0;
    for (const auto kind : args->pictures) {
        for (const auto& c : args->cases) {
            const Result r = run_case(c, kind, *args, true);
            if (!r.error.empty()) ++failures;
            print_row(fmt::format("{} {} ({}x{})", c.name, kind_name(kind), c.full_screen ? c.screen_w : c.window_w,
                                  c.full_screen ? c.screen_h : c.window_h),
                      r);
        }
    }
    if (args->idle) {
        const Case home{"idle", 1920, 1080, 1280, 800, false, true};
        // Run once, whatever kinds were asked for. The kind passed has no effect, because without
        // a session the feeder is not started.
        const Result r = run_case(home, PictureKind::Static, *args, false);
        if (!r.error.empty()) ++failures;
        print_row("idle home page (1280x800)", r);
    }
    return failures == 0 ? 0 : 1;
}
