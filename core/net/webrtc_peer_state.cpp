// The connection's state as the owner sees it: the check of the peer's DTLS certificate against
// the remote description, and the watch for a peer that has gone silent.
#include "core/net/webrtc_peer_impl.hpp"

#include <algorithm>

#include "core/net/dtls_fingerprint.hpp"

namespace core::net {

namespace {

// ---- signal handlers ------------------------------------------------------------------------

void on_dtls_state(GObject*, GParamSpec*, gpointer ud) {
    // check_peer calls on_verified only in the call that settles the verdict. The repeat here
    // flushes the channels again and reports a Connected still held back.
    auto core = PeerCore::from(ud);
    if (!core) return;
    if (core->check_peer() == Verify::Ok) core->on_verified();
}

}  // namespace

// ---- PeerCore -------------------------------------------------------------------------------

namespace detail {

// Passes a state to the owner until a final one has gone out. Closed is final, and so is a Failed
// after a certificate mismatch. After a mismatch, the Closed that shutdown() reports later is
// therefore dropped.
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
        // After the watch has reported silence, the stack's Connected alone does not prove that
        // the peer is heard. watch_tick reports Connected once the silence ends.
        if (silence_reported && s == PeerState::Connected) return;  // the watch decides
        silence_reported = false;
    }
    if (s == PeerState::Connected) {
        // Connected reaches the owner only once the certificate matches. A mismatch reports its
        // own Failed through on_mismatch, and a pending check leaves the report to on_verified.
        const Verify v = check_peer();
        if (v == Verify::Mismatch) return;
        if (v == Verify::Pending) {
            connected_held = true;
            return;
        }
    } else {
        // Any other state cancels the held Connected, so that it cannot come out late.
        connected_held = false;
    }
    report(s);
}

// Settles the verdict once. The first thread to find a connected transport moves verify away from
// Pending, and later calls return the stored value. With no transport connected yet it stays
// Pending and the next call looks again.
Verify PeerCore::check_peer() {
    const Verify known = verify.load();
    if (known != Verify::Pending) return known;

    std::vector<GstWebRTCDTLSTransport*> transports;
    std::vector<std::string> expected;
    {
        std::lock_guard lock(m);
        // The extra references keep the transports alive while their properties are read without
        // holding m.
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
        // all_of is true for an empty list, so without the emptiness test a description with no
        // fingerprint would accept any certificate. With two fingerprints of which one differs,
        // the result is a mismatch.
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
    // Several threads may get here with a result. Only the one whose exchange succeeds runs the
    // follow-up; the others return the winner's verdict.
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
            // Channels are held weakly. Those still alive are pinned under m and flushed after it
            // is released.
            if (auto c = w.lock()) live.push_back(std::move(c));
        }
    }
    for (auto& c : live) c->flush();
    // The exchange lets one caller at most report the held Connected. The stack is asked again
    // because it may have left that state in the meantime.
    if (connected_held.exchange(false)) {
        GstWebRTCPeerConnectionState s{};
        g_object_get(webrtc, "connection-state", &s, nullptr);
        if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) report(PeerState::Connected);
    }
}

void PeerCore::on_mismatch(const std::string& why) {
    log_line(kLogTarget, fmt::format("closing the connection: {}", why));
    // verify already holds Mismatch here, which makes this Failed final. The stop is detached
    // because the check can run in a signal handler on one of the stack's threads.
    report(PeerState::Failed);
    shutdown_detached();
}

void PeerCore::collect_transports() {
    std::vector<GstWebRTCDTLSTransport*> found;
    auto add = [&](gpointer owner) {
        // g_object_get on an unknown property only logs a warning, so the property is looked up
        // first.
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
            // Bundled media share one transport. If a sender and a receiver both name it, found
            // holds it twice: the first reference is kept, the second dropped.
            if (std::find(dtls.begin(), dtls.end(), t) == dtls.end()) {
                dtls.push_back(t);  // keeps the ref
                added.push_back(t);
            } else {
                gst_object_unref(t);
            }
        }
    }
    // Handlers are attached before the check, so a transport that connected earlier is caught by
    // the check and a later one by its signal.
    for (auto* t : added) connect(t, "notify::state", G_CALLBACK(on_dtls_state));
    if (!added.empty() && check_peer() == Verify::Ok) on_verified();
}

void PeerCore::watch_tick() {
    if (closing || final_reported) return;
    const auto silence = liveness->silence();
    std::optional<PeerState> say;
    {
        std::lock_guard lock(m);
        if (stack_state != PeerState::Connected && !silence_reported) return;
        // Failed is tested first, since a silence that passes both limits must count as Failed.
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
        // Reported with m released, because the owner's callback may lead back to code that locks
        // m, such as shutdown().
        report(*say);
        // report() makes Failed final only for a mismatch, so a Failed caused by silence is made
        // final here.
        if (*say == PeerState::Failed) final_reported = true;  // the connection stays failed
    }
}

}  // namespace detail

}  // namespace core::net
