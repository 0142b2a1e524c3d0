/*
 * Runs a host task on the shared runtime and stands in for the person in front of it. The
 * constructor wires an event and a command channel, starts run_host as a coroutine and then a pump
 * thread. The pump takes events from the task, sends consent answers back as commands, hands each
 * event to the caller's hook and moves it into the log. wait_registered() and password() read only
 * that log, so they never touch the channel. Shutdown has a fixed order: command, wait for the
 * task, stop flag, bell, join.
 */
#include "tools/demo/harness/host_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/host/host_task.hpp"
#include "tools/demo/harness/time_scale.hpp"

namespace tools::demo {

namespace host = core::host;

HostSide::HostSide(core::async::Runtime& runtime, HostSideOptions options)
    : options_(std::move(options)), wake_(std::make_shared<PumpBell>()) {
    // The repaint callback holds its own shared pointer to the bell instead of `this`, so a task
    // that outlives a timed-out stop() can still ring it after this object is gone.
    auto wake = wake_;
    auto [events, event_rx] = host::make_host_event_channel(core::async::make_repaint([wake] { wake->ring(); }));
    event_rx_ = std::move(event_rx);
    auto [tx, rx] = host::make_host_command_channel();
    commands_ = std::move(tx);

    host::HostConfig config;
    config.server = options_.server;
    config.key_path = options_.key_path;
    config.permanent_password = options_.permanent_password;
    host::HostRunOptions run_options;
    host::MediaOptions media;
    media.timings = options_.media_timings;
    // Assigned only when set, so an empty option does not overwrite the starter that MediaOptions
    // begins with.
    if (options_.start_capture) media.start_capture = options_.start_capture;
    run_options.media_session = host::host_media_session(media);
    done_ = boost::asio::co_spawn(runtime.executor(),
                                  host::run_host(std::move(config), std::move(events), std::move(rx), std::move(run_options)),
                                  boost::asio::use_future);
    // Started last, because the pump uses the event receiver, the command sender and the bell from
    // its first pass.
    pump_ = std::thread([this] { pump(); });
}

HostSide::~HostSide() { stop(); }

void HostSide::pump() {
    for (;;) {
        while (auto e = event_rx_.try_recv()) {
            // Answer as the user would, straight away.
            if (std::holds_alternative<host::event::IncomingRequest>(*e)) {
                // The answer is sent before the event reaches the hook or the log, so whoever
                // finds IncomingRequest in the log knows the answer has already gone out.
                commands_.send(host::command::ConsentAnswer{options_.allow_sessions});
            } else if (std::holds_alternative<host::event::RecordRequested>(*e)) {
                commands_.send(host::command::RecordConsent{options_.allow_recording});
            }
            // Must come before the move below, which empties `e`. A slow hook delays the log and
            // the answers to later requests.
            if (options_.on_event) options_.on_event(*e);
            log_.add(std::move(*e));
        }
        // Tested after the queue has been emptied, so a stop request does not cut a pass short.
        if (stop_pump_) return;
        // A ring that comes between the drain and this call is not lost, since the bell stays rung
        // until a wait clears it; the limit bounds the sleep when no ring comes.
        wake_->wait(std::chrono::milliseconds(50));
    }
}

// `from` counts events of every kind, not registrations. The timeout is passed on as written
// because the log scales it.
std::optional<HostSide::Registration> HostSide::wait_registered(std::chrono::milliseconds timeout, std::size_t from) const {
    auto r = log_.wait_for<host::event::Registered>(timeout, from);
    if (!r) return std::nullopt;
    return Registration{r->device_id, r->password};
}

// Goes through a copy of the log from oldest to newest and lets each match overwrite the last:
// Registered with "a", then Password with "b", gives "b". Empty when neither has been logged.
std::string HostSide::password() const {
    std::string out;
    for (const auto& e : log_.snapshot()) {
        if (const auto* r = std::get_if<host::event::Registered>(&e)) out = r->password;
        if (const auto* p = std::get_if<host::event::Password>(&e)) out = p->text;
    }
    return out;
}

// Must not be called from on_event, which runs on the pump thread joined here. Only the first call
// does the work, so the destructor can follow an explicit stop().
bool HostSide::stop(std::chrono::milliseconds timeout) {
    if (stopped_) return true;
    stopped_ = true;
    commands_.send(host::command::Shutdown{});
    // wait_task_end() takes its limit as given, so the scaling happens here: 10 s at a scale of 3
    // is 30 s.
    const bool ended = wait_task_end(done_, scaled(timeout));
    // Gives the task's last events to the log before the pump goes.
    stop_pump_ = true;
    // Rung after the flag is set, so a sleeping pump wakes at once and sees it.
    wake_->ring();
    if (pump_.joinable()) pump_.join();
    return ended;
}

namespace {

// The last branch takes every remaining alternative and needs a `text` member, so a new reason
// without one does not compile.
std::string reason_text(const host::SessionEndReason& r) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, host::end::Bye>) {
                return fmt::format("bye {}", core::net::wire_value(v.reason));
            } else if constexpr (std::is_same_v<T, host::end::Ended>) {
                return "ended";
            } else {
                return v.text;
            }
        },
        r);
}

// std::visit needs an overload for each alternative, so a new event kind must be added here too.
// Registered and Password leave the password itself out of the line.
struct DescribeHostEvent {
    std::string operator()(const host::event::Connecting&) const { return "Connecting"; }
    std::string operator()(const host::event::Registered& r) const { return "Registered " + r.device_id; }
    std::string operator()(const host::event::SignalError& s) const { return "SignalError " + s.text; }
    std::string operator()(const host::event::Password&) const { return "Password"; }
    std::string operator()(const host::event::IncomingRequest& r) const { return "IncomingRequest " + r.viewer_id; }
    std::string operator()(const host::event::ConsentClosed&) const { return "ConsentClosed"; }
    std::string operator()(const host::event::SessionStarted& s) const { return "SessionStarted " + s.viewer_id; }
    std::string operator()(const host::event::SessionEnded& s) const { return "SessionEnded " + reason_text(s.reason); }
    std::string operator()(const host::event::ClaimCode& c) const { return "ClaimCode " + c.code; }
    std::string operator()(const host::event::ServerError& s) const { return "ServerError " + s.text; }
    std::string operator()(const host::event::PasswordFixed& p) const { return fmt::format("PasswordFixed {}", p.fixed); }
    std::string operator()(const host::event::SupportQueued& s) const { return "SupportQueued " + s.team_name; }
    std::string operator()(const host::event::SupportClaimed& s) const { return "SupportClaimed " + s.by; }
    std::string operator()(const host::event::SupportFailed& s) const { return "SupportFailed " + s.text; }
    std::string operator()(const host::event::Chat& c) const { return "Chat " + c.text; }
    std::string operator()(const host::event::FileIncoming& f) const { return fmt::format("FileIncoming {} {}", f.name, f.size); }
    std::string operator()(const host::event::FileReceived& f) const { return "FileReceived " + f.path.string(); }
    std::string operator()(const host::event::FileRequested&) const { return "FileRequested"; }
    std::string operator()(const host::event::FileProgress& f) const {
        return fmt::format("FileProgress {} {}/{}", f.name, f.sent, f.total);
    }
    std::string operator()(const host::event::RecordRequested&) const { return "RecordRequested"; }
    std::string operator()(const host::event::RecordStopped&) const { return "RecordStopped"; }
    std::string operator()(const host::event::FileSent& f) const { return fmt::format("FileSent {} {}", f.ok, f.msg); }
    std::string operator()(const host::event::Log& l) const { return "Log " + l.text; }
};

}  // namespace

std::string describe(const host::HostEvent& e) { return std::visit(DescribeHostEvent{}, e); }

}  // namespace tools::demo
