// A report exported by a copy that acts for the desktop's user lands in that user's downloads
// folder as theirs; a folder the user swapped for a link to root's folder takes nothing.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/records/history.hpp"
#include "base/clock.hpp"
#include "platform/desktop_user.hpp"
#include "tests/support/desktop_user_rig.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

uid_t owner(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(ReportCsvForTheDesktopUser, TheReportAndItsFolderAreTheUsers) {
    if (auto why = testsupport::DesktopUserRig::skip_reason()) GTEST_SKIP() << *why;
    testsupport::TempDir tmp;
    testsupport::DesktopUserRig rig(tmp.path());
    auto helper = platform::start_desktop_helper(rig.identity());
    ASSERT_TRUE(helper) << helper.error().to_string();
    platform::set_desktop_user(*helper);

    base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'772'658'000)));
    app::Record record;
    record.device = "111222333";
    const std::vector<app::Record> records = {record};
    const auto folder = rig.profile / "Downloads" / "Tavrune";
    const auto path = folder / "tavrune-gecmis-2026-03-05.csv";
    EXPECT_EQ(app::export_report_csv(records, "gecmis", folder, clock), "Kaydedildi: " + path.string());
    EXPECT_EQ(testsupport::read_text(path), app::report_csv_content(records));
    for (const auto& p : {rig.profile / "Downloads", folder, path}) EXPECT_EQ(owner(p), rig.uid) << p;
    // Written whole: no temporary is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    fs::remove_all(folder);
    fs::create_directory_symlink(rig.secret_dir, folder);
    EXPECT_EQ(app::export_report_csv(records, "gecmis", folder, clock), "Dosya yazılamadı.");
    std::vector<fs::path> in_secret;
    for (const auto& e : fs::directory_iterator(rig.secret_dir)) in_secret.push_back(e.path().filename());
    EXPECT_EQ(in_secret, (std::vector<fs::path>{"root-only.txt"}));
    platform::set_desktop_user(nullptr);
}

}  // namespace
