// Negotiation: offers and answers through the stack's promises, and the conversion of session
// descriptions between our type and the stack's.
#include "core/net/webrtc_peer_impl.hpp"

#include <gst/sdp/sdp.h>

#include "core/net/dtls_fingerprint.hpp"

namespace core::net {

namespace {

// Unspecified falls through to OFFER only to give the function a value; to_gst_desc rejects that
// type before calling here.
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
    // The stack allocates the text and take_gstring frees it after copying. The description itself
    // stays with the caller.
    return SessionDescription{from_gst_type(d->type), take_gstring(gst_sdp_message_as_text(d->sdp))};
}

base::Result<GstWebRTCSessionDescription*> to_gst_desc(const SessionDescription& d) {
    if (d.type == SdpType::Unspecified) return base::fail("session description has no type");
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
        return base::fail("session description does not parse");
    }
    // The new description takes over `msg`, so the caller frees only the description.
    return gst_webrtc_session_description_new(to_gst_type(d.type), msg);
}

// webrtcbin announces no max-message-size, so its peer assumes 64 KiB and refuses larger texts.
// Both sides announce what the session texts need; the SCTP stack itself carries them.
std::string with_max_message_size(std::string sdp) {
    // A text that already announces a size is returned unchanged, so the line is never doubled.
    if (sdp.find("a=max-message-size:") != std::string::npos) return sdp;
    const auto port = sdp.find("a=sctp-port:");
    // Without an sctp-port line there is no data channel section to extend, and the text stays as
    // it is.
    if (port == std::string::npos) return sdp;
    const auto eol = sdp.find('\n', port);
    if (eol == std::string::npos) return sdp;
    // The attribute goes directly below the sctp-port line, inside the same media section. For
    // "a=sctp-port:5000\r\n" at offset 0 the newline is at 17, so the insertion is at 18.
    sdp.insert(eol + 1, fmt::format("a=max-message-size:{}\r\n", kMaxDataChannelMessage));
    return sdp;
}

// `core` is taken by value so the connection state outlives the suspension. `field` must name the
// entry that `action` puts in its reply, such as "offer" for "create-offer".
asio::awaitable<base::Result<SessionDescription>> create_desc(std::shared_ptr<PeerCore> core, const char* action,
                                                             const char* field) {
    if (!core->open()) co_return base::fail("connection closed");
    PromiseWait wait;
    g_signal_emit_by_name(core->webrtc, action, nullptr, wait.get());
    auto reply = co_await wait.reply();
    if (!reply) co_return std::unexpected(reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    // The reply belongs to the promise, but gst_structure_get hands out a copy of the description,
    // which is freed below once converted.
    if (!*reply || !gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc) {
        co_return base::fail("the media stack gave no {}", field);
    }
    auto out = from_gst_desc(desc);
    gst_webrtc_session_description_free(desc);
    // The size is added only to the returned text; the stack learns of it when the caller passes
    // that text to set_local_description.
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
    // The signal does not take the description over. Freeing it before the wait covers both the
    // failing and the successful exit.
    gst_webrtc_session_description_free(*gd);
    auto reply = co_await wait.reply();
    if (!reply) co_return std::unexpected(reply.error());
    // Runs after every description that was applied, local or remote, so that transports which
    // exist by then are watched for the certificate check.
    core->collect_transports();
    co_return base::ok();
}

}  // namespace

// ---- PeerConnection -------------------------------------------------------------------------

asio::awaitable<base::Result<SessionDescription>> PeerConnection::create_offer() {
    co_return co_await create_desc(core_, "create-offer", "offer");
}

asio::awaitable<base::Result<SessionDescription>> PeerConnection::create_answer() {
    co_return co_await create_desc(core_, "create-answer", "answer");
}

asio::awaitable<base::Status> PeerConnection::set_local_description(SessionDescription desc) {
    // `desc` lives in this coroutine's frame, which keeps the reference given to set_desc valid
    // until it finishes.
    co_return co_await set_desc(core_, "set-local-description", desc);
}

asio::awaitable<base::Status> PeerConnection::set_remote_description(SessionDescription desc) {
    {
        // The fingerprints are stored before the stack sees the description, since applying it can
        // start the DTLS handshake whose certificate is compared with them. The inner scope
        // releases the mutex before co_await, as the coroutine may resume on another thread.
        std::lock_guard lock(core_->m);
        core_->remote_fingerprints = sha256_fingerprints(desc.sdp);
    }
    co_return co_await set_desc(core_, "set-remote-description", desc);
}

std::optional<SessionDescription> PeerConnection::local_description() const {
    if (!core_->webrtc) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    // The property read returns a copy that must be freed, and leaves `desc` null until a local
    // description is set.
    g_object_get(core_->webrtc, "local-description", &desc, nullptr);
    if (!desc) return std::nullopt;
    auto out = from_gst_desc(desc);
    gst_webrtc_session_description_free(desc);
    return out;
}

}  // namespace core::net
