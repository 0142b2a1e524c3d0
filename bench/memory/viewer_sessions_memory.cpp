// Memory of the technician's program over many sessions, through its real window: a host copy of
// tavrune-remote on a private Xvfb showing the moving test picture (a permanent password set with
// --set-unattended, so no consent), and one viewer copy on its own Xvfb that opens a session the
// way a person does (the ID on the home page the first time, its recent card after that, the
// password in the partner dialog), waits until the picture shows and has streamed a while, ends it
// with "Bağlantıyı kes" and waits for the home page; again and again. After each ended session the
// viewer's memory from /proc: resident (and of it anonymous, shared), threads, mappings.
//
//   viewer-sessions-memory [--sessions N] [--paths webrtc,relay] [--host-size WxH] [--stream S]
//                          [--settle S] [--program PATH] [--keep yes|no]
//
// Each path has a viewer copy of its own; the relay path's copy switches to the relay at once
// (TAVRUNE_FORCE_WS_FALLBACK).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tools/demo/harness/child.hpp"
#include "tools/demo/harness/test_picture.hpp"
#include "tools/demo/harness/xvfb.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/window_bench.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace demo = tools::demo;
namespace dd = tools::desktop_driver;
using namespace std::chrono_literals;
using namespace tools::desktop_driver::bench;

constexpr int kViewerWidth = 1600, kViewerHeight = 1000;

struct Args {
    int sessions = 30;
    std::vector<std::string> paths = {"webrtc", "relay"};
    int host_width = 1920, host_height = 1080;
    double stream = 3;  // seconds of picture per session once it shows
    double settle = 2;  // seconds after the home page is back, before the figures are read
    bool keep = false;
    fs::path program = TAVRUNE_REMOTE_BIN;
};

int usage() {
    std::fprintf(stderr,
                 "usage: viewer-sessions-memory [--sessions N] [--paths webrtc,relay] [--host-size WxH] [--stream S]\n"
                 "                              [--settle S] [--program PATH] [--keep yes|no]\n");
    return 2;
}

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        if (k == "--sessions") {
            const auto n = number(v, 1, 500);
            if (!n) return std::nullopt;
            a.sessions = static_cast<int>(*n);
        } else if (k == "--paths") {
            a.paths = split(v, ',');
            if (a.paths.empty()) return std::nullopt;
            for (const auto& p : a.paths)
                if (p != "webrtc" && p != "relay") return std::nullopt;
        } else if (k == "--host-size") {
            const auto parts = split(v, 'x');
            if (parts.size() != 2) return std::nullopt;
            const auto w = number(parts[0], 320, 3840);
            const auto h = number(parts[1], 240, 2160);
            if (!w || !h) return std::nullopt;
            a.host_width = static_cast<int>(*w);
            a.host_height = static_cast<int>(*h);
        } else if (k == "--stream" || k == "--settle") {
            const auto d = number(v, 0, 600);
            if (!d) return std::nullopt;
            (k == "--stream" ? a.stream : a.settle) = *d;
        } else if (k == "--program") {
            a.program = fs::absolute(v);
        } else if (k == "--keep") {
            const auto b = yes_no(v);
            if (!b) return std::nullopt;
            a.keep = *b;
        } else {
            return std::nullopt;
        }
    }
    return a;
}

// What /proc says of the viewer copy after a session.
struct Figures {
    double rss_mib = 0, anon_mib = 0, shmem_mib = 0;
    int threads = 0;
    int mappings = 0;
    int children = 0;  // decoder processes still there
};

std::optional<double> status_mib(const std::string& status, const std::string& key) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(key)) continue;
        std::istringstream f(line.substr(key.size()));
        double kib = 0;
        if (f >> kib) return kib / 1024;
    }
    return std::nullopt;
}

int count_lines(const fs::path& p) {
    std::ifstream in(p);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

int children_of(pid_t pid) {
    const std::string text = read_file(fmt::format("/proc/{}/task/{}/children", pid, pid));
    std::istringstream in(text);
    int n = 0;
    for (std::string id; in >> id;) ++n;
    return n;
}

std::optional<Figures> figures_of(pid_t pid) {
    const std::string status = read_file(fmt::format("/proc/{}/status", pid));
    const auto rss = status_mib(status, "VmRSS:");
    if (!rss) return std::nullopt;
    Figures f;
    f.rss_mib = *rss;
    f.anon_mib = status_mib(status, "RssAnon:").value_or(0);
    f.shmem_mib = status_mib(status, "RssShmem:").value_or(0);
    f.threads = static_cast<int>(status_mib(status, "Threads:").value_or(0) * 1024);
    f.mappings = count_lines(fmt::format("/proc/{}/maps", pid));
    f.children = children_of(pid);
    return f;
}

// The test picture's bars across the middle of the viewer's screen: the picture is shown.
bool picture_shown(const std::string& display) {
    auto shot = dd::screenshot(display);
    if (!shot) return false;
    const auto& f = *shot;
    const std::size_t y = f.height / 2;
    int seen = 0;
    for (const auto& bar : demo::kBarColours) {
        int run = 0, best = 0;
        for (std::size_t x = 0; x < f.width; ++x) {
            const std::uint8_t* p = &f.pixels[(y * f.width + x) * 4];
            const bool near = std::abs(p[0] - bar.r) < 40 && std::abs(p[1] - bar.g) < 40 && std::abs(p[2] - bar.b) < 40;
            run = near ? run + 1 : 0;
            best = std::max(best, run);
        }
        if (best >= 20) ++seen;
    }
    return seen >= 6;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

bool has_label(const Copy& c, const std::string& label) {
    for (const auto& it : dd::read_items(c.items()))
        if (it.label == label || it.id == label) return true;
    return false;
}

// Back on the home page: the connect card is there and the session's bar is gone. The items file
// is written as a frame starts, so the pointer's nudges draw frames meanwhile.
bool wait_home(const Copy& viewer, std::chrono::milliseconds limit) {
    int nudge = 0;
    return wait_until(
        [&] {
            (void)dd::nudge_pointer(viewer.display, 700 + nudge++ % 2, 500);
            return has_label(viewer, "connect-id") && !has_label(viewer, "Bağlantıyı kes");
        },
        limit);
}

// Lines of the host copy's log that say one of its sessions ended.
int host_sessions_ended(const Copy& host) {
    const std::string log = host.log();
    int n = 0;
    for (std::size_t at = log.find("session ended"); at != std::string::npos; at = log.find("session ended", at + 1)) ++n;
    return n;
}

base::Result<void> open_session(const Copy& viewer, const Copy& host, const std::string& id,
                                const std::string& password, bool first) {
    if (first) return connect(viewer, host, id, password);
    if (auto s = click(viewer, fmt::format("recent:{}", id), 20s); !s) return s;
    if (auto s = click(viewer, "partner-password"); !s) return s;
    std::this_thread::sleep_for(500ms);
    if (auto s = dd::type_ascii(viewer.display, password); !s) return s;
    if (auto s = click(viewer, "Bağlan##partner"); !s) return s;
    if (!dd::wait_item(viewer.display, kTitle, viewer.items(), "Diğer", 40s))
        return base::fail("the session's top bar did not appear within 40 s");
    std::this_thread::sleep_for(2s);
    return base::ok();
}

struct PathRun {
    std::string path;
    std::optional<Figures> home;  // before the first session
    std::vector<Figures> after;   // after each ended session
    std::optional<std::string> error;
    std::string load_start, load_end;
};

PathRun run_path(const Args& args, const std::string& path, Copy& host, const std::string& host_id,
                 const std::string& password, const std::string& server, const fs::path& dir, const sigset_t& stops) {
    PathRun run;
    run.path = path;
    run.load_start = load_average();
    auto x = demo::Xvfb::start(kViewerWidth, kViewerHeight);
    if (!x) {
        run.error = x.error().to_string();
        return run;
    }
    Copy viewer{"viewer", dir / ("viewer-" + path), x->display(), nullptr};
    auto env = copy_env(viewer, server);
    static const std::string kForced = "1";
    if (path == "relay") env.insert_or_assign("TAVRUNE_FORCE_WS_FALLBACK", kForced);
    auto fail = [&](const std::string& what) {
        run.error = what;
        save_shot(viewer.display, dir / fmt::format("{}-failed.png", path));
        viewer.show_log();
        host.show_log();
        viewer.stop();
        return run;
    };
    auto child = demo::ChildProcess::spawn(args.program, {}, env);
    if (!child) return fail(child.error().to_string());
    viewer.child = std::move(*child);
    if (!wait_settled(viewer, "connect-id", 30s)) return fail("the viewer's home page did not appear");
    std::this_thread::sleep_for(std::chrono::duration<double>(args.settle));
    run.home = figures_of(viewer.child->pid());

    for (int n = 1; n <= args.sessions; ++n) {
        if (stop_requested(stops)) return fail("stopped");
        const int ended_before = host_sessions_ended(host);
        if (auto s = open_session(viewer, host, host_id, password, n == 1); !s)
            return fail(fmt::format("session {}: {}", n, s.error().to_string()));
        if (!wait_until([&] { return picture_shown(viewer.display); }, 30s))
            return fail(fmt::format("session {}: the picture did not show within 30 s", n));
        std::this_thread::sleep_for(std::chrono::duration<double>(args.stream));
        if (auto s = click(viewer, "Bağlantıyı kes"); !s) return fail(fmt::format("session {}: {}", n, s.error().to_string()));
        if (!wait_home(viewer, 30s)) return fail(fmt::format("session {}: the home page did not come back", n));
        // The host takes a new session only once it has seen this one end.
        if (!wait_until([&] { return host_sessions_ended(host) > ended_before; }, 30s))
            return fail(fmt::format("session {}: the host did not see the session end", n));
        std::this_thread::sleep_for(std::chrono::duration<double>(args.settle));
        auto f = figures_of(viewer.child->pid());
        if (!f) return fail("the viewer copy is gone");
        run.after.push_back(*f);
        std::printf("%s, after session %d: %.1f MiB resident (%.1f anonymous, %.1f shared), %d threads, %d mappings, "
                    "%d child processes\n",
                    path.c_str(), n, f->rss_mib, f->anon_mib, f->shmem_mib, f->threads, f->mappings, f->children);
        std::fflush(stdout);
    }
    save_shot(viewer.display, dir / fmt::format("{}-end.png", path));
    run.load_end = load_average();
    viewer.stop();
    return run;
}

// The least-squares slope of resident memory over sessions from..to (1-based, inclusive).
double slope(const std::vector<Figures>& after, int from, int to) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = from; i <= to && i <= static_cast<int>(after.size()); ++i) {
        const double x = i, y = after[static_cast<std::size_t>(i - 1)].rss_mib;
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

void print(const Args& args, const std::vector<PathRun>& runs) {
    std::printf("\nThe host at %dx%d (moving test picture), the viewer's screen %dx%d, its window at its own size, the "
                "picture fitted; %.0f s of picture per session; figures %.0f s after the home page is back:\n\n",
                args.host_width, args.host_height, kViewerWidth, kViewerHeight, args.stream, args.settle);
    std::vector<int> marks = {1, 2, 3, 4, 5, 10, 15, 20, 25, 30, 40, 50, 75, 100};
    for (const auto& r : runs) {
        std::printf("%s (load average %s at the start, %s at the end)\n", r.path.c_str(), r.load_start.c_str(),
                    r.load_end.c_str());
        if (r.error) std::printf("failed: %s\n", r.error->c_str());
        std::printf("| after session | resident MiB | anonymous | shared | threads | mappings |\n|---|---|---|---|---|---|\n");
        if (r.home)
            std::printf("| 0 (home page) | %.1f | %.1f | %.1f | %d | %d |\n", r.home->rss_mib, r.home->anon_mib,
                        r.home->shmem_mib, r.home->threads, r.home->mappings);
        for (const int m : marks) {
            if (m > static_cast<int>(r.after.size())) break;
            const auto& f = r.after[static_cast<std::size_t>(m - 1)];
            std::printf("| %d | %.1f | %.1f | %.1f | %d | %d |\n", m, f.rss_mib, f.anon_mib, f.shmem_mib, f.threads,
                        f.mappings);
        }
        const int n = static_cast<int>(r.after.size());
        if (n >= 10)
            std::printf("growth per session: %.2f MiB over sessions 1-5, %.2f MiB over sessions 5-%d\n\n",
                        slope(r.after, 1, 5), slope(r.after, 5, n), n);
        else
            std::printf("\n");
    }
    std::fflush(stdout);
}

int run(const Args& args) {
    const sigset_t stops = block_stop_signals();
    if (!fs::exists(args.program)) return std::fprintf(stderr, "missing %s\n", args.program.c_str()), 1;
    const fs::path work = make_temp_dir("tavrune-viewer-memory");
    if (work.empty()) return std::fprintf(stderr, "no temporary folder\n"), 1;
    tools::signal_server::SignalServer server;
    if (auto s = server.start(); !s)
        return std::fprintf(stderr, "signalling server: %s\n", s.error().to_string().c_str()), 1;
    std::printf("%u processors, load average %s at the start\n", std::thread::hardware_concurrency(),
                load_average().c_str());
    std::fflush(stdout);

    auto host_x = demo::Xvfb::start(args.host_width, args.host_height);
    if (!host_x) return std::fprintf(stderr, "host: %s\n", host_x.error().to_string().c_str()), 1;
    const std::string password = fresh_password();
    Copy host{"host", work / "host", host_x->display(), nullptr};
    auto id = start_host(host, args.program, server.url(), password);
    if (!id) {
        std::fprintf(stderr, "host: %s\n", id.error().to_string().c_str());
        host.show_log();
        return 1;
    }
    // Mapped after the host's own window, so it lies above it.
    auto picture = demo::TestPicture::start(host.display, true);
    if (!picture) return std::fprintf(stderr, "test picture: %s\n", picture.error().to_string().c_str()), 1;

    std::vector<PathRun> runs;
    int failures = 0;
    for (const auto& path : args.paths) {
        runs.push_back(run_path(args, path, host, *id, password, server.url(), work, stops));
        if (runs.back().error) ++failures;
        if (stop_requested(stops)) break;
    }
    picture->reset();
    host.stop();
    server.stop();
    print(args, runs);
    keep_or_remove(work, args.keep);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) return usage();
    return run(*args);
}
