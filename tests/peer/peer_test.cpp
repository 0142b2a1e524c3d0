// Two peer connections in this process on 127.0.0.1, negotiated without trickle.
#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <atomic>
#include <mutex>

#include "core/net/track_reader.hpp"
#include "tests/peer/peer_pair.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace peertest;
using core::net::DataChannelClose;
using core::net::DataChannelMessage;
using core::net::DataChannelOpen;

struct LoopbackEnv {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    LoopbackEnv() {
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string()).set("BIND_IP", "127.0.0.1");
        for (const char* n : {"ICE_URLS", "ICE_USER", "ICE_CRED", "FORCE_RELAY", "ICE_MAX_REQ"}) env.unset(n);
    }
};

std::optional<std::string> next_text(DataChannel& dc, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto ev = recv_for(dc.events(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!ev) return std::nullopt;
        if (auto* m = std::get_if<DataChannelMessage>(&*ev)) return std::string(m->data.begin(), m->data.end());
    }
    return std::nullopt;
}

bool wait_open(DataChannel& dc, std::chrono::milliseconds limit) {
    auto ev = recv_for(dc.events(), limit);
    return ev && std::holds_alternative<DataChannelOpen>(*ev);
}

// A JSON text of exactly `size` bytes, like a large clipboard message.
std::string json_text(std::size_t size, char fill) {
    std::string head = "{\"t\":\"clip\",\"text\":\"";
    std::string out = head + std::string(size - head.size() - 2, fill) + "\"}";
    return out;
}

TEST(PeerConnection, OfferAnswerTextsAndVideo) {
    LoopbackEnv env;
    Runtime rt;
    Side viewer, host;
    std::atomic<int> frames{0};
    auto on_frame = std::make_shared<const core::record::FrameCallback>([&](core::record::RgbaFrame f) {
        if (f.width == 320 && f.height == 240) ++frames;
    });
    ASSERT_TRUE(build_side(viewer, false, on_frame));
    ASSERT_TRUE(build_side(host, true, nullptr));
    auto st = negotiate(rt, viewer, host);
    ASSERT_TRUE(st) << st.error().to_string();

    // No trickle: every candidate is inside the descriptions, and the host's side negotiates NACK
    // and the large text size too.
    const auto offer = viewer.pc->local_description()->sdp;
    const auto answer = host.pc->local_description()->sdp;
    for (const auto* sdp : {&offer, &answer}) {
        EXPECT_NE(sdp->find(" 127.0.0.1 "), std::string::npos) << *sdp;
        EXPECT_NE(sdp->find("a=candidate:"), std::string::npos);
        EXPECT_NE(sdp->find("a=rtpmap:102 H264/90000"), std::string::npos);
        EXPECT_NE(sdp->find("a=rtcp-fb:102 nack\r\n"), std::string::npos);
        EXPECT_NE(sdp->find("a=max-message-size:262144"), std::string::npos);
        EXPECT_NE(sdp->find("a=fingerprint:sha-256 "), std::string::npos);
    }
    EXPECT_NE(offer.find("a=recvonly"), std::string::npos);
    EXPECT_NE(answer.find("a=sendonly"), std::string::npos);

    std::vector<PeerState> seen;
    EXPECT_TRUE(wait_state(viewer.states, PeerState::Connected, 10s, &seen));
    EXPECT_TRUE(wait_state(host.states, PeerState::Connected, 10s));
    EXPECT_TRUE(viewer.pc->peer_verified());
    EXPECT_TRUE(host.pc->peer_verified());

    auto hdc = recv_for(host.channels, 5s);
    ASSERT_TRUE(hdc) << "the viewer's channel reaches the host";
    EXPECT_EQ(hdc->label(), "input");
    ASSERT_TRUE(wait_open(*hdc, 5s));
    ASSERT_TRUE(wait_open(*viewer.dc, 5s));

    ASSERT_TRUE(viewer.dc->send_text("{\"t\":\"ping\",\"ts\":1}"));
    EXPECT_EQ(next_text(*hdc, 5s), "{\"t\":\"ping\",\"ts\":1}");
    ASSERT_TRUE(hdc->send_text("{\"t\":\"pong\",\"ts\":1}"));
    EXPECT_EQ(next_text(*viewer.dc, 5s), "{\"t\":\"pong\",\"ts\":1}");

    // Clipboard-sized texts cross whole, both ways, and the next small one stays separate.
    const auto big_v = json_text(262'144, 'v');
    const auto big_h = json_text(200'000, 'h');
    ASSERT_TRUE(viewer.dc->send_text(big_v));
    ASSERT_TRUE(viewer.dc->send_text("{\"t\":\"idr\"}"));
    ASSERT_TRUE(hdc->send_text(big_h));
    EXPECT_EQ(next_text(*hdc, 5s), big_v);
    EXPECT_EQ(next_text(*hdc, 5s), "{\"t\":\"idr\"}");
    EXPECT_EQ(next_text(*viewer.dc, 5s), big_h);
    EXPECT_FALSE(viewer.dc->send_text(json_text(262'145, 'x'))) << "over the limit: refused, not cut";

    // Real H.264 from the encoder reaches the viewer's track reader and decodes.
    ASSERT_FALSE(host.track->ssrcs().empty());
    EXPECT_EQ(host.track->payload_types().front(), 102);
    testsupport::H264TestEncoder enc(320, 240);
    for (int i = 0; i < 40; ++i) {
        auto au = enc.encode(testsupport::pattern_picture(320, 240, i));
        ASSERT_TRUE(host.track->write_sample(au, 33ms));
        std::this_thread::sleep_for(10ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (frames < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(frames.load(), 40);
    EXPECT_EQ(viewer.video->frames_decoded.load(), 40u);
    EXPECT_GT(viewer.video->video_bytes.load(), 0u);

    const auto pair_text = rt.run(core::net::report_selected_pair(viewer.pc));
    EXPECT_TRUE(pair_text.starts_with("selected pair: local Host/Udp 127.0.0.1:")) << pair_text;
    EXPECT_NE(pair_text.find(" <-> remote Host/Udp 127.0.0.1:"), std::string::npos) << pair_text;

    rt.run(viewer.pc->close());
    EXPECT_TRUE(wait_state(viewer.states, PeerState::Closed, 2s));
    // The data channel's events end with Close.
    bool closed = false;
    while (auto ev = recv_for(viewer.dc->events(), 1s)) closed = closed || std::holds_alternative<DataChannelClose>(*ev);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(viewer.dc->events().closed());
    EXPECT_FALSE(viewer.dc->send_text("late"));
    host.pc->close_blocking();
    EXPECT_FALSE(host.track->write_sample(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}, 33ms));
}

// A capture slower than the nominal 33 ms per unit (here one unit every 60 ms): the RTP time
// stamps follow the time of writing, and the receiver's jitter buffer, which times its loss
// guesses from them, lets every unit through. With stamps stepping 2970 per unit regardless, the
// stamps fell ever further behind and the receiver declared in-time packets lost.
TEST(PeerConnection, SlowCaptureLosesNoUnitAndStampsFollowTheWallClock) {
    Side viewer, host;
    struct Seen {
        std::mutex m;
        std::vector<std::uint32_t> marker_ts;
    };
    auto seen = std::make_shared<Seen>();
    std::atomic<int> frames{0};
    auto track = [seen, &frames] {
        auto c = std::make_shared<core::net::PeerEvents::RtpConsumer>();
        auto reader = std::make_shared<core::net::TrackReader>(
            std::make_shared<core::record::VideoShared>(), [&frames](std::span<const std::uint8_t>) { ++frames; });
        c->packet = [seen, reader](std::span<const std::uint8_t> b) {
            reader->push_bytes(b);
            if (b.size() < 12 || (b[1] & 0x7F) != 102 || !(b[1] & 0x80)) return;
            const std::uint32_t ts = (std::uint32_t(b[4]) << 24) | (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
            std::lock_guard lock(seen->m);
            seen->marker_ts.push_back(ts);
        };
        return c;
    };
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
    Runtime rt;
    ASSERT_TRUE(connect_raw_pair(rt, viewer, host, loopback_settings(), track));
    testsupport::H264TestEncoder enc(160, 120);
    constexpr int kUnits = 60;
    for (int i = 0; i < kUnits; ++i) {
        ASSERT_TRUE(host.track->write_sample(enc.encode(testsupport::pattern_picture(160, 120, i)), 33ms));
        std::this_thread::sleep_for(60ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (frames < kUnits && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(frames.load(), kUnits) << "every unit reaches the reader whole";

    // A copy: the lock is not held while closing, as the track's streaming thread takes it for
    // a late packet while closing waits for that thread.
    std::vector<std::uint32_t> marker_ts;
    {
        std::lock_guard lock(seen->m);
        marker_ts = seen->marker_ts;
    }
    viewer.pc->close_blocking();
    host.pc->close_blocking();
    ASSERT_GE(marker_ts.size(), 2u);
    const std::uint32_t span = marker_ts.back() - marker_ts.front();
    const double per_unit_ms = span / 90.0 / static_cast<double>(marker_ts.size() - 1);
    EXPECT_GT(per_unit_ms, 55.0) << "stamps step with the wall clock, not 33 ms per unit";
    EXPECT_LT(per_unit_ms, 120.0);
    for (std::size_t i = 1; i < marker_ts.size(); ++i)
        EXPECT_LT(static_cast<std::int32_t>(marker_ts[i] - marker_ts[i - 1]), 90 * 1000) << "monotonic";
}

// A tab going behind: the capture falls from 30 to 5 pictures a second, and the pictures that
// follow are key frames of several packets each (the viewer asks for one after any loss). Each
// picture's first packet comes 200 ms after the last one; the receiving jitter buffer must not
// have given it up as lost by then, or the reader drops the picture and waits for a key frame that
// fares the same, and the tab behind decodes nothing while its bytes keep coming.
TEST(PeerConnection, FiveFramesASecondAfterThirtyLoseNoUnit) {
    Side viewer, host;
    std::atomic<int> small{0}, large{0};
    auto track = [&small, &large] {
        auto c = std::make_shared<core::net::PeerEvents::RtpConsumer>();
        auto reader = std::make_shared<core::net::TrackReader>(
            std::make_shared<core::record::VideoShared>(),
            [&small, &large](std::span<const std::uint8_t> unit) { ++(unit.size() > 1000 ? large : small); });
        c->packet = [reader](std::span<const std::uint8_t> b) { reader->push_bytes(b); };
        return c;
    };
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
    Runtime rt;
    ASSERT_TRUE(connect_raw_pair(rt, viewer, host, loopback_settings(), track));
    // Units as the reader sees them; nothing decodes them here. A key frame of 6000 bytes goes
    // in five packets.
    std::vector<std::uint8_t> key = {0, 0, 0, 1, 0x65};
    key.resize(6005, 0x5a);
    ASSERT_TRUE(host.track->write_sample(key, 33ms));  // the reader starts at a key frame
    std::this_thread::sleep_for(33ms);
    for (int i = 0; i < 30; ++i) {
        std::vector<std::uint8_t> p = {0, 0, 0, 1, 0x41, static_cast<std::uint8_t>(0x10 + i), 0x22, 0x33};
        ASSERT_TRUE(host.track->write_sample(p, 33ms));
        std::this_thread::sleep_for(33ms);
    }
    constexpr int kBehind = 12;
    for (int i = 0; i < kBehind; ++i) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(host.track->write_sample(key, 33ms));
    }
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (large < kBehind + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(small.load(), 30);
    EXPECT_EQ(large.load(), kBehind + 1) << "every picture of the tab behind reaches the reader whole";
    viewer.pc->close_blocking();
    host.pc->close_blocking();
}

// An answer whose fingerprint was changed on the way (the MAC would be computed over the changed
// text by whoever changed it): the viewer refuses the peer, reports failed and lets no text through.
TEST(PeerConnection, AlteredFingerprintIsRefused) {
    LoopbackEnv env;
    Runtime rt;
    Side viewer, host;
    ASSERT_TRUE(build_side(viewer, false, nullptr));
    ASSERT_TRUE(build_side(host, true, nullptr));
    auto st = negotiate(rt, viewer, host, [](std::string& sdp) {
        const std::string attr = "a=fingerprint:sha-256 ";
        for (auto pos = sdp.find(attr); pos != std::string::npos; pos = sdp.find(attr, pos + 1)) {
            char& c = sdp[pos + attr.size()];
            c = c == 'A' ? 'B' : 'A';
        }
    });
    ASSERT_TRUE(st) << st.error().to_string();
    std::vector<PeerState> seen;
    EXPECT_TRUE(wait_state(viewer.states, PeerState::Failed, 10s, &seen));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), PeerState::Connected), 0) << "never reported connected";
    EXPECT_FALSE(viewer.pc->peer_verified());

    // The host may see the channel; whatever it sends never reaches the viewer's events.
    if (auto hdc = recv_for(host.channels, 3s)) {
        recv_for(hdc->events(), 1s);
        (void)hdc->send_text("{\"t\":\"chat\",\"text\":\"hi\"}");
    }
    EXPECT_FALSE(viewer.dc->send_text("{\"t\":\"ping\",\"ts\":1}"));
    while (auto ev = recv_for(viewer.dc->events(), 1s)) {
        EXPECT_FALSE(std::holds_alternative<DataChannelMessage>(*ev)) << "a text got through";
        EXPECT_FALSE(std::holds_alternative<DataChannelOpen>(*ev));
    }
    host.pc->close_blocking();
}

GstPadProbeReturn drop_all(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// Makes a connection go silent both ways without closing anything, as a frozen process would.
void freeze(void* webrtcbin) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* fac = gst_element_get_factory(e);
        const std::string f = fac ? GST_OBJECT_NAME(fac) : "";
        const char* pad = f == "nicesrc" ? "src" : f == "nicesink" ? "sink" : nullptr;
        if (pad) {
            GstPad* p = gst_element_get_static_pad(e, pad);
            gst_pad_add_probe(p, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_all,
                              nullptr, nullptr);
            gst_object_unref(p);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// Silence limits scaled down from 4 s / 10 s: a connection with the sessions' ping traffic stays
// up, a frozen peer is reported disconnected and then failed.
TEST(PeerConnection, SilentPeerIsReported) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
    auto settings = loopback_settings();
    settings.silence_disconnected = 2500ms;
    settings.silence_failed = 5000ms;
    Runtime rt;
    Side viewer, host;
    ASSERT_TRUE(connect_raw_pair(rt, viewer, host, settings));

    // The session loops ping every 500 ms and answer with pongs; with that traffic the connection
    // stays up for longer than the limit.
    auto hdc = recv_for(host.channels, 5s);
    ASSERT_TRUE(hdc);
    ASSERT_TRUE(wait_open(*hdc, 5s));
    ASSERT_TRUE(wait_open(*viewer.dc, 5s));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(viewer.dc->send_text("{\"t\":\"ping\",\"ts\":1}"));
        ASSERT_TRUE(next_text(*hdc, 1s));
        ASSERT_TRUE(hdc->send_text("{\"t\":\"pong\",\"ts\":1}"));
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_FALSE(viewer.states.try_recv()) << "no state change while the peer is heard";
    EXPECT_FALSE(host.states.try_recv());

    freeze(host.pc->native_element());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(recv_for(viewer.states, 5s), PeerState::Disconnected);
    const auto t_disc = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(recv_for(viewer.states, 5s), PeerState::Failed);
    const auto t_fail = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(t_disc, 1500ms);
    EXPECT_LE(t_disc, 3500ms);
    EXPECT_GE(t_fail, 4000ms);
    EXPECT_LE(t_fail, 6000ms);
    viewer.pc->close_blocking();
    host.pc->close_blocking();
}

}  // namespace

namespace {

// A closed connection leaves nothing of itself behind: its stack element and pipeline are gone
// once the last handle is (each session's pipelines were once kept until the process ended).
TEST(PeerConnection, ClosedConnectionsReleaseTheirPipelines) {
    LoopbackEnv env;
    Runtime rt;
    auto released = std::make_shared<std::atomic<int>>(0);
    const auto watch = [&](const std::shared_ptr<core::net::PeerConnection>& pc) {
        auto* holder = new std::shared_ptr<std::atomic<int>>(released);
        g_object_weak_ref(static_cast<GObject*>(pc->native_element()), [](gpointer d, GObject*) {
            auto* h = static_cast<std::shared_ptr<std::atomic<int>>*>(d);
            ++**h;
            delete h;
        }, holder);
    };
    for (const bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connected, then closed" : "closed unused");
        released->store(0);
        {
            Side viewer, host;
            ASSERT_TRUE(build_side(viewer, false, nullptr));
            ASSERT_TRUE(build_side(host, true, nullptr));
            watch(viewer.pc);
            watch(host.pc);
            if (connect) {
                ASSERT_TRUE(negotiate(rt, viewer, host));
                ASSERT_TRUE(wait_state(host.states, PeerState::Connected, 10s));
            }
            rt.run(viewer.pc->close());
            rt.run(host.pc->close());
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (released->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(released->load(), 2);
    }
}

}  // namespace

namespace {

// One side without a data channel: the drops below are about the connection's own handlers, and
// GStreamer's SCTP elements torn down mid-association fail on their own (seen as critical
// warnings about their pads).
base::Status build_media_side(Side& side, bool host) {
    auto [g_tx, g_rx] = core::async::make_channel<GatheringDone>();
    auto [s_tx, s_rx] = core::async::make_channel<PeerState>();
    side.gathered = std::move(g_rx);
    side.states = std::move(s_rx);
    core::net::PeerEvents ev;
    ev.gathering_state = [g_tx](core::net::IceGatheringState st) {
        if (st == core::net::IceGatheringState::Complete) g_tx.send(GatheringDone{});
    };
    ev.connection_state = [s_tx](PeerState st) { s_tx.send(st); };
    auto pc = core::net::PeerConnection::create(loopback_settings(), std::move(ev));
    if (!pc) return std::unexpected(pc.error());
    side.pc = *pc;
    if (!host) return side.pc->add_recvonly_video_transceiver();
    auto t = side.pc->add_video_track();
    if (!t) return std::unexpected(t.error());
    side.track = *t;
    return base::ok();
}

// Connections dropped while their state is changing: the stack's own threads report
// "connecting" and "connected" (and, as the transports close, more) while the handle goes and the
// element is torn down on another thread. The sanitizer builds catch a handler that touches what
// the teardown freed; here every connection must also release its element, and nothing may hang.
TEST(PeerConnection, DroppedWhileConnectingManyTimes) {
    LoopbackEnv env;
    Runtime rt;
    auto released = std::make_shared<std::atomic<int>>(0);
    const auto watch = [&](const std::shared_ptr<core::net::PeerConnection>& pc) {
        auto* holder = new std::shared_ptr<std::atomic<int>>(released);
        g_object_weak_ref(static_cast<GObject*>(pc->native_element()), [](gpointer d, GObject*) {
            auto* h = static_cast<std::shared_ptr<std::atomic<int>>*>(d);
            ++**h;
            delete h;
        }, holder);
    };
    // Four pairs at a time, 50 times: 200 pairs dropped. The first round connects them all; the
    // later ones drop them from right after the answer to nearly half the time that took.
    constexpr int kRounds = 50;
    constexpr int kPairs = 4;
    std::chrono::nanoseconds connect_time{};
    int before_connected = 0;
    int after_connected = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            std::vector<Side> viewers(kPairs), hosts(kPairs);
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kPairs; ++i) {
                ASSERT_TRUE(build_media_side(viewers[i], false));
                ASSERT_TRUE(build_media_side(hosts[i], true));
                watch(viewers[i].pc);
                watch(hosts[i].pc);
                ASSERT_TRUE(negotiate(rt, viewers[i], hosts[i]));
            }
            if (round == 0) {
                for (auto& v : viewers) ASSERT_TRUE(wait_state(v.states, PeerState::Connected, 20s));
                connect_time = std::chrono::steady_clock::now() - t0;
            } else {
                std::this_thread::sleep_for(connect_time * (round % 10) / 20);
            }
            for (auto& v : viewers) {
                std::vector<PeerState> seen;
                while (auto st = v.states.try_recv()) seen.push_back(*st);
                const bool up = round == 0 || std::count(seen.begin(), seen.end(), PeerState::Connected) > 0;
                ++(up ? after_connected : before_connected);
            }
            // Half the pairs lose the viewer first, half the host.
            for (int i = 0; i < kPairs; ++i) {
                auto& first = i % 2 ? viewers[i] : hosts[i];
                auto& second = i % 2 ? hosts[i] : viewers[i];
                first = Side{};
                second = Side{};
            }
        }
        const int want = 2 * kPairs * (round + 1);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (released->load() < want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(released->load(), want) << "an element was kept";
    }
    std::fprintf(stderr, "dropped %d viewers before they were connected, %d after (the first round took %lld ms)\n",
                 before_connected, after_connected,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(connect_time).count()));
    EXPECT_GT(before_connected, 0);
}

}  // namespace
