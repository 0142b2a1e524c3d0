// The demo on the desktop program itself: the local signalling server, a host copy of
// tavrune-remote on a private Xvfb showing a moving picture (a permanent password set with
// --set-unattended in its own folder, so no consent is asked), and a viewer. The host copy's own
// window stays behind the picture, as a customer's would behind a full-screen video, so that the
// viewer sees motion. The run ends with one line that says what it did.
//
// With a usable DISPLAY the viewer copy opens on it and the demo prints the host's ID and password
// for the user to type; it never sends input to the user's desktop. Without one the viewer runs on
// a second private Xvfb, opens the session by itself and a PNG of its screen is written each second.
// Ctrl+C or --seconds ends everything.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "tools/demo/harness/child.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/demo/harness/test_picture.hpp"
#include "tools/demo/harness/xvfb.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace demo = tools::demo;
using namespace std::chrono_literals;

struct Args {
    double seconds = 0;
    fs::path snapshots = "demo-snapshots";
    fs::path program = TAVRUNE_REMOTE_BIN;
    fs::path viewer_driver = TAVRUNE_APP_DRIVER_BIN;
    bool own_display = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: tavrune-desktop-demo [--seconds N] [--snapshots DIR] [--xvfb] [--program PATH]\n"
                 "Without a usable DISPLAY (or with --xvfb) the viewer runs on its own Xvfb and writes\n"
                 "a PNG of its window each second into DIR.\n");
    return 2;
}

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        const bool has_value = i + 1 < argc;
        if (k == "--seconds" && has_value) {
            char* end = nullptr;
            a.seconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || a.seconds < 0) return std::nullopt;
        } else if (k == "--snapshots" && has_value) {
            a.snapshots = argv[++i];
        } else if (k == "--program" && has_value) {
            a.program = fs::absolute(argv[++i]);
        } else if (k == "--xvfb") {
            a.own_display = true;
        } else {
            return std::nullopt;
        }
    }
    return a;
}

sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

bool stop_signal_within(const sigset_t& set, std::chrono::milliseconds wait) {
    timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
    return sigtimedwait(&set, nullptr, &ts) > 0;
}

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "tavrune-desktop-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// Ten characters the user can type on any layout.
std::string fresh_password() {
    static const char letters[] = "abcdefghjkmnpqrstuvwxyz23456789";
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string p;
    for (int i = 0; i < 10; ++i) p += letters[pick(rd)];
    return p;
}

demo::EnvChanges copy_env(const std::string& display, const fs::path& folder, const std::string& server) {
    fs::create_directories(folder / "profile");
    return {{"DISPLAY", display},
            {"TAVRUNE_CONFIG_DIR", (folder / "config").string()},
            {"TAVRUNE_USER_PROFILE", (folder / "profile").string()},
            {"TAVRUNE_MACHINE_FILE", (folder / "machine.json").string()},
            {"TAVRUNE_SERVER", server},
            {"BIND_IP", base::env_var("BIND_IP").value_or("127.0.0.1")}};
}

// Whether a snapshot shows the host's picture: enough of its yellow and cyan bars, colours the
// program's own screens never use.
bool shows_bars(const core::record::RgbaFrame& f) {
    std::size_t yellow = 0, cyan = 0;
    for (std::size_t i = 0; i + 3 < f.pixels.size(); i += 4 * 7) {
        const int r = f.pixels[i], g = f.pixels[i + 1], b = f.pixels[i + 2];
        if (r > 200 && g > 200 && b < 60) ++yellow;
        if (r < 60 && g > 200 && b > 200) ++cyan;
    }
    const std::size_t enough = f.pixels.size() / 4 / 7 / 100;  // 1 % of the samples each
    return yellow > enough && cyan > enough;
}

// What the viewer's screen showed over the run.
struct Watch {
    int snapshots = 0;
    int with_picture = 0;
    int moved = 0;  // snapshots with the picture that differ from the one before
    std::optional<core::record::RgbaFrame> last;

    void add(core::record::RgbaFrame f) {
        ++snapshots;
        if (!shows_bars(f)) {
            last.reset();
            return;
        }
        ++with_picture;
        if (last && last->pixels != f.pixels) ++moved;
        last = std::move(f);
    }
};

void show_log(const fs::path& folder) {
    const auto log = folder / "config" / "tavrune.log";
    if (auto f = std::fopen(log.c_str(), "r")) {
        std::fprintf(stderr, "---- %s\n", log.c_str());
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, f)) std::fwrite(buf, 1, n, stderr);
        std::fclose(f);
    }
}

int run(const Args& args) {
    const sigset_t stops = block_stop_signals();
    const fs::path work = make_temp_dir();
    if (work.empty()) return std::fprintf(stderr, "no temporary folder\n"), 1;

    tools::signal_server::SignalServer server;
    if (auto s = server.start(); !s) return std::fprintf(stderr, "signalling server: %s\n", s.error().to_string().c_str()), 1;

    auto host_x = demo::Xvfb::start(1280, 720);
    if (!host_x) return std::fprintf(stderr, "host display: %s\n", host_x.error().to_string().c_str()), 1;
    auto picture = demo::TestPicture::start(host_x->display(), true);
    if (!picture) return std::fprintf(stderr, "test picture: %s\n", picture.error().to_string().c_str()), 1;

    auto host_env = copy_env(host_x->display(), work / "host", server.url());
    // The copy prints its ID and password as a CRED line only in test mode.
    host_env.emplace("TAVRUNE_UI_TEST", std::string("1"));
    const std::string password = fresh_password();
    {
        auto set = demo::ChildProcess::spawn(args.program, {"--set-unattended", password}, host_env);
        if (!set || (*set)->wait_exit(20s) != std::optional<int>(0)) {
            std::fprintf(stderr, "tavrune-remote --set-unattended failed\n");
            show_log(work / "host");
            return 1;
        }
    }
    auto host = demo::ChildProcess::spawn(args.program, {}, host_env);
    if (!host) return std::fprintf(stderr, "host copy: %s\n", host.error().to_string().c_str()), 1;
    const auto cred = (*host)->wait_prefix("CRED ", 20s);
    static const std::regex cred_re(R"(CRED ([0-9]{9}) (\S+))");
    std::smatch m;
    if (!cred || !std::regex_match(*cred, m, cred_re)) {
        std::fprintf(stderr, "the host copy printed no CRED line within 20 s\n");
        show_log(work / "host");
        return 1;
    }
    const std::string id = m[1];

    // The copy's window opens over the picture; the picture goes back on top once it is there.
    const bool host_window = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!tools::desktop_driver::window_origin(host_x->display(), "Tavrune Remote")) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }();
    if (!host_window) {
        std::fprintf(stderr, "the host copy showed no window within 20 s\n");
        show_log(work / "host");
        return 1;
    }
    (*picture)->raise();

    const std::string user_display = base::env_var("DISPLAY").value_or("");
    const bool on_user_display = !args.own_display && !user_display.empty() && demo::display_usable(user_display);
    std::optional<demo::Xvfb> viewer_x;
    std::unique_ptr<demo::ChildProcess> viewer;
    if (on_user_display) {
        auto v = demo::ChildProcess::spawn(args.program, {}, copy_env(user_display, work / "viewer", server.url()));
        if (!v) return std::fprintf(stderr, "viewer copy: %s\n", v.error().to_string().c_str()), 1;
        viewer = std::move(*v);
        std::printf("Tavrune Remote is open on %s. Type the partner's ID and password:\n  ID:     %s\n  Parola: %s\n",
                    user_display.c_str(), id.c_str(), password.c_str());
    } else {
        if (!fs::exists(args.viewer_driver))
            return std::fprintf(stderr, "no usable display and no %s to open the session\n",
                                args.viewer_driver.c_str()),
                   1;
        auto x = demo::Xvfb::start(1280, 760);
        if (!x) return std::fprintf(stderr, "viewer display: %s\n", x.error().to_string().c_str()), 1;
        viewer_x.emplace(std::move(*x));
        // The program's own window opens the session on its first frame and keeps it for the run.
        const long linger = args.seconds > 0 ? static_cast<long>(args.seconds) + 60 : 86400;
        auto v = demo::ChildProcess::spawn(args.viewer_driver, {std::to_string(linger), id, password},
                                           copy_env(viewer_x->display(), work / "viewer", server.url()));
        if (!v) return std::fprintf(stderr, "viewer window: %s\n", v.error().to_string().c_str()), 1;
        viewer = std::move(*v);
        fs::create_directories(args.snapshots);
        std::printf("Host %s on %s, viewer on %s; snapshots in %s\n", id.c_str(), host_x->display().c_str(),
                    viewer_x->display().c_str(), args.snapshots.c_str());
    }
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    int tick = 0;
    int code = 0;
    Watch watch;
    std::string end = "stopped";
    for (;;) {
        if (stop_signal_within(stops, 1s)) break;
        ++tick;
        // The host's window may come up again (a restore, a dialog): the picture stays on top.
        (*picture)->raise();
        if (viewer->wait_exit(0ms)) {
            std::printf("the viewer window has closed\n");
            end = "the viewer window closed";
            break;
        }
        if (viewer_x) {
            if (auto shot = tools::desktop_driver::screenshot(viewer_x->display())) {
                if (auto w = demo::write_png(args.snapshots / fmt::format("viewer-{:04}.png", tick), *shot); !w) {
                    std::fprintf(stderr, "snapshot: %s\n", w.error().to_string().c_str());
                    code = 1;
                    end = "a snapshot could not be written";
                    break;
                }
                watch.add(std::move(*shot));
            }
            if (auto line = viewer->wait_prefix("ENDED", 0ms)) {
                std::fprintf(stderr, "the session ended: %s\n", line->c_str());
                show_log(work / "viewer");
                code = 1;
                end = "the session ended early";
                break;
            }
        }
        if (args.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(args.seconds)) {
            end = "time was up";
            break;
        }
    }
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Each copy is ended by its own id; the destructors wait and reap.
    viewer->kill(SIGTERM);
    (*host)->kill(SIGTERM);
    (void)viewer->wait_exit(10s);
    (void)(*host)->wait_exit(10s);
    std::error_code ec;
    fs::remove_all(work, ec);
    if (viewer_x) {
        std::printf("demo: %lld s, host %s and a viewer on displays of their own; %d snapshots in %s, the host's "
                    "picture on %d of them, moving on %d; ended because %s\n",
                    static_cast<long long>(ran.count()), id.c_str(), watch.snapshots, args.snapshots.c_str(),
                    watch.with_picture, watch.moved, end.c_str());
    } else {
        std::printf("demo: %lld s, host %s on %s with its moving picture, viewer on %s; ended because %s\n",
                    static_cast<long long>(ran.count()), id.c_str(), host_x->display().c_str(), user_display.c_str(),
                    end.c_str());
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) return usage();
    return run(*args);
}
