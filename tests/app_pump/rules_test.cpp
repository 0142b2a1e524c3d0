// The window-free rules of the event pump and the per-session step.
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pump_rules.hpp"
#include "app/sessions/session_rules.hpp"
#include "core/record/video_shared.hpp"
#include "core/viewer/viewer_wait.hpp"
#include "tests/support/test_support.hpp"

namespace {

using app::session::focus_after_removal;
using app::session::push_recent;
using app::session::restarts_automatically;
namespace end = core::viewer::end;
using core::net::DenyReason;
using core::net::ServerErrorCode;

// Stands in for the process environment, so a case does not depend on the machine it runs on. The
// map is moved into the closure, which keeps the reader valid after the argument is gone. A name
// that is not in the map gives nullopt, while one set to "" gives an empty string; the cases use
// both.
app::EnvReader env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// The order is COMPUTERNAME, then HOSTNAME, then the file, then the fixed "Bu cihaz". Blank text
// passes the turn to the next source. An environment value that is not blank comes back with its
// spaces, while the file's text is trimmed: "  werkstatt-pc \n" becomes "werkstatt-pc".
TEST(DeviceName, FallsThroughBlankSourcesInOrder) {
    testsupport::TempDir dir;
    const auto file = dir / "hostname";
    // Never created, so the path stands for a host name file that does not exist.
    const auto missing = dir / "none";
    const auto blank = dir / "blank";
    testsupport::write_text(file, "  werkstatt-pc \n");
    testsupport::write_text(blank, " \n\t\n");
    const auto unicode = dir / "unicode";
    const auto unicode_blank = dir / "unicode-blank";
    // These spaces take several bytes each in UTF-8, so a trim that knows only ASCII white space
    // would leave them in the name.
    testsupport::write_text(unicode, "\u00a0ofis-pc\u3000\n");
    testsupport::write_text(unicode_blank, "\u00a0\u2028\n");
    const auto fifo = dir / "fifo";
    // Opening a FIFO for reading normally blocks until a writer comes, so a blocking read would
    // hang the test here instead of failing it. The assertion matters because a FIFO that was not
    // created would act like the missing file and give the same "Bu cihaz".
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::map<std::string, std::string> env;
        std::filesystem::path file;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"COMPUTERNAME", " PC-1 "}, {"HOSTNAME", "h"}}, file, " PC-1 "},  // used untrimmed
        {{{"COMPUTERNAME", "   "}, {"HOSTNAME", "kutu"}}, file, "kutu"},
        {{{"COMPUTERNAME", ""}, {"HOSTNAME", "\t"}}, file, "werkstatt-pc"},
        {{}, file, "werkstatt-pc"},
        {{{"COMPUTERNAME", "   "}}, missing, "Bu cihaz"},
        {{}, blank, "Bu cihaz"},
        {{}, dir.path(), "Bu cihaz"},  // a folder cannot be read as a file
        {{}, fifo, "Bu cihaz"},        // nobody writes to it: read without waiting, as no name
        // Unicode white space counts as blank, as in every other trimmed field.
        {{{"COMPUTERNAME", "\u3000"}, {"HOSTNAME", "kutu"}}, file, "kutu"},
        {{{"COMPUTERNAME", "\u00a0\u2003"}, {"HOSTNAME", "\u00a0"}}, file, "werkstatt-pc"},
        {{{"HOSTNAME", "\u00a0kutu\u00a0"}}, file, "\u00a0kutu\u00a0"},  // used untrimmed
        {{}, unicode, "ofis-pc"},
        {{}, unicode_blank, "Bu cihaz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::device_name(env_of(c.env), c.file), c.want) << c.file;
    }
}

// Percentages round down: 1 of 3 gives 33, and UINT64_MAX / 2 is just under half of UINT64_MAX, so
// it gives 49. A total of 0 counts as finished, whatever was sent, and gives 100.
TEST(PumpTexts, SendingPercentAndResult) {
    EXPECT_EQ(app::sending_status_text("a.txt", 5, 0), "Gönderiliyor a.txt · %100");
    EXPECT_EQ(app::sending_status_text("a.txt", 1, 3), "Gönderiliyor a.txt · %33");
    EXPECT_EQ(app::sending_status_text("b", 0, 10), "Gönderiliyor b · %0");
    // No wrap-around for sizes near the top of the range.
    EXPECT_EQ(app::sending_status_text("c", UINT64_MAX / 2, UINT64_MAX), "Gönderiliyor c · %49");
    // The first argument appears only on failure, as the reason; on success it is dropped.
    EXPECT_EQ(app::sent_status_text("x", true), "Gönderildi");
    EXPECT_EQ(app::sent_status_text("disk dolu", false), "Gönderilemedi: disk dolu");
    // The line break is part of the result.
    EXPECT_EQ(app::cred_line("123456789", "abcdefghij"), "CRED 123456789 abcdefghij\n");
}

TEST(SessionRules, AutomaticRestartOnlyForFailuresAndBusyOfUnattendedHosts) {
    struct Case {
        core::viewer::ViewerEnd end;
        bool unattended;
        // Restarts already made in a row, so 4 still allows the fifth and 5 refuses a sixth.
        std::uint32_t restarts;
        bool want;
    };
    // A restart needs an unattended host, a count below the limit and a fitting kind of end. Busy
    // counts when the host denies with it, but the server's TargetBusy does not.
    const std::vector<Case> cases = {
        {end::Failed{"kopma"}, true, 0, true},
        {end::Failed{"kopma"}, true, 4, true},
        {end::Failed{"kopma"}, true, 5, false},
        {end::Failed{"kopma"}, false, 0, false},
        {end::Denied{DenyReason::Busy}, true, 2, true},
        {end::Denied{DenyReason::WrongPassword}, true, 0, false},
        {end::Denied{DenyReason::UserEnded}, true, 0, false},
        {end::ServerError{ServerErrorCode::TargetBusy}, true, 0, false},
        {end::EndedHere{}, true, 0, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(restarts_automatically(c.end, c.unattended, c.restarts), c.want) << "case " << i;
    }
}

// A failure of the video path also counts apart, over the tab's life; HostInfo resets only the
// count in a row.
TEST(SessionRules, VideoFailuresRestartAtMostFiveTimesWhateverHostInfoSays) {
    using app::session::take_restart;
    // The end carries only text, so the shared constant is used here to match what the rule
    // recognises.
    const std::string stopped = core::record::kDecoderStopped;
    struct Case {
        core::viewer::ViewerEnd end;
        bool unattended;
        std::uint32_t restarts, video_restarts;
        bool want;
    };
    // Either count refuses on its own once it reaches 5. The last row shows that mentioning the
    // video decoder is not enough to make a failure count as a video one.
    const std::vector<Case> cases = {
        {end::Failed{stopped}, true, 0, 0, true},
        {end::Failed{stopped}, true, 0, 4, true},
        {end::Failed{stopped}, true, 0, 5, false},
        {end::Failed{stopped}, true, 5, 0, false},
        {end::Failed{stopped}, false, 0, 0, false},
        {end::Failed{core::record::kDecoderUnavailable}, true, 0, 5, false},
        {end::Failed{core::viewer::kNoVideoDecoded}, true, 0, 5, false},
        {end::Failed{"kopma"}, true, 0, 5, true},  // an ordinary failure is not one of them
        {end::Failed{"video decoder stopped!"}, true, 0, 5, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(restarts_automatically(c.end, c.unattended, c.restarts, c.video_restarts), c.want) << "case " << i;
    }
    // Each session of a host whose stream kills its decoder sends a HostInfo first.
    std::uint32_t restarts = 0, video = 0, taken = 0;
    // With restarts set back to 0 on each pass, only the video count can stop the loop. Five
    // passes raise it from 0 to 5, the sixth is refused and breaks out, well before the bound of
    // 20.
    for (int session = 0; session < 20; ++session) {
        restarts = 0;  // HostInfo
        if (!take_restart(end::Failed{stopped}, true, restarts, video)) break;
        ++taken;
    }
    EXPECT_EQ(taken, 5u);
    // Still 5 after the refused sixth attempt: take_restart raises the counts only when it grants
    // a restart.
    EXPECT_EQ(video, 5u);
    // Ordinary failures between them keep their own count in a row.
    restarts = 0;
    EXPECT_TRUE(take_restart(end::Failed{"kopma"}, true, restarts, video));
    EXPECT_EQ(restarts, 1u);
    EXPECT_EQ(video, 5u);
}

// The arguments are the focused index and the removed one. Removing an earlier session shifts the
// focus down by one, from 2 to 1; removing a later one leaves it alone. Removing the focused
// session clears the focus instead of choosing a neighbour.
TEST(SessionRules, FocusAfterRemoval) {
    EXPECT_EQ(focus_after_removal(std::nullopt, 0), std::nullopt);
    EXPECT_EQ(focus_after_removal(2, 2), std::nullopt);
    EXPECT_EQ(focus_after_removal(2, 0), 1u);
    EXPECT_EQ(focus_after_removal(1, 3), 1u);
}

TEST(SessionRules, RecentListMovesTheIdToTheFrontOnce) {
    // Starts with a duplicate and six entries, so the first push must remove both copies of the id
    // before putting it in front, which leaves five.
    std::vector<std::string> recent = {"111111111", "222222222", "111111111", "333333333", "444444444", "555555555"};
    push_recent(recent, "111111111");
    EXPECT_EQ(recent, (std::vector<std::string>{"111111111", "222222222", "333333333", "444444444", "555555555"}));
    // A new id would make six entries, so the oldest, "555555555", drops off the end.
    push_recent(recent, "666666666");
    EXPECT_EQ(recent, (std::vector<std::string>{"666666666", "111111111", "222222222", "333333333", "444444444"}));
    std::vector<std::string> empty;
    push_recent(empty, "777777777");
    EXPECT_EQ(empty, (std::vector<std::string>{"777777777"}));
}

}  // namespace
