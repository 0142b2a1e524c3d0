// SDP line splitting as the fingerprint check and the candidate dump read it, and the dump itself.
#include <gtest/gtest.h>

#include "core/net/peer_connection.hpp"
#include "core/net/sdp_lines.hpp"
#include "tests/support/test_support.hpp"

namespace {

using core::net::candidate_lines;
using core::net::sdp_lines;

TEST(SdpLines, Table) {
    // A line ends at \n, and one \r before it, or at the very end, goes with it: "a=x\r\r\nb"
    // keeps the first \r. A closing line end opens no further line, but empty lines between are
    // kept.
    const std::vector<std::pair<std::string, std::vector<std::string_view>>> table = {
        {"", {}},
        {"v=0", {"v=0"}},
        {"v=0\r\n", {"v=0"}},
        {"v=0\n\r\ns=-\r", {"v=0", "", "s=-"}},
        {"\n\n", {"", ""}},
        {"a=x\r\r\nb", {"a=x\r", "b"}},
    };
    for (const auto& [text, want] : table) EXPECT_EQ(sdp_lines(text), want) << text;
}

TEST(SdpLines, CandidateLinesForTheSdpDump) {
    // The match includes the colon, so a=end-of-candidates is left out, and a last line without a
    // line end still counts.
    EXPECT_EQ(candidate_lines("v=0\r\na=candidate:1 1 UDP 2 127.0.0.1 5000 typ host\r\nm=video\na=candidate:2\n"
                              "a=end-of-candidates\r\na=candidate:3"),
              (std::vector<std::string>{"a=candidate:1 1 UDP 2 127.0.0.1 5000 typ host", "a=candidate:2", "a=candidate:3"}));
}

TEST(SdpLines, DumpOnlyWithDumpSdp) {
    const std::string sdp = "v=0\r\na=candidate:1 1 UDP 2 127.0.0.1 5000 typ host\r\na=candidate:2\r\n";
    std::vector<std::string> logged;
    const core::net::PeerLog log = [&](std::string line) { logged.push_back(std::move(line)); };
    testsupport::ScopedEnv env;
    // Cleared first, so that a variable set where the tests run cannot change the result.
    env.unset("DUMP_SDP");
    core::net::dump_local_candidates(sdp, log);
    EXPECT_TRUE(logged.empty());
    env.set("DUMP_SDP", "");  // set, even empty, is enough
    core::net::dump_local_candidates(sdp, log);
    // One call per candidate, in the order of the text, with the line ends gone.
    EXPECT_EQ(logged, (std::vector<std::string>{"[sdp-local] a=candidate:1 1 UDP 2 127.0.0.1 5000 typ host",
                                                "[sdp-local] a=candidate:2"}));
}

}  // namespace
