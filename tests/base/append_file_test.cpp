#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/append_file.hpp"
#include "tests/support/test_support.hpp"

namespace {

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
    ASSERT_TRUE(base::append_in_one_write(log, "two\n", 0600));
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(testsupport::read_text(log), "one\ntwo\n");
}

TEST(AppendInOneWrite, AFileThatCannotBeOpenedIsAnError) {
    testsupport::TempDir dir;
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

}  // namespace
