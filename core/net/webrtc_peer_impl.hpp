#pragma once
// What the webrtc_peer*.cpp files share: the private state of a connection, its data channels
// and its video track, and the small helpers over the media stack. Included by those files only.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/helpers.hpp"
#include "core/net/webrtc_peer.hpp"

namespace core::net {

namespace asio = boost::asio;

namespace detail {

constexpr std::string_view kLogTarget = "webrtc";

inline std::string take_gstring(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

inline std::string gerror_text(GError* err, std::string_view fallback) {
    std::string out = err && err->message ? err->message : std::string(fallback);
    if (err) g_error_free(err);
    return out;
}

inline bool has_property(gpointer obj, const char* name) {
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

// ---- cores ----------------------------------------------------------------------------------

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

// A channel the remote peer opened (webrtc_peer_channel.cpp; connected when the pipeline is built).
void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud);

}  // namespace detail

using detail::ChannelCore;
using detail::PeerCore;
using detail::TrackCore;
using detail::Verify;
using detail::gerror_text;
using detail::has_property;
using detail::kLogTarget;
using detail::on_data_channel;
using detail::PromiseWait;
using detail::take_gstring;

}  // namespace core::net
