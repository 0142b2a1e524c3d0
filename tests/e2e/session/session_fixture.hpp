#pragma once
// One real session for a test: signalling server, host (in this process, on a private Xvfb with
// the moving test picture) and the viewer child with its own display and profile.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/child.hpp"
#include "tools/demo/harness/host_side.hpp"
#include "tools/demo/harness/test_picture.hpp"
#include "tools/signal-server/fixture.hpp"

namespace e2e {

using namespace std::chrono_literals;

enum class Path { WebRtc, Relay };

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 360;

// The absolute path of a program found on PATH; empty when there is none.
std::filesystem::path find_program(const std::string& name);

// The size the host's X server starts at: the largest its screen can take later.
struct HostScreen {
    int width = kWidth;
    int height = kHeight;
};

class Session {
public:
    explicit Session(Path path, HostScreen screen = {});
    ~Session();

    // Server and host up, registered; false with a message in `error`.
    bool start_host();
    // The viewer child connecting with `password` (the host's own when none).
    bool start_viewer(const std::optional<std::string>& password = std::nullopt);
    // Waits until the viewer has decoded a frame.
    bool wait_first_frame(std::chrono::milliseconds timeout = 20s);

    tools::signal_server::SignalServer& server() { return *server_; }
    tools::demo::HostSide& host() { return *host_; }
    tools::demo::ChildProcess& viewer() { return *viewer_; }
    const std::string& host_display() const { return host_x_.display(); }
    const std::string& viewer_display() const { return viewer_x_.display(); }
    const std::filesystem::path& root() const { return dir_.path(); }
    const std::string& device_id() const { return device_id_; }
    const std::string& first_password() const { return password_; }
    std::string error;
    // Set before start_host: what the host sends instead of its screen.
    core::host::CaptureStarter capture;
    // Set before start_viewer: more arguments for the viewer child (tavrune-demo viewer).
    std::vector<std::string> viewer_args;

    // Sends a command line to the viewer and waits for a line starting with `prefix` after it.
    std::optional<std::string> ask_viewer(const std::string& line, const std::string& prefix,
                                          std::chrono::milliseconds timeout = 10s);

private:
    Path path_;
    testsupport::TempDir dir_;
    testsupport::XvfbServer host_x_;
    testsupport::XvfbServer viewer_x_{320, 240};
    testsupport::ScopedEnv env_;
    std::unique_ptr<tools::demo::TestPicture> picture_;
    std::unique_ptr<tools::signal_server::SignalServer> server_;
    std::unique_ptr<core::async::Runtime> runtime_;
    std::unique_ptr<tools::demo::HostSide> host_;
    std::unique_ptr<tools::demo::ChildProcess> viewer_;
    std::string device_id_;
    std::string password_;
};

// The host display's pointer position.
std::optional<std::pair<int, int>> pointer_on(const std::string& display);

}  // namespace e2e
