/*
 * Plays the partners of the host task for a test: the GUI, the media session and a remote viewer.
 * HostRun starts run_host with the sender taken from EventLog, keeps the command sender and reads
 * the task's end from a future. Host events queue in EventLog's receiver, and the repaint callback
 * wakes the test through a shared mutex and condition variable. The stub media session records its
 * arguments in a MediaProbe that the test holds too. For a viewer, request, confirm and
 * host_confirm_verifies go in that order, with Attempt carrying the session ID and key between
 * them.
 */
#include "tests/host/host_harness.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proto/relay/mac.hpp"

namespace hosttest {

using namespace asio::experimental::awaitable_operators;
namespace host = core::host;
namespace net = core::net;

EventLog::EventLog() : wake_(std::make_shared<Wake>()) {
    // The callback shares ownership of Wake and does not capture `this`, so a repaint that fires
    // after the log is gone still finds a live mutex and counter.
    auto wake = wake_;
    auto [tx, rx] = host::make_host_event_channel(core::async::make_repaint([wake] {
        {
            std::lock_guard l(wake->m);
            ++wake->repaints;
        }
        // Notified after the lock is released, so the woken reader does not run straight into a
        // held mutex.
        wake->cv.notify_all();
    }));
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

// Moves the sender out, so it is good for one call; HostRun's constructor makes that call.
host::HostEventSender EventLog::take_sender() { return std::move(tx_); }

// Looks in the queue before the clock, so a zero timeout still returns an event that is already
// there. With 50 ms and no event it waits about 20, 20 and 10 ms, then gives up.
std::optional<HostEvent> EventLog::next(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock l(wake_->m);
    for (;;) {
        if (auto e = rx_.try_recv()) return e;
        // Short waits: an event is queued before its repaint, but we may look in between.
        if (wake_->cv.wait_until(l, std::min(end, std::chrono::steady_clock::now() + 20ms)) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= end) {
            // One last look after the deadline, for an event queued during the final slice.
            if (auto e = rx_.try_recv()) return e;
            return std::nullopt;
        }
    }
}

// Stays for the whole window even when events arrive early, which is what lets a test show that
// nothing more came.
std::vector<HostEvent> EventLog::collect(std::chrono::milliseconds window) {
    std::vector<HostEvent> out;
    const auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
        // The cast cuts to whole milliseconds: with 0.6 ms left this is 0 and the loop ends, and
        // the drain below picks up what is queued by then.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        if (auto e = next(left)) out.push_back(std::move(*e));
    }
    while (auto e = rx_.try_recv()) out.push_back(std::move(*e));
    return out;
}

// Counts callbacks, not events read, and takes the mutex because the callback may run on another
// thread.
std::size_t EventLog::repaints() const {
    std::lock_guard l(wake_->m);
    return wake_->repaints;
}

void EventLog::close() { rx_.close(); }

namespace {

// An exact overload wins over the template at the end, which answers "other" for the remaining
// alternatives so that std::visit compiles. Registered and Password omit the password, so two
// events that differ only there read the same.
struct Describe {
    std::string operator()(const host::event::Connecting&) const { return "Connecting"; }
    std::string operator()(const host::event::Registered& r) const { return "Registered(" + r.device_id + ")"; }
    std::string operator()(const host::event::SignalError& s) const { return "SignalError(" + s.text + ")"; }
    std::string operator()(const host::event::Password&) const { return "Password"; }
    std::string operator()(const host::event::IncomingRequest& r) const { return "IncomingRequest(" + r.viewer_id + ")"; }
    std::string operator()(const host::event::ConsentClosed&) const { return "ConsentClosed"; }
    std::string operator()(const host::event::SessionStarted&) const { return "SessionStarted"; }
    std::string operator()(const host::event::SessionEnded&) const { return "SessionEnded"; }
    std::string operator()(const host::event::ClaimCode& c) const { return "ClaimCode(" + c.code + ")"; }
    std::string operator()(const host::event::ServerError& s) const { return "ServerError(" + s.text + ")"; }
    std::string operator()(const host::event::PasswordFixed& p) const { return fmt::format("PasswordFixed({})", p.fixed); }
    std::string operator()(const host::event::SupportQueued& s) const { return "SupportQueued(" + s.team_name + ")"; }
    std::string operator()(const host::event::SupportClaimed& s) const { return "SupportClaimed(" + s.by + ")"; }
    std::string operator()(const host::event::SupportFailed& s) const { return "SupportFailed(" + s.text + ")"; }
    std::string operator()(const host::event::Log& s) const { return "Log(" + s.text + ")"; }
    template <class E>
    std::string operator()(const E&) const {
        return "other";
    }
};

}  // namespace

std::string describe(const HostEvent& e) { return std::visit(Describe{}, e); }

std::string describe(const std::vector<HostEvent>& events) {
    std::string out;
    // The separator depends on what is already in `out`: two events give "[Connecting,
    // Registered(123456789)]", none give "[]".
    for (const auto& e : events) out += (out.empty() ? "" : ", ") + describe(e);
    return "[" + out + "]";
}

namespace {

// Takes its arguments by value because the coroutine frame must own them: the caller's copies may
// be gone when it resumes.
asio::awaitable<host::MediaSessionResult> serve_media(std::shared_ptr<MediaProbe> probe, host::MediaSessionArgs args) {
    std::optional<host::MediaSessionResult> preset;
    {
        // The lock ends with this block, before the first co_await; a mutex must not stay held
        // across a suspension, which may resume on another thread.
        std::lock_guard l(probe->m);
        probe->calls.push_back(MediaCall{args.session_id, args.viewer_id, args.session_key,
                                         args.state.password_is_permanent()});
        preset = probe->result;
    }
    // Returned before SessionStarted is posted, so a test with a preset result sees no event from
    // the session itself.
    if (preset) co_return *preset;
    host::send_host_event(args.events, host::event::SessionStarted{args.viewer_id});
    for (;;) {
        // The 60 s are no session limit: when they run out the loop just waits again.
        auto got = co_await host::select_signal_or_command(args.stream, args.commands, 60s);
        if (auto* c = std::get_if<host::HostCommand>(&got)) {
            // Shutdown is the one command that ends the stub; others are taken and dropped.
            if (std::holds_alternative<host::command::Shutdown>(*c)) {
                (void)co_await host::send_bye(args.sink, args.session_id, net::DenyReason::UserEnded);
                co_return host::MediaSessionDone{true};
            }
            continue;
        }
        if (std::holds_alternative<host::TimerExpired>(got)) continue;
        auto& item = std::get<SignalResult<ServerMsg>>(got);
        // A stream error becomes the session's result, and run_host decides what follows from it.
        if (!item) co_return std::unexpected(net::SessionFailure{item.error()});
        // A bye for another session ID is passed over, like other messages.
        if (auto* bye = std::get_if<net::server::Bye>(&*item); bye && bye->session_id == args.session_id) {
            host::send_host_event(args.events, host::event::SessionEnded{host::end::Ended{}});
            co_return host::MediaSessionDone{false};
        }
    }
}

// When the other side of `||` finishes first, this wait is cancelled; redirect_error puts that
// into `ec` instead of throwing.
asio::awaitable<void> timer_wait(asio::steady_timer& t) {
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

host::MediaSession stub_media(std::shared_ptr<MediaProbe> probe) {
    return [probe](host::MediaSessionArgs args) { return serve_media(probe, std::move(args)); };
}

// The task runs as soon as it is spawned, so the runtime and whatever the options point to must
// outlive this object.
HostRun::HostRun(core::async::Runtime& rt, host::HostConfig config, host::HostRunOptions options) {
    auto [tx, rx] = host::make_host_command_channel();
    commands_ = std::move(tx);
    // use_future also stores an exception from the task; ended_within rethrows it in the test
    // through get().
    done_ = asio::co_spawn(rt.executor(),
                           host::run_host(std::move(config), events.take_sender(), std::move(rx), std::move(options)),
                           asio::use_future);
}

HostRun::~HostRun() {
    // After ended_within has called get() the future is no longer valid, so it must not be waited
    // on again.
    if (ended_) return;
    commands_.send(host::command::Shutdown{});
    commands_.reset();
    // This future's destructor would not wait, and a task still running would go on using objects
    // the test is destroying; hence the abort.
    if (done_.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "host task did not end";
        std::abort();
    }
}

bool HostRun::ended_within(std::chrono::milliseconds timeout) {
    if (ended_) return true;
    // `ended_` remembers the success, since get() can be called once; a timeout leaves the future
    // usable for another try.
    ended_ = done_.wait_for(timeout) == std::future_status::ready;
    if (ended_) done_.get();
    return ended_;
}

std::string HostRun::wait_registered() {
    std::vector<HostEvent> skipped;
    auto reg = events.until<host::event::Registered>(10s, &skipped);
    // Checks just the event directly before Registered, so an earlier PasswordFixed is accepted.
    EXPECT_TRUE(!skipped.empty() && std::holds_alternative<host::event::Connecting>(skipped.back())) << describe(skipped);
    return reg ? reg->device_id : std::string();
}

// An empty optional means the time ran out; an error inside it means the stream failed. The stream
// is held by reference and must outlive the wait.
asio::awaitable<std::optional<SignalResult<ServerMsg>>> recv_within(net::SignalStream& stream,
                                                                     std::chrono::steady_clock::duration timeout) {
    asio::steady_timer t(co_await asio::this_coro::executor, timeout);
    for (;;) {
        if (auto m = net::try_recv_server_msg(stream)) co_return m;
        if (asio::steady_timer::clock_type::now() >= t.expiry()) co_return std::nullopt;
        // Which side won is not looked at: the loop tries the stream again and compares the clock
        // with the fixed expiry, so wake-ups without a message do not extend the timeout.
        co_await (net::signal_ready(stream) || timer_wait(t));
    }
}

Viewer::Viewer(core::async::Runtime& rt, const std::string& server)
    : key(proto::relay::generate_device_key()), rt_(rt) {
    auto c = run(rt_, net::connect_signal(server, key));
    if (!c) {
        ADD_FAILURE() << "viewer could not register: " << c.error().text();
        // The failure is recorded but the object still exists, with an empty connection and device
        // ID.
        return;
    }
    conn_ = std::move(*c);
}

void Viewer::send(net::ClientMsg m) {
    auto sent = run(rt_, net::send_client_msg(conn_.sink, m));
    EXPECT_TRUE(sent.has_value()) << "viewer send failed";
}

std::optional<SignalResult<ServerMsg>> Viewer::recv(std::chrono::milliseconds timeout) {
    return run(rt_, recv_within(conn_.stream, timeout));
}

// Binds the exchange to both device IDs and returns whatever was reached. A wrong password goes
// unnoticed here: it still yields a key, and the confirmation reveals the mismatch.
Attempt Viewer::request(const std::string& host_id, const std::string& password) {
    Attempt a;
    a.host_id = host_id;
    auto pake = proto::relay::start_pake(proto::relay::PeerRole::Viewer, password, id(), host_id);
    send(net::client::ConnectRequest{host_id, key.public_key_b64(), base::b64_encode_unpadded(pake.message()),
                                     std::nullopt, std::nullopt});
    if (auto created = expect<net::server::SessionCreated>()) a.session_id = created->session_id;
    auto got = recv();
    // The first test is for a timeout, the second for a stream error.
    if (!got || !*got) {
        ADD_FAILURE() << "viewer: no answer to connect_request";
        return a;
    }
    if (auto* denied = std::get_if<net::server::ConnectDenied>(&**got)) {
        a.denied = *denied;
        return a;
    }
    auto* accepted = std::get_if<net::server::ConnectAccepted>(&**got);
    if (!accepted) {
        ADD_FAILURE() << "viewer: unexpected " << net::tag_of(**got);
        return a;
    }
    a.accepted = *accepted;
    a.host_pubkey = accepted->host_pubkey;
    auto peer = proto::relay::decode_b64(accepted->pake_msg);
    EXPECT_TRUE(peer.has_value());
    if (!peer) return a;
    // Consumes the exchange state, so each request needs a fresh start_pake.
    auto k = proto::relay::finish_pake(std::move(pake), *peer);
    EXPECT_TRUE(k.has_value());
    if (k) a.key = *k;
    return a;
}

void Viewer::confirm(const Attempt& a, bool tamper) {
    ASSERT_TRUE(a.key.has_value());
    const std::string viewer_pub = key.public_key_b64();
    // The MAC covers the session, both IDs and both public keys; host_confirm_verifies must build
    // the same items.
    const proto::relay::ConfirmItems items{a.session_id, id(), a.host_id, viewer_pub, a.host_pubkey};
    auto mac = proto::relay::confirm_mac(*a.key, proto::relay::PeerRole::Viewer, items);
    // Guarantees a change: 'A' becomes 'B', anything else becomes 'A', and the length stays.
    if (tamper) mac[0] = mac[0] == 'A' ? 'B' : 'A';
    send(net::client::PakeConfirm{a.session_id, mac});
}

// Reads the next message, so it must be called before anything else takes the host's confirmation.
// It checks with the host's role, where confirm() uses the viewer's.
bool Viewer::host_confirm_verifies(const Attempt& a) {
    if (!a.key) return false;
    auto confirm = expect<net::server::PakeConfirm>();
    if (!confirm) return false;
    EXPECT_EQ(confirm->session_id, a.session_id);
    const std::string viewer_pub = key.public_key_b64();
    const proto::relay::ConfirmItems items{a.session_id, id(), a.host_id, viewer_pub, a.host_pubkey};
    return proto::relay::verify_confirm_mac(*a.key, proto::relay::PeerRole::Host, items, confirm->mac);
}

}  // namespace hosttest
