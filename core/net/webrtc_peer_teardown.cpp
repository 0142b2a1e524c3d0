// Teardown: stopping the pipeline on a thread of ours, in one order, and dropping the stack's
// references after it.
#include "core/net/webrtc_peer_impl.hpp"

#include <thread>

namespace core::net {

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

}  // namespace detail

// ---- PeerConnection -------------------------------------------------------------------------

PeerConnection::~PeerConnection() {
    if (core_) core_->shutdown_detached();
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

}  // namespace core::net
