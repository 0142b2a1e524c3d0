// The host's outgoing H.264 track (source, packetiser and pacing in front of webrtcbin) and the
// viewer's receive-only transceiver.
#include "core/net/webrtc_peer_impl.hpp"

#include <gst/app/gstappsrc.h>

#include <random>
#include <thread>

#include "core/net/h264_caps.hpp"
#include "core/net/send_pacer.hpp"

namespace core::net {

// ---- LocalVideoTrack ------------------------------------------------------------------------

LocalVideoTrack::LocalVideoTrack(std::shared_ptr<detail::TrackCore> core) : core_(std::move(core)) {}

// Sends one access unit, provided the connection is alive and its certificate checked. While the
// check is pending the unit is dropped and success returned, so a source that starts early does
// not see an error.
base::Status LocalVideoTrack::write_sample(std::span<const std::uint8_t> access_unit,
                                          std::chrono::nanoseconds duration) {
    auto peer = core_->peer.lock();
    if (!peer || peer->closing) return base::fail("video track: connection closed");
    const Verify v = peer->check_peer();
    if (v == Verify::Mismatch) return base::fail("video track: peer certificate does not match");
    if (v == Verify::Pending) return base::ok();  // not connected yet: nothing may leave

    // The bytes are copied, so the caller may reuse its memory as soon as this returns.
    GstBuffer* buf = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
    {
        // Stamped with the time of writing: the receiver's jitter buffer schedules its loss
        // timers from the RTP time stamps, and stamps that fall behind the wall clock (a capture
        // below 30 fps with 33 ms steps) make it declare in-time packets lost.
        std::lock_guard lock(core_->m);
        const auto now = std::chrono::steady_clock::now();
        // The clock starts at the first unit that passes the certificate check, not at the first
        // call.
        if (!core_->first_write) core_->first_write = now;
        GstClockTime pts = static_cast<GstClockTime>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - *core_->first_write).count());
        // Keeps the stamps strictly rising. The first unit gets 0 and one written 40 ms later gets
        // 40,000,000; if two writes read the same clock value, the second gets the previous stamp
        // plus 1 ns.
        if (core_->last_pts && pts <= *core_->last_pts) pts = *core_->last_pts + 1;
        core_->last_pts = pts;
        GST_BUFFER_PTS(buf) = pts;
        GST_BUFFER_DTS(buf) = pts;
        GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    }
    // The push takes over the buffer whatever it returns, so the error path must not release it.
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(core_->appsrc), buf);
    if (r != GST_FLOW_OK) return base::fail("video track: {}", gst_flow_get_name(r));
    return base::ok();
}

std::vector<std::uint32_t> LocalVideoTrack::ssrcs() const { return {core_->ssrc}; }
std::vector<std::uint8_t> LocalVideoTrack::payload_types() const { return {kH264PayloadType}; }
std::string LocalVideoTrack::id() const { return core_->id; }
std::string LocalVideoTrack::stream_id() const { return core_->stream_id; }

// ---- PeerConnection -------------------------------------------------------------------------

base::Result<LocalVideoTrack> PeerConnection::add_video_track(std::string track_id, std::string stream_id) {
    // Builds appsrc, packetiser and caps setter, links them to a requested webrtcbin pad and
    // starts them last. open() can go stale at once, hence the second test when the pipeline is
    // fetched.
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
    // Chosen here rather than by the packetiser, so that ssrcs() can name it before any packet
    // flows. Zero stands for not drawn yet and is drawn again.
    std::uint32_t ssrc = 0;
    while (ssrc == 0) ssrc = static_cast<std::uint32_t>(rd());

    GstCaps* src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    // write_sample sets the time stamps, so appsrc must not add its own. With block off, a push
    // does not wait when the queue reaches max-bytes.
    g_object_set(src, "caps", src_caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                 "max-bytes", static_cast<guint64>(64 * 1024 * 1024), "block", FALSE, nullptr);
    gst_caps_unref(src_caps);
    // A config-interval of -1 repeats SPS and PPS with every IDR picture, so a viewer can start
    // decoding at any of them.
    g_object_set(pay, "pt", static_cast<guint>(kH264PayloadType), "ssrc", ssrc, "config-interval", -1, nullptr);
    // The SDP carries the negotiated fmtp line; the packetiser's own profile from the SPS must not
    // contradict it.
    GstCaps* fixed = gst_caps_from_string(h264_fmtp_caps().c_str());
    // The fixed fields are merged over the packetiser's caps; fields they do not name pass through
    // unchanged.
    g_object_set(setter, "caps", fixed, "join", TRUE, "replace", FALSE, nullptr);
    gst_caps_unref(fixed);

    GstElement* pipeline = core_->pipeline_ref();
    if (!pipeline) {
        // No bin owns the elements yet, so they are released by hand.
        for (auto* e : {src, pay, setter}) gst_object_unref(e);
        return base::fail("connection closed");
    }
    // The pipeline owns the elements from here on. They must share a bin before they can be
    // linked.
    gst_bin_add_many(GST_BIN(pipeline), src, pay, setter, nullptr);
    gst_object_unref(pipeline);
    if (!gst_element_link_many(src, pay, setter, nullptr)) return base::fail("cannot link the video track");
    GstPad* sinkpad = gst_element_request_pad_simple(core_->webrtc, "sink_%u");
    if (!sinkpad) return base::fail("the media stack refused a video track");
    GstWebRTCRTPTransceiver* tr = nullptr;
    // The requested pad comes with a transceiver. It is narrowed to sending H.264 and allowed to
    // retransmit packets the viewer reports lost.
    g_object_get(sinkpad, "transceiver", &tr, nullptr);
    if (tr) {
        GstCaps* caps = gst_caps_from_string(h264_rtp_caps(H264Role::Answer).c_str());
        g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                     "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        gst_object_unref(tr);
    }
    // The probe goes in before the pad is linked, so the very first packet is already paced.
    GstPad* srcpad = gst_element_get_static_pad(setter, "src");
    // The packetiser's packets pass here one by one on the track's streaming thread: waiting
    // here paces them (see SendPacer).
    gst_pad_add_probe(
        srcpad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer ud) {
            // admit() is given the packet's size and the current time and returns how long to hold
            // it. The sleep delays the streaming thread, not the caller of write_sample, whose
            // units wait in appsrc's queue. The pacer belongs to the probe and is deleted with it.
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
    // Started only when the whole chain is linked; a source running earlier could push into an
    // unlinked pad and stop with an error.
    for (auto* e : {src, pay, setter}) gst_element_sync_state_with_parent(e);

    auto track = std::make_shared<TrackCore>();
    // The track holds its own reference to appsrc, so the element outlives the pipeline if need
    // be. The connection is held weakly: a track does not keep it open.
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
    // The signal returns a reference to the new transceiver, which is released below once
    // retransmission requests are switched on.
    g_signal_emit_by_name(core_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &tr);
    gst_caps_unref(caps);
    if (!tr) return base::fail("the media stack refused a video transceiver");
    g_object_set(tr, "do-nack", TRUE, nullptr);
    gst_object_unref(tr);
    return base::ok();
}

}  // namespace core::net
