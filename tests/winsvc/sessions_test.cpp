/*
 * Tests how the target session is chosen and how the JSON session file behind it is read. Each
 * table case writes a file, builds a source on it and compares the chosen id. The other tests
 * cover the source itself: it holds no copy of the file between calls, and one bad entry makes the
 * whole list fail.
 */
#include <ostream>
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "winsvc/sessions.hpp"

namespace {

using testsupport::TempDir;
using testsupport::write_text;

struct TargetCase {
    const char* name;
    const char* sessions;
    // The chosen id, or kNoSession when there is nothing to choose.
    std::uint32_t expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ChooseTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ChooseTarget, Table) {
    TempDir tmp;
    write_text(tmp / "s.json", GetParam().sessions);
    auto source = winsvc::make_file_session_source(tmp / "s.json");
    EXPECT_EQ(winsvc::choose_target_session(*source), GetParam().expected);
}

// The cases fix this order: a console session with a user wins, wherever it stands in the list.
// Otherwise the last active session other than the console and 0 is taken, so with 3 and 4 active
// the answer is 4. Otherwise the console id is used, even if it has no user, is not listed
// (console 5) or the list is broken (console 7). Without a console id either, the result is
// kNoSession. Disconnected sessions are not chosen, even with a user.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseTarget,
    testing::Values(
        TargetCase{"console_with_user_beats_earlier_rdp",
                   R"({"console": 1, "sessions": [{"id": 0, "state": "disconnected"}, {"id": 2, "state": "active", "user": "r"},
                       {"id": 1, "state": "active", "user": "u"}]})",
                   1},
        TargetCase{"console_with_user_beats_later_rdp",
                   R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "u"}, {"id": 2, "state": "active", "user": "r"}]})",
                   1},
        TargetCase{"logon_screen_loses_to_rdp",
                   R"({"console": 1, "sessions": [{"id": 1, "state": "active"}, {"id": 2, "state": "active", "user": "r"}]})",
                   2},
        TargetCase{"last_active_rdp_wins",
                   R"({"console": 1, "sessions": [{"id": 3, "state": "active"}, {"id": 1, "state": "connected"}, {"id": 4, "state": "active"}]})",
                   4},
        TargetCase{"logon_screen_alone", R"({"console": 1, "sessions": [{"id": 0, "state": "active"}, {"id": 1, "state": "active"}]})", 1},
        TargetCase{"disconnected_rdp_is_no_target",
                   R"({"console": 1, "sessions": [{"id": 1, "state": "connected"}, {"id": 2, "state": "disconnected", "user": "r"}]})",
                   1},
        TargetCase{"session_zero_never", R"({"console": 5, "sessions": [{"id": 0, "state": "active", "user": "s"}]})", 5},
        TargetCase{"no_console_no_other", R"({"sessions": [{"id": 0, "state": "active"}]})", winsvc::kNoSession},
        TargetCase{"no_console_but_rdp", R"({"sessions": [{"id": 2, "state": "active"}]})", 2},
        TargetCase{"enumeration_fails_console_kept", R"({"console": 7, "sessions": "broken"})", 7},
        TargetCase{"unreadable_file", R"(not json)", winsvc::kNoSession}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sessions, FileIsReadAfreshOnEveryCall) {
    TempDir tmp;
    auto source = winsvc::make_file_session_source(tmp / "s.json");
    // The file does not exist yet. The console query answers with kNoSession, while listing
    // reports a failure, so a caller can tell "no list" from an empty one.
    EXPECT_EQ(source->active_console_session(), winsvc::kNoSession);
    EXPECT_FALSE(source->enumerate_sessions());
    write_text(tmp / "s.json", R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "ali",
        "home": "/home/ali", "display": ":3", "xauthority": "/home/ali/.Xauthority"}]})");
    // The same source object sees the new file without being rebuilt.
    EXPECT_EQ(source->active_console_session(), 1u);
    auto s = source->query_session(1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->home, "/home/ali");
    EXPECT_EQ(s->display, ":3");
    EXPECT_TRUE(winsvc::session_has_user(*source, 1));
    // An id that is not in the list counts as having no user.
    EXPECT_FALSE(winsvc::session_has_user(*source, 2));
    write_text(tmp / "s.json", R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": ""}]})");
    // An empty user name counts as no user.
    EXPECT_FALSE(winsvc::session_has_user(*source, 1));
}

TEST(Sessions, BadEntriesMakeTheListUnreadable) {
    // In order: an id below zero, an id one above the largest 32-bit value (4294967295), an
    // unknown state word, and a missing id. Each must fail the parse instead of being dropped or
    // wrapped, since 4294967296 cut to 32 bits would become session 0.
    for (const char* text : {R"({"sessions": [{"id": -1, "state": "active"}]})",
                             R"({"sessions": [{"id": 4294967296, "state": "active"}]})",
                             R"({"sessions": [{"id": 1, "state": "sleeping"}]})", R"({"sessions": [{"state": "active"}]})"}) {
        EXPECT_FALSE(winsvc::parse_sessions(text, nullptr)) << text;
    }
}

}  // namespace
