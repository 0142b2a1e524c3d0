#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "tests/support/test_support.hpp"

namespace {

TEST(AtomicFile, WritesWholeFileWithMode) {
    testsupport::TempDir dir;
    const auto p = dir / "secret.json";
    ASSERT_TRUE(base::write_file_atomic(p, "first", 0600));
    ASSERT_TRUE(base::write_file_atomic(p, "second", 0600));
    EXPECT_EQ(testsupport::read_text(p), "second");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailedWriteKeepsOldFile) {
    testsupport::TempDir dir;
    const auto p = dir / "config.json";
    testsupport::write_text(p, "old content");
    // The rename target is a non-empty folder: the write must fail and leave nothing half-done.
    const auto blocked = dir / "blocked";
    std::filesystem::create_directories(blocked / "inside");
    const auto r = base::write_file_atomic(blocked, "new");
    EXPECT_FALSE(r);
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    // A folder we cannot create files in: the old file stays as it was.
    if (::geteuid() != 0) {
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_FALSE(base::write_file_atomic(p, "new"));
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    }
    EXPECT_EQ(testsupport::read_text(p), "old content");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST(AtomicFile, MissingFolderFailsWithPath) {
    testsupport::TempDir dir;
    const auto r = base::write_file_atomic(dir / "no" / "such" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("no/such"), std::string::npos);
}

// A pid no process has: a child that has already been reaped.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A writer killed mid-write leaves its temporary (perhaps holding a secret); the next write of the
// same target removes it. Temporaries of live writers and of other targets, and look-alikes, stay.
TEST(AtomicFile, StaleTemporaryOfTheTargetIsGoneAfterTheNextWrite) {
    testsupport::TempDir dir;
    const auto p = dir / "session.json";
    testsupport::write_text(p, "old");
    const pid_t dead = gone_pid();
    const auto stale = dir / fmt::format(".session.json.tmp.{}.0badc0de", dead);
    const std::vector<std::filesystem::path> kept = {
        dir / fmt::format(".session.json.tmp.{}.0badc0de", ::getppid()),  // a live writer
        dir / fmt::format(".host.key.tmp.{}.0badc0de", dead),              // another target's
        dir / fmt::format(".session.json.tmp.{}.0badc0de.x", dead),        // not our shape
        dir / fmt::format(".session.json.tmp.{}.zzzzzzzz", dead),
        dir / ".session.json.tmp..0badc0de",
    };
    testsupport::write_text(stale, "secret");
    for (const auto& k : kept) testsupport::write_text(k, "x");

    ASSERT_TRUE(base::write_file_atomic(p, "new", 0600));
    EXPECT_EQ(testsupport::read_text(p), "new");
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const auto& k : kept) EXPECT_TRUE(std::filesystem::exists(k)) << k;
    // The new write's own temporary is gone too.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, static_cast<int>(kept.size()) + 1);
}

}  // namespace
