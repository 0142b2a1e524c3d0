/*
 * Checks that an append to a log file either adds the whole text or leaves the file as it was,
 * also with several writers, short writes and a full disk. Each test works on real files in a
 * temporary folder of its own. Failures are staged by passing a replacement for the write call as
 * the last argument; some replacements put real bytes in the file first, so there is something to
 * take back. Two of them remember their last call in a static flag, so they suit one thread and
 * one append at a time.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/append_file.hpp"
#include "tests/support/test_support.hpp"

namespace {

// Keeps only the permission bits. If stat fails, the zeroed struct gives mode 0, which also fails
// the caller's comparison with 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(AppendInOneWrite, CreatesAppendsAndNarrowsTheMode) {
    testsupport::TempDir dir;
    const auto log = dir / "a.log";
    ASSERT_TRUE(base::append_in_one_write(log, "one\n", 0600));
    EXPECT_EQ(mode_of(log), 0600u);
    ::chmod(log.c_str(), 0644);
    // The mode argument applies to a file that already exists too: the 0644 set just before goes
    // back to 0600.
    ASSERT_TRUE(base::append_in_one_write(log, "two\n", 0600));
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(testsupport::read_text(log), "one\ntwo\n");
}

TEST(AppendInOneWrite, AFileThatCannotBeOpenedIsAnError) {
    testsupport::TempDir dir;
    // The folder `missing` is never created, so the open fails, and the error has to name the full
    // path.
    const auto log = dir / "missing" / "a.log";
    auto st = base::append_in_one_write(log, "x\n", 0600);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(log.string()), std::string::npos) << st.error().message();
}

TEST(AppendInOneWrite, ConcurrentWritersNeverInterleave) {
    testsupport::TempDir dir;
    const auto log = dir / "a.log";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&log, w] {
            // Each writer repeats one letter, 'a' to 'd', so a torn or mixed line shows up as a
            // wrong length or as a second letter.
            const std::string line = std::string(3000, static_cast<char>('a' + w)) + "\n";
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(base::append_in_one_write(log, line, 0600));
        });
    }
    for (auto& t : writers) t.join();
    std::istringstream in(testsupport::read_text(log));
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_EQ(line.size(), 3000u);
        EXPECT_EQ(std::set<char>(line.begin(), line.end()).size(), 1u) << "lines interleaved";
    }
    EXPECT_EQ(lines, 200u);
}

// Stand-ins for the write call: how much of a text the disk takes before it is full.
ssize_t takes_half_then_full(int fd, const void* data, std::size_t size) {
    // Set after the half write and cleared by the failing call, so the next append starts afresh.
    // For the 27-byte line in the test below, the first call writes 13 bytes and the next one
    // fails with ENOSPC. A size under 2 counts as full, since its half would be nothing.
    static bool full = false;
    if (full || size < 2) {
        full = false;
        errno = ENOSPC;
        return -1;
    }
    full = true;
    return ::write(fd, data, size / 2);
}
ssize_t takes_one_byte_then_full(int fd, const void* data, std::size_t size) {
    static bool full = false;
    if (full) {
        full = false;
        errno = ENOSPC;
        return -1;
    }
    full = true;
    return ::write(fd, data, std::min<std::size_t>(size, 1));
}
// Zero is neither progress nor an error with errno set, so a loop that waits for all bytes to go
// out must treat it as a failure or spin for ever.
ssize_t takes_nothing(int, const void*, std::size_t) { return 0; }
ssize_t fails_at_once(int, const void*, std::size_t) {
    errno = EIO;
    return -1;
}
// Short but not full (a signal): the rest goes out with the next call.
ssize_t takes_three_at_a_time(int fd, const void* data, std::size_t size) {
    // The 27-byte line needs nine calls of three bytes, so the caller must carry on from where the
    // last one stopped.
    return ::write(fd, data, std::min<std::size_t>(size, 3));
}

TEST(AppendInOneWrite, AWriteCutShortLeavesNoPartOfTheLine) {
    struct Case {
        const char* name;
        base::WriteCall call;
        // Whether the line must end up in the file; if not, the append must return an error and
        // leave no bytes behind.
        bool appends;
    };
    const Case cases[] = {
        {"half, then the disk is full", takes_half_then_full, false},
        {"one byte, then the disk is full", takes_one_byte_then_full, false},
        {"nothing taken", takes_nothing, false},
        {"an I/O error at once", fails_at_once, false},
        {"short writes that go on", takes_three_at_a_time, true},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        const auto log = dir / "audit.jsonl";
        // Written with the real call, so that undoing the second line has earlier content to
        // preserve.
        ASSERT_TRUE(base::append_in_one_write(log, "{\"ts\":1}\n", 0600));
        auto st = base::append_in_one_write(log, "{\"ts\":2,\"who\":\"123456789\"}\n", 0600, c.call);
        EXPECT_EQ(st.has_value(), c.appends) << c.name;
        if (c.appends) {
            EXPECT_EQ(testsupport::read_text(log), "{\"ts\":1}\n{\"ts\":2,\"who\":\"123456789\"}\n") << c.name;
            continue;
        }
        EXPECT_NE(st.error().to_string().find(log.string()), std::string::npos) << st.error().to_string();
        // Even where 13 bytes or 1 byte had reached the file, it must be back to exactly the first
        // line.
        EXPECT_EQ(testsupport::read_text(log), "{\"ts\":1}\n") << c.name;
        // Once there is room again, the next line stands on its own.
        ASSERT_TRUE(base::append_in_one_write(log, "{\"ts\":3}\n", 0600));
        EXPECT_EQ(testsupport::read_text(log), "{\"ts\":1}\n{\"ts\":3}\n") << c.name;
    }
}

TEST(AppendInOneWrite, AFifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
    testsupport::TempDir dir;
    const auto log = dir / "a.log";
    // If the open did block, this test would hang rather than fail an expectation.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // No reader: a blocking open would wait for one for ever.
    EXPECT_FALSE(base::append_in_one_write(log, "x\n", 0600));
}

}  // namespace
