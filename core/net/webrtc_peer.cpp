// The peer connection over GStreamer's webrtcbin.
//
// Threads: webrtcbin emits its signals on its own threads (its main-context thread, the ICE
// agent's thread, DTLS and streaming threads). Every handler here only reads properties, posts
// into channels or calls the owner's callbacks, which must not wait either. The pipeline is only
// ever stopped from our own threads.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/helpers.hpp"
#include "core/net/dtls_fingerprint.hpp"
#include "core/net/h264_caps.hpp"
#include "core/net/send_pacer.hpp"
#include "core/net/webrtc_peer.hpp"

namespace core::net {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "webrtc";

// libnice tells nothing for a peer that silently stops answering (consent freshness cannot be
// switched on through webrtcbin), so the connection watches its own receive path: once connected,
// a peer not heard for silence_disconnected is reported disconnected (4), for silence_failed
// failed (5); heard again before that, connected (3). The sessions keep traffic flowing (the
// viewer pings every 500 ms, the host answers and streams), so silence means the peer is gone.
constexpr std::chrono::nanoseconds kRtcpInterval = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kWatchPeriod{250};

void ensure_gst() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string take_gstring(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

std::string gerror_text(GError* err, std::string_view fallback) {
    std::string out = err && err->message ? err->message : std::string(fallback);
    if (err) g_error_free(err);
    return out;
}

PeerState map_connection_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
    }
    return PeerState::Unspecified;
}

IceGatheringState map_gathering_state(GstWebRTCICEGatheringState s) {
    switch (s) {
        case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::New;
        case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
        case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
    }
    return IceGatheringState::Unspecified;
}

bool has_property(gpointer obj, const char* name) {
    return obj && g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// Waits for a GstPromise without blocking a thread: the change function (on the stack's thread)
// only rings a channel.
class PromiseWait {
public:
    PromiseWait() {
        auto [tx, rx] = async::make_channel<int>();
        rx_ = std::move(rx);
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer ud) { static_cast<async::Sender<int>*>(ud)->send(1); },
            new async::Sender<int>(std::move(tx)), [](gpointer ud) { delete static_cast<async::Sender<int>*>(ud); });
    }
    ~PromiseWait() { gst_promise_unref(promise_); }
    PromiseWait(const PromiseWait&) = delete;
    PromiseWait& operator=(const PromiseWait&) = delete;

    GstPromise* get() const { return promise_; }

    // The reply (owned by the promise) once it has one; an error text otherwise.
    asio::awaitable<base::Result<const GstStructure*>> reply() {
        co_await rx_.recv();
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
            co_return base::fail("the media stack dropped the request");
        }
        const GstStructure* r = gst_promise_get_reply(promise_);
        if (r && gst_structure_has_field(r, "error")) {
            GError* err = nullptr;
            gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
            co_return base::fail(gerror_text(err, "the media stack refused the request"));
        }
        co_return r;
    }

private:
    GstPromise* promise_ = nullptr;
    async::Receiver<int> rx_;
};

GstWebRTCSDPType to_gst_type(SdpType t) {
    switch (t) {
        case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
        case SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
        case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
        case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
        case SdpType::Unspecified: break;
    }
    return GST_WEBRTC_SDP_TYPE_OFFER;
}

SdpType from_gst_type(GstWebRTCSDPType t) {
    switch (t) {
        case GST_WEBRTC_SDP_TYPE_OFFER: return SdpType::Offer;
        case GST_WEBRTC_SDP_TYPE_PRANSWER: return SdpType::Pranswer;
        case GST_WEBRTC_SDP_TYPE_ANSWER: return SdpType::Answer;
        case GST_WEBRTC_SDP_TYPE_ROLLBACK: return SdpType::Rollback;
    }
    return SdpType::Unspecified;
}

SessionDescription from_gst_desc(const GstWebRTCSessionDescription* d) {
    return SessionDescription{from_gst_type(d->type), take_gstring(gst_sdp_message_as_text(d->sdp))};
}

base::Result<GstWebRTCSessionDescription*> to_gst_desc(const SessionDescription& d) {
    if (d.type == SdpType::Unspecified) return base::fail("session description has no type");
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
        return base::fail("session description does not parse");
    }
    return gst_webrtc_session_description_new(to_gst_type(d.type), msg);
}

std::string value_text(const GValue* v) {
    if (G_VALUE_HOLDS_STRING(v)) {
        const char* s = g_value_get_string(v);
        return s ? s : "";
    }
    if (G_VALUE_HOLDS_ENUM(v)) {
        GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(v)));
        const GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        std::string out = ev ? ev->value_nick : std::to_string(g_value_get_enum(v));
        g_type_class_unref(klass);
        return out;
    }
    return take_gstring(gst_value_serialize(v));
}

}  // namespace

// ---- cores ----------------------------------------------------------------------------------

namespace detail {

enum class Verify { Pending, Ok, Mismatch };

// When the peer was last heard from: every packet that reaches the ICE transport counts.
struct Liveness {
    std::atomic<std::int64_t> last_rx_ns{0};
    void touch() {
        last_rx_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    }
    std::chrono::nanoseconds silence() const {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return now - std::chrono::nanoseconds(last_rx_ns.load());
    }
};

// Signal handlers get a key into this table as their data, not memory of their own. GLib lets go
// of a handler's data when the element is finalised, on whichever thread drops it last (often one
// of ours closing the connection), while the stack's threads may be emitting a signal of the same
// element; that the two never overlap would rest on GLib's internal reference counts, which
// neither this code nor the race detector can see. Under our own lock, a handler that comes late
// finds its key gone and does nothing.
template <class Core>
class HandlerKeys {
public:
    static void connect(gpointer obj, const char* signal, GCallback cb, std::weak_ptr<Core> core) {
        g_signal_connect_data(obj, signal, cb, add(std::move(core)), &HandlerKeys::remove, GConnectFlags(0));
    }
    static std::shared_ptr<Core> find(gpointer key) {
        auto& t = table();
        std::lock_guard lock(t.m);
        const auto it = t.cores.find(reinterpret_cast<std::uintptr_t>(key));
        return it == t.cores.end() ? nullptr : it->second.lock();
    }

private:
    struct Table {
        std::mutex m;
        std::uintptr_t last = 0;
        std::unordered_map<std::uintptr_t, std::weak_ptr<Core>> cores;
    };
    // Never destroyed: the stack's threads may still run handlers during static destruction.
    static Table& table() {
        static auto* t = new Table();
        return *t;
    }
    static gpointer add(std::weak_ptr<Core> core) {
        auto& t = table();
        std::lock_guard lock(t.m);
        const std::uintptr_t key = ++t.last;
        t.cores.emplace(key, std::move(core));
        return reinterpret_cast<gpointer>(key);
    }
    static void remove(gpointer key, GClosure*) {
        auto& t = table();
        std::lock_guard lock(t.m);
        t.cores.erase(reinterpret_cast<std::uintptr_t>(key));
    }
};

struct PeerCore : std::enable_shared_from_this<PeerCore> {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    PeerEvents events;

    std::mutex m;
    std::vector<GstWebRTCDTLSTransport*> dtls;  // refs, watched for the certificate check
    std::vector<std::string> remote_fingerprints;
    std::vector<std::weak_ptr<ChannelCore>> channels;

    std::atomic<Verify> verify{Verify::Pending};
    std::atomic<bool> connected_held{false};
    std::atomic<bool> final_reported{false};
    std::atomic<bool> closing{false};
    std::atomic<PeerState> state{PeerState::New};
    // Held by each step that stops the pipeline or drops the last references, which run on
    // threads of their own: the stack's objects are finalised one step after the other, in an
    // order the race detector can see (GLib's own reference counts it cannot).
    std::shared_ptr<std::mutex> teardown = std::make_shared<std::mutex>();

    // The peer-silence watch (see watch_liveness).
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
    PeerState stack_state = PeerState::New;  // what webrtcbin itself says (under m)
    bool silence_reported = false;           // we said 4 or 5 because the peer went silent (under m)
    std::chrono::nanoseconds silence_disconnected{kPeerSilenceDisconnected};
    std::chrono::nanoseconds silence_failed{kPeerSilenceFailed};

    ~PeerCore();

    // A handler finds its connection through its key, or nothing once the connection has gone.
    static std::shared_ptr<PeerCore> from(gpointer key) { return HandlerKeys<PeerCore>::find(key); }
    void connect(gpointer obj, const char* signal, GCallback cb) {
        HandlerKeys<PeerCore>::connect(obj, signal, cb, weak_from_this());
    }

    void report(PeerState s);
    void handle_connection_state(PeerState s);
    Verify check_peer();
    void on_verified();
    void on_mismatch(const std::string& why);
    void collect_transports();
    void tune_element(GstElement* e);
    void watch_tick();
    // The pipeline with a reference of the caller's, or null once closed: shutdown clears it on
    // another thread, so it is read under m only.
    GstElement* pipeline_ref() {
        std::lock_guard lock(m);
        return pipeline ? GST_ELEMENT(gst_object_ref(pipeline)) : nullptr;
    }
    bool open() {
        std::lock_guard lock(m);
        return pipeline != nullptr;
    }
    void shutdown();  // blocking; our threads only
    void shutdown_detached();
    std::shared_ptr<ChannelCore> wrap_channel(GstWebRTCDataChannel* ch);
};

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
    GstWebRTCDataChannel* ch = nullptr;  // ref
    std::weak_ptr<PeerCore> peer;
    std::mutex m;
    async::Sender<DataChannelEvent> tx;
    async::Receiver<DataChannelEvent> rx;
    std::vector<DataChannelEvent> held;  // arrived before the peer was verified
    bool open_sent = false;
    bool ended = false;
    TextReassembly reassembly;  // only the stack's one delivering thread touches it

    // Every text the piece made whole, in the sender's order.
    std::vector<std::string> reassemble(std::string_view piece) {
        std::vector<std::string> out;
        for (auto whole = reassembly.push(piece); whole; whole = reassembly.take()) {
            if (whole->gave_up) {
                log_line(kLogTarget, fmt::format("data channel: a text of {} bytes did not complete; delivered as it is",
                                                 whole->text.size()));
            }
            out.push_back(std::move(whole->text));
        }
        return out;
    }

    ~ChannelCore() {
        if (ch) gst_object_unref(ch);
    }

    static std::shared_ptr<ChannelCore> from(gpointer key) { return HandlerKeys<ChannelCore>::find(key); }
    void connect(const char* signal, GCallback cb) { HandlerKeys<ChannelCore>::connect(ch, signal, cb, weak_from_this()); }

    Verify peer_verify() const {
        auto p = peer.lock();
        if (!p) return Verify::Mismatch;
        return p->check_peer();
    }

    void deliver(DataChannelEvent ev) {
        const Verify v = peer_verify();
        std::lock_guard lock(m);
        if (ended) return;
        if (v == Verify::Mismatch) {
            held.clear();
            return;
        }
        if (v == Verify::Pending) {
            held.push_back(std::move(ev));
            return;
        }
        flush_locked();
        push_locked(std::move(ev));
    }

    void flush() {
        if (peer_verify() != Verify::Ok) return;
        std::lock_guard lock(m);
        flush_locked();
    }

    void end() {
        std::lock_guard lock(m);
        if (ended) return;
        held.clear();
        ended = true;
        tx.send(DataChannelClose{});
        tx.reset();
    }

private:
    void flush_locked() {
        auto pending = std::move(held);
        held.clear();
        for (auto& e : pending) push_locked(std::move(e));
    }
    void push_locked(DataChannelEvent ev) {
        if (ended) return;
        if (std::holds_alternative<DataChannelOpen>(ev)) {
            if (open_sent) return;
            open_sent = true;
        }
        const bool close = std::holds_alternative<DataChannelClose>(ev);
        tx.send(std::move(ev));
        if (close) {
            ended = true;
            tx.reset();
        }
    }
};

struct TrackCore {
    GstElement* appsrc = nullptr;  // ref
    std::weak_ptr<PeerCore> peer;
    std::uint32_t ssrc = 0;
    std::string id;
    std::string stream_id;
    std::mutex m;
    std::optional<std::chrono::steady_clock::time_point> first_write;
    std::optional<GstClockTime> last_pts;

    ~TrackCore() {
        if (appsrc) gst_object_unref(appsrc);
    }
};

}  // namespace detail

using detail::ChannelCore;
using detail::PeerCore;
using detail::TrackCore;
using detail::Verify;

namespace {

// ---- signal handlers ------------------------------------------------------------------------

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer ud) {
    auto core = PeerCore::from(ud);
    if (!core) return;
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc, "connection-state", &s, nullptr);
    core->handle_connection_state(map_connection_state(s));
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer ud) {
    auto core = PeerCore::from(ud);
    if (!core || core->closing) return;
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    if (core->events.gathering_state) core->events.gathering_state(map_gathering_state(s));
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer ud) {
    if (auto core = PeerCore::from(ud)) core->tune_element(element);
}

void on_dtls_state(GObject*, GParamSpec*, gpointer ud) {
    auto core = PeerCore::from(ud);
    if (!core) return;
    if (core->check_peer() == Verify::Ok) core->on_verified();
}

void on_channel_open(GstWebRTCDataChannel*, gpointer ud) {
    if (auto c = ChannelCore::from(ud)) c->deliver(DataChannelOpen{});
}

void on_channel_close(GstWebRTCDataChannel*, gpointer ud) {
    if (auto c = ChannelCore::from(ud)) c->end();
}

void on_channel_string(GstWebRTCDataChannel*, const gchar* str, gpointer ud) {
    auto c = ChannelCore::from(ud);
    if (!c) return;
    for (auto& text : c->reassemble(str ? std::string_view(str) : std::string_view())) {
        DataChannelMessage msg;
        msg.data.assign(text.begin(), text.end());
        msg.is_text = true;
        c->deliver(std::move(msg));
    }
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer ud) {
    DataChannelMessage msg;
    if (bytes) {
        gsize n = 0;
        auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
        if (p) msg.data.assign(p, p + n);
    }
    msg.is_text = false;
    if (auto c = ChannelCore::from(ud)) c->deliver(std::move(msg));
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud) {
    auto core = PeerCore::from(ud);
    if (!core || core->closing) return;
    auto wrapped = core->wrap_channel(ch);
    if (core->events.data_channel) {
        core->events.data_channel(DataChannel(wrapped));
    }
}

struct TrackSinkCtx {
    std::weak_ptr<PeerCore> peer;
    std::shared_ptr<PeerEvents::RtpConsumer> consumer;
    std::atomic<bool> ended{false};
    void end() {
        if (ended.exchange(true)) return;
        if (consumer && consumer->end) consumer->end();
    }
};

GstFlowReturn on_track_sample(GstAppSink* sink, gpointer ud) {
    auto* ctx = static_cast<TrackSinkCtx*>(ud);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    auto peer = ctx->peer.lock();
    // Nothing from an unverified peer reaches the decoder.
    if (peer && !ctx->ended && peer->check_peer() == Verify::Ok && ctx->consumer && ctx->consumer->packet) {
        GstBuffer* buf = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
            ctx->consumer->packet({map.data, map.size});
            gst_buffer_unmap(buf, &map);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void on_track_eos(GstAppSink*, gpointer ud) { static_cast<TrackSinkCtx*>(ud)->end(); }

void on_pad_added(GstElement*, GstPad* pad, gpointer ud) {
    auto core = PeerCore::from(ud);
    if (!core || core->closing || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* pipeline = core->pipeline_ref();
    if (!pipeline) return;

    auto ctx = new TrackSinkCtx;
    ctx->peer = core;
    if (core->events.remote_track) ctx->consumer = core->events.remote_track();

    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink) {
        delete ctx;
        gst_object_unref(pipeline);
        return;
    }
    // No clock sync and no preroll: packets go to the reader the moment they leave the stack.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, "max-buffers", 0u, "drop",
                 FALSE, "qos", FALSE, nullptr);
    GstAppSinkCallbacks cbs{};
    cbs.eos = &on_track_eos;
    cbs.new_sample = &on_track_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, ctx, [](gpointer d) {
        auto* c = static_cast<TrackSinkCtx*>(d);
        c->end();
        delete c;
    });
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_object_unref(pipeline);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    gst_element_sync_state_with_parent(sink);
}

GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer) {
    // Nobody pops this bus: note errors and drop every message so nothing piles up.
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        gst_message_parse_error(msg, &err, &dbg);
        log_line(kLogTarget, fmt::format("media stack error: {}", gerror_text(err, "unknown")));
        g_free(dbg);
    }
    // A dropped message is the handler's to release. Kept, each would hold its source element,
    // and with it the whole pipeline of a finished session.
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

}  // namespace

// ---- PeerCore -------------------------------------------------------------------------------

namespace detail {

PeerCore::~PeerCore() {
    // This may run on one of the stack's threads (a handler held the last reference): the
    // pipeline is stopped and every reference dropped on a thread of ours.
    closing = true;
    std::thread([p = pipeline, w = webrtc, refs = std::move(dtls), t = teardown] {
        std::lock_guard step(*t);
        if (p) {
            gst_element_set_state(p, GST_STATE_NULL);
            gst_object_unref(p);
        }
        for (auto* t : refs) gst_object_unref(t);
        if (w) gst_object_unref(w);
    }).detach();
}

void PeerCore::report(PeerState s) {
    if (final_reported) return;
    if (s == PeerState::Closed || (s == PeerState::Failed && verify == Verify::Mismatch)) final_reported = true;
    state = s;
    if (events.connection_state) events.connection_state(s);
}

void PeerCore::handle_connection_state(PeerState s) {
    if (closing) return;
    {
        std::lock_guard lock(m);
        stack_state = s;
        if (silence_reported && s == PeerState::Connected) return;  // the watch decides
        silence_reported = false;
    }
    if (s == PeerState::Connected) {
        const Verify v = check_peer();
        if (v == Verify::Mismatch) return;
        if (v == Verify::Pending) {
            connected_held = true;
            return;
        }
    } else {
        connected_held = false;
    }
    report(s);
}

Verify PeerCore::check_peer() {
    const Verify known = verify.load();
    if (known != Verify::Pending) return known;

    std::vector<GstWebRTCDTLSTransport*> transports;
    std::vector<std::string> expected;
    {
        std::lock_guard lock(m);
        for (auto* t : dtls) transports.push_back(GST_WEBRTC_DTLS_TRANSPORT(gst_object_ref(t)));
        expected = remote_fingerprints;
    }
    Verify result = Verify::Pending;
    std::string why;
    for (auto* t : transports) {
        GstWebRTCDTLSTransportState st{};
        g_object_get(t, "state", &st, nullptr);
        if (st != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) continue;
        gchar* pem = nullptr;
        g_object_get(t, "remote-certificate", &pem, nullptr);
        const auto got = pem ? pem_certificate_fingerprint(pem) : std::nullopt;
        g_free(pem);
        if (!got) {
            result = Verify::Mismatch;
            why = "the peer's DTLS certificate cannot be read";
            break;
        }
        // The SDP is MAC-verified; every sha-256 fingerprint in it must name this certificate.
        const bool match = !expected.empty() &&
                           std::all_of(expected.begin(), expected.end(), [&](const std::string& e) { return e == *got; });
        if (!match) {
            result = Verify::Mismatch;
            why = "the peer's DTLS certificate does not match the fingerprint of its SDP";
            break;
        }
        result = Verify::Ok;
    }
    for (auto* t : transports) gst_object_unref(t);
    if (result == Verify::Pending) return Verify::Pending;

    Verify expected_state = Verify::Pending;
    if (verify.compare_exchange_strong(expected_state, result)) {
        if (result == Verify::Mismatch) {
            on_mismatch(why);
        } else {
            on_verified();
        }
    }
    return verify.load();
}

void PeerCore::on_verified() {
    std::vector<std::shared_ptr<ChannelCore>> live;
    {
        std::lock_guard lock(m);
        for (auto& w : channels) {
            if (auto c = w.lock()) live.push_back(std::move(c));
        }
    }
    for (auto& c : live) c->flush();
    if (connected_held.exchange(false)) {
        GstWebRTCPeerConnectionState s{};
        g_object_get(webrtc, "connection-state", &s, nullptr);
        if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) report(PeerState::Connected);
    }
}

void PeerCore::on_mismatch(const std::string& why) {
    log_line(kLogTarget, fmt::format("closing the connection: {}", why));
    report(PeerState::Failed);
    shutdown_detached();
}

void PeerCore::collect_transports() {
    std::vector<GstWebRTCDTLSTransport*> found;
    auto add = [&](gpointer owner) {
        if (!has_property(owner, "transport")) return;
        GstWebRTCDTLSTransport* t = nullptr;
        g_object_get(owner, "transport", &t, nullptr);
        if (t) found.push_back(t);
    };
    GArray* arr = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &arr);
    if (arr) {
        for (guint i = 0; i < arr->len; ++i) {
            auto* tr = g_array_index(arr, GstWebRTCRTPTransceiver*, i);
            GstWebRTCRTPSender* sender = nullptr;
            GstWebRTCRTPReceiver* receiver = nullptr;
            g_object_get(tr, "sender", &sender, "receiver", &receiver, nullptr);
            if (sender) {
                add(sender);
                gst_object_unref(sender);
            }
            if (receiver) {
                add(receiver);
                gst_object_unref(receiver);
            }
        }
        g_array_unref(arr);
    }
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
        add(sctp);
        gst_object_unref(sctp);
    }

    std::vector<GstWebRTCDTLSTransport*> added;
    {
        std::lock_guard lock(m);
        for (auto* t : found) {
            if (std::find(dtls.begin(), dtls.end(), t) == dtls.end()) {
                dtls.push_back(t);  // keeps the ref
                added.push_back(t);
            } else {
                gst_object_unref(t);
            }
        }
    }
    for (auto* t : added) connect(t, "notify::state", G_CALLBACK(on_dtls_state));
    if (!added.empty() && check_peer() == Verify::Ok) on_verified();
}

void PeerCore::tune_element(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    if (!f) return;
    const std::string_view kind = GST_OBJECT_NAME(f);
    if (kind == "clocksync") {
        // webrtcbin paces each outgoing stream by its time stamps. Ours run on the 33 ms sample
        // clock, not the wall clock (a 60 fps capture would fall ever further behind), and
        // arrive live: every unit leaves as soon as it is written.
        g_object_set(e, "sync", FALSE, nullptr);
    } else if (kind == "rtpjitterbuffer") {
        // Its own guess of when the next packet is due comes from the spacing of the last ones:
        // after key frames of many packets, a tab behind at 5 pictures a second had each
        // picture's first packet given up as lost before it was even sent, and the pictures
        // after it waited for a key frame that fared the same. A packet is missing only once a
        // later one has come.
        g_object_set(e, "rtx-next-seqnum", FALSE, nullptr);
    } else if (kind == "rtpsession") {
        // Receiver and sender reports once a second (randomised 0.5-1.5 s) instead of every 5 s.
        g_object_set(e, "rtcp-min-interval", static_cast<guint64>(kRtcpInterval.count()), nullptr);
    } else if (kind == "nicesrc") {
        GstPad* pad = gst_element_get_static_pad(e, "src");
        if (!pad) return;
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer ud) {
                (*static_cast<std::shared_ptr<Liveness>*>(ud))->touch();
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<Liveness>(liveness), [](gpointer ud) { delete static_cast<std::shared_ptr<Liveness>*>(ud); });
        gst_object_unref(pad);
    }
}

void PeerCore::watch_tick() {
    if (closing || final_reported) return;
    const auto silence = liveness->silence();
    std::optional<PeerState> say;
    {
        std::lock_guard lock(m);
        if (stack_state != PeerState::Connected && !silence_reported) return;
        if (silence >= silence_failed) {
            if (state != PeerState::Failed) say = PeerState::Failed;
            silence_reported = true;
        } else if (silence >= silence_disconnected) {
            if (state != PeerState::Disconnected && state != PeerState::Failed) say = PeerState::Disconnected;
            silence_reported = true;
        } else if (silence_reported && state == PeerState::Disconnected) {
            silence_reported = false;  // heard again
            if (stack_state == PeerState::Connected) say = PeerState::Connected;
        }
    }
    if (say) {
        report(*say);
        if (*say == PeerState::Failed) final_reported = true;  // the connection stays failed
    }
}

void PeerCore::shutdown() {
    GstElement* p = nullptr;
    {
        std::lock_guard lock(m);
        p = std::exchange(pipeline, nullptr);
    }
    closing = true;
    if (p) {
        std::lock_guard step(*teardown);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    std::vector<std::shared_ptr<ChannelCore>> live;
    {
        std::lock_guard lock(m);
        for (auto& w : channels) {
            if (auto c = w.lock()) live.push_back(std::move(c));
        }
    }
    // Remote tracks end when their sinks go with the pipeline.
    for (auto& c : live) c->end();
    report(PeerState::Closed);
}

void PeerCore::shutdown_detached() {
    // Stopping a pipeline from one of its own threads would deadlock; a thread of ours does it.
    GstElement* p = nullptr;
    {
        std::lock_guard lock(m);
        p = std::exchange(pipeline, nullptr);
    }
    if (!p) return;
    closing = true;
    std::thread([p, t = teardown] {
        std::lock_guard step(*t);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }).detach();
}

std::shared_ptr<ChannelCore> PeerCore::wrap_channel(GstWebRTCDataChannel* ch) {
    auto c = std::make_shared<ChannelCore>();
    c->ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch));
    c->peer = weak_from_this();
    auto [tx, rx] = async::make_channel<DataChannelEvent>();
    c->tx = std::move(tx);
    c->rx = std::move(rx);
    c->connect("on-open", G_CALLBACK(on_channel_open));
    c->connect("on-close", G_CALLBACK(on_channel_close));
    c->connect("on-message-string", G_CALLBACK(on_channel_string));
    c->connect("on-message-data", G_CALLBACK(on_channel_data));
    {
        std::lock_guard lock(m);
        channels.push_back(c);
    }
    GstWebRTCDataChannelState st{};
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) c->deliver(DataChannelOpen{});
    return c;
}

}  // namespace detail

// ---- DataChannel ----------------------------------------------------------------------------

DataChannel::DataChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

std::string DataChannel::label() const {
    gchar* l = nullptr;
    g_object_get(core_->ch, "label", &l, nullptr);
    return take_gstring(l);
}

async::Receiver<DataChannelEvent>& DataChannel::events() { return core_->rx; }

base::Status DataChannel::send_text(std::string_view text) {
    if (core_->peer_verify() != Verify::Ok) return base::fail("data channel: peer not verified");
    if (text.size() > kMaxDataChannelMessage) {
        log_line(kLogTarget, fmt::format("data channel text of {} bytes is over the {} byte limit", text.size(),
                                         kMaxDataChannelMessage));
        return base::fail("data channel: text of {} bytes is too long", text.size());
    }
    GstWebRTCDataChannelState st{};
    g_object_get(core_->ch, "ready-state", &st, nullptr);
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return base::fail("data channel is not open");
    const std::string copy(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(core_->ch, copy.c_str(), &err)) {
        std::string why = gerror_text(err, "send failed");
        log_line(kLogTarget, fmt::format("data channel send of {} bytes failed: {}", text.size(), why));
        return base::fail("data channel: {}", why);
    }
    return base::ok();
}

std::uint64_t DataChannel::buffered_amount() const {
    guint64 n = 0;
    g_object_get(core_->ch, "buffered-amount", &n, nullptr);
    return n;
}

void DataChannel::close() { gst_webrtc_data_channel_close(core_->ch); }

// ---- LocalVideoTrack ------------------------------------------------------------------------

LocalVideoTrack::LocalVideoTrack(std::shared_ptr<detail::TrackCore> core) : core_(std::move(core)) {}

base::Status LocalVideoTrack::write_sample(std::span<const std::uint8_t> access_unit,
                                          std::chrono::nanoseconds duration) {
    auto peer = core_->peer.lock();
    if (!peer || peer->closing) return base::fail("video track: connection closed");
    const Verify v = peer->check_peer();
    if (v == Verify::Mismatch) return base::fail("video track: peer certificate does not match");
    if (v == Verify::Pending) return base::ok();  // not connected yet: nothing may leave

    GstBuffer* buf = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
    {
        // Stamped with the time of writing: the receiver's jitter buffer schedules its loss
        // timers from the RTP time stamps, and stamps that fall behind the wall clock (a capture
        // below 30 fps with 33 ms steps) make it declare in-time packets lost.
        std::lock_guard lock(core_->m);
        const auto now = std::chrono::steady_clock::now();
        if (!core_->first_write) core_->first_write = now;
        GstClockTime pts = static_cast<GstClockTime>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - *core_->first_write).count());
        if (core_->last_pts && pts <= *core_->last_pts) pts = *core_->last_pts + 1;
        core_->last_pts = pts;
        GST_BUFFER_PTS(buf) = pts;
        GST_BUFFER_DTS(buf) = pts;
        GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    }
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(core_->appsrc), buf);
    if (r != GST_FLOW_OK) return base::fail("video track: {}", gst_flow_get_name(r));
    return base::ok();
}

std::vector<std::uint32_t> LocalVideoTrack::ssrcs() const { return {core_->ssrc}; }
std::vector<std::uint8_t> LocalVideoTrack::payload_types() const { return {kH264PayloadType}; }
std::string LocalVideoTrack::id() const { return core_->id; }
std::string LocalVideoTrack::stream_id() const { return core_->stream_id; }

// ---- PeerConnection -------------------------------------------------------------------------

base::Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const PeerSettings& settings,
                                                                     PeerEvents events) {
    ensure_gst();
    auto bind = parse_bind_address(settings.bind_address);
    if (!bind) return std::unexpected(bind.error());
    auto servers = to_stack_ice_servers(settings.ice_servers, settings.relay_only);
    if (!servers) return std::unexpected(servers.error());
    const bool any_address = bind->ip == "0.0.0.0" || bind->ip == "::";
    if (!any_address) {
        if (auto bound = check_udp_bind(bind->ip); !bound) return std::unexpected(bound.error());
    }

    auto core = std::make_shared<PeerCore>();
    core->events = std::move(events);
    core->silence_disconnected = settings.silence_disconnected;
    core->silence_failed = settings.silence_failed;
    core->pipeline = gst_pipeline_new(nullptr);
    core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!core->pipeline || !core->webrtc) {
        if (core->webrtc) gst_object_unref(core->webrtc);
        core->webrtc = nullptr;
        return base::fail("the media stack has no webrtcbin");
    }
    gst_object_ref(core->webrtc);  // ours, besides the bin's: read after the pipeline has gone
    gst_bin_add(GST_BIN(core->pipeline), core->webrtc);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
    gst_bus_set_sync_handler(bus, &on_bus, nullptr, nullptr);
    gst_object_unref(bus);

    g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 static_cast<guint>(kJitterLatency.count()), nullptr);
    if (settings.relay_only) g_object_set(core->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    if (servers->stun) g_object_set(core->webrtc, "stun-server", servers->stun->c_str(), nullptr);
    for (std::size_t i = 0; i < servers->turn.size(); ++i) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(core->webrtc, "add-turn-server", servers->turn[i].c_str(), &ok);
        // The URL holds the credential: never part of the text.
        if (!ok) return base::fail("the media stack refused TURN server {} of {}", i + 1, servers->turn.size());
    }

    GstWebRTCICE* ice = nullptr;
    g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return base::fail("the media stack has no ICE agent");
    if (has_property(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (!any_address) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", bind->ip.c_str(), &ok);
        if (!ok) {
            gst_object_unref(ice);
            return base::fail("the ICE agent refused the bind address {}", bind->ip);
        }
    }
    if (has_property(ice, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // libnice has no check "interval" of its own: its first retransmission timeout
            // (stun-initial-timeout, doubling after that) plays that part for one pair, and
            // stun-max-retransmissions bounds the requests per pair (see stun_max_retransmissions).
            g_object_set(agent, "stun-initial-timeout", static_cast<guint>(settings.ice_check_interval.count()),
                         "stun-max-retransmissions", stun_max_retransmissions(settings.ice_max_requests), nullptr);
            // A peer that goes silent must show up within about 10 s: keep-alives become real
            // connectivity checks, whose failure libnice reports.
            if (has_property(agent, "keepalive-conncheck")) g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            // No router discovery: it multicasts SSDP on the LAN and listens on the LAN address
            // whatever the bind address, and mapping ports on a customer's router is not ours to do.
            if (has_property(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    gst_object_unref(ice);

    core->connect(core->webrtc, "deep-element-added", G_CALLBACK(on_element_added));
    core->connect(core->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state));
    core->connect(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state));
    core->connect(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel));
    core->connect(core->webrtc, "pad-added", G_CALLBACK(on_pad_added));

    if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return base::fail("peer connection driver stopped before initialization");
    }
    core->liveness->touch();
    std::thread([weak = std::weak_ptr<PeerCore>(core)] {
        for (;;) {
            std::this_thread::sleep_for(kWatchPeriod);
            auto c = weak.lock();
            if (!c || c->closing) return;
            c->watch_tick();
        }
    }).detach();
    return std::make_shared<PeerConnection>(core);
}

PeerConnection::PeerConnection(std::shared_ptr<detail::PeerCore> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
    if (core_) core_->shutdown_detached();
}

base::Result<LocalVideoTrack> PeerConnection::add_video_track(std::string track_id, std::string stream_id) {
    if (!core_->open()) return base::fail("connection closed");
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    GstElement* setter = gst_element_factory_make("capssetter", nullptr);
    if (!src || !pay || !setter) {
        for (auto* e : {src, pay, setter}) {
            if (e) gst_object_unref(e);
        }
        return base::fail("the media stack has no H.264 packetiser");
    }
    std::random_device rd;
    std::uint32_t ssrc = 0;
    while (ssrc == 0) ssrc = static_cast<std::uint32_t>(rd());

    GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(src, "caps", src_caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                 "max-bytes", static_cast<guint64>(64 * 1024 * 1024), "block", FALSE, nullptr);
    gst_caps_unref(src_caps);
    g_object_set(pay, "pt", static_cast<guint>(kH264PayloadType), "ssrc", ssrc, "config-interval", -1, nullptr);
    // The SDP carries the negotiated fmtp line; the packetiser's own profile from the SPS must not
    // contradict it.
    GstCaps* fixed = gst_caps_from_string(h264_fmtp_caps().c_str());
    g_object_set(setter, "caps", fixed, "join", TRUE, "replace", FALSE, nullptr);
    gst_caps_unref(fixed);

    GstElement* pipeline = core_->pipeline_ref();
    if (!pipeline) {
        for (auto* e : {src, pay, setter}) gst_object_unref(e);
        return base::fail("connection closed");
    }
    gst_bin_add_many(GST_BIN(pipeline), src, pay, setter, nullptr);
    gst_object_unref(pipeline);
    if (!gst_element_link_many(src, pay, setter, nullptr)) return base::fail("cannot link the video track");
    GstPad* sinkpad = gst_element_request_pad_simple(core_->webrtc, "sink_%u");
    if (!sinkpad) return base::fail("the media stack refused a video track");
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_object_get(sinkpad, "transceiver", &tr, nullptr);
    if (tr) {
        GstCaps* caps = gst_caps_from_string(h264_rtp_caps(H264Role::Answer).c_str());
        g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                     "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(tr);
    }
    GstPad* srcpad = gst_element_get_static_pad(setter, "src");
    // The packetiser's packets pass here one by one on the track's streaming thread: waiting
    // here paces them (see SendPacer).
    gst_pad_add_probe(
        srcpad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer ud) {
            const auto wait = static_cast<SendPacer*>(ud)->admit(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)),
                                                                 SendPacer::Clock::now());
            if (wait.count() > 0) std::this_thread::sleep_for(wait);
            return GST_PAD_PROBE_OK;
        },
        new SendPacer(), [](gpointer ud) { delete static_cast<SendPacer*>(ud); });
    const GstPadLinkReturn lr = gst_pad_link(srcpad, sinkpad);
    gst_object_unref(srcpad);
    gst_object_unref(sinkpad);
    if (lr != GST_PAD_LINK_OK) return base::fail("cannot link the video track");
    for (auto* e : {src, pay, setter}) gst_element_sync_state_with_parent(e);

    auto track = std::make_shared<TrackCore>();
    track->appsrc = GST_ELEMENT(gst_object_ref(src));
    track->peer = core_;
    track->ssrc = ssrc;
    track->id = std::move(track_id);
    track->stream_id = std::move(stream_id);
    return LocalVideoTrack(track);
}

base::Status PeerConnection::add_recvonly_video_transceiver() {
    if (!core_->open()) return base::fail("connection closed");
    GstCaps* caps = gst_caps_from_string(h264_rtp_caps(H264Role::Offer).c_str());
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(core_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &tr);
    gst_caps_unref(caps);
    if (!tr) return base::fail("the media stack refused a video transceiver");
    g_object_set(tr, "do-nack", TRUE, nullptr);
    gst_object_unref(tr);
    return base::ok();
}

base::Result<DataChannel> PeerConnection::create_data_channel(std::string label) {
    if (!core_->open()) return base::fail("connection closed");
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return base::fail("the media stack refused the data channel \"{}\"", label);
    auto wrapped = core_->wrap_channel(ch);
    gst_object_unref(ch);
    return DataChannel(wrapped);
}

namespace {

// webrtcbin announces no max-message-size, so its peer assumes 64 KiB and refuses larger texts.
// Both sides announce what the session texts need; the SCTP stack itself carries them.
std::string with_max_message_size(std::string sdp) {
    if (sdp.find("a=max-message-size:") != std::string::npos) return sdp;
    const auto port = sdp.find("a=sctp-port:");
    if (port == std::string::npos) return sdp;
    const auto eol = sdp.find('\n', port);
    if (eol == std::string::npos) return sdp;
    sdp.insert(eol + 1, fmt::format("a=max-message-size:{}\r\n", kMaxDataChannelMessage));
    return sdp;
}

asio::awaitable<base::Result<SessionDescription>> create_desc(std::shared_ptr<PeerCore> core, const char* action,
                                                             const char* field) {
    if (!core->open()) co_return base::fail("connection closed");
    PromiseWait wait;
    g_signal_emit_by_name(core->webrtc, action, nullptr, wait.get());
    auto reply = co_await wait.reply();
    if (!reply) co_return std::unexpected(reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    if (!*reply || !gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc) {
        co_return base::fail("the media stack gave no {}", field);
    }
    auto out = from_gst_desc(desc);
    gst_webrtc_session_description_free(desc);
    out.sdp = with_max_message_size(std::move(out.sdp));
    co_return out;
}

asio::awaitable<base::Status> set_desc(std::shared_ptr<PeerCore> core, const char* action,
                                       const SessionDescription& d) {
    if (!core->open()) co_return base::fail("connection closed");
    auto gd = to_gst_desc(d);
    if (!gd) co_return std::unexpected(gd.error());
    PromiseWait wait;
    g_signal_emit_by_name(core->webrtc, action, *gd, wait.get());
    gst_webrtc_session_description_free(*gd);
    auto reply = co_await wait.reply();
    if (!reply) co_return std::unexpected(reply.error());
    core->collect_transports();
    co_return base::ok();
}

}  // namespace

asio::awaitable<base::Result<SessionDescription>> PeerConnection::create_offer() {
    co_return co_await create_desc(core_, "create-offer", "offer");
}

asio::awaitable<base::Result<SessionDescription>> PeerConnection::create_answer() {
    co_return co_await create_desc(core_, "create-answer", "answer");
}

asio::awaitable<base::Status> PeerConnection::set_local_description(SessionDescription desc) {
    co_return co_await set_desc(core_, "set-local-description", desc);
}

asio::awaitable<base::Status> PeerConnection::set_remote_description(SessionDescription desc) {
    {
        std::lock_guard lock(core_->m);
        core_->remote_fingerprints = sha256_fingerprints(desc.sdp);
    }
    co_return co_await set_desc(core_, "set-remote-description", desc);
}

std::optional<SessionDescription> PeerConnection::local_description() const {
    if (!core_->webrtc) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(core_->webrtc, "local-description", &desc, nullptr);
    if (!desc) return std::nullopt;
    auto out = from_gst_desc(desc);
    gst_webrtc_session_description_free(desc);
    return out;
}

asio::awaitable<base::Result<std::vector<StatsEntry>>> PeerConnection::stats() {
    if (!core_->open()) co_return base::fail("connection closed");
    PromiseWait wait;
    g_signal_emit_by_name(core_->webrtc, "get-stats", nullptr, wait.get());
    auto reply = co_await wait.reply();
    if (!reply) co_return std::unexpected(reply.error());
    std::vector<StatsEntry> out;
    if (!*reply) co_return out;
    const GstStructure* s = *reply;
    const int n = gst_structure_n_fields(s);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(s, i);
        const GValue* v = gst_structure_get_value(s, name);
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* st = gst_value_get_structure(v);
        StatsEntry e;
        e.id = name;
        e.type = gst_structure_get_name(st);
        const int m = gst_structure_n_fields(st);
        for (int k = 0; k < m; ++k) {
            const char* fname = gst_structure_nth_field_name(st, k);
            e.fields.emplace_back(fname, value_text(gst_structure_get_value(st, fname)));
        }
        if (auto id = e.field("id")) e.id = *id;
        out.push_back(std::move(e));
    }
    co_return out;
}

asio::awaitable<std::optional<SelectedPair>> PeerConnection::selected_pair() {
    auto s = co_await stats();
    if (!s) co_return std::nullopt;
    co_return selected_pair_from_stats(*s);
}

void PeerConnection::close_blocking() { core_->shutdown(); }

asio::awaitable<void> PeerConnection::close() {
    auto [tx, rx] = async::make_channel<int>();
    std::thread([core = core_, tx = std::move(tx)] {
        core->shutdown();
        tx.send(1);
    }).detach();
    co_await rx.recv();
}

PeerState PeerConnection::state() const { return core_->state; }
bool PeerConnection::peer_verified() const { return core_->verify == Verify::Ok; }
void* PeerConnection::native_element() const { return core_->webrtc; }

}  // namespace core::net
