/*
 * Gives the media tests a private environment and the two ends of a session they can drive by
 * hand. A global test environment prepares the display, folders and variables before the first
 * test and takes them down after the last. `make_link` then connects a host and a viewer through a
 * local signalling server, `HostSession` runs a session on the host's connection, and `Events`
 * collects what it reports. Sessions run on the runtime while tests wait on their own thread, so
 * results cross over through channels, futures or a lock, and waiting is done by polling with a
 * limit.
 */
#include "tests/host_media/media_support.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "core/capture/capture_thread.hpp"
#include "core/extras/clipboard.hpp"
#include "core/host/signal_wait.hpp"
#include "proto/relay/device_key.hpp"
#include "tests/support/test_support.hpp"

namespace mediatest {

namespace {

// One X server, configuration folder and profile for the whole binary; DISPLAY is set before
// any capture, injection or clipboard thread exists.
class MediaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<testsupport::TempDir>();
        server_ = std::make_unique<testsupport::XvfbServer>(640, 480);
        env_ = std::make_unique<testsupport::ScopedEnv>();
        env_->set("TAVRUNE_CONFIG_DIR", (dir_->path() / "config").string());
        env_->set("TAVRUNE_USER_PROFILE", (dir_->path() / "profile").string());
        // Clears settings that the calling shell may have left, so that every run starts from the
        // same ones, and keeps traffic on the loopback address.
        env_->unset("DUMP_SDP").unset("FORCE_RELAY").unset("ICE_URLS").set("BIND_IP", "127.0.0.1");
        // When the X server did not start, DISPLAY is left as it was and `display_` stays empty,
        // which is how `test_display` tells.
        if (server_->ok()) {
            env_->set("DISPLAY", server_->display());
            display_ = server_->display();
        }
    }
    void TearDown() override {
        // Stopped clipboard watchers and capture threads end before their X server goes.
        EXPECT_TRUE(eventually([] {
            return core::extras::clipboard_watchers_running() == 0 && core::capture::capture_threads_running() == 0;
        })) << "a clipboard watcher or capture thread did not end";
        // The variables are put back first, because they name the display and the folder that go
        // away next.
        env_.reset();
        server_.reset();
        dir_.reset();
    }
    // Static so that the free function `test_display` can read it without a pointer to the
    // environment object.
    static std::string display_;

private:
    std::unique_ptr<testsupport::TempDir> dir_;
    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<testsupport::ScopedEnv> env_;
};
std::string MediaEnvironment::display_;

// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it, so nothing here may.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MediaEnvironment);

// The arguments are taken by value so that the coroutine keeps its own copies while it is
// suspended. The return type has no place for an error, so a failed connection throws.
asio::awaitable<core::net::SignalConnection> connect(std::string url, proto::relay::DeviceKey key) {
    auto c = co_await core::net::connect_signal(url, key);
    if (!c) throw std::runtime_error(c.error().text());
    co_return std::move(*c);
}

asio::awaitable<bool> send_on(core::net::SignalSink sink, core::net::ClientMsg m) {
    auto r = co_await core::net::send_client_msg(sink, m);
    co_return r.has_value();
}

// The stream is tried before the clock is looked at, so a limit of 0 ms still gives one try. An
// empty optional means time ran out; a filled one may still hold an error from the stream.
std::optional<SignalResult<ServerMsg>> poll(core::net::SignalStream& stream, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto item = core::net::try_recv_server_msg(stream)) return item;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace

const std::string& test_display() { return MediaEnvironment::display_; }

Events::Events() {
    auto [tx, rx] = core::host::make_host_event_channel(nullptr);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

// Events move from the channel to the end of `seen_` and are never removed from there, which keeps
// them in order of arrival. `seen_` has no lock, so one thread should do the reading; senders only
// touch the channel.
void Events::drain() {
    while (auto e = rx_.try_recv()) seen_.push_back(std::move(*e));
}

std::vector<HostEvent> Events::all() {
    drain();
    return seen_;
}

std::optional<HostEvent> Events::wait_for(const std::function<bool(const HostEvent&)>& pred,
                                          std::chrono::milliseconds limit) {
    // Starts at 0, so events from before the call count too. It keeps its value between polls, so
    // each event is tested once: after three misses the next poll starts at the fourth.
    std::size_t looked = 0;
    std::optional<HostEvent> hit;
    eventually(
        [&] {
            drain();
            for (; looked < seen_.size(); ++looked) {
                if (pred(seen_[looked])) {
                    // A copy, because `seen_` can move its elements when it grows.
                    hit = seen_[looked];
                    return true;
                }
            }
            return false;
        },
        limit);
    return hit;
}

// Looks for the whole text among the events so far and does not wait; `wait_log` waits and
// compares only the beginning.
bool Events::has_log(const std::string& text) {
    drain();
    for (const auto& e : seen_) {
        if (auto* l = std::get_if<core::host::event::Log>(&e); l && l->text == text) return true;
    }
    return false;
}

std::optional<HostEvent> Events::wait_log(const std::string& prefix, std::chrono::milliseconds limit) {
    return wait_for(
        [&](const HostEvent& e) {
            auto* l = std::get_if<core::host::event::Log>(&e);
            return l && l->text.starts_with(prefix);
        },
        limit);
}

std::string Events::dump() {
    drain();
    std::string out;
    for (const auto& e : seen_) out += describe(e) + "\n";
    return out;
}

std::string describe(const HostEvent& e) {
    namespace ev = core::host::event;
    if (auto* l = std::get_if<ev::Log>(&e)) return "Log: " + l->text;
    if (auto* s = std::get_if<ev::SessionStarted>(&e)) return "SessionStarted " + s->viewer_id;
    if (auto* s = std::get_if<ev::SessionEnded>(&e)) {
        // The last branch takes any other reason and reads its `text`, so a new kind of reason
        // without that member will not compile until it gets its own branch.
        return std::visit(
            [](const auto& r) -> std::string {
                using R = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<R, core::host::end::Bye>) return "SessionEnded Bye";
                else if constexpr (std::is_same_v<R, core::host::end::Ended>) return "SessionEnded Ended";
                else return "SessionEnded Text " + r.text;
            },
            s->reason);
    }
    return fmt::format("event #{}", e.index());
}

void Link::viewer_send(core::async::Runtime& rt, const core::net::ClientMsg& m) {
    EXPECT_TRUE(run(rt, send_on(viewer.sink, m)));
}

std::optional<SignalResult<ServerMsg>> Link::viewer_recv(std::chrono::milliseconds limit) {
    return poll(viewer.stream, limit);
}

std::unique_ptr<Link> make_link(core::async::Runtime& rt) {
    auto link = std::make_unique<Link>();
    EXPECT_TRUE(link->server.start());
    // The server must be up before its address is used, and the host must be connected before the
    // viewer's request can name its device id.
    link->host = run(rt, connect(link->server.url(), proto::relay::generate_device_key()));
    link->viewer = run(rt, connect(link->server.url(), proto::relay::generate_device_key()));
    const core::net::ClientMsg req{core::net::client::ConnectRequest{link->host.device_id, "pub", "pake", std::nullopt, std::nullopt}};
    link->viewer_send(rt, req);
    auto created = link->viewer_until<core::net::server::SessionCreated>();
    EXPECT_TRUE(created);
    for (;;) {
        // Takes the IncomingRequest off the host's stream, so a session started later on this link
        // does not meet it. Other messages are skipped, and each wait has its own 10 s.
        auto got = poll(link->host.stream, 10s);
        EXPECT_TRUE(got && *got);
        // The expectation above does not stop the function, so this keeps an empty or failed
        // result from being read. The session id then stays empty.
        if (!got || !*got) break;
        if (auto* r = std::get_if<core::net::server::IncomingRequest>(&**got)) {
            link->session_id = r->session_id;
            break;
        }
    }
    // Both ends take the same random key from the link; no key exchange is run.
    randombytes_buf(link->key.data(), link->key.size());
    return link;
}

core::net::SignalConnection second_viewer_request(core::async::Runtime& rt, Link& link) {
    auto other = run(rt, connect(link.server.url(), proto::relay::generate_device_key()));
    const core::net::ClientMsg req{core::net::client::ConnectRequest{link.host.device_id, "pub2", "pake2", std::nullopt, std::nullopt}};
    // Only sends the request. It is left on the host's stream for the running session to find.
    EXPECT_TRUE(run(rt, send_on(other.sink, req)));
    return other;
}

HostSession::HostSession(core::async::Runtime& rt, Link& link, core::host::MediaSession session, Events& events)
    : state(core::host::make_host_state()) {
    auto [tx, rx] = core::host::make_host_command_channel();
    commands_tx_ = std::move(tx);
    commands_rx_ = std::move(rx);
    // The callback holds its own share of `lost_`, so the list outlives this object if the session
    // still reports. The lock is there because the session writes from the runtime while the test
    // reads.
    core::host::MediaSessionArgs args{link.session_id, "viewer-1", link.key, state, events.sender(),
                                      commands_rx_, link.host.sink, link.host.stream,
                                      [lost = lost_](std::string text) {
                                          std::lock_guard lock(lost->m);
                                          lost->texts.push_back(std::move(text));
                                      }};
    fut_ = asio::co_spawn(rt.executor(), session(args), asio::use_future);
}

HostSession::~HostSession() {
    if (!result_) {
        // Without its command sender the session is expected to end. One still running after 30 s
        // aborts the binary, because going on would destroy objects it may be using. `valid` is
        // asked first, since a `get` that threw leaves no result and a used-up future.
        commands_tx_.reset();
        if (fut_.valid() && fut_.wait_for(30s) != std::future_status::ready) std::abort();
    }
}

std::optional<core::host::MediaSessionResult> HostSession::result(std::chrono::milliseconds limit) {
    if (result_) return result_;
    if (fut_.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the session did not return in time";
        return std::nullopt;
    }
    // A future gives its value only once, so it is kept for later calls and for `done` and the
    // destructor.
    result_ = fut_.get();
    return result_;
}

bool HostSession::done() const {
    // The stored result is checked first: after `get` the future has no state left, and waiting on
    // it is not allowed.
    return result_ || fut_.wait_for(0ms) == std::future_status::ready;
}

ViewerRelay::ViewerRelay(const proto::relay::SessionKey& key, const std::string& session_id)
    : send(proto::relay::new_relay_cipher(key, proto::relay::PeerRole::Viewer, session_id)),
      receive(proto::relay::new_relay_cipher(key, proto::relay::PeerRole::Host, session_id)) {}

core::net::ClientMsg ViewerRelay::frame(const std::string& session_id, proto::relay::RelayFrameKind kind,
                                        std::string_view payload) {
    auto sealed = proto::relay::seal_relay_frame(send, kind, payload);
    // The sequence number comes out of the seal together with the data, so the two must travel in
    // the same message.
    return core::net::client::RelayData{session_id, sealed.seq, std::move(sealed.data)};
}

core::host::CaptureStarter ScriptedCapture::starter() {
    // The starter keeps a pointer to this object, which therefore has to outlive the session that
    // calls it. All three handles are stored under one lock, so once `wait_started` gives true the
    // flags are set as well.
    return [this](const core::capture::LogSink&, core::capture::VideoUnitSender tx, core::capture::SharedFlag stop_flag,
                  core::capture::SharedFlag idr, core::capture::SharedSettings) {
        std::lock_guard l(m);
        units = std::move(tx);
        stop = std::move(stop_flag);
        key_frame_wanted = std::move(idr);
    };
}

bool ScriptedCapture::wait_started(std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            std::lock_guard l(m);
            return units.has_value();
        },
        limit);
}

void ScriptedCapture::push(core::capture::VideoUnit unit) {
    std::lock_guard l(m);
    // Call `wait_started` first. A failed assertion leaves only this function, so the calling test
    // goes on.
    ASSERT_TRUE(units);
    // Does not wait for room, and the caller is not told whether the unit was taken.
    units->try_send(std::move(unit));
}

core::capture::VideoUnit fake_unit(std::size_t size, bool idr) {
    core::capture::VideoUnit u(size, 0xAB);
    // The start code 0 0 0 1 is followed by the NAL header, whose low five bits are the type: 0x65
    // gives 5, an IDR slice, and 0x41 gives 1, another slice. Units under five bytes have no room
    // for this and stay plain filler.
    if (size >= 5) {
        u[0] = 0;
        u[1] = 0;
        u[2] = 0;
        u[3] = 1;
        u[4] = idr ? 0x65 : 0x41;
    }
    return u;
}

}  // namespace mediatest
