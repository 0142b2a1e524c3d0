// The native window's costs on a private Xvfb display (Mesa): a full-HD RGBA upload per frame,
// the wake-up latency of a Repaint from another thread, and the CPU an idle gallery takes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"
#include "app/toolkit/native.hpp"
#include <imgui_internal.h>

#include "app/theme/widgets.hpp"
#include "tests/support/test_support.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/ui-shots/screens.hpp"

namespace {

using namespace std::chrono_literals;
using app::toolkit::Gui;
using app::toolkit::WindowCommand;
using steady = std::chrono::steady_clock;
namespace dd = tools::desktop_driver;

// Measures a real native window on an X server of its own. Each benchmark opens a PrivateDisplay,
// then passes run_native a local App whose logic() drives the measurement and finally sends Close,
// which lets run_native return. The upload benchmark lets logic() step the benchmark's iterations;
// the others treat one whole window session as an iteration and report counters. Results live in
// structs outside the App, so they can be read after the window has gone.
struct PrivateDisplay {
    testsupport::XvfbServer xvfb;
    // Declared after the server, so it is destroyed first, while the server still exists.
    testsupport::ScopedEnv env;
    PrivateDisplay(int w, int h) : xvfb(w, h) {
        // DISPLAY must be set before run_native opens a window. If the server did not start it is
        // left alone, and the benchmarks check ok() and skip.
        if (xvfb.ok()) env.set("DISPLAY", xvfb.display());
    }
};

app::toolkit::WindowOptions window(float w, float h) {
    app::toolkit::WindowOptions o;
    o.title = o.app_name = "toolkit-bench";
    o.width = w;
    o.height = h;
    return o;
}

// One iteration = one frame that uploads a new 1920x1080 picture and draws it over the window.
void BM_Upload1080pPerFrame(benchmark::State& state) {
    PrivateDisplay display(1920, 1080);
    if (!display.xvfb.ok()) return state.SkipWithError("no Xvfb");
    struct App : app::toolkit::Application {
        benchmark::State* state = nullptr;
        std::optional<app::toolkit::Texture> tex;
        // Allocated once and refilled, so no frame pays for an 8,294,400-byte allocation.
        std::vector<std::uint8_t> px = std::vector<std::uint8_t>(1920 * 1080 * 4);
        std::uint8_t shade = 0;
        void logic(Gui& gui) override {
            // The window loop owns the control flow, so KeepRunning is called here instead of in a
            // range-for. An iteration lasts from one logic() call to the next and so includes
            // drawing the frame; closing the window falls after the last one.
            if (!state->KeepRunning()) {
                gui.command(WindowCommand::Close);
                return;
            }
            // Each of the 120 frames gets a different shade, 1 to 120, so the uploaded picture
            // really changes.
            std::fill(px.begin(), px.end(), ++shade);
            // The first iteration creates the texture; later ones overwrite it in place, which is
            // the cost being measured.
            if (!tex) tex = std::move(*gui.load_texture("frame", 1920, 1080, px, app::toolkit::TextureFilter::Linear));
            else (void)gui.update_texture(*tex, 1920, 1080, px);
            // The loop sleeps when nothing is asked of it; without this request the next iteration
            // would wait for an outside event.
            gui.request_repaint();
        }
        void ui(Gui&) override {
            app::theme::central_panel("view", {.background = app::theme::palette::black}, [&] {
                if (tex) ImGui::Image(tex->id(), ImVec2(1920, 1080));
            });
        }
        bool persist_interface() const override { return false; }
    };
    const auto st = app::toolkit::run_native(window(1920, 1080), [&](Gui&) {
        auto a = std::make_unique<App>();
        a->state = &state;
        return a;
    });
    if (!st) state.SkipWithError(st.error().to_string().c_str());
}
BENCHMARK(BM_Upload1080pPerFrame)->Unit(benchmark::kMillisecond)->Iterations(120);

// 200 wakes of an idle loop by a Repaint from another thread: median and p99 in milliseconds.
void BM_RepaintWakeLatency(benchmark::State& state) {
    PrivateDisplay display(1280, 760);
    if (!display.xvfb.ok()) return state.SkipWithError("no Xvfb");
    // sent_ns and done cross between the threads, so they are atomic. ms is touched by the GUI
    // thread alone and read once run_native has returned.
    struct Shared {
        std::atomic<std::int64_t> sent_ns{0};
        std::vector<double> ms;
        std::atomic<bool> done{false};
    } shared;
    struct App : app::toolkit::Application {
        Shared* s = nullptr;
        std::thread sender;
        int frames = 0;
        void logic(Gui& gui) override {
            // Taken on entry, so a sample ends where the woken frame starts and leaves out its
            // drawing.
            const auto now = steady::now().time_since_epoch().count();
            // Only the first frame starts the sender; assigning to a thread that is still joinable
            // would terminate the program.
            if (++frames == 1) {
                sender = std::thread([s = s, repaint = gui.repaint()] {
                    std::this_thread::sleep_for(300ms);
                    for (int i = 0; i < 200; ++i) {
                        std::this_thread::sleep_for(15ms);  // the loop is asleep again
                        // The stamp is stored before the ring. The other way round, the woken
                        // frame could find 0 and lose the sample.
                        s->sent_ns = steady::now().time_since_epoch().count();
                        (*repaint)();
                    }
                    // Leaves time for the last wake to be recorded before done closes the window.
                    std::this_thread::sleep_for(100ms);
                    s->done = true;
                    (*repaint)();
                });
            }
            // Taking the stamp and clearing it in one step means each is used once, and frames
            // woken by something else find 0 and add nothing. If two rings come before one frame,
            // the later stamp replaces the earlier, so there can be fewer than 200 samples.
            const auto sent = s->sent_ns.exchange(0);
            if (sent != 0) s->ms.push_back(static_cast<double>(now - sent) / 1e6);
            if (s->done) gui.command(WindowCommand::Close);
        }
        void ui(Gui&) override { app::theme::central_panel("p", {}, [] {}); }
        bool persist_interface() const override { return false; }
        ~App() override {
            // The sender uses Shared, and destroying a joinable std::thread terminates the
            // program, so it is joined here.
            if (sender.joinable()) sender.join();
        }
    };
    for (auto _ : state) {
        const auto st = app::toolkit::run_native(window(1280, 760), [&](Gui&) {
            auto a = std::make_unique<App>();
            a->s = &shared;
            return a;
        });
        if (!st) return state.SkipWithError(st.error().to_string().c_str());
    }
    auto& v = shared.ms;
    // The indexing below needs at least one sample.
    if (v.empty()) return state.SkipWithError("no wakes seen");
    std::sort(v.begin(), v.end());
    state.counters["wakes"] = static_cast<double>(v.size());
    state.counters["median_ms"] = v[v.size() / 2];
    // With 200 sorted samples the median above is index 100 and this is index 198, the second
    // largest.
    state.counters["p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
}
BENCHMARK(BM_RepaintWakeLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

// Adds user and system time over all threads of this process, so rendering done on library threads
// counts while the X server, a separate process, does not. For example, 1.25 s user and 0.5 s
// system give 1.75.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The gallery left alone for 10 seconds after its first second: the share of one core it used.
void BM_IdleGalleryCpu(benchmark::State& state) {
    PrivateDisplay display(1600, 1000);
    if (!display.xvfb.ok()) return state.SkipWithError("no Xvfb");
    struct Shared {
        double cpu0 = 0, cpu1 = 0;
        int frames_idle = 0;
    } shared;
    struct App : app::toolkit::Application {
        Shared* s = nullptr;
        steady::time_point start = steady::now();
        int frames = 0, frames_at_1s = -1;
        bool measuring = false;
        void logic(Gui& gui) override {
            ++frames;
            const auto t = steady::now() - start;
            if (!measuring) {
                // Wake once at 1 s to start counting, then once at 11 s to end.
                if (t >= 1s) {
                    measuring = true;
                    frames_at_1s = frames;
                    // Read inside the frame that begins the measurement, so the rest of that frame
                    // falls within the measured time.
                    s->cpu0 = cpu_seconds();
                    gui.request_repaint_after(10s);
                } else {
                    // Frames during the first second ask again for just the time left: at 0.3 s, a
                    // wake in 0.7 s.
                    gui.request_repaint_after(1s - t);
                }
                return;
            }
            if (t >= 11s) {
                s->cpu1 = cpu_seconds();
                // Removes the frames up to the start and this closing one: 4 at the start and 5
                // now means 0 frames in between.
                s->frames_idle = frames - frames_at_1s - 1;
                gui.command(WindowCommand::Close);
            }
        }
        void ui(Gui& gui) override { ui_shots::draw_gallery(gui); }
        bool persist_interface() const override { return false; }
    };
    for (auto _ : state) {
        const auto st = app::toolkit::run_native(window(1280, 900), [&](Gui&) {
            app::theme::apply_style();
            auto a = std::make_unique<App>();
            a->s = &shared;
            return a;
        });
        if (!st) return state.SkipWithError(st.error().to_string().c_str());
    }
    // The 10 is the seconds between the two readings: 0.05 s of CPU gives 0.5, and 100 would be
    // one core kept busy throughout.
    state.counters["cpu_percent"] = (shared.cpu1 - shared.cpu0) / 10.0 * 100.0;
    state.counters["frames_while_idle"] = shared.frames_idle;
}
BENCHMARK(BM_IdleGalleryCpu)->Unit(benchmark::kSecond)->Iterations(1);

// 2,000 characters of mixed case and Turkish letters typed into a focused field on the Turkish
// keyboard map, a key every 2 ms (Shift and AltGr pressed around the keys that need them): how
// long after the last key the field holds the whole text, and how many frames the burst took.
void BM_TypedBurstReachesTheField(benchmark::State& state) {
    PrivateDisplay display(1280, 760);
    if (!display.xvfb.ok()) return state.SkipWithError("no Xvfb");
    // Sets the map on the private display before a window opens there, so the typed keys are read
    // with the Turkish layout from the start.
    if (std::system(("/usr/bin/setxkbmap -display " + display.xvfb.display() + " tr").c_str()) != 0)
        return state.SkipWithError("setxkbmap tr failed");
    std::string text;
    static constexpr std::string_view kPieces[] = {"Çağrı ", "ışık", " İSTANBUL ", "şöyle", "Ü@", "ğ1Ö", "{x}"};
    for (std::size_t i = 0; text.size() < 2400; ++i) text += kPieces[i % std::size(kPieces)];
    std::size_t chars = 0, cut = 0;
    // Steps over whole characters so the cut can't split a letter: a byte of 0xC0 or above starts
    // a two-byte one, which covers the Turkish letters used. "Çağrı " is 6 characters in 9 bytes.
    for (; cut < text.size() && chars < 2000; ++chars) cut += (static_cast<unsigned char>(text[cut]) >= 0xC0) ? 2 : 1;
    text.resize(cut);
    // One burst: when its last key was sent and when the field first held the whole text (the field
    // may be whole before the typist's thread has noted its last key).
    struct Burst {
        std::optional<steady::time_point> last_key, whole;
        std::string error;
        int frames = 0;
    };
    struct App : app::toolkit::Application {
        Burst* b = nullptr;
        const std::string* text = nullptr;
        std::string display;
        std::string field;
        std::thread typist;
        std::atomic<bool> typed{false};
        void logic(Gui& gui) override {
            if (!typist.joinable()) {
                gui.command(WindowCommand::FrontAndFocus);
                // Typing waits until the window has focus and a widget is active, or the first
                // keys would reach no field. It looks again every 10 ms.
                if (!gui.focused() || ImGui::GetActiveID() == 0) return gui.request_repaint_after(10ms);
                typist = std::thread([this, repaint = gui.repaint()] {
                    const auto st = dd::type_text(display, *text, dd::TypingPace{1ms, 1ms});
                    // last_key and error are plain fields, written before the atomic typed is set.
                    // The GUI thread reads them after seeing typed as true, and that order is what
                    // makes the hand-over sound.
                    b->last_key = steady::now();
                    if (!st) b->error = st.error().to_string();
                    typed = true;
                    (*repaint)();
                });
                return;
            }
            // Counts frames from the first one that finds text in the field up to and including
            // the one that finds it complete.
            if (!field.empty() && !b->whole) ++b->frames;
            // Both sizes are in bytes. ui() fills the field, so this sees what an earlier ui()
            // call left there.
            if (!b->whole && field.size() >= text->size()) b->whole = steady::now();
            // Done once both are known; a burst not whole 30 s after its last key is reported as such.
            if (typed && (b->whole || steady::now() - *b->last_key > 30s)) return gui.command(WindowCommand::Close);
            // Keeps frames coming when no input arrives, so the 30 s limit is still noticed.
            if (typed) gui.request_repaint_after(100ms);
        }
        void ui(Gui&) override {
            app::theme::central_panel("p", {}, [&] {
                // Asks for focus only while no widget is active; this produces the active id that
                // logic() waits for before typing.
                app::theme::text_input("field", field, {.focus = ImGui::GetActiveID() == 0, .flags = 0});
            });
        }
        bool persist_interface() const override { return false; }
        ~App() override {
            if (typist.joinable()) typist.join();
        }
    };
    std::vector<double> after_ms;
    int frames = 0;
    for (auto _ : state) {
        Burst burst;
        std::string seen;
        const auto st = app::toolkit::run_native(window(1280, 760), [&](Gui&) {
            app::theme::apply_style();
            auto a = std::make_unique<App>();
            a->b = &burst;
            a->text = &text;
            a->display = display.xvfb.display();
            return a;
        });
        if (!st) return state.SkipWithError(st.error().to_string().c_str());
        if (!burst.error.empty()) return state.SkipWithError(burst.error.c_str());
        if (!burst.whole || !burst.last_key) return state.SkipWithError("the burst never arrived whole");
        // The field can be whole before the typist notes its last key; a difference of -3 ms is
        // then recorded as 0.
        after_ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(*burst.whole - *burst.last_key).count()));
        // Overwritten each time, so the counter describes the last burst, while the delays are
        // kept for all of them.
        frames = burst.frames;
    }
    std::sort(after_ms.begin(), after_ms.end());
    state.counters["after_last_key_ms_max"] = after_ms.back();
    // With five iterations this is index 2, the middle value.
    state.counters["after_last_key_ms_median"] = after_ms[after_ms.size() / 2];
    state.counters["frames_last_burst"] = frames;
}
BENCHMARK(BM_TypedBurstReachesTheField)->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace
