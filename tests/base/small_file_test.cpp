/*
 * Checks a reader that takes a whole regular file up to a size cap, and the step that moves an
 * unreadable file out of the way. Reads have three outcomes: content, an empty optional for a
 * missing file, and an error for a file that is too large or not a regular one. Paths that could
 * block or run without end are read under a bounded runner, so a regression fails the test instead
 * of hanging it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/small_file.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// lstat looks at the path itself and does not follow a link; the mask keeps only the permission
// bits.
mode_t lstat_mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(ReadSmallFile, RegularFilesReadWholeUpToTheCap) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t cap;
        bool reads;
    };
    const Case cases[] = {
        {"empty", 0, 0, true},         {"below the cap", 10, 11, true},       {"at the cap", 300, 300, true},
        {"one past the cap", 301, 300, false}, {"large, at the cap", 3 << 20, 3 << 20, true},
    };
    for (const auto& c : cases) {
        const auto file = dir / c.name;
        std::string content(c.size, 'x');
        // Changing every seventh byte helps a lost, repeated or misplaced block show up in the
        // comparison.
        for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
        testsupport::write_text(file, content);
        auto r = base::read_small_file(file, c.cap);
        if (!c.reads) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().to_string().find("larger than"), std::string::npos) << r.error().to_string();
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        ASSERT_TRUE(*r) << c.name;
        EXPECT_EQ(**r, content) << c.name;
    }
}

TEST(ReadSmallFile, MissingIsNoneAndAFolderIsAFailure) {
    testsupport::TempDir dir;
    auto missing = base::read_small_file(dir / "nothing", 100);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    fs::create_directory(dir / "folder");
    auto folder = base::read_small_file(dir / "folder", 100);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().to_string().find("not a regular file"), std::string::npos);
}

TEST(ReadSmallFile, ALinkToARegularFileIsFollowed) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "real", "abc");
    fs::create_symlink(dir / "real", dir / "link");
    auto r = base::read_small_file(dir / "link", 100);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "abc");
}

TEST(ReadSmallFile, AFifoADeviceAndAHugeFileFailAtOnce) {
    testsupport::TempDir dir;
    // Opening a fifo for reading normally waits for a writer, and none comes here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // This device gives zero bytes without end, and the link checks that the type of the target
    // counts.
    fs::create_symlink("/dev/zero", dir / "zero");
    {
        // Sparse: nothing is stored, but reading it whole would take 16 GiB of memory.
        const int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{16} << 30), 0);
        ::close(fd);
    }
    const bool root = ::geteuid() == 0;
    if (root) {
        // Making a device node needs root. Reading this one ends at once, so a time limit alone
        // would not catch it; the file type has to be checked.
        ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    for (const char* name : {"fifo", "zero", "huge", "null"}) {
        // Without root the node was not made, and a missing file reads as success with nothing in
        // it, which would give code 1.
        if (std::string_view(name) == "null" && !root) continue;
        const auto path = dir / name;
        const int code = testsupport::run_bounded([&] {
            auto r = base::read_small_file(path, 1 << 20);
            return r ? 1 : 0;
        });
        EXPECT_EQ(code, 0) << name << (code >= 1000 ? ": the read did not end" : ": the read succeeded");
    }
}

TEST(MoveAsideUnreadable, KeepsTheBytesNarrowsAndNeverReplaces) {
    testsupport::TempDir dir;
    const auto file = dir / "config.json";
    testsupport::write_text(file, "{\"recent\":[}\xff");
    ::chmod(file.c_str(), 0644);
    // The time is passed in, so the new name can be foretold and the second call below aims at the
    // same one.
    auto aside = base::move_aside_unreadable(file, 1'700'000'000);
    ASSERT_TRUE(aside) << aside.error().to_string();
    EXPECT_EQ(*aside, dir / "config.json.unreadable-1700000000");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testsupport::read_text(*aside), "{\"recent\":[}\xff");
    EXPECT_EQ(lstat_mode_of(*aside), 0600u);

    // A second damaged file in the same second keeps its place rather than replace the first.
    testsupport::write_text(file, "second");
    auto again = base::move_aside_unreadable(file, 1'700'000'000);
    ASSERT_FALSE(again);
    EXPECT_EQ(testsupport::read_text(file), "second");
    EXPECT_EQ(testsupport::read_text(*aside), "{\"recent\":[}\xff");
}

}  // namespace
