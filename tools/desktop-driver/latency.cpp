// Latency through the desktop program's real windows: a host copy of tavrune-remote on a private
// 1920x1080 X server showing the screen-content picture (a permanent password set with
// --set-unattended in its own folder, so no consent is asked), and a viewer copy on its own, larger
// X server, connected the way a person does it (the ID typed into the home page, the password into
// the partner dialog, by XTest and widget labels) and switched to "Gerçek boyut (1:1)". The viewer's
// screen is then read back with XGetImage over the stamp the content program draws at the
// picture's corner: the time from the stamp's drawing on the host's screen to its showing on the
// viewer's screen, per workload, beside the engine-only figures of tavrune-latency-probe and the
// CPU of both copies.
//
//   tavrune-desktop-latency [--seconds N] [--warmup N] [--workloads motion,typing]
//                           [--probe yes|no] [--shots DIR] [--attempts N] [--full-screen yes|no]
//                           [--samples DIR] [--keep yes|no] [--repeat N] [--engine-viewer yes|no]
//                           [--viewer-screen WxH] [--program PATH] [--picker yes|no]
//
// --repeat pools that many sessions per workload (the probe's engine-only rows pool as many); with
// --engine-viewer the window's sessions and the engine viewer's take turns, so both rows see the
// machine's load alike. --program runs another build of tavrune-remote (a before/after pair).
// --picker yes runs a window manager (openbox) on the viewer's screen and opens the file picker
// of "Dosya gönder" (zenity) before the samples, keeping it open over the window meanwhile: the
// picture must go on showing while another window has the focus.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "tools/demo/harness/child.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/demo/harness/xvfb.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/window_bench.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/latency-probe/proc_cpu.hpp"
#include "tools/latency-probe/stamp.hpp"
#include "tools/latency-probe/stats.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace demo = tools::demo;
namespace dd = tools::desktop_driver;
namespace lp = tools::latency_probe;
using namespace std::chrono_literals;
using namespace tools::desktop_driver::bench;

constexpr int kHostWidth = 1920, kHostHeight = 1080;

struct Args {
    double seconds = 20;
    double warmup = 3;
    std::vector<std::string> workloads = {"motion", "typing"};
    bool probe = true;
    bool full_screen = true;
    bool picker = false;
    int viewer_width = 2560, viewer_height = 1440;  // the viewer's X screen
    int attempts = 3;
    int repeat = 1;  // sessions per workload, pooled
    bool keep = false;
    // A row more per workload: the host copy with the engine's own viewer (tavrune-demo), which
    // tells the host's share from the viewer window's.
    bool engine_viewer = false;  // the copies' folders (logs, settings) stay for a look afterwards
    std::optional<fs::path> samples;  // one latency a line per workload, in the order seen
    fs::path shots = TAVRUNE_SCREENSHOT_DIR;
    fs::path program = TAVRUNE_REMOTE_BIN;
    fs::path content = TAVRUNE_SCREEN_CONTENT;
    fs::path probe_program = TAVRUNE_LATENCY_PROBE_BIN;
    fs::path demo_program = TAVRUNE_DEMO_BIN;
};

int usage() {
    std::fprintf(stderr,
                 "usage: tavrune-desktop-latency [--seconds N] [--warmup N] [--workloads motion,typing]\n"
                 "                               [--probe yes|no] [--shots DIR] [--attempts N] [--full-screen yes|no]\n"
                 "                               [--samples DIR] [--keep yes|no] [--repeat N] [--engine-viewer yes|no]\n"
                 "                               [--viewer-screen WxH] [--program PATH] [--picker yes|no]\n");
    return 2;
}

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        if (k == "--seconds") {
            const auto d = number(v, 1, 3600);
            if (!d) return std::nullopt;
            a.seconds = *d;
        } else if (k == "--warmup") {
            const auto d = number(v, 0, 600);
            if (!d) return std::nullopt;
            a.warmup = *d;
        } else if (k == "--workloads") {
            a.workloads = split(v, ',');
            for (const auto& w : a.workloads) {
                if (w != "motion" && w != "typing" && w != "static") return std::nullopt;
            }
            if (a.workloads.empty()) return std::nullopt;
        } else if (k == "--probe" || k == "--full-screen" || k == "--keep" || k == "--engine-viewer" || k == "--picker") {
            const auto b = yes_no(v);
            if (!b) return std::nullopt;
            (k == "--probe"           ? a.probe
             : k == "--keep"          ? a.keep
             : k == "--engine-viewer" ? a.engine_viewer
             : k == "--picker"        ? a.picker
                                      : a.full_screen) = *b;
        } else if (k == "--viewer-screen") {
            const auto x = v.find('x');
            if (x == std::string::npos) return std::nullopt;
            const auto w = number(v.substr(0, x), 640, 8192), h = number(v.substr(x + 1), 480, 8192);
            if (!w || !h) return std::nullopt;
            a.viewer_width = static_cast<int>(*w);
            a.viewer_height = static_cast<int>(*h);
        } else if (k == "--program") {
            a.program = fs::absolute(v);
        } else if (k == "--samples") {
            a.samples = fs::absolute(v);
        } else if (k == "--shots") {
            a.shots = fs::absolute(v);
        } else if (k == "--repeat") {
            const auto d = number(v, 1, 20);
            if (!d) return std::nullopt;
            a.repeat = static_cast<int>(*d);
        } else if (k == "--attempts") {
            const auto d = number(v, 1, 10);
            if (!d) return std::nullopt;
            a.attempts = static_cast<int>(*d);
        } else {
            return std::nullopt;
        }
    }
    return a;
}

struct Figures {
    lp::SessionRecord record;      // stamps, time and CPU seconds of both copies
    std::uint64_t polls = 0;
    std::uint64_t unreadable = 0;  // polls whose stamp did not decode (a torn or half-drawn picture)
    std::string path;              // the video path the viewer's log names
    std::string load;              // the machine's load average when the samples ended
    // The viewer's CPU seconds on its main (GUI) thread and on the rasteriser's threads.
    std::optional<double> viewer_gui_seconds, viewer_raster_seconds;
};

struct Cpu {
    std::optional<double> host, viewer;
    double viewer_gui = 0, viewer_raster = 0;
};

Cpu cpu_now(const Copy& host, const Copy& viewer) {
    Cpu c;
    if (auto v = lp::process_cpu_seconds(host.child->pid())) c.host = *v;
    // The viewer's decoder runs in a process of its own, a child of the viewer's.
    if (auto v = lp::process_cpu_seconds(viewer.child->pid())) c.viewer = *v + lp::children_cpu_seconds(viewer.child->pid());
    const auto threads = lp::thread_cpu_seconds(viewer.child->pid());
    for (const auto& t : threads) {
        if (t.tid == viewer.child->pid()) c.viewer_gui = t.seconds;
    }
    c.viewer_raster = lp::cpu_seconds_named(threads, "llvmpipe");
    return c;
}

// The viewer's file pickers (zenity, its children), ended by their ids.
void end_pickers(const Copy& viewer) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = read_file(e.path() / "stat");
        const auto open = stat.find(" ("), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        if (stat.substr(open + 2, close - open - 2) != "zenity") continue;
        if (std::atol(stat.c_str() + close + 4) != viewer.child->pid()) continue;
        ::kill(static_cast<pid_t>(std::atol(stat.c_str())), SIGTERM);
    }
}

// Polls the stamp's place on the viewer's screen for `seconds`; each new content frame counts
// once, at the first poll that shows it.
base::Result<Figures> sample(const Copy& host, const Copy& viewer, Where at, double seconds, const sigset_t& stops) {
    ScreenReader reader(viewer.display);
    if (!reader.ok()) return base::fail("the display {} cannot be opened", viewer.display);
    Figures f;
    const Cpu cpu0 = cpu_now(host, viewer);
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    StampPolls seen;
    const auto polled = poll_stamp(reader, at, end, seen, [&]() -> base::Result<void> {
        if (stop_requested(stops)) return base::fail("stopped");
        if (viewer.child->wait_exit(0ms) || host.child->wait_exit(0ms)) return base::fail("a copy ended during the run");
        return base::ok();
    });
    if (!polled) return std::unexpected(polled.error());
    f.record.log = std::move(seen.log);
    f.polls = seen.polls;
    f.unreadable = seen.unreadable;
    const Cpu cpu1 = cpu_now(host, viewer);
    f.record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (cpu0.host && cpu1.host) f.record.host_cpu_seconds = *cpu1.host - *cpu0.host;
    if (cpu0.viewer && cpu1.viewer) f.record.viewer_cpu_seconds = *cpu1.viewer - *cpu0.viewer;
    f.viewer_gui_seconds = cpu1.viewer_gui - cpu0.viewer_gui;
    f.viewer_raster_seconds = cpu1.viewer_raster - cpu0.viewer_raster;
    f.load = load_average();
    return f;
}

std::string video_path(const Copy& viewer) {
    // The viewer logs the fallback when it takes it; WebRTC otherwise.
    return viewer.log().find("relay (443 fallback) connected") != std::string::npos ? "relay" : "WebRTC";
}

// The sessions of one workload; a failed one ends the workload's series.
struct Series {
    std::string workload;
    std::vector<Figures> sessions;
    std::optional<base::Error> error;
};

std::vector<std::string> words(const std::string& line) { return split(line, ' '); }

// The host copy seen by the engine's own viewer, which reads the stamp from each decoded frame
// (as the probe does) and draws nothing.
base::Result<Figures> engine_viewer_sample(const Args& args, const Copy& host, const std::string& id,
                                           const std::string& password, const std::string& server, const fs::path& dir) {
    fs::create_directories(dir);
    auto viewer = demo::ChildProcess::spawn(
        args.demo_program, {"viewer", "--server", server, "--id", id, "--password", password, "--stamps", "--no-clipboard"},
        {{"DISPLAY", std::nullopt},
         {"BIND_IP", std::string("127.0.0.1")},
         {"TAVRUNE_CONFIG_DIR", dir.string()},
         {"TAVRUNE_USER_PROFILE", dir.string()}});
    if (!viewer) return std::unexpected(viewer.error());
    auto end = [&] {
        (*viewer)->write_line("quit");
        if (!(*viewer)->wait_exit(10s)) (*viewer)->kill(SIGTERM);
        (void)(*viewer)->wait_exit(5s);
    };
    if (!(*viewer)->wait_prefix("frame ", 40s)) {
        end();
        return base::fail("the engine's viewer decoded no frame within 40 s");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(args.warmup));
    const auto from = (*viewer)->line_count();
    const auto host0 = lp::process_cpu_seconds(host.child->pid());
    const auto viewer0 = lp::process_cpu_seconds((*viewer)->pid());
    const double decoder0 = lp::children_cpu_seconds((*viewer)->pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
    const auto host1 = lp::process_cpu_seconds(host.child->pid());
    const auto viewer1 = lp::process_cpu_seconds((*viewer)->pid());
    const double decoder1 = lp::children_cpu_seconds((*viewer)->pid());
    Figures f;
    f.record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.load = load_average();
    const auto lines = (*viewer)->lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto w = words(lines[i]);
        if (w.size() == 4 && w[0] == "stamp")
            f.record.log.seen(static_cast<std::uint32_t>(std::stoul(w[1])), std::stoull(w[2]), std::stoull(w[3]));
    }
    if (host0 && host1) f.record.host_cpu_seconds = *host1 - *host0;
    if (viewer0 && viewer1) f.record.viewer_cpu_seconds = *viewer1 - *viewer0 + decoder1 - decoder0;
    f.path = "WebRTC";
    end();
    return f;
}

// One workload: both servers, both copies, the connection, 1:1, the samples; everything ended by id.
base::Result<Figures> measure(const Args& args, const std::string& workload, const std::string& server,
                              const fs::path& dir, const sigset_t& stops, bool engine_viewer) {
    auto host_x = demo::Xvfb::start(kHostWidth, kHostHeight);
    if (!host_x) return std::unexpected(host_x.error());
    auto viewer_x = demo::Xvfb::start(args.viewer_width, args.viewer_height);
    if (!viewer_x) return std::unexpected(viewer_x.error());

    Copy host;
    const std::string password = fresh_password();
    base::Result<std::string> id = base::fail("no attempt");
    for (int attempt = 1; attempt <= args.attempts && !id; ++attempt) {
        host = Copy{"host", dir / fmt::format("host-{}", attempt), host_x->display(), nullptr};
        id = start_host(host, args.program, server, password);
        if (!id) {
            std::fprintf(stderr, "%s: host start %d: %s\n", workload.c_str(), attempt, id.error().to_string().c_str());
            host.show_log();
            host.stop();
        }
    }
    if (!id) return std::unexpected(id.error());
    // The picture goes above the host's own window: it is mapped after it.
    auto content = demo::ChildProcess::spawn(args.content, {workload}, {{"DISPLAY", host.display}});
    if (!content) {
        host.stop();
        return std::unexpected(content.error());
    }
    auto stop_content = [&] {
        (*content)->kill(SIGTERM);
        if (!(*content)->wait_exit(5s)) (*content)->kill(SIGKILL);
    };
    if (!(*content)->wait_prefix("READY", 15s)) {
        stop_content();
        host.stop();
        return base::fail("screen-content did not start");
    }
    if (engine_viewer) {
        auto f = engine_viewer_sample(args, host, *id, password, server, dir / "engine-viewer");
        if (!f) host.show_log();
        host.stop();
        stop_content();
        return f;
    }

    std::unique_ptr<demo::ChildProcess> window_manager;
    if (args.picker) {
        auto wm = demo::ChildProcess::spawn("/usr/bin/openbox", {"--sm-disable"}, {{"DISPLAY", viewer_x->display()}});
        for (int i = 0; wm && i < 100 && !dd::window_manager_running(viewer_x->display()); ++i)
            std::this_thread::sleep_for(100ms);
        if (!wm || !dd::window_manager_running(viewer_x->display())) {
            host.stop();
            stop_content();
            return base::fail("openbox did not start on the viewer's screen");
        }
        window_manager = std::move(*wm);
    }

    Copy viewer;
    base::Result<void> connected = base::fail("no attempt");
    for (int attempt = 1; attempt <= args.attempts && !connected; ++attempt) {
        viewer = Copy{"viewer", dir / fmt::format("viewer-{}", attempt), viewer_x->display(), nullptr};
        auto child = demo::ChildProcess::spawn(args.program, {}, copy_env(viewer, server));
        if (!child) {
            connected = std::unexpected(child.error());
            break;
        }
        viewer.child = std::move(*child);
        connected = connect(viewer, host, *id, password);
        if (!connected) {
            std::fprintf(stderr, "%s: connection attempt %d: %s\n", workload.c_str(), attempt,
                         connected.error().to_string().c_str());
            if (attempt == args.attempts) break;
            viewer.stop();
            std::this_thread::sleep_for(2s);
        }
    }
    auto fail_with_logs = [&](const base::Error& e) -> base::Result<Figures> {
        save_shot(viewer.display, args.shots / fmt::format("latency-{}-viewer-failed.png", workload));
        save_shot(host.display, args.shots / fmt::format("latency-{}-host-failed.png", workload));
        viewer.show_log();
        host.show_log();
        viewer.stop();
        host.stop();
        stop_content();
        return std::unexpected(e);
    };
    if (!connected) return fail_with_logs(connected.error());
    if (auto s = actual_size(viewer, args.full_screen); !s) return fail_with_logs(s.error());

    const auto at = wait_stamp(viewer.display, 30s);
    if (!at) return fail_with_logs(base::Error("the viewer's screen showed no readable stamp within 30 s"));
    std::printf("%s: the stamp is at (%d, %d) of the viewer's screen\n", workload.c_str(), at->x, at->y);
    std::fflush(stdout);
    if (args.picker) {
        if (auto s = click(viewer, "Dosya gönder"); !s) return fail_with_logs(s.error());
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(args.warmup));
    save_shot(viewer.display, args.shots / fmt::format("latency-{}-viewer-1to1{}.png", workload, args.picker ? "-picker" : ""));
    save_shot(host.display, args.shots / fmt::format("latency-{}-host.png", workload));

    auto f = sample(host, viewer, *at, args.seconds, stops);
    if (args.picker) end_pickers(viewer);
    if (!f) return fail_with_logs(f.error());
    f->path = video_path(viewer);
    viewer.stop();
    host.stop();
    stop_content();
    return f;
}

// One latency a line, the sessions one after another.
base::Result<void> write_samples(const fs::path& dir, const Series& s) {
    std::string text;
    for (const auto& f : s.sessions) {
        for (const double ms : f.record.log.latencies_ms()) text += fmt::format("{:.2f}\n", ms);
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string name = s.workload;
    std::replace(name.begin(), name.end(), ' ', '-');
    std::erase(name, ',');
    return base::write_file_atomic(dir / (name + ".txt"), text);
}

// The sessions pooled as the probe pools them, with each session's own median beside.
void print_row(const Series& s) {
    std::vector<lp::SessionRecord> records;
    std::uint64_t polls = 0, unreadable = 0;
    double seconds = 0;
    std::string medians, loads, path;
    double gui = 0, raster = 0;
    bool split = true;
    for (const auto& f : s.sessions) {
        split = split && f.viewer_gui_seconds && f.viewer_raster_seconds;
        gui += f.viewer_gui_seconds.value_or(0);
        raster += f.viewer_raster_seconds.value_or(0);
        records.push_back(f.record);
        polls += f.polls;
        unreadable += f.unreadable;
        seconds += f.record.seconds;
        const auto own = lp::figures(f.record.log, f.record.seconds, 0);
        medians += (medians.empty() ? "" : ", ") + lp::format_ms(own.median_ms);
        loads += (loads.empty() ? "" : ", ") + f.load;
        if (path.empty() || path == f.path) {
            path = f.path;
        } else {
            path = "mixed";
        }
    }
    const auto r = lp::pooled_figures(records);
    // The engine's viewer reads its own decoded frames: no screen is polled.
    const std::string poll_ms = polls ? fmt::format("{:.2f}", seconds * 1000.0 / static_cast<double>(polls)) : "-";
    const std::string bad = polls ? std::to_string(unreadable) : "-";
    const std::string threads = split && seconds > 0 ? fmt::format("{:.2f} / {:.2f}", gui / seconds, raster / seconds) : "-";
    std::printf("| %dx%d | %s | %s | %s / %s / %s | %s | %zu | %.1f | %llu | %.2f | %.2f | %s | %s | %s | %s |\n", kHostWidth,
                kHostHeight, s.workload.c_str(), path.c_str(), lp::format_ms(r.median_ms).c_str(),
                lp::format_ms(r.p95_ms).c_str(), lp::format_ms(r.p99_ms).c_str(), medians.c_str(), r.samples, r.content_fps,
                static_cast<unsigned long long>(r.skipped), r.host_cores, r.viewer_cores, threads.c_str(), poll_ms.c_str(),
                bad.c_str(), loads.c_str());
}

// The engine-only figures over the same workloads and size, from the probe itself.
int run_probe(const Args& args, const std::string& workloads) {
    if (!fs::exists(args.probe_program)) {
        std::fprintf(stderr, "no %s: the engine-only figures are left out\n", args.probe_program.c_str());
        return 1;
    }
    std::printf("\nEngine alone (tavrune-latency-probe, decoded frames in the viewer process):\n\n");
    std::fflush(stdout);
    const std::string secs = fmt::format("{}", args.seconds);
    const std::string warm = fmt::format("{}", args.warmup);
    auto probe = demo::ChildProcess::spawn(args.probe_program,
                                           {"--sizes", fmt::format("{}x{}", kHostWidth, kHostHeight), "--workloads",
                                            workloads, "--paths", "webrtc", "--seconds", secs, "--warmup", warm, "--repeat",
                                            std::to_string(args.repeat)},
                                           {});
    if (!probe) {
        std::fprintf(stderr, "probe: %s\n", probe.error().to_string().c_str());
        return 1;
    }
    (*probe)->on_line([](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    const auto limit = std::chrono::seconds(static_cast<long>((args.seconds + args.warmup + 60) * 3 * args.repeat));
    const auto code = (*probe)->wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!code) {
        (*probe)->kill(SIGTERM);
        (void)(*probe)->wait_exit(10s);
        std::fprintf(stderr, "the probe did not finish in time\n");
        return 1;
    }
    return *code == 0 ? 0 : 1;
}

int run(const Args& args) {
    const sigset_t stops = block_stop_signals();
    for (const auto& p : {args.program, args.content}) {
        if (!fs::exists(p)) return std::fprintf(stderr, "missing %s\n", p.c_str()), 1;
    }
    const fs::path work = make_temp_dir("tavrune-desktop-latency");
    if (work.empty()) return std::fprintf(stderr, "no temporary folder\n"), 1;
    int failures = 0;
    {
        tools::signal_server::SignalServer server;
        if (auto s = server.start(); !s) {
            std::fprintf(stderr, "signalling server: %s\n", s.error().to_string().c_str());
            return 1;
        }
        std::printf("%u processors, load average %s at the start\n", std::thread::hardware_concurrency(),
                    load_average().c_str());
        std::vector<Series> runs;
        bool stopped = false;
        // Per workload the window's row and the engine viewer's; their sessions take turns.
        for (const auto& w : args.workloads) {
            std::vector<Series> rows{Series{w, {}, std::nullopt}};
            if (args.engine_viewer) rows.push_back(Series{w + ", engine viewer", {}, std::nullopt});
            for (int k = 1; k <= args.repeat && !stopped; ++k) {
                for (std::size_t kind = 0; kind < rows.size() && !stopped; ++kind) {
                    Series& series = rows[kind];
                    if (series.error) continue;
                    const bool engine = kind == 1;
                    std::printf("%s: session %d of %d, %s...\n", series.workload.c_str(), k, args.repeat,
                                engine ? "the engine's viewer" : "connecting through the windows");
                    std::fflush(stdout);
                    auto f = measure(args, w, server.url(), work / fmt::format("{}-{}{}", w, k, engine ? "-engine" : ""),
                                     stops, engine);
                    if (f) {
                        series.sessions.push_back(std::move(*f));
                    } else {
                        series.error = f.error();
                        ++failures;
                        std::fprintf(stderr, "%s: %s\n", series.workload.c_str(), f.error().to_string().c_str());
                    }
                    stopped = stop_requested(stops);
                }
            }
            for (auto& r : rows) runs.push_back(std::move(r));
            if (stopped) break;
        }
        std::printf("\nThrough the windows (host stamp drawn -> seen on the viewer's screen by XGetImage; viewer screen "
                    "%dx%d, its window at 1:1, %s):\n\n",
                    args.viewer_width, args.viewer_height, args.full_screen ? "full screen" : "not full screen");
        std::printf("| host screen | workload | path | latency median / p95 / p99 (ms) | session medians | samples | content fps seen | skipped | host cores | viewer cores (process + decoder) | viewer GUI thread / rasteriser cores | poll ms | unreadable polls | load average at the end |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (const auto& r : runs) {
            // The sessions before a failed one still count.
            if (r.error) {
                std::printf("| %dx%d | %s | failed after %zu session(s): %s |\n", kHostWidth, kHostHeight,
                            r.workload.c_str(), r.sessions.size(), r.error->to_string().c_str());
            }
            if (r.sessions.empty()) continue;
            print_row(r);
            if (args.samples) {
                if (auto w = write_samples(*args.samples, r); !w)
                    std::fprintf(stderr, "samples: %s\n", w.error().to_string().c_str());
            }
        }
        std::fflush(stdout);
    }
    if (args.probe) {
        std::string list;
        for (const auto& w : args.workloads) list += (list.empty() ? "" : ",") + w;
        failures += run_probe(args, list);
    }
    keep_or_remove(work, args.keep);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) return usage();
    return run(*args);
}
