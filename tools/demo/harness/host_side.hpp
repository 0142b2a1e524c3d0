#pragma once
// The host of a local session: run_host on the runtime with a consent side that answers like a
// user who always agrees (the connection and, when enabled, recording).
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/host/host_events.hpp"
#include "core/host/media_session.hpp"
#include "tools/demo/harness/event_log.hpp"
#include "tools/demo/harness/pump_bell.hpp"

namespace tools::demo {

struct HostSideOptions {
    std::string server;              // signalling server address
    std::filesystem::path key_path;  // host.key
    std::optional<std::string> permanent_password;
    bool allow_sessions = true;   // the answer to IncomingRequest
    bool allow_recording = true;  // the answer to RecordRequested
    core::host::MediaTimings media_timings{};
    // What the host sends as its screen; empty: the real capture of its display.
    core::host::CaptureStarter start_capture;
    // Called on the pump thread for every event, before it is logged.
    std::function<void(const core::host::HostEvent&)> on_event;
};

class HostSide {
public:
    HostSide(core::async::Runtime& runtime, HostSideOptions options);
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;
    ~HostSide();  // stop()

    struct Registration {
        std::string device_id;
        std::string password;
    };
    // The first Registered after event position `from`.
    std::optional<Registration> wait_registered(std::chrono::milliseconds timeout, std::size_t from = 0) const;
    // The password on display: the newest of Registered and Password.
    std::string password() const;

    void send(core::host::HostCommand command) const { commands_.send(std::move(command)); }
    const EventLog<core::host::HostEvent>& events() const { return log_; }

    // Shutdown, then waits for the task's end; false when it did not end within `timeout`.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void pump();

    HostSideOptions options_;
    core::host::HostCommandSender commands_;
    core::host::HostEventReceiver event_rx_;
    std::shared_ptr<PumpBell> wake_;
    EventLog<core::host::HostEvent> log_;
    std::future<void> done_;
    std::atomic<bool> stop_pump_{false};
    bool stopped_ = false;
    std::thread pump_;
};

// A short human-readable line for an event ("SessionEnded", "Chat hello", ...).
std::string describe(const core::host::HostEvent& e);

}  // namespace tools::demo
