/*
 * Builds a session in stages that depend on each other: the constructor prepares directories and
 * environment, start_host brings up the server and host and keeps the device ID and password, and
 * start_viewer hands these to a child process. The viewer is followed through the lines it prints,
 * which wait_first_frame and ask_viewer search by prefix. A start or first-frame step that fails
 * returns false and leaves its reason in `error`.
 */
#include "tests/e2e/session/session_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/host/media_session.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace e2e {

std::filesystem::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry is skipped, so the current directory is not searched for it.
        if (dir.empty()) continue;
        const auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The environment is changed here, before start_host, because the host reads it from this same
// process; the viewer gets its own values at spawn.
Session::Session(Path path, HostScreen screen) : path_(path), host_x_(screen.width, screen.height) {
    std::filesystem::create_directories(dir_ / "host-config");
    std::filesystem::create_directories(dir_ / "host-profile");
    std::filesystem::create_directories(dir_ / "viewer-config");
    std::filesystem::create_directories(dir_ / "viewer-profile");
    // The host runs here: its capture, input and clipboard use this process's display.
    env_.set("DISPLAY", host_x_.display())
        .set("TAVRUNE_CONFIG_DIR", (dir_ / "host-config").string())
        .set("TAVRUNE_USER_PROFILE", (dir_ / "host-profile").string())
        .set("BIND_IP", "127.0.0.1")  // loopback candidates only, on both sides
        .unset("TAVRUNE_FORCE_WS_FALLBACK");
}

// The order matters: the viewer leaves while host and server still run, and the host goes before
// the runtime it was given by reference. The null checks cover a start_host that stopped halfway;
// the displays and directory are members and outlast this body.
Session::~Session() {
    viewer_.reset();  // closes its input: the viewer disconnects and exits
    if (host_) host_->stop();
    host_.reset();
    runtime_.reset();
    if (server_) server_->stop();
}

bool Session::start_host() {
    if (!host_x_.ok() || !viewer_x_.ok()) {
        error = "Xvfb did not start";
        return false;
    }
    auto picture = tools::demo::TestPicture::start(host_x_.display(), true);
    if (!picture) {
        error = picture.error().to_string();
        return false;
    }
    picture_ = std::move(*picture);
    server_ = std::make_unique<tools::signal_server::SignalServer>();
    if (auto st = server_->start(); !st) {
        error = st.error().to_string();
        return false;
    }
    // Created before the host, which runs on it.
    runtime_ = std::make_unique<core::async::Runtime>();
    tools::demo::HostSideOptions options;
    options.server = server_->url();
    options.key_path = dir_ / "host-config" / "host.key";
    // Scaled for tests: a vanished viewer is noticed within seconds.
    options.media_timings.disconnected_limit = 2s;
    options.media_timings.viewer_silence = 3s;
    options.start_capture = capture;
    // What each side did goes to the test's log, for the reader of a failure.
    options.on_event = [](const core::host::HostEvent& e) {
        // Log events are left out, so the test's output shows just the other host events.
        if (!std::holds_alternative<core::host::event::Log>(e)) std::fprintf(stderr, "[host] %s\n", tools::demo::describe(e).c_str());
    };
    host_ = std::make_unique<tools::demo::HostSide>(*runtime_, options);
    auto reg = host_->wait_registered(15s);
    if (!reg) {
        error = "the host did not register";
        return false;
    }
    device_id_ = reg->device_id;
    password_ = reg->password;
    return true;
}

// Needs a successful start_host, which supplies the server's URL, the device ID and the default
// password. A password passed in replaces the host's own, so a test can try a wrong one.
bool Session::start_viewer(const std::optional<std::string>& password) {
    tools::demo::EnvChanges env = {
        {"DISPLAY", viewer_x_.display()},
        {"TAVRUNE_CONFIG_DIR", (dir_ / "viewer-config").string()},
        {"TAVRUNE_USER_PROFILE", (dir_ / "viewer-profile").string()},
        {"TAVRUNE_FORCE_WS_FALLBACK", path_ == Path::Relay ? std::optional<std::string>("1") : std::nullopt},
    };
    std::vector<std::string> args = {"viewer", "--server", server_->url(), "--id", device_id_, "--password",
                                     password.value_or(password_)};
    args.insert(args.end(), viewer_args.begin(), viewer_args.end());
    auto child = tools::demo::ChildProcess::spawn(TAVRUNE_DEMO_BIN, args, env);
    if (!child) {
        error = child.error().to_string();
        return false;
    }
    viewer_ = std::move(*child);
    viewer_->on_line([](const std::string& l) { std::fprintf(stderr, "[viewer] %s\n", l.c_str()); });
    return true;
}

bool Session::wait_first_frame(std::chrono::milliseconds timeout) {
    if (!viewer_->wait_prefix("frame ", timeout)) {
        error = "no frame; the viewer said:";
        // The viewer's whole output goes into the message, since it may tell why no picture came.
        for (const auto& l : viewer_->lines()) error += "\n  " + l;
        return false;
    }
    return true;
}

std::optional<std::string> Session::ask_viewer(const std::string& line, const std::string& prefix,
                                               std::chrono::milliseconds timeout) {
    // The count is taken before the command is written: a quick reply is still found, and an older
    // line with the same prefix, such as one from an earlier snapshot, is not mistaken for it.
    const auto from = viewer_->line_count();
    if (!viewer_->write_line(line)) return std::nullopt;
    return viewer_->wait_prefix(prefix, timeout, from);
}

// Each call opens and closes its own connection, so it can be polled. The result is in root window
// coordinates (rx, ry); it is empty when the display can't be opened or the pointer is not on the
// default screen.
std::optional<std::pair<int, int>> pointer_on(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    Window root_ret = 0, child_ret = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const bool ok = XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child_ret, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(d);
    if (!ok) return std::nullopt;
    return std::make_pair(rx, ry);
}

}  // namespace e2e
