// The peer connection over GStreamer's webrtcbin.
//
// Threads: webrtcbin emits its signals on its own threads (its main-context thread, the ICE
// agent's thread, DTLS and streaming threads). Every handler here only reads properties, posts
// into channels or calls the owner's callbacks, which must not wait either. The pipeline is only
// ever stopped from our own threads.
//
// This file builds the pipeline and holds its handlers; the data channels, the local video track,
// negotiation, the connection's state, statistics and teardown have files of their own.
#include "core/net/webrtc_peer_impl.hpp"

#include <gst/app/gstappsink.h>

#include <thread>

namespace core::net {

namespace {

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

}  // namespace detail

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

PeerState PeerConnection::state() const { return core_->state; }
bool PeerConnection::peer_verified() const { return core_->verify == Verify::Ok; }
void* PeerConnection::native_element() const { return core_->webrtc; }

}  // namespace core::net
