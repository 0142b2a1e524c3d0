// Data channels: the stack's channel signals, the owner's handle, sending and the wrapping of a
// channel either side opened.
#include "core/net/webrtc_peer_impl.hpp"

namespace core::net {

namespace {

// ---- signal handlers ------------------------------------------------------------------------

void on_channel_open(GstWebRTCDataChannel*, gpointer ud) {
    // A late signal finds no core and is ignored. While the peer is unverified, deliver() holds
    // this Open and passes it on later.
    if (auto c = ChannelCore::from(ud)) c->deliver(DataChannelOpen{});
}

void on_channel_close(GstWebRTCDataChannel*, gpointer ud) {
    // Close goes through end(), not deliver(), so it reaches the reader even when the peer was
    // never verified. Events still held at that point are discarded.
    if (auto c = ChannelCore::from(ud)) c->end();
}

void on_channel_string(GstWebRTCDataChannel*, const gchar* str, gpointer ud) {
    auto c = ChannelCore::from(ud);
    if (!c) return;
    // One piece may complete no text, one or several, and each becomes its own message. A null
    // string counts as an empty piece.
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
        // An empty GBytes may give a null pointer; the message is then still delivered, with no
        // data.
        if (p) msg.data.assign(p, p + n);
    }
    msg.is_text = false;
    if (auto c = ChannelCore::from(ud)) c->deliver(std::move(msg));
}

}  // namespace

namespace detail {

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud) {
    auto core = PeerCore::from(ud);
    if (!core || core->closing) return;
    // Wrapping comes before the callback, so events that arrive before the owner starts reading
    // already queue in the channel's receiver.
    auto wrapped = core->wrap_channel(ch);
    if (core->events.data_channel) {
        core->events.data_channel(DataChannel(wrapped));
    }
}

// Takes its own reference to `ch` and leaves the caller's alone. The sender and receiver must be
// in place before the signals are connected, because a handler may run on a stack thread at once.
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
        // The list holds weak pointers, so a channel lives only as long as its handles and does
        // not depend on the connection for that.
        channels.push_back(c);
    }
    // Read after the handlers are connected, so an opening in between cannot be missed. If both
    // the signal and this check see it, two Opens are delivered and push_locked drops the second
    // through open_sent.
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
    // A connection that is already gone counts as Mismatch, so a handle that outlives it fails
    // here too.
    if (core_->peer_verify() != Verify::Ok) return base::fail("data channel: peer not verified");
    if (text.size() > kMaxDataChannelMessage) {
        log_line(kLogTarget, fmt::format("data channel text of {} bytes is over the {} byte limit", text.size(),
                                         kMaxDataChannelMessage));
        return base::fail("data channel: text of {} bytes is too long", text.size());
    }
    GstWebRTCDataChannelState st{};
    g_object_get(core_->ch, "ready-state", &st, nullptr);
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return base::fail("data channel is not open");
    // The stack takes a NUL-terminated string, which a string_view does not guarantee.
    const std::string copy(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(core_->ch, copy.c_str(), &err)) {
        // gerror_text also frees `err`, and falls back to "send failed" when the stack set none.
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

// ---- PeerConnection -------------------------------------------------------------------------

base::Result<DataChannel> PeerConnection::create_data_channel(std::string label) {
    if (!core_->open()) return base::fail("connection closed");
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return base::fail("the media stack refused the data channel \"{}\"", label);
    auto wrapped = core_->wrap_channel(ch);
    // The signal returned a reference of ours. wrap_channel took its own, so dropping this one
    // leaves ChannelCore as the holder on our side.
    gst_object_unref(ch);
    return DataChannel(wrapped);
}

}  // namespace core::net
