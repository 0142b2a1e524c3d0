// The desktop's programs the window starts, clicked as people do, in a copy that acts for a
// desktop user through its helper: the file dialog the technician asks for, the folder window and
// the portal's page run as that user. At the lock screen the same clicks start nothing, the
// technician's request is answered as a cancelled dialog and the log says why.
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/startup.hpp"
#include "platform/desktop_user.hpp"
#include "tests/app_pump/fixture.hpp"
#include "tests/support/desktop_user_rig.hpp"

namespace {

using namespace std::chrono_literals;
namespace hcmd = core::host::command;
namespace hev = core::host::event;

class DesktopUserScreens : public pump_test::AppFixture {
protected:
    void SetUp() override {
        if (auto why = testsupport::DesktopUserRig::skip_reason()) GTEST_SKIP() << *why;
        rig.emplace(dir / "masaüstü");
        own = rig->user_file("fatura.pdf", "%PDF");
        rig->write_program("zenity", {own.string()});
        rig->write_program("xdg-open");
        path_env.set("PATH", rig->bin.string() + ":/usr/bin:/bin");
        pump_test::AppFixture::SetUp();
        app::settle_desktop_user(false);  // the log of refusals, as the program has it
    }
    void TearDown() override {
        platform::set_desktop_user(nullptr);
        platform::set_desktop_log(nullptr);
        pump_test::AppFixture::TearDown();
    }

    // "Hesap oluştur" of the sign-in window (the portal's page) and "Klasörü aç" of a received
    // file, then the technician's "Karşıdan dosya al…" arriving.
    void click_everything() {
        app->account_ui.portal_url = "https://portal.ornek.com";
        app->account_ui.login_mode = app::account_ui::LoginMode::Login;
        frames(2);
        ASSERT_TRUE(harness.click("Hesap oluştur", draw()));
        frames(3);
        std::vector<app::ReceivedFile> files{app::received_file(rig->profile / "Downloads" / "Tavrune" / "a.txt", app->now())};
        auto strip = [&](app::toolkit::Gui&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1280, 300));
            ImGui::Begin("strip");
            app::received_files_window(false, files);
            ImGui::End();
        };
        harness.frame(strip);
        harness.frame(strip);
        ASSERT_TRUE(harness.click("Klasörü aç", strip));
        host(hev::FileRequested{});
        frames(2);
    }

    std::vector<std::filesystem::path> files_sent(std::chrono::milliseconds limit) {
        std::vector<std::filesystem::path> out;
        testsupport::eventually(
            [&] {
                for (auto& c : sent_host_commands())
                    if (auto* s = std::get_if<hcmd::SendFile>(&c)) out.push_back(s->path);
                return !out.empty();
            },
            limit, 20ms);
        return out;
    }

    std::string log_text() { return testsupport::read_text(config_dir() / "tavrune.log"); }

    std::optional<testsupport::DesktopUserRig> rig;
    std::filesystem::path own;
    testsupport::ScopedEnv path_env;
};

TEST_F(DesktopUserScreens, TheDialogTheFolderAndThePortalOpenAsTheDesktopsUser) {
    auto helper = platform::start_desktop_helper(rig->identity());
    ASSERT_TRUE(helper) << helper.error().to_string();
    platform::set_desktop_user(*helper);
    click_everything();

    EXPECT_EQ(files_sent(20s), (std::vector<std::filesystem::path>{own})) << log_text();
    const auto zenity = rig->wait_runs("zenity", 1);
    ASSERT_EQ(zenity.size(), 1u);
    EXPECT_EQ(zenity[0].who, rig->user_text());
    const auto opened = rig->wait_runs("xdg-open", 2);
    ASSERT_EQ(opened.size(), 2u);
    std::set<std::string> args;
    for (const auto& run : opened) {
        EXPECT_EQ(run.who, rig->user_text());
        ASSERT_EQ(run.args.size(), 1u);
        args.insert(run.args[0]);
    }
    EXPECT_EQ(args, (std::set<std::string>{"https://portal.ornek.com/register", (rig->profile / "Downloads" / "Tavrune").string()}));
}

TEST_F(DesktopUserScreens, AtTheLockScreenNothingStartsAndTheLogSaysWhy) {
    platform::set_desktop_user(platform::no_desktop_user("no user is signed in at this desktop"));
    click_everything();

    const auto said = [&](const std::string& line) { return log_text().find(line) != std::string::npos; };
    EXPECT_TRUE(testsupport::eventually([&] { return said("[app] zenity not started: no user is signed in at this desktop"); },
                                        20s, 20ms))
        << log_text();
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto text = log_text();
            std::size_t n = 0;
            for (auto at = text.find("xdg-open not started: no user is signed in at this desktop"); at != std::string::npos;
                 at = text.find("xdg-open not started", at + 1))
                ++n;
            return n == 2;
        },
        20s, 20ms))
        << log_text();
    // The dialog's thread has answered (its log line is there): as a cancelled dialog.
    EXPECT_TRUE(files_sent(0ms).empty());
    EXPECT_TRUE(rig->runs("zenity").empty());
    EXPECT_TRUE(rig->runs("xdg-open").empty());
}

}  // namespace
