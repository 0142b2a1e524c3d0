// The permanent password set and removed through the Settings page and its dialog, with a host
// stand-in that answers as the host task does, while config.json can and cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/screen_set.hpp"
#include "app/settings/settings.hpp"
#include "tests/app_pump/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace hev = core::host::event;
namespace hcmd = core::host::command;

constexpr char kPassword[] = "Eski2024parola";

class PermanentPassword : public pump_test::AppFixture {
protected:
    // What the host was sent since the last call; each SetPassword answered with PasswordFixed.
    std::vector<hcmd::SetPassword> host_answers() {
        std::vector<hcmd::SetPassword> sent;
        for (auto& c : sent_host_commands()) {
            if (const auto* set = std::get_if<hcmd::SetPassword>(&c)) {
                sent.push_back(*set);
                host(hev::PasswordFixed{set->password.has_value()});
            }
        }
        frames(2);
        return sent;
    }
    void type_into(std::string_view id, std::string_view text) {
        ASSERT_TRUE(click_id(id)) << id;
        harness.type(text, draw());
    }
    bool shown(std::string_view label) const { return harness.find(label).has_value(); }
};

// The folder is replaced by a regular file: neither config.json nor anything beside it can be
// written (also as root, where file modes stop nothing), and the file kept aside is untouched.
TEST_F(PermanentPassword, ARemovalThatCannotBeWrittenIsShownAsFailedAndKeepsThePasswordInForce) {
    app->page = app::Page::Settings;
    frames(2);
    ASSERT_TRUE(harness.click("Ayarla", draw()));
    frames(2);
    ASSERT_NO_FATAL_FAILURE(type_into("unattended-password", kPassword));
    ASSERT_NO_FATAL_FAILURE(type_into("unattended-confirm", kPassword));
    ASSERT_TRUE(harness.click("Etkinleştir", draw()));
    auto sent = host_answers();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(shown("Katılımsız erişim açık"));
    const auto stored = app::Settings::load().unattended;
    ASSERT_TRUE(stored);
    ASSERT_EQ(app::unwrap_secret(app::Settings::load()), kPassword);

    const fs::path folder = config_dir();
    const fs::path kept = folder.string() + ".kept";
    fs::rename(folder, kept);
    testsupport::write_text(folder, "not a folder");
    ASSERT_TRUE(harness.click("Ayarla", draw()));
    frames(2);
    ASSERT_TRUE(harness.click("Devre dışı bırak", draw()));
    sent = host_answers();
    EXPECT_TRUE(sent.empty()) << "the host was told to drop a password that still opens the device after a restart";
    EXPECT_TRUE(shown("Katılımsız erişim açık"));
    EXPECT_FALSE(shown("Kapalı")) << "the page shows the removal as done";
    EXPECT_EQ(app->notice, "Kalıcı parola kaldırılamadı; bu parolayla cihaza hâlâ onaysız bağlanılabilir.");
    EXPECT_EQ(app->settings.unattended, stored) << "the settings in memory no longer match the file";
    EXPECT_FALSE(app->unattended_dialog);
    app->page = app::Page::Connect;
    frames(2);
    EXPECT_TRUE(shown("Kalıcı parola kaldırılamadı; bu parolayla cihaza hâlâ onaysız bağlanılabilir."))
        << "the home card does not say so";
    EXPECT_TRUE(shown("Katılımsız erişim açık"));

    // The folder back: its config.json still holds the password, which the next start puts in force.
    fs::remove(folder);
    fs::rename(kept, folder);
    EXPECT_EQ(app::Settings::load().unattended, stored);
    EXPECT_EQ(app::unwrap_secret(app::Settings::load()), kPassword);

    // Now the removal goes through; the page and the home card follow.
    app->page = app::Page::Settings;
    frames(2);
    ASSERT_TRUE(harness.click("Ayarla", draw()));
    frames(2);
    ASSERT_TRUE(harness.click("Devre dışı bırak", draw()));
    sent = host_answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].password);
    EXPECT_TRUE(shown("Kapalı"));
    EXPECT_FALSE(app->notice) << "the notice of the failed removal stayed";
    EXPECT_FALSE(app::Settings::load().unattended);
    EXPECT_FALSE(app->settings.unattended);
}

}  // namespace
