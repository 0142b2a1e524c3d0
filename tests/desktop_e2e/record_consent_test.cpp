// The recording question through the real windows: the technician asks to record, then clicks the
// host's "İzin ver" through the remote picture. The answer is the customer's alone, so that click
// must not reach the host: no recording starts and the access log has no record_allowed. The
// customer's own click answers, and the technician's input works again afterwards.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app_e2e/child.hpp"
#include "tests/desktop_e2e/window_steps.hpp"
#include "tests/support/test_support.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dd = tools::desktop_driver;

const std::string& kTitle = kProgramTitle;
constexpr int kScreenWidth = 1280, kScreenHeight = 800;  // TwoDisplays' screens

class RecordConsent : public TwoDisplays {
protected:
    // The viewer's pointer over the picture at the host's screen point `target`; true when the
    // host's pointer follows it there.
    bool remote_pointer_lands(const Copy& viewer, const Picture& p, dd::Point target) {
        const dd::Point at = p.to_view(target);
        if (!dd::move_pointer(viewer.display, at.x, at.y)) return false;
        return wait_for(
            [&] {
                const auto landed = dd::pointer_position(host_x.display());
                return landed && std::abs(landed->x - target.x) <= 2 && std::abs(landed->y - target.y) <= 2;
            },
            kStepLimit);
    }
};

// The highest count of the viewer's pointer moves the host's log has noted (it notes every 30th).
int moves_noted(const std::string& host_log) {
    static const std::regex noted(R"(move #([0-9]+) requested)");
    int last = 0;
    for (std::sregex_iterator it(host_log.begin(), host_log.end(), noted), end; it != end; ++it)
        last = std::max(last, std::stoi((*it)[1].str()));
    return last;
}

TEST_F(RecordConsent, TheTechniciansClickThroughThePictureDoesNotAnswerIt) {
    Copy host{dir.path() / "host", host_x.display(), nullptr};
    host.child = std::make_unique<app_e2e::Child>(TAVRUNE_REMOTE_BIN, std::vector<std::string>{},
                                                  copy_env(host.folder, host.display, server.url()));
    std::string seen;
    const auto cred = read_credentials(*host.child, kStartLimit, &seen);
    ASSERT_TRUE(cred) << "host printed no CRED line; it printed:\n" << seen << "tavrune.log:\n" << host.log();
    const std::string id = cred->id, password = cred->password;

    Copy viewer{dir.path() / "viewer", viewer_x.display(), nullptr};
    viewer.child = std::make_unique<app_e2e::Child>(TAVRUNE_REMOTE_BIN, std::vector<std::string>{},
                                                    copy_env(viewer.folder, viewer.display, server.url()));
    ASSERT_TRUE(viewer.child->started());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "connect-id", kStartLimit));
    ASSERT_TRUE(dd::type_ascii(viewer.display, id).has_value());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan  →"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "partner-password"));
    ASSERT_TRUE(dd::type_ascii(viewer.display, password).has_value());
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Bağlan##partner"));
    const auto consent = settled(host.display, kTitle, host.items(), "İzin ver", kSessionLimit);
    ASSERT_TRUE(consent) << "no consent question on the host; the host's " << seen_labels(host.items())
                         << "\nthe viewer's " << seen_labels(viewer.items()) << "\nhost log:\n" << host.log()
                         << "\nviewer log:\n" << viewer.log();
    ASSERT_NO_FATAL_FAILURE(press(host.display, *consent));

    // The session runs and the technician's pointer reaches the host.
    const auto origin = dd::window_origin(viewer.display, kTitle);
    const auto size = dd::window_size(viewer.display, kTitle);
    ASSERT_TRUE(origin && size);
    const Picture p = fitted_picture(*origin, *size, kScreenWidth, kScreenHeight);
    ASSERT_TRUE(wait_for([&] { return viewer.shows("Diğer") && !viewer.shows("Vazgeç"); }, kSessionLimit))
        << "the viewer shows no picture; " << seen_labels(viewer.items()) << "\nviewer log:\n" << viewer.log()
        << "\nhost log:\n" << host.log();
    ASSERT_TRUE(remote_pointer_lands(viewer, p, {200, 150})) << "the viewer's pointer does not reach the host";

    // The technician asks to record; the customer is asked on the host.
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Diğer"));
    ASSERT_NO_FATAL_FAILURE(click(viewer, "Oturumu kaydet"));
    const auto allow = wait_shown(host.display, kTitle, host.items(), "İzin ver", kStepLimit);
    save_shot(host.display, "e2e-record-consent/01-host-asked");
    ASSERT_TRUE(allow) << "no recording question on the host; " << seen_labels(host.items()) << "\nhost log:\n"
                       << host.log();
    const auto deny = wait_shown(host.display, kTitle, host.items(), "Reddet", kStepLimit);
    ASSERT_TRUE(deny) << seen_labels(host.items());
    // The host's pointer rests away from the dialog, where the viewer last left it.
    ASSERT_TRUE(dd::move_pointer(host.display, 200, 150).has_value());

    // The technician clicks "İzin ver" where the picture shows it, twice, as an impatient hand would.
    const int moves_before = moves_noted(host.log());
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(press(viewer.display, p.to_view(*allow)));
    // The clicks have reached the host once moves sent after them have: the session's channel keeps
    // their order. Sixty more moves noted are at least thirty after the clicks, whatever the count
    // stood at between two notes.
    int wiggle = 0;
    const bool after_clicks = wait_for(
        [&] {
            for (int i = 0; i < 10; ++i) {
                const dd::Point at = p.to_view({100 + 8 * (wiggle++ % 2), 700});
                (void)dd::move_pointer(viewer.display, at.x, at.y);
                std::this_thread::sleep_for(15ms);
            }
            return moves_noted(host.log()) >= moves_before + 60;
        },
        kStepLimit);
    ASSERT_TRUE(after_clicks) << "the host noted no moves sent after the clicks (" << moves_noted(host.log())
                              << " noted, " << moves_before << " before)\nhost log:\n" << host.log();
    save_shot(viewer.display, "e2e-record-consent/02-viewer-clicked-allow");
    save_shot(host.display, "e2e-record-consent/02-host-still-asking");
    const auto pointer = dd::pointer_position(host.display);
    ASSERT_TRUE(pointer);
    EXPECT_TRUE(std::abs(pointer->x - 200) <= 2 && std::abs(pointer->y - 150) <= 2)
        << "the viewer moved the host's pointer to " << pointer->x << "," << pointer->y << " during the question";
    EXPECT_EQ(host.audit().find("record_allowed"), std::string::npos) << host.audit();
    EXPECT_TRUE(host.shows("İzin ver")) << "the question went away";
    EXPECT_FALSE(viewer.shows_prefix("● KAYIT")) << "a recording started on the viewer";

    // The customer's own click answers.
    ASSERT_NO_FATAL_FAILURE(press(host.display, *deny));
    EXPECT_TRUE(wait_for([&] { return host.audit().find("record_denied") != std::string::npos; }, kStepLimit))
        << host.audit();
    EXPECT_EQ(host.audit().find("record_allowed"), std::string::npos) << host.audit();
    EXPECT_TRUE(wait_for([&] { return !host.shows("İzin ver"); }, kStepLimit))
        << "the question stayed after the answer; " << seen_labels(host.items());
    save_shot(host.display, "e2e-record-consent/03-host-answered");

    // Then the technician's input works again.
    EXPECT_TRUE(remote_pointer_lands(viewer, p, {420, 330})) << "the viewer's pointer no longer reaches the host";
    EXPECT_FALSE(viewer.shows_prefix("● KAYIT"));
    viewer.child->stop();
    host.child->stop();
}

}  // namespace
}  // namespace desktop_e2e
