// The streaming session's rules about its connection and its statistics line, with time given.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "core/host/session_capture.hpp"
#include "core/host/session_shared.hpp"

namespace {

namespace host = core::host;
using core::net::PeerState;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Failed, closed and the end of the state reports lose the connection at once; disconnected loses
// it at the first tick more than 8 s after the last disconnected report (8 s exactly does not).
TEST(ConnectionWatch, LostOnFailedClosedTheEndOrLongDisconnection) {
    const auto t0 = Clock::time_point{} + 1h;
    const auto limit = 8s;
    struct Report {
        std::chrono::milliseconds at;
        std::optional<PeerState> state;
    };
    struct Case {
        const char* name;
        std::vector<Report> reports;
        std::optional<std::chrono::milliseconds> lost_on_report;  // the report's time that lost it
        std::vector<std::pair<std::chrono::milliseconds, bool>> ticks;  // time, lost then
    };
    const std::vector<Case> cases = {
        {"failed", {{0ms, PeerState::Connected}, {2s, PeerState::Failed}}, 2s, {}},
        {"closed", {{0ms, PeerState::Connected}, {2s, PeerState::Closed}}, 2s, {}},
        {"reports ended", {{0ms, PeerState::Connected}, {2s, std::nullopt}}, 2s, {}},
        {"others ignored",
         {{0ms, PeerState::Connected}, {1s, PeerState::New}, {2s, PeerState::Connecting}, {3s, PeerState::Unspecified}},
         std::nullopt,
         {{60s, false}}},
        {"disconnected at 0 and 5 s",
         {{0ms, PeerState::Disconnected}, {5s, PeerState::Disconnected}},
         std::nullopt,
         {{9s, false}, {13s, false}, {13001ms, true}}},
        {"disconnected, then connected within 8 s",
         {{0ms, PeerState::Disconnected}, {7s, PeerState::Connected}},
         std::nullopt,
         {{9s, false}, {60s, false}}},
        {"connected again, then disconnected",
         {{0ms, PeerState::Disconnected}, {7s, PeerState::Connected}, {20s, PeerState::Disconnected}},
         std::nullopt,
         {{28s, false}, {29s, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::ConnectionWatch watch;
        std::optional<std::chrono::milliseconds> lost;
        for (const auto& r : c.reports) {
            if (!watch.on_state(r.state, t0 + r.at)) {
                lost = r.at;
                break;
            }
        }
        EXPECT_EQ(lost, c.lost_on_report);
        for (const auto& [at, want] : c.ticks) EXPECT_EQ(watch.lost_at(t0 + at, limit), want) << at.count();
    }
}

TEST(ConnectionWatch, ConnectingEndsOnFailedClosedOrTheEndOfTheReports) {
    EXPECT_TRUE(host::ends_connecting(PeerState::Failed));
    EXPECT_TRUE(host::ends_connecting(PeerState::Closed));
    EXPECT_TRUE(host::ends_connecting(std::nullopt));
    for (auto s : {PeerState::Unspecified, PeerState::New, PeerState::Connecting, PeerState::Connected,
                   PeerState::Disconnected}) {
        EXPECT_FALSE(host::ends_connecting(s)) << static_cast<int>(s);
    }
}

// One line per statistics period, counted over the whole period however long it lasted: 30 units
// of 8,333 bytes are 30 frames and 1999 kbit/s (249,990 bytes x 8 / 1000, rounded down).
TEST(SendStatistics, OneLinePerPeriodOverItsWholeLength) {
    for (const auto period : {1s, 5s}) {
        SCOPED_TRACE(period.count());
        host::SessionCapture capture;
        capture.stats_start = Clock::now();
        for (int i = 0; i < 29; ++i) EXPECT_FALSE(capture.count_sent(8'333)) << i;
        capture.stats_start -= period;
        EXPECT_EQ(capture.count_sent(8'333), "sent 30 frames, 1999 kbit/s");
        // Counted from zero again, in a new period.
        EXPECT_FALSE(capture.count_sent(1'000));
        capture.stats_start -= 1s;
        EXPECT_EQ(capture.count_sent(1'000), "sent 2 frames, 16 kbit/s");
    }
}

}  // namespace
