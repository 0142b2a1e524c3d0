#pragma once
// The service body: control handler, the once-a-second loop that keeps the host running in the
// target session, and adoption of a disconnected remote session.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "winsvc/dispatcher.hpp"
#include "winsvc/launch.hpp"
#include "winsvc/sessions.hpp"

namespace winsvc {

// Unbounded: the handler's send never blocks; the loop is its only reader.
class StopChannel {
public:
    void send();
    enum class Wait { Message, Timeout };
    Wait wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t pending_ = 0;
};

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                      StopChannel* context);

// What the loop does to the host; the real one launches processes, tests use fakes.
class HostControl {
public:
    virtual ~HostControl() = default;
    virtual Result<HostChild> launch(std::uint32_t target) = 0;
    virtual void kill(HostChild& child) = 0;
    virtual HostProcessState poll(const HostChild& child) = 0;
};

class ProcessHostControl final : public HostControl {
public:
    ProcessHostControl(SessionSource& sessions, LaunchOptions options = {}) : sessions_(sessions), options_(options) {}
    Result<HostChild> launch(std::uint32_t target) override { return launch_host(target, sessions_, options_); }
    void kill(HostChild& child) override { kill_host(child, options_); }
    HostProcessState poll(const HostChild& child) override { return poll_host_process(child); }

private:
    SessionSource& sessions_;
    LaunchOptions options_;
};

class ProgramRunner {
public:
    virtual ~ProgramRunner() = default;
    // Runs and waits; the outcome is not used.
    virtual void run(const std::string& program, const std::vector<std::string>& args) = 0;
};

class ExecProgramRunner final : public ProgramRunner {
public:
    explicit ExecProgramRunner(std::chrono::milliseconds timeout = std::chrono::seconds(60)) : timeout_(timeout) {}
    void run(const std::string& program, const std::vector<std::string>& args) override;

private:
    std::chrono::milliseconds timeout_;
};

// SystemRoot (absolute; else the built-in folder), "System32", "tscon.exe".
std::optional<std::string> session_mover_path();
void adopt_disconnected_session(SessionSource& sessions, ProgramRunner& runner);

struct LoopDeps {
    SessionSource& sessions;
    HostControl& host;
    std::function<void()> adopt;
    std::chrono::milliseconds pass_interval{1000};
};

class ServiceLoop {
public:
    explicit ServiceLoop(LoopDeps deps) : deps_(std::move(deps)) {}
    void run_pass();
    // Passes until a stop message arrives; the host stays held for stop_host.
    void run(StopChannel& stop);
    void stop_host();
    const std::optional<HostChild>& host() const { return host_; }
    std::uint32_t passes() const { return passes_; }

private:
    LoopDeps deps_;
    std::optional<HostChild> host_;
    std::uint32_t passes_ = 0;
};

struct ServiceDeps {
    SessionSource& sessions;
    HostControl& host;
    std::function<void()> adopt;
    std::function<void()> start_listener;
    std::chrono::milliseconds pass_interval{1000};
};

void run_service(std::vector<std::string> args, ServiceHost& host, const ServiceDeps& deps);

}  // namespace winsvc
