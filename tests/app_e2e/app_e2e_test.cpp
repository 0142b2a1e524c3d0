// The desktop program end to end: the local signalling server in this process, tavrune-remote and
// a driver copy of the window as child processes, each on a private X server.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "app/instance.hpp"
#include "tests/app_e2e/child.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tools/signal-server/fixture.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace app_e2e {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kProgram = TAVRUNE_REMOTE_BIN;
const std::filesystem::path kDriver = TAVRUNE_DRIVER_BIN;

// What a copy printed and logged, and whether it still runs, for a CRED line that did not come.
std::string no_cred(Child& c, const std::string& seen, const std::filesystem::path& config) {
    const auto status = c.wait(std::chrono::milliseconds(0));
    return "no CRED line; the copy " + (status ? "ended with " + std::to_string(*status) : std::string("still runs")) +
           "; it printed:\n" + seen + "tavrune.log:\n" + testsupport::read_text(config / "tavrune.log");
}

// The driver's lines up to the one that starts with `prefix` (or its ENDED line), within the limit (scaled).
std::optional<std::string> read_until(Child& c, const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(limit);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = c.line(left);
        if (!line) return std::nullopt;
        std::fprintf(stderr, "[driver] %s\n", line->c_str());
        if (line->rfind(prefix, 0) == 0) return line;
        if (line->rfind("ENDED", 0) == 0) return line;
    }
}

// Polls `done` for up to `limit` (scaled); it is asked once more at the end.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Whether the copy of `key` holds `port`: it greets with its id there (asked with "PASS\n", so it
// stays as it is).
bool copy_greets(std::uint16_t port, const std::string& key) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ours = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const auto hello = app::read_greeting(fd, tools::demo::scaled(10s));
        const auto* g = std::get_if<app::Greeted>(&hello);
        ours = g && g->id == app::instance_id(key);
        ::send(fd, app::kPassMessage.data(), app::kPassMessage.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
    return ours;
}

// A copy in session 77 whose configuration folder (a new one under `dir`, named from `stem`) gives
// it an instance port it holds: its window and CRED line are up and it greets on the port. The
// port lies among the system's ephemeral ones, and another program may take it between the check
// and the copy's bind; the copy then runs without it, and another folder is tried.
struct HoldingCopy {
    std::unique_ptr<Child> child;
    std::filesystem::path config;
    std::uint16_t port = 0;
    std::string why_not;  // when no copy came up holding its port
};

class AppEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_x.ok());
        ASSERT_TRUE(server.start().has_value());
    }

    std::map<std::string, std::string> env_for(const std::string& display, const std::filesystem::path& config) {
        std::filesystem::create_directories(config);
        return {{"DISPLAY", display},
                {"TAVRUNE_CONFIG_DIR", config.string()},
                {"TAVRUNE_SERVER", server.url()},
                {"TAVRUNE_MACHINE_FILE", (dir / "machine.json").string()},
                {"TAVRUNE_USER_PROFILE", (dir / "profile").string()},
                {"TAVRUNE_UI_TEST", "1"},
                {"BIND_IP", "127.0.0.1"}};
    }

    // Defined below, beside the service-mode tests.
    HoldingCopy holding_copy(const std::string& stem, const std::vector<std::string>& args);

    testsupport::TempDir dir;
    testsupport::XvfbServer host_x{1280, 720};
    tools::signal_server::SignalServer server;
};

TEST_F(AppEndToEnd, FreshCopyPrintsItsCredentials) {
    Child copy(kProgram, {}, env_for(host_x.display(), dir / "fresh"));
    ASSERT_TRUE(copy.started());
    std::string seen;
    const auto cred = read_cred(copy, kStartLimit, seen);
    ASSERT_TRUE(cred) << no_cred(copy, seen, dir / "fresh");
    EXPECT_TRUE(std::regex_match(cred->password, std::regex(R"(\S{10})"))) << cred->password;
}

TEST_F(AppEndToEnd, SecondCopyOpensASessionToAnUnattendedCopy) {
    const auto host_config = dir / "host";
    const auto viewer_config = dir / "viewer";
    const std::string permanent = "kalıcı-parola-42";
    auto host_env = env_for(host_x.display(), host_config);
    ASSERT_EQ(run(kProgram, {"--set-unattended", permanent}, host_env, tools::demo::scaled(kStartLimit)),
              std::optional<int>(0));

    Child host(kProgram, {}, host_env);
    std::string seen;
    const auto cred = read_cred(host, kStartLimit, seen);
    ASSERT_TRUE(cred) << no_cred(host, seen, host_config);
    EXPECT_EQ(cred->password, permanent);

    // The idle window's cost, before anyone connects.
    std::this_thread::sleep_for(2s);
    const auto cpu_before = cpu_time(host.pid());
    std::this_thread::sleep_for(10s);
    const auto idle_cpu = cpu_time(host.pid()) - cpu_before;
    std::fprintf(stderr, "figure: idle host window CPU over 10 s: %lld ms, resident %ld KiB\n",
                 static_cast<long long>(idle_cpu.count()), resident_kib(host.pid()));

    testsupport::XvfbServer viewer_x{1280, 720};
    ASSERT_TRUE(viewer_x.ok());
    Child driver(kDriver, {"5", cred->id, cred->password}, env_for(viewer_x.display(), viewer_config));
    ASSERT_TRUE(driver.started());
    const auto host_log = [&] { return "host tavrune.log:\n" + testsupport::read_text(host_config / "tavrune.log"); };
    const auto connected = read_until(driver, "CONNECTED", kSessionLimit);
    ASSERT_TRUE(connected) << "the driver's session did not connect (its lines are above)\n" << host_log();
    ASSERT_EQ(*connected, "CONNECTED") << host_log();
    const auto picture = read_until(driver, "PICTURE", kSessionLimit);
    ASSERT_TRUE(picture) << "no picture in the driver's session\n" << host_log();
    EXPECT_EQ(*picture, "PICTURE 1280 720");
    const long rss = resident_kib(driver.pid());
    const auto timing = read_until(driver, "FRAME_US", kSessionLimit);
    ASSERT_TRUE(timing) << "the driver gave no frame times\n" << host_log();
    std::fprintf(stderr, "figure: one session, viewer window: %s, resident %ld KiB\n", timing->c_str(), rss);
    EXPECT_EQ(driver.wait(tools::demo::scaled(kStepLimit)), std::optional<int>(0)) << "the driver did not end by itself";

    // The viewer's history holds the session; the host's access log its start and end.
    const auto history = testsupport::read_text(viewer_config / "history.jsonl");
    EXPECT_NE(history.find(cred->id), std::string::npos) << history;
    EXPECT_TRUE(wait_for(
        [&] {
            const auto audit = testsupport::read_text(host_config / "audit.jsonl");
            return audit.find("\"allowed\"") != std::string::npos && audit.find("\"ended\"") != std::string::npos;
        },
        kStepLimit))
        << testsupport::read_text(host_config / "audit.jsonl");
}

// ---- Service mode under a window manager --------------------------------------------------------

struct XWindows {
    explicit XWindows(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {}
    ~XWindows() {
        if (dpy) XCloseDisplay(dpy);
    }
    XWindows(const XWindows&) = delete;
    XWindows& operator=(const XWindows&) = delete;

    // The client window whose WM_NAME is `title`, found through the window manager's list.
    std::optional<Window> find(const std::string& title) {
        const Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) != Success || !data)
            return std::nullopt;
        std::optional<Window> found;
        const auto* windows = reinterpret_cast<const Window*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(dpy, windows[i], &name) && name) {
                if (title == name) found = windows[i];
                XFree(name);
            }
        }
        XFree(data);
        return found;
    }

    // WM_STATE: 1 normal, 3 iconic; none when unset.
    std::optional<long> state(Window w) {
        const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XSync(dpy, False);
        if (XGetWindowProperty(dpy, w, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) !=
                Success ||
            !data || count == 0) {
            if (data) XFree(data);
            return std::nullopt;
        }
        const long s = reinterpret_cast<const long*>(data)[0];
        XFree(data);
        return s;
    }

    // What a title bar's close button sends.
    void request_close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &e);
        XFlush(dpy);
    }

    Display* dpy;
};

bool connect_once(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

HoldingCopy AppEndToEnd::holding_copy(const std::string& stem, const std::vector<std::string>& args) {
    HoldingCopy held;
    for (int i = 0; i < 200 && !held.child; ++i) {
        const auto config = dir / (stem + "-" + std::to_string(i));
        const std::string key = app::instance_key(77, config.string());
        const auto port = app::instance_port(key);
        if (!testsupport::loopback_port_free(port)) continue;
        auto env = env_for(host_x.display(), config);
        env["TAVRUNE_SESSION_ID"] = "77";
        auto child = std::make_unique<Child>(kProgram, args, env);
        std::string seen;
        if (!child->started() || !read_cred(*child, kStartLimit, seen)) {
            held.why_not = no_cred(*child, seen, config);
            return held;
        }
        if (!copy_greets(port, key)) {
            held.why_not += "port " + std::to_string(port) + " taken; tavrune.log:\n" +
                            testsupport::read_text(config / "tavrune.log");
            child->stop();
            continue;
        }
        held = {std::move(child), config, port, ""};
    }
    return held;
}

TEST_F(AppEndToEnd, ServiceCopyStaysMinimisedAndComesBackWhenAnotherCopyCalls) {
    const auto openbox_path = std::filesystem::path("/usr/bin/openbox");
    if (!std::filesystem::exists(openbox_path)) GTEST_SKIP() << "openbox is not installed";
    Child wm(openbox_path, {}, {{"DISPLAY", host_x.display()}});
    ASSERT_TRUE(wm.started());
    XWindows x(host_x.display());
    ASSERT_NE(x.dpy, nullptr);

    const HoldingCopy held = holding_copy("service", {"--service"});
    ASSERT_TRUE(held.child) << held.why_not;
    Child& copy = *held.child;
    const auto port = held.port;

    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = x.find("Tavrune Remote")).has_value(); }, kStartLimit))
        << "no \"Tavrune Remote\" window in the window manager's list";
    std::optional<long> state;
    const auto state_is = [&](long want) {
        state = x.state(*window);
        return state == want;
    };
    const auto seen_state = [&] { return state ? "WM_STATE " + std::to_string(*state) : std::string("no WM_STATE"); };
    EXPECT_TRUE(wait_for([&] { return state_is(3); }, kStepLimit)) << "not minimised at start: " << seen_state();

    // Shown by a second copy's connection, then a close request minimises it again.
    ASSERT_TRUE(connect_once(port));
    EXPECT_TRUE(wait_for([&] { return state_is(1); }, kStepLimit)) << "not restored: " << seen_state();
    x.request_close(*window);
    EXPECT_TRUE(wait_for([&] { return state_is(3); }, kStepLimit)) << "close did not minimise: " << seen_state();
    // Still there after the close: another call brings the same window back.
    EXPECT_FALSE(copy.wait(0ms)) << "the copy ended on a close request";
    ASSERT_TRUE(connect_once(port)) << "the copy stopped listening after a close request";
    EXPECT_TRUE(wait_for([&] { return state_is(1); }, kStepLimit)) << "not restored after the close: " << seen_state();
    EXPECT_FALSE(copy.wait(0ms)) << "the copy ended on a close request";
}

// The user's copy runs, minimised. The service's copy of the same session and folder gives way:
// it waits its 30 seconds and ends, and all that while the user's window stays where the user put
// it (a service pass is no start by the user). A second start by the user then brings it back.
TEST_F(AppEndToEnd, AServicePassLeavesTheUsersWindowAlone) {
    const auto openbox_path = std::filesystem::path("/usr/bin/openbox");
    if (!std::filesystem::exists(openbox_path)) GTEST_SKIP() << "openbox is not installed";
    Child wm(openbox_path, {}, {{"DISPLAY", host_x.display()}});
    ASSERT_TRUE(wm.started());
    XWindows x(host_x.display());
    ASSERT_NE(x.dpy, nullptr);

    const HoldingCopy users = holding_copy("user", {});
    ASSERT_TRUE(users.child) << users.why_not;
    std::optional<Window> window;
    ASSERT_TRUE(wait_for([&] { return (window = x.find("Tavrune Remote")).has_value(); }, kStartLimit))
        << "no \"Tavrune Remote\" window in the window manager's list";
    std::optional<long> state;
    const auto state_is = [&](long want) {
        state = x.state(*window);
        return state == want;
    };
    const auto seen_state = [&] { return state ? "WM_STATE " + std::to_string(*state) : std::string("no WM_STATE"); };
    ASSERT_TRUE(wait_for([&] { return state_is(1); }, kStepLimit)) << "not shown at start: " << seen_state();
    XIconifyWindow(x.dpy, *window, DefaultScreen(x.dpy));
    XFlush(x.dpy);
    ASSERT_TRUE(wait_for([&] { return state_is(3); }, kStepLimit)) << "not minimised: " << seen_state();

    auto env = env_for(host_x.display(), users.config);
    env["TAVRUNE_SESSION_ID"] = "77";
    const auto log = [&] { return testsupport::read_text(users.config / "tavrune.log"); };
    Child service(kProgram, {"--service"}, env);
    ASSERT_TRUE(service.started());
    int raised = 0;
    const auto started = std::chrono::steady_clock::now();
    std::optional<int> ended;
    while (!(ended = service.wait(50ms))) {
        if (!state_is(3)) ++raised;
        if (std::chrono::steady_clock::now() - started > tools::demo::scaled(kStartLimit)) break;
    }
    ASSERT_TRUE(ended) << "the service's copy did not end; tavrune.log:\n" << log();
    EXPECT_EQ(*ended, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30s) << "it gives way after its pause";
    EXPECT_EQ(raised, 0) << "the user's window left its minimised state during the pass: " << seen_state();
    EXPECT_NE(log().find("this one gives way"), std::string::npos) << log();
    EXPECT_FALSE(users.child->wait(0ms)) << "the user's copy ended";

    // What a second start by the user does (not elevated: the tests run as root, and an elevated
    // copy would take over): it connects and closes.
    ASSERT_TRUE(connect_once(users.port));
    EXPECT_TRUE(wait_for([&] { return state_is(1); }, kStepLimit)) << "not brought back: " << seen_state();
}

}  // namespace
}  // namespace app_e2e
