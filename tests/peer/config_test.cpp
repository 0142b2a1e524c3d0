// Settings from the environment, ICE server conversion, the bind check, the selected-pair text and
// the fingerprint helpers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net/dtls_fingerprint.hpp"
#include "core/net/peer_connection.hpp"
#include "core/net/signal_client.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace core::net;
using testsupport::ScopedEnv;

void clear_peer_env(ScopedEnv& env) {
    for (const char* n : {"BIND_IP", "ICE_URLS", "ICE_USER", "ICE_CRED", "FORCE_RELAY", "ICE_MAX_REQ"}) env.unset(n);
}

TEST(IceMaxReq, Table) {
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
        {std::nullopt, 7}, {"", 7},       {"+9", 9},   {"9", 9},      {"0", 0},    {"+0", 0},
        {"70000", 7},      {"65535", 65535}, {"65536", 7}, {"-1", 7},   {"+", 7},    {"-", 7},
        {"++9", 7},        {"9a", 7},     {"a", 7},    {" 9", 7},     {"9 ", 7},   {"007", 7},
    };
    for (const auto& [in, want] : cases) {
        const auto got = parse_ice_max_req(in ? std::optional<std::string_view>(*in) : std::nullopt);
        EXPECT_EQ(got, want) << (in ? *in : "<unset>");
    }
}

TEST(IceUrls, SplitKeepsPiecesAsWritten) {
    EXPECT_EQ(split_ice_urls(""), std::vector<std::string>{});
    EXPECT_EQ(split_ice_urls(",,,"), std::vector<std::string>{});
    EXPECT_EQ(split_ice_urls("stun:127.0.0.1:3478, stun:127.0.0.1:3479"),
              (std::vector<std::string>{"stun:127.0.0.1:3478", " stun:127.0.0.1:3479"}));
    EXPECT_EQ(split_ice_urls(",a,,b,"), (std::vector<std::string>{"a", "b"}));
}

// ice_creds_slot is process-wide and cannot be emptied again, so the empty-slot cases come first.
TEST(PeerSettingsFromEnv, TableOverSlot) {
    ScopedEnv env;
    clear_peer_env(env);
    ASSERT_FALSE(ice_creds_slot().get()) << "another test filled the slot first";

    auto s = peer_settings_from_env();
    EXPECT_EQ(s.bind_address, "0.0.0.0:0");
    EXPECT_EQ(s.ice_max_requests, 7);
    EXPECT_EQ(s.ice_check_interval, std::chrono::milliseconds(200));
    EXPECT_TRUE(s.ice_servers.empty()) << "no ICE_URLS and an empty slot: host candidates only";
    EXPECT_FALSE(s.relay_only);
    EXPECT_EQ(s.silence_disconnected, std::chrono::milliseconds(4000));
    EXPECT_EQ(s.silence_failed, std::chrono::milliseconds(10000));

    ice_creds_slot().set(IceCreds{{"turn:127.0.0.1:3478"}, "slot-user", "slot-cred", 600});
    s = peer_settings_from_env();
    ASSERT_EQ(s.ice_servers.size(), 1u);
    EXPECT_EQ(s.ice_servers[0], (IceServer{{"turn:127.0.0.1:3478"}, "slot-user", "slot-cred"}));

    env.set("ICE_URLS", ",,");
    s = peer_settings_from_env();
    ASSERT_EQ(s.ice_servers.size(), 1u);
    EXPECT_EQ(s.ice_servers[0].username, "slot-user") << "commas only count as unset";

    env.set("ICE_URLS", "stun:127.0.0.1:3478, stun:127.0.0.1:3479");
    s = peer_settings_from_env();
    ASSERT_EQ(s.ice_servers.size(), 1u);
    EXPECT_EQ(s.ice_servers[0], (IceServer{{"stun:127.0.0.1:3478", " stun:127.0.0.1:3479"}, "", ""}))
        << "ICE_URLS wins over the slot; user and credential empty when unset";

    env.set("ICE_USER", "u").set("ICE_CRED", "c");
    s = peer_settings_from_env();
    EXPECT_EQ(s.ice_servers[0].username, "u");
    EXPECT_EQ(s.ice_servers[0].credential, "c");

    env.set("BIND_IP", "127.0.0.1").set("ICE_MAX_REQ", "+9");
    s = peer_settings_from_env();
    EXPECT_EQ(s.bind_address, "127.0.0.1:0");
    EXPECT_EQ(s.ice_max_requests, 9);

    env.set("BIND_IP", std::string("\xff\xfe", 2));
    EXPECT_EQ(peer_settings_from_env().bind_address, "0.0.0.0:0") << "not Unicode counts as unset";

    for (const auto& [value, relay] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"true", false}, {"1 ", false}, {" 1", false}, {"", false}, {"0", false}}) {
        env.set("FORCE_RELAY", value);
        EXPECT_EQ(peer_settings_from_env().relay_only, relay) << "FORCE_RELAY=\"" << value << "\"";
    }
    // Leave the slot without URLs, so later connections in this process gather host candidates only.
    ice_creds_slot().set(IceCreds{});
}

TEST(IceUrlConversion, Table) {
    struct Case {
        std::string url, user, cred;
        std::optional<std::string> want;  // nothing: refused
    };
    const std::vector<Case> cases = {
        {"stun:127.0.0.1", "", "", "stun://127.0.0.1:3478"},
        {"stun:127.0.0.1:19302", "", "", "stun://127.0.0.1:19302"},
        {"stun://127.0.0.1:19302", "", "", "stun://127.0.0.1:19302"},
        {"stun:[::1]:3478", "", "", "stun://[::1]:3478"},
        {"turn:127.0.0.1:3478?transport=udp", "a:b@c", "p/ss%w rd",
         "turn://a%3Ab%40c:p%2Fss%25w%20rd@127.0.0.1:3478?transport=udp"},
        {"turn:127.0.0.1?transport=tcp", "1700000000:user", "b64+/=", "turn://1700000000%3Auser:b64%2B%2F%3D@127.0.0.1:3478?transport=tcp"},
        {"turns:127.0.0.1", "u", "p", "turns://u:p@127.0.0.1:5349"},
        {"turn:127.0.0.1:3478", "", "p", std::nullopt},
        {"turn:127.0.0.1:3478", "u", "", std::nullopt},
        {"http://127.0.0.1", "", "", std::nullopt},
        {"127.0.0.1", "", "", std::nullopt},
        {"stun:", "", "", std::nullopt},
        {"stun:127.0.0.1:99999", "", "", std::nullopt},
        {"stun:127.0.0.1:", "", "", std::nullopt},
        {"turn:127.0.0.1?transport=sctp", "u", "p", std::nullopt},
        {" stun:127.0.0.1", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = to_stack_ice_url(c.url, c.user, c.cred);
        if (c.want) {
            ASSERT_TRUE(got) << c.url << ": " << got.error().to_string();
            EXPECT_EQ(got->url, *c.want) << c.url;
        } else {
            EXPECT_FALSE(got) << c.url;
        }
    }
}

TEST(IceUrlConversion, CredentialNeverInErrorText) {
    auto got = to_stack_ice_url("turn:127.0.0.1:notaport", "user", "s3cret");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string().find("s3cret"), std::string::npos);
}

TEST(IceServers, RelayOnlyNeedsTurn) {
    auto only_stun = to_stack_ice_servers({IceServer{{"stun:127.0.0.1:3478"}, "", ""}}, true);
    ASSERT_FALSE(only_stun);
    EXPECT_EQ(only_stun.error().to_string(),
              "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available");
    EXPECT_FALSE(to_stack_ice_servers({}, true));

    auto with_turn = to_stack_ice_servers(
        {IceServer{{"stun:127.0.0.1:3478", "stun:127.0.0.1:3479", "turn:127.0.0.1:3478"}, "u", "p"}}, true);
    ASSERT_TRUE(with_turn);
    EXPECT_EQ(with_turn->stun, "stun://127.0.0.1:3478") << "the stack takes one STUN server: the first";
    EXPECT_EQ(with_turn->turn, std::vector<std::string>{"turn://u:p@127.0.0.1:3478"});
}

TEST(IceAgentMapping, BindingRequestsBecomeRetransmissions) {
    EXPECT_EQ(stun_max_retransmissions(7), 6u);
    EXPECT_EQ(stun_max_retransmissions(1), 0u);
    EXPECT_EQ(stun_max_retransmissions(0), 0u);
    EXPECT_EQ(stun_max_retransmissions(65535), 65534u);
}

TEST(BindAddress, Parse) {
    EXPECT_EQ(parse_bind_address("127.0.0.1:0")->ip, "127.0.0.1");
    EXPECT_EQ(parse_bind_address("::1:0")->ip, "::1");
    EXPECT_FALSE(parse_bind_address("127.0.0.1"));
    EXPECT_FALSE(parse_bind_address(":0"));
}

template <class T>
T run_sync(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return f.get();
}

base::Result<std::shared_ptr<PeerConnection>> build_now() {
    auto [g, gr] = core::async::make_channel<GatheringDone>();
    auto [s, sr] = core::async::make_channel<PeerState>();
    return build_peer_connection(g, s, std::make_shared<core::record::VideoShared>(), std::nullopt, nullptr);
}

TEST(BuildPeerConnection, ForceRelayWithOnlyStunFails) {
    testsupport::TempDir dir;
    ScopedEnv env;
    clear_peer_env(env);
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string())
        .set("BIND_IP", "127.0.0.1")
        .set("ICE_URLS", "stun:127.0.0.1:3478")
        .set("FORCE_RELAY", "1");
    auto pc = build_now();
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().to_string(),
              "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available");

    env.set("FORCE_RELAY", "true");
    auto ok = build_now();
    ASSERT_TRUE(ok) << ok.error().to_string();
    (*ok)->close_blocking();
}

TEST(BuildPeerConnection, UnbindableAddressFails) {
    testsupport::TempDir dir;
    ScopedEnv env;
    clear_peer_env(env);
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string()).set("BIND_IP", "not-an-address");
    EXPECT_FALSE(build_now());
}

TEST(UdpBindCheck, Table) {
    struct Case {
        std::string ip;
        std::optional<std::string> error;  // nothing: binds
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", std::nullopt},
        {"not-an-address", "invalid bind address \"not-an-address\""},
        {"127.0.0.1:0", "invalid bind address \"127.0.0.1:0\""},
        {"", "invalid bind address \"\""},
        {"fe80::1%lo", "invalid bind address \"fe80::1%lo\""},
        // TEST-NET-1 is no address of this machine.
        {"192.0.2.1", "cannot bind UDP to 192.0.2.1: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        const auto st = check_udp_bind(c.ip);
        if (!c.error) {
            EXPECT_TRUE(st) << c.ip << ": " << st.error().to_string();
        } else {
            ASSERT_FALSE(st) << c.ip;
            EXPECT_EQ(st.error().to_string(), *c.error);
        }
    }
}

TEST(PeerStates, Numbers) {
    EXPECT_EQ(static_cast<int>(PeerState::Connected), 3);
    EXPECT_EQ(static_cast<int>(PeerState::Disconnected), 4);
    EXPECT_EQ(static_cast<int>(PeerState::Failed), 5);
    EXPECT_EQ(static_cast<int>(PeerState::Closed), 6);
    EXPECT_EQ(static_cast<int>(IceGatheringState::Complete), 3);
}

TEST(SelectedPair, TextForms) {
    EXPECT_EQ(selected_pair_text(std::nullopt), "selected pair: unavailable");
    SelectedPair p{{"Host", "Udp", "127.0.0.1", 50000}, {"Srflx", "Tcp", "::1", 3478}};
    EXPECT_EQ(selected_pair_text(p), "selected pair: local Host/Udp 127.0.0.1:50000 <-> remote Srflx/Tcp ::1:3478");
}

StatsEntry entry(std::string id, std::string type, std::vector<std::pair<std::string, std::string>> f) {
    return StatsEntry{std::move(id), std::move(type), std::move(f)};
}

TEST(SelectedPair, FromStatisticsIds) {
    std::vector<StatsEntry> stats = {
        entry("t1", "transport", {{"selected-candidate-pair-id", "p2"}}),
        entry("p1", "candidate-pair", {{"local-candidate-id", "l1"}, {"remote-candidate-id", "r1"}}),
        entry("p2", "candidate-pair", {{"local-candidate-id", "l2"}, {"remote-candidate-id", "r2"}}),
        entry("l1", "local-candidate", {{"address", "127.0.0.1"}, {"port", "1"}, {"candidate-type", "host"}, {"protocol", "udp"}}),
        entry("r1", "remote-candidate", {{"address", "127.0.0.1"}, {"port", "2"}, {"candidate-type", "host"}, {"protocol", "udp"}}),
        entry("l2", "local-candidate", {{"address", "127.0.0.1"}, {"port", "40000"}, {"candidate-type", "relay"}, {"protocol", "tcp"}}),
        entry("r2", "remote-candidate", {{"address", "127.0.0.1"}, {"port", "40001"}, {"candidate-type", "prflx"}, {"protocol", "udp"}}),
    };
    EXPECT_EQ(selected_pair_text(selected_pair_from_stats(stats)),
              "selected pair: local Relay/Tcp 127.0.0.1:40000 <-> remote Prflx/Udp 127.0.0.1:40001")
        << "the transport's pair, not the first pair listed";

    stats[6].fields[2].second = "srflx";
    stats[5].fields[2].second = "mystery";
    stats[5].fields[3].second = "sctp";
    EXPECT_EQ(selected_pair_text(selected_pair_from_stats(stats)),
              "selected pair: local Unspecified/Unspecified 127.0.0.1:40000 <-> remote Srflx/Udp 127.0.0.1:40001");

    stats.pop_back();  // the remote candidate is gone
    EXPECT_FALSE(selected_pair_from_stats(stats));
    EXPECT_FALSE(selected_pair_from_stats({}));
}

TEST(Fingerprints, SdpValues) {
    const std::string sdp =
        "v=0\r\na=fingerprint:sha-256 ab:cd:EF\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
        "a=fingerprint:sha-1 00:11\r\na=fingerprint:sha-256 AB:CD:EF \r\n";
    EXPECT_EQ(sha256_fingerprints(sdp), (std::vector<std::string>{"AB:CD:EF", "AB:CD:EF"}));
    EXPECT_TRUE(sha256_fingerprints("v=0\r\n").empty());
}

TEST(Fingerprints, CertificateHash) {
    const std::string abc = "abc";
    EXPECT_EQ(certificate_fingerprint({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
    EXPECT_FALSE(pem_certificate_fingerprint("not a certificate"));
}

TEST(PeerHandler, ChannelsAndDrops) {
    auto [g, gr] = core::async::make_channel<GatheringDone>();
    auto [s, sr] = core::async::make_channel<PeerState>();
    PeerHandler h{g, s, std::make_shared<core::record::VideoShared>(), std::nullopt, nullptr};
    for (auto st : {IceGatheringState::New, IceGatheringState::Gathering, IceGatheringState::Complete}) {
        h.on_ice_gathering_state_change(st);
    }
    EXPECT_EQ(gr.size(), 1u) << "exactly one message, at complete";
    h.on_peer_connection_state_change(PeerState::Connecting);
    h.on_peer_connection_state_change(PeerState::Connected);
    EXPECT_EQ(sr.try_recv(), PeerState::Connecting);
    EXPECT_EQ(sr.try_recv(), PeerState::Connected);
    sr.close();
    h.on_peer_connection_state_change(PeerState::Failed);  // receiver gone: dropped, no failure
    auto consumer = h.on_track();
    ASSERT_TRUE(consumer) << "a reader with its own sink";
    consumer->end();
}

// A track whose decoder cannot start drops its packets, and says why to the session's record,
// where the session loop finds it.
TEST(PeerHandler, ATrackWhoseDecoderCannotStartIsReported) {
    auto [g, gr] = core::async::make_channel<GatheringDone>();
    auto [s, sr] = core::async::make_channel<PeerState>();
    auto video = std::make_shared<core::record::VideoShared>();
    video->decoder.program = "/nonexistent/tavrune-video-decoder";
    PeerHandler h{g, s, video, std::nullopt, nullptr};
    EXPECT_FALSE(h.on_track());
    EXPECT_TRUE(video->decoder_unavailable.load());
    EXPECT_FALSE(video->decoder_stopped.load());
    EXPECT_NE(core::record::decoder_failure_text(*video).find("/nonexistent/tavrune-video-decoder"), std::string::npos)
        << core::record::decoder_failure_text(*video);
}

TEST(ReportSelectedPair, NeverSelectedGivesUnavailableAfterEveryAttempt) {
    testsupport::TempDir dir;
    ScopedEnv env;
    clear_peer_env(env);
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string()).set("BIND_IP", "127.0.0.1");
    auto pc = build_now();
    ASSERT_TRUE(pc);
    const auto t0 = std::chrono::steady_clock::now();
    const auto text = run_sync(report_selected_pair(*pc, 40, std::chrono::milliseconds(5)));
    EXPECT_EQ(text, "selected pair: unavailable");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200)) << "40 pauses of 5 ms";
    EXPECT_EQ(run_sync(report_selected_pair(nullptr, 2, std::chrono::milliseconds(1))), "selected pair: unavailable");
    (*pc)->close_blocking();
}

}  // namespace
