// The H.264 format parameters both descriptions carry: each parameter once, with the values the
// system negotiates.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "core/net/h264_caps.hpp"
#include "core/net/sdp_lines.hpp"
#include "tests/peer/peer_pair.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace peertest;

// The parameters of the "a=fmtp:{pt} " line, as many times as each appears.
std::map<std::string, std::vector<std::string>> fmtp_parameters(const std::string& sdp, std::string& line_out) {
    const std::string prefix = fmt::format("a=fmtp:{} ", core::net::kH264PayloadType);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto line : core::net::sdp_lines(sdp)) {
        if (!line.starts_with(prefix)) continue;
        line_out = std::string(line);
        std::string_view rest = line.substr(prefix.size());
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            std::string_view item = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            const auto eq = item.find('=');
            out[std::string(item.substr(0, eq))].emplace_back(eq == std::string_view::npos ? "" : item.substr(eq + 1));
        }
    }
    return out;
}

TEST(H264Fmtp, OfferAndAnswerNameEachParameterOnce) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
    Runtime rt;
    Side viewer, host;
    ASSERT_TRUE(build_raw_side(viewer, false, loopback_settings(), nullptr));
    ASSERT_TRUE(build_raw_side(host, true, loopback_settings(), nullptr));
    ASSERT_TRUE(negotiate(rt, viewer, host));
    const auto offer = viewer.pc->local_description()->sdp;
    const auto answer = host.pc->local_description()->sdp;
    for (const auto& [name, sdp] : {std::pair{"offer", offer}, std::pair{"answer", answer}}) {
        SCOPED_TRACE(name);
        std::string line;
        const auto params = fmtp_parameters(sdp, line);
        ASSERT_FALSE(line.empty()) << sdp;
        for (const auto& [key, values] : params) EXPECT_EQ(values.size(), 1u) << key << " in " << line;
        const std::map<std::string, std::vector<std::string>> want = {
            {"level-asymmetry-allowed", {"1"}},
            {"packetization-mode", {"1"}},
            {"profile-level-id", {std::string(core::net::kH264ProfileLevelId)}},
        };
        for (const auto& [key, value] : want) EXPECT_EQ(params.count(key) ? params.at(key) : std::vector<std::string>{}, value) << key << " in " << line;
    }
    viewer.pc->close_blocking();
    host.pc->close_blocking();
}

}  // namespace
