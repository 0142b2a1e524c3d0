/*
 * Tests the file-backed service manager and the command text it stores for a service. The manager
 * is used like a session: connect, create or open a service, act on that service, then close. The
 * tests look mostly at refusals and at the reported state, which must be Stopped whenever no live
 * process stands behind the record.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/winsvc/util.hpp"
#include "winsvc/scm.hpp"
#include "winsvc/scm_store.hpp"

namespace {

using testsupport::TempDir;

TEST(ImagePath, QuotedWhenItHoldsBlanksAndSplitBack) {
    EXPECT_EQ(*winsvc::image_path_for("/opt/t/tavrune-svc"), "/opt/t/tavrune-svc run");
    EXPECT_EQ(*winsvc::image_path_for("/opt/Bob's t/tavrune-svc"), "\"/opt/Bob's t/tavrune-svc\" run");
    // A double quote or a line break in the path is refused, not escaped.
    EXPECT_FALSE(winsvc::image_path_for("/opt/a\"b/tavrune-svc"));
    EXPECT_FALSE(winsvc::image_path_for("/opt/a\nb/tavrune-svc"));
    EXPECT_EQ(winsvc::split_image_path("\"/opt/Bob's t/tavrune-svc\" run"),
              (std::vector<std::string>{"/opt/Bob's t/tavrune-svc", "run"}));
    EXPECT_EQ(winsvc::split_image_path("/opt/t/tavrune-svc run"), (std::vector<std::string>{"/opt/t/tavrune-svc", "run"}));
    // An unclosed quote gives an empty list, not a best guess at the parts.
    EXPECT_TRUE(winsvc::split_image_path("\"/opt/unterminated run").empty());
}

TEST(FileServiceManager, LifecycleWithoutStarting) {
    TempDir tmp;
    auto scm = winsvc::make_file_service_manager(tmp / "scm");
    ASSERT_TRUE(scm->connect(true));
    EXPECT_FALSE(scm->open_service("TavruneRemote"));
    const winsvc::ServiceDefinition def{"TavruneRemote", "Tavrune Remote host", "/opt/t/tavrune-svc run"};
    ASSERT_TRUE(scm->create_service(def));
    EXPECT_FALSE(scm->create_service(def));
    // No open_service is needed: creating a service also selects it, and the refused duplicate
    // does not undo that.
    ASSERT_TRUE(scm->set_description("d"));
    EXPECT_EQ(*scm->query_state(), winsvc::ServiceState::Stopped);
    // Stopping a service that is not running is an error.
    EXPECT_FALSE(scm->control_stop());
    scm->close();

    // A status left by a process that is gone reads as stopped.
    winsvc::scmstore::StatusRecord stale;
    stale.state = winsvc::ServiceState::Running;
    // The pid belongs to this live test process, but the start time does not match it. The record
    // therefore counts as left by an earlier process that had the same pid. A check of the pid
    // alone would report Running.
    stale.pid = ::getpid();
    stale.start_time = 1;
    ASSERT_TRUE(winsvc::scmstore::write_status(tmp / "scm" / "TavruneRemote", stale));
    ASSERT_TRUE(scm->connect(false));
    ASSERT_TRUE(scm->open_service("TavruneRemote"));
    EXPECT_EQ(*scm->query_state(), winsvc::ServiceState::Stopped);
    ASSERT_TRUE(scm->delete_service());
    EXPECT_FALSE(std::filesystem::exists(tmp / "scm" / "TavruneRemote"));
    scm->close();
}

TEST(FileServiceManager, StartRefusesARelativeProgram) {
    TempDir tmp;
    auto scm = winsvc::make_file_service_manager(tmp / "scm");
    ASSERT_TRUE(scm->connect(true));
    ASSERT_TRUE(scm->create_service({"TavruneRemote", "x", "tavrune-svc run"}));
    // The program is "tavrune-svc", with no leading slash. The refusal must leave the state at
    // Stopped.
    EXPECT_FALSE(scm->start());
    EXPECT_EQ(*scm->query_state(), winsvc::ServiceState::Stopped);
}

TEST(FileServiceManager, StartOfAProgramThatNeverReportsFails) {
    TempDir tmp;
    winsvctest::Subreaper reaper;
    auto scm = winsvc::make_file_service_manager(tmp / "scm");
    ASSERT_TRUE(scm->connect(true));
    // /bin/true exits at once without writing a status, so start must notice that and fail, and
    // must not leave the service looking as if it were running.
    ASSERT_TRUE(scm->create_service({"TavruneRemote", "x", "/bin/true run"}));
    auto r = scm->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "IO error in winapi call");
    EXPECT_EQ(*scm->query_state(), winsvc::ServiceState::Stopped);
}

TEST(FileServiceManager, ManagerRootOthersCannotEnterIsDenied) {
    // Root passes folder permission checks, so the refusal could not be seen.
    if (::geteuid() == 0) GTEST_SKIP() << "root may enter every folder";
    auto scm = winsvc::make_file_service_manager("/root/scm");
    auto r = scm->connect(true);
    ASSERT_FALSE(r);
    // The last entry of the chain is the underlying system error.
    EXPECT_EQ(r.error().chain().back(), "Permission denied (os error 13)");
}

}  // namespace
