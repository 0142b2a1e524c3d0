/*
 * Runs the real viewer task against a host scripted from the test thread, in an environment cut
 * off from the machine's settings. ViewerRun starts the task, feeds it commands through a channel
 * and reads its events back through EventLog. TestHost plays the other side over signalling:
 * accept() derives the key and returns a Pairing, which the confirm, offer, answer and relay steps
 * take in that order. HostPeer supplies a real WebRTC end for the host, while FakePeer only
 * records and injects data channel traffic. Timed waits have a deadline and report running out as
 * an empty or false result.
 */
#include "tests/viewer/viewer_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/net/signal_msg.hpp"
#include "core/net/sdp_json.hpp"
#include "proto/relay/mac.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"

namespace viewertest {

namespace net = core::net;
namespace pr = proto::relay;

// Create it before the viewer starts. Files go to a temporary directory and traffic is bound to
// loopback. The unset variables could come from the developer's shell and send a viewer down
// another path, such as the relay; a test that needs one sets it afterwards.
ViewerEnv::ViewerEnv() {
    std::filesystem::create_directories(profile());
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string())
        .set("TAVRUNE_USER_PROFILE", profile().string())
        .set("BIND_IP", "127.0.0.1")
        .unset("DISPLAY")
        .unset("ICE_URLS")
        .unset("ICE_USER")
        .unset("ICE_CRED")
        .unset("FORCE_RELAY")
        .unset("ICE_MAX_REQ")
        .unset("DUMP_SDP")
        .unset("TAVRUNE_FORCE_WS_FALLBACK");
}

SilentUdpPort::SilentUdpPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port asked for is 0 and the kernel picks a free one; getsockname
    // then writes the chosen port back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // port is assigned only when socket, bind and getsockname have all succeeded, so callers check
    // it for 0. The socket is never read, which is why a request sent to it gets no reply.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
}

SilentUdpPort::~SilentUdpPort() {
    if (fd >= 0) ::close(fd);
}

// Tests count on these values: one sleeps for no_video plus 200 ms, and others wait out approval
// or host_answer within their own time-outs. Check those tests before changing a limit.
core::viewer::ViewerOptions fast_options() {
    // Short enough to keep the suite quick, long enough for a loaded machine to answer in time.
    core::viewer::ViewerOptions o;
    o.timings.session_created = 800ms;
    o.timings.host_answer = 3000ms;
    o.timings.approval = 1500ms;
    o.timings.connect = 6000ms;
    o.timings.relay_hello = 2000ms;
    o.timings.ping = 100ms;
    o.timings.stats = 100ms;
    o.timings.no_video = 2500ms;
    o.timings.disconnected = 800ms;
    o.timings.host_silent = 3000ms;
    // Most relay tests script a host that sends no video at all; the ones about that shorten it.
    o.timings.relay_no_video = 60s;
    o.context.clipboard = false;
    return o;
}

// ---- EventLog ----

EventLog::EventLog() : wake_(std::make_shared<Wake>()) {
    // The callback holds its own shared_ptr, not this, so a repaint that comes after the EventLog
    // is gone still finds a live mutex and counter.
    auto wake = wake_;
    auto [tx, rx] = core::async::make_ui_channel<ViewerEvent>(core::async::make_repaint([wake] {
        {
            std::lock_guard lock(wake->m);
            ++wake->repaints;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        wake->cv.notify_all();
    }));
    sender_ = std::move(tx);
    rx_ = std::move(rx);
}

std::optional<ViewerEvent> EventLog::next(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto e = rx_.try_recv()) return e;
        std::unique_lock lock(wake_->m);
        // A repaint can fall between try_recv and this wait, and its notification would then be
        // lost. Waiting at most 20 ms at a time limits that loss to one short round. With a
        // timeout of 50 ms the rounds last about 20, 20 and 10 ms.
        if (wake_->cv.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + 20ms)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= end) {
            // One last look after the deadline catches an event that arrived together with the
            // time-out.
            lock.unlock();
            return rx_.try_recv();
        }
    }
}

// Takes what is queued now and does not wait, so first wait for something that comes after the
// events of interest.
std::vector<ViewerEvent> EventLog::drain() {
    std::vector<ViewerEvent> out;
    while (auto e = rx_.try_recv()) out.push_back(std::move(*e));
    return out;
}

std::size_t EventLog::repaints() const {
    std::lock_guard lock(wake_->m);
    return wake_->repaints;
}

// ---- ViewerRun ----

ViewerRun::ViewerRun(core::async::Runtime& rt, core::viewer::ViewerConfig config, core::viewer::ViewerOptions options) {
    auto [tx, rx] = core::async::make_channel<ViewerCommand>();
    commands_ = std::move(tx);
    // The task runs on the runtime's threads, and the future tells the destructor when it has
    // finished. The viewer gets the event sender, the command receiver and the picture slot; the
    // test keeps the other ends.
    done_ = asio::co_spawn(rt.executor(),
                           core::viewer::run_viewer(std::move(config), log_.sender(), std::move(rx), slot_,
                                                    std::move(options)),
                           asio::use_future);
}

ViewerRun::~ViewerRun() {
    // Dropping the only command sender ends the viewer as a Disconnect would, so a test may leave
    // early without sending one.
    commands_.reset();
    if (done_.valid() && done_.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "viewer task did not end";
        // Returning would let the test tear down the log and the runtime under a task that is
        // still running, so the whole process stops instead.
        std::abort();
    }
}

// Empty when no Ended event came within the timeout. Events passed on the way are consumed; give
// before to keep them.
std::optional<ViewerEnd> ViewerRun::wait_end(std::chrono::milliseconds timeout, std::vector<ViewerEvent>* before) {
    auto e = log_.until<core::viewer::event::Ended>(timeout, before);
    if (!e) return std::nullopt;
    return e->end;
}

core::viewer::ViewerConfig viewer_config(const ViewerEnv& env, const std::string& server, const std::string& target,
                                         const std::string& password) {
    core::viewer::ViewerConfig c;
    c.server = server;
    c.target_id = target;
    c.password = password;
    // Viewers made from one ViewerEnv share this key file, so several runs in one test use the
    // same path.
    c.key_path = env.key_path("viewer.key");
    return c;
}

// ---- TestHost ----

TestHost::TestHost(core::async::Runtime& rt, const std::string& server, const std::filesystem::path& key_path)
    : rt_(rt), key_(pr::load_or_create_key(key_path).key) {
    auto c = run(rt_, net::connect_signal(server, key_));
    if (!c) {
        ADD_FAILURE() << "test host cannot register: " << c.error().text();
        // A constructor has no result to return, so the failure is recorded in the test and conn_
        // stays unconnected.
        return;
    }
    conn_ = std::move(*c);
}

// Empty means that the time ran out or the connection closed. Other receive errors are skipped and
// the next item is tried at once. The deadline is looked at only when the queue is empty, so a
// message already waiting is returned even with a timeout of 0.
std::optional<ServerMsg> TestHost::next(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto item = net::try_recv_server_msg(conn_.stream)) {
            if (*item) return std::move(**item);
            if (item->error().is_closed()) return std::nullopt;
            continue;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

void TestHost::send(const net::ClientMsg& msg) {
    auto sent = run(rt_, net::send_client_msg(conn_.sink, msg));
    EXPECT_TRUE(sent.has_value()) << "test host send failed";
}

// Does the host's half of the key exchange and accepts without asking a user. A wrong password
// does not fail here; it gives a key that differs from the viewer's. When the viewer's message is
// unusable, no decision is sent and the viewer is left to its time-out.
std::optional<Pairing> TestHost::accept(const std::string& password) {
    auto req = expect<net::server::IncomingRequest>();
    if (!req) return std::nullopt;
    Pairing p{req->session_id, req->viewer_id, req->viewer_pubkey, {}};
    auto hs = pr::start_pake(pr::PeerRole::Host, password, req->viewer_id, id());
    // Taken before finish_pake, which consumes the handshake.
    const std::string own_msg = pr::encode_key_b64(hs.message());
    auto peer = pr::decode_b64(req->pake_msg);
    if (!peer) return std::nullopt;
    auto key = pr::finish_pake(std::move(hs), *peer);
    if (!key) return std::nullopt;
    p.key = *key;
    send(net::ClientMsg{net::client::ConsentDecision{p.session_id, net::ConsentDecision::AutoByPassword, own_msg,
                                                     std::nullopt}});
    return p;
}

namespace {
// Used for checking and for sending alike, viewer before host in both. Only the PeerRole passed
// beside it tells the two directions apart.
pr::ConfirmItems items_of(const Pairing& p, const std::string& host_id, const std::string& host_pubkey) {
    return pr::ConfirmItems{p.session_id, p.viewer_id, host_id, p.viewer_pubkey, host_pubkey};
}
}  // namespace

// Two levels of result: empty when no confirm came, otherwise whether its MAC matches. Test both,
// as a set optional alone does not mean that the passwords agree.
std::optional<bool> TestHost::check_viewer_confirm(const Pairing& p) {
    auto c = expect<net::server::PakeConfirm>();
    if (!c) return std::nullopt;
    const std::string pub = pubkey();
    return pr::verify_confirm_mac(p.key, pr::PeerRole::Viewer, items_of(p, id(), pub), c->mac);
}

void TestHost::send_confirm(const Pairing& p) {
    const std::string pub = pubkey();
    send(net::ClientMsg{
        net::client::PakeConfirm{p.session_id, pr::confirm_mac(p.key, pr::PeerRole::Host, items_of(p, id(), pub))}});
}

// Empty both when no offer came and when its MAC does not verify. The text is returned exactly as
// received.
std::optional<std::string> TestHost::expect_offer(const Pairing& p) {
    auto o = expect<net::server::SdpOffer>();
    if (!o) return std::nullopt;
    if (!pr::verify_sdp_mac(p.key, pr::PeerRole::Viewer, p.session_id, pr::SdpKind::Offer, o->sdp, o->mac)) {
        return std::nullopt;
    }
    return o->sdp;
}

// The MAC covers the exact text that is sent, so do not re-encode sdp_json between the two uses.
void TestHost::send_answer(const Pairing& p, const std::string& sdp_json) {
    send(net::ClientMsg{net::client::SdpAnswer{
        p.session_id, sdp_json, pr::sdp_mac(p.key, pr::PeerRole::Host, p.session_id, pr::SdpKind::Answer, sdp_json)}});
}

// Call it before any other relay method. Each direction has its own cipher, named after the side
// that sends: the Host role seals here and the Viewer role opens.
void TestHost::start_relay(const Pairing& p) {
    relay_session_ = p.session_id;
    send_cipher_ = pr::new_relay_cipher(p.key, pr::PeerRole::Host, p.session_id);
    recv_cipher_ = pr::new_relay_cipher(p.key, pr::PeerRole::Viewer, p.session_id);
}

void TestHost::send_relay(pr::RelayFrameKind kind, const std::string& payload) {
    const auto sealed = pr::seal_relay_frame(send_cipher_, kind, payload);
    send(net::ClientMsg{net::client::RelayData{relay_session_, sealed.seq, sealed.data}});
}

void TestHost::send_relay_raw(pr::RelayFrameKind kind, const std::vector<std::uint8_t>& payload) {
    const auto sealed = pr::seal_relay_frame(send_cipher_, kind, std::span<const std::uint8_t>(payload));
    send(net::ClientMsg{net::client::RelayData{relay_session_, sealed.seq, sealed.data}});
}

std::optional<pr::RelayFrame> TestHost::next_relay(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out anew in each round, so frames that do not open cannot
        // stretch the total. If one comes after 200 ms of 500, the next wait gets 300. Past the
        // deadline the value is negative and is raised to 0 below.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto d = expect<net::server::RelayData>(left > 0ms ? left : 0ms);
        if (!d) return std::nullopt;
        if (auto f = pr::open_relay_frame(recv_cipher_, d->seq, d->data)) return f;
    }
}

// Frames of other kinds and texts that pred refuses are consumed and lost, so ask for texts in the
// order in which they are expected.
std::optional<std::string> TestHost::relay_text_until(const std::function<bool(const std::string&)>& pred,
                                                      std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto f = next_relay(left > 0ms ? left : 0ms);
        if (!f) return std::nullopt;
        if (f->kind != pr::RelayFrameKind::Text) continue;
        std::string text(f->payload.begin(), f->payload.end());
        if (pred(text)) return text;
    }
}

// ---- HostPeer ----

namespace {
template <class T>
std::optional<T> recv_for(core::async::Receiver<T>& rx, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto v = rx.try_recv()) return v;
        // A closed channel can bring nothing more, so it is not worth waiting out the limit.
        if (rx.closed()) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    return rx.try_recv();
}
}  // namespace

HostPeer::HostPeer(core::async::Runtime& rt) : rt_(rt) {
    auto [g_tx, g_rx] = core::async::make_channel<net::GatheringDone>();
    auto [s_tx, s_rx] = core::async::make_channel<net::PeerState>();
    auto [d_tx, d_rx] = core::async::make_channel<net::DataChannel>();
    gathered = std::move(g_rx);
    states = std::move(s_rx);
    channels = std::move(d_rx);
    // Passing a sender for data channels is what makes the viewer's channel turn up in channels.
    std::optional<core::async::Sender<net::DataChannel>> dcs = d_tx;
    auto built = net::build_peer_connection(g_tx, s_tx, std::make_shared<core::record::VideoShared>(), dcs, nullptr);
    if (!built) {
        ADD_FAILURE() << "host peer: " << built.error().to_string();
        return;
    }
    pc = *built;
    // Added while the peer is built, before answer() can run, so the answer can already include
    // the video. After a failure above, pc stays null and answer() returns empty.
    auto t = pc->add_video_track();
    if (!t) {
        ADD_FAILURE() << "host track: " << t.error().to_string();
        return;
    }
    track = *t;
}

std::optional<std::string> HostPeer::answer(const std::string& offer_json) {
    if (!pc) return std::nullopt;
    auto offer = net::decode_session_description(offer_json);
    if (!offer) return std::nullopt;
    if (!run(rt_, pc->set_remote_description(*offer))) return std::nullopt;
    auto a = run(rt_, pc->create_answer());
    if (!a) return std::nullopt;
    if (!run(rt_, pc->set_local_description(*a))) return std::nullopt;
    // Waits for gathering to finish and then reads the local description again instead of sending
    // *a. That way the answer carries the host's candidates, as none are sent separately.
    if (!recv_for(gathered, 10s)) return std::nullopt;
    auto local = pc->local_description();
    if (!local) return std::nullopt;
    return net::encode_session_description(*local);
}

// Takes the viewer through approval, after which it goes on to make its offer. Also empty when the
// viewer's MAC does not match, and then the host's confirm is not sent.
std::optional<Pairing> admit(TestHost& host, const std::string& password) {
    auto p = host.accept(password);
    if (!p) return std::nullopt;
    auto ok = host.check_viewer_confirm(*p);
    if (!ok || !*ok) return std::nullopt;
    host.send_confirm(*p);
    return p;
}

std::vector<std::vector<std::uint8_t>> encoded_units(int count, int width, int height) {
    // One encoder makes all the units, so they form a single stream and should be sent in the
    // order returned.
    testsupport::H264TestEncoder enc(width, height);
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < count; ++i) out.push_back(enc.encode(testsupport::pattern_picture(width, height, i)));
    return out;
}

// ---- FakePeer ----

FakePeer::FakePeer() {
    auto [tx, rx] = core::async::make_channel<net::DataChannelEvent>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

asio::awaitable<base::Status> FakePeer::send_text(std::string text) {
    // Holding a lock in a coroutine is fine here because nothing is awaited before it is released.
    // The text is recorded when the call is awaited, not when it is made.
    std::lock_guard lock(m_);
    sent_.push_back(std::move(text));
    co_return base::ok();
}

asio::awaitable<void> FakePeer::close() {
    closed_.store(true);
    co_return;
}

void FakePeer::push_text(const std::string& text) {
    push(net::DataChannelMessage{std::vector<std::uint8_t>(text.begin(), text.end()), true});
}

std::vector<std::string> FakePeer::sent() const {
    std::lock_guard lock(m_);
    return sent_;
}

// Looks at a fresh copy of the list in each round and checks the deadline afterwards, so a timeout
// of 0 still looks once. pred runs without the lock held.
bool FakePeer::wait_sent(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& t : sent()) {
            if (pred(t)) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace viewertest
