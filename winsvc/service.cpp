/*
 * Keeps one host process running in the chosen session until the service is told to stop.
 * run_service registers a handler that turns stop and shutdown controls into messages on a
 * StopChannel, reports Running, and then lends its thread to ServiceLoop. The loop's timed wait on
 * that channel is both its pass timer and its stop signal. Between waits, a pass compares the held
 * host with the current target session and replaces it when they no longer match.
 */
#include "winsvc/service.hpp"

#include <cstdlib>
#include <memory>

#include "winsvc/config.hpp"
#include "winsvc/constants.hpp"
#include "winsvc/files.hpp"
#include "winsvc/process.hpp"

namespace winsvc {

// Messages are counted, so one sent before the loop starts waiting is kept, and two sends satisfy
// two waits.
void StopChannel::send() {
    {
        const std::lock_guard lock(mu_);
        ++pending_;
    }
    cv_.notify_all();
}

StopChannel::Wait StopChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping and again at the deadline, so a pending message wins
    // over an expired deadline and a spurious wakeup does not end the wait.
    if (!cv_.wait_until(lock, deadline, [&] { return pending_ > 0; })) return Wait::Timeout;
    --pending_;
    return Wait::Message;
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t /*event_type*/, void* /*event_data*/,
                                      StopChannel* context) {
    switch (control) {
        case kControlStop:
        case kControlShutdown:
            // Only queues the message and returns; the shutdown itself happens on the loop's
            // thread. With a null context the control is still acknowledged.
            if (context) context->send();
            return kNoError;
        case kControlInterrogate: return kNoError;
        default: return kErrorCallNotImplemented;
    }
}

void ExecProgramRunner::run(const std::string& program, const std::vector<std::string>& args) {
    (void)run_and_wait(program, args, timeout_);
}

std::optional<std::string> session_mover_path() {
    const char* v = std::getenv("SystemRoot");
    // An unset variable selects the default, while one set to an empty string stays empty and is
    // rejected below.
    const std::string root = v ? std::string(v) : std::string(kSystemRootDefault);
    // Only an absolute program is ever run.
    if (root.empty() || root.front() != '/') return std::nullopt;
    return (std::filesystem::path(root) / "System32" / "tscon.exe").string();
}

void adopt_disconnected_session(SessionSource& sessions, ProgramRunner& runner) {
    auto text = read_file(config_path());
    if (!text) return;
    auto cfg = parse_config(*text);
    if (!cfg || !cfg->adopt_rdp) return;
    const std::uint32_t console = sessions.active_console_session();
    auto list = sessions.enumerate_sessions();
    if (!list) return;
    // This scan has to finish before the next one starts: a signed-in user active on the console
    // anywhere in the list rules out moving another session there.
    for (const auto& s : *list) {
        if (s.id == console && s.state == SessionState::Active && session_has_user(sessions, console)) return;
    }
    for (const auto& s : *list) {
        if (s.id != 0 && s.state == SessionState::Disconnected && session_has_user(sessions, s.id)) {
            // At most one session is moved per call, the first match in list order. The return
            // applies even when there is no usable program path.
            if (const auto program = session_mover_path()) runner.run(*program, {std::to_string(s.id), "/dest:console"});
            return;
        }
    }
}

void ServiceLoop::run_pass() {
    ++passes_;
    // The count is raised first, so adoption runs on passes 3, 6, 9 and so on, ahead of the target
    // choice, which then reads the sessions afresh.
    if (passes_ % 3 == 0 && deps_.adopt) deps_.adopt();
    const std::uint32_t target = choose_target_session(deps_.sessions);
    if (target == kNoSession) return;
    if (host_) {
        if (deps_.host.poll(*host_) == HostProcessState::Running && host_->session == target) return;
        // Reached when the host has ended or sits in another session. The old one is killed and
        // dropped before the launch, so a failed launch leaves host_ empty and the next pass tries
        // again.
        deps_.host.kill(*host_);
        host_.reset();
    }
    // A failed launch is retried on the next pass without a report.
    if (auto child = deps_.host.launch(target)) host_ = std::move(*child);
}

void ServiceLoop::run(StopChannel& stop) {
    for (;;) {
        // Taken anew after each pass, so a slow pass delays the next one instead of causing a
        // burst. The first pass comes one interval after the start.
        const auto deadline = std::chrono::steady_clock::now() + deps_.pass_interval;
        if (stop.wait_until(deadline) == StopChannel::Wait::Message) return;
        run_pass();
    }
}

void ServiceLoop::stop_host() {
    if (host_) {
        deps_.host.kill(*host_);
        host_.reset();
    }
}

void run_service(std::vector<std::string> /*args*/, ServiceHost& host, const ServiceDeps& deps) {
    // Shared with the handler, which the dispatcher may still call until STOPPED is reported.
    auto stop = std::make_shared<StopChannel>();
    auto registered = host.register_handler(kServiceName, [stop](std::uint32_t control, std::uint32_t event_type,
                                                                 void* event_data) {
        return service_control_handler(control, event_type, event_data, stop.get());
    });
    if (!registered) return;
    ServiceStatusReport running;
    running.state = ServiceState::Running;
    running.controls_accepted = kAcceptStop | kAcceptShutdown;
    if (!host.set_status(running)) return;
    if (deps.start_listener) deps.start_listener();

    ServiceLoop loop(LoopDeps{deps.sessions, deps.host, deps.adopt, deps.pass_interval});
    loop.run(*stop);
    // The loop returns with its host still held, so it must be killed here, before the final
    // status is reported.
    loop.stop_host();
    (void)host.set_status(ServiceStatusReport{});
}

}  // namespace winsvc
