// The session view at 1920x1080 on a private Xvfb display (Mesa): the GUI thread's cost of one
// frame (take from the frame slot, texture update in place, view, render), and for a 30 fps
// stream the time from each frame's slot write to the end of the swap that shows it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/screens/session_window/session_view.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"
#include "app/toolkit/native.hpp"
#include "core/frame_slot.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using app::toolkit::Gui;
using app::toolkit::WindowCommand;
using steady = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

struct PrivateDisplay {
    testsupport::XvfbServer xvfb;
    testsupport::ScopedEnv env;
    PrivateDisplay() : xvfb(W, H) {
        if (xvfb.ok()) env.set("DISPLAY", xvfb.display());
    }
};

app::toolkit::WindowOptions window() {
    app::toolkit::WindowOptions o;
    o.title = o.app_name = "session-view-bench";
    o.width = W;
    o.height = H;
    return o;
}

app::SessionEntry entry_for_bench() {
    app::SessionEntry e;
    e.target_id = "123456789";
    e.handle.commands = core::async::make_channel<core::viewer::ViewerCommand>().first;
    e.handle.frame = core::make_frame_slot();
    e.status = app::session_status::Connected{};
    e.remote_size = {W, H};
    return e;
}

// What the session pump does with a taken frame: the texture made once, then updated in place.
void show_frame(Gui& gui, app::SessionEntry& e, const core::record::PictureUpdate& f) {
    e.remote_size = {f.width, f.height};
    const auto& pixels = f.patches.at(0).pixels;
    if (!e.texture) {
        if (auto t = gui.load_texture("remote-bench", static_cast<int>(f.width), static_cast<int>(f.height), pixels,
                                      app::toolkit::TextureFilter::Linear))
            e.texture = std::move(*t);
    } else {
        (void)gui.update_texture(*e.texture, static_cast<int>(f.width), static_cast<int>(f.height), pixels);
    }
}

void draw_view(Gui& gui, app::SessionEntry& e) {
    app::theme::central_panel("session_view", {.background = app::theme::palette::black},
                              [&] { app::session_ui::session_view(e, "Bench", gui, steady::now()); });
}

// One iteration = one frame of the loop with a new 1920x1080 picture in the slot.
void BM_SessionFrame1080p(benchmark::State& state) {
    PrivateDisplay display;
    if (!display.xvfb.ok()) return state.SkipWithError("no Xvfb");
    struct App : app::toolkit::Application {
        benchmark::State* state = nullptr;
        app::SessionEntry e = entry_for_bench();
        std::vector<std::uint8_t> spare = std::vector<std::uint8_t>(std::size_t{W} * H * 4, 90);
        std::uint8_t shade = 0;
        void logic(Gui& gui) override {
            if (!state->KeepRunning()) {
                gui.command(WindowCommand::Close);
                return;
            }
            // The decoder's write, kept outside the measured work as far as it can be: a buffer
            // moves in, the same buffer comes back out.
            spare[0] = ++shade;
            e.handle.frame->put(core::record::whole_update(core::record::RgbaFrame{std::move(spare), W, H}));
            if (auto f = e.handle.frame->take()) {
                show_frame(gui, e, *f);
                spare = std::move(f->patches.at(0).pixels);
            }
            gui.request_repaint();
        }
        void ui(Gui& gui) override { draw_view(gui, e); }
        void on_exit() override { e.texture.reset(); }
        bool persist_interface() const override { return false; }
    };
    const auto st = app::toolkit::run_native(window(), [&](Gui&) {
        auto a = std::make_unique<App>();
        a->state = &state;
        return a;
    });
    if (!st) state.SkipWithError(st.error().to_string().c_str());
}
BENCHMARK(BM_SessionFrame1080p)->Unit(benchmark::kMillisecond)->Iterations(200);

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// A 30 fps stream for 5 seconds: a feeder thread writes each frame into the slot (and rings the
// repaint on an empty slot, as the video sink does with FrameReady); the GUI takes it in the next
// frame. A frame counts as shown when the frame that drew it has swapped, read as the start of the
// frame after it (one is asked for at once).
void BM_SlotToSwap1080p30(benchmark::State& state) {
    PrivateDisplay display;
    if (!display.xvfb.ok()) return state.SkipWithError("no Xvfb");
    struct Shared {
        std::mutex m;
        std::vector<steady::time_point> written;  // by frame number
    };
    struct Results {
        std::vector<double> delays_ms, frame_ms;
        std::size_t written = 0;
    };
    struct App : app::toolkit::Application {
        Results* results = nullptr;
        std::shared_ptr<Shared> shared = std::make_shared<Shared>();
        app::SessionEntry e = entry_for_bench();
        std::thread feeder;
        std::atomic<bool> stop{false};
        std::optional<std::uint32_t> drawn;  // frame number drawn in the previous frame
        std::vector<double> delays_ms, frame_ms;
        steady::time_point last_logic{};
        steady::time_point end = steady::now() + 5s;
        explicit App(Gui& gui) {
            core::async::Repaint repaint = gui.repaint();
            feeder = std::thread([this, repaint, slot = e.handle.frame, shared = shared] {
                auto next = steady::now() + 200ms;
                for (std::uint32_t n = 0; !stop; ++n) {
                    std::this_thread::sleep_until(next);
                    next += 33333us;
                    std::vector<std::uint8_t> px(std::size_t{W} * H * 4, 70);
                    std::memcpy(px.data(), &n, sizeof n);  // the frame's stamp
                    {
                        std::lock_guard lock(shared->m);
                        shared->written.push_back(steady::now());
                    }
                    if (slot->put(core::record::whole_update(core::record::RgbaFrame{std::move(px), W, H})).wake && repaint)
                        (*repaint)();
                }
            });
        }
        ~App() override {
            stop = true;
            if (feeder.joinable()) feeder.join();
        }
        void logic(Gui& gui) override {
            const auto now = steady::now();
            if (drawn) {
                std::lock_guard lock(shared->m);
                delays_ms.push_back(std::chrono::duration<double, std::milli>(now - shared->written.at(*drawn)).count());
                drawn.reset();
            }
            if (last_logic != steady::time_point{})
                frame_ms.push_back(std::chrono::duration<double, std::milli>(now - last_logic).count());
            if (now > end) {
                gui.command(WindowCommand::Close);
                return;
            }
            if (auto f = e.handle.frame->take()) {
                std::uint32_t n = 0;
                std::memcpy(&n, f->patches.at(0).pixels.data(), sizeof n);
                show_frame(gui, e, *f);
                drawn = n;
                last_logic = now;
                gui.request_repaint();  // the next frame starts once this one has swapped
            } else {
                last_logic = {};
            }
        }
        void ui(Gui& gui) override { draw_view(gui, e); }
        void on_exit() override {
            stop = true;
            if (feeder.joinable()) feeder.join();
            e.texture.reset();
            results->delays_ms = delays_ms;
            results->frame_ms = frame_ms;
            std::lock_guard lock(shared->m);
            results->written = shared->written.size();
        }
        bool persist_interface() const override { return false; }
    };
    Results results;
    for (auto _ : state) {
        const auto st = app::toolkit::run_native(window(), [&](Gui& gui) {
            auto a = std::make_unique<App>(gui);
            a->results = &results;
            return a;
        });
        if (!st) return state.SkipWithError(st.error().to_string().c_str());
    }
    state.counters["frames_written"] = static_cast<double>(results.written);
    state.counters["frames_shown"] = static_cast<double>(results.delays_ms.size());
    state.counters["slot_to_swap_median_ms"] = percentile(results.delays_ms, 0.5);
    state.counters["slot_to_swap_p99_ms"] = percentile(results.delays_ms, 0.99);
    state.counters["gui_frame_median_ms"] = percentile(results.frame_ms, 0.5);
    state.counters["gui_frame_p99_ms"] = percentile(results.frame_ms, 0.99);
}
BENCHMARK(BM_SlotToSwap1080p30)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
