/*
 * Checks where `core::config_dir` puts the program's folder, what `core::log_line` writes into it,
 * which file modes both leave behind, and the elevation answer. The fixtures steer the code
 * through environment variables aimed at a temporary folder, then compare the returned path, the
 * log's whole text or the mode bits on disk. Log tests that compare text pass a manual clock, so
 * the time stamp is exact. Environment, working folder and umask belong to the whole process, so a
 * test sets them before its first call into `core`.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/clock.hpp"
#include "core/helpers.hpp"
#include "platform/elevation.hpp"
#include "tests/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Every test starts with all four variables unset and gets them back afterwards.
class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("TAVRUNE_CONFIG_DIR").unset("XDG_CONFIG_HOME").unset("APPDATA").unset("HOME");
    }
    ScopedEnv env_;
    TempDir tmp_;
};

// Goes from the weakest variable to the strongest and leaves the earlier ones set, so each check
// also shows that the new one wins: HOME, APPDATA, XDG_CONFIG_HOME, TAVRUNE_CONFIG_DIR. Only the
// last is taken as the folder itself; the others get a subfolder.
TEST_F(ConfigDirTest, Precedence) {
    const std::string t = tmp_.path().string();
    env_.set("HOME", t + "/home");
    EXPECT_EQ(core::config_dir(), std::filesystem::path(t + "/home/.config/tavrune-remote"));
    env_.set("APPDATA", t + "/appdata");
    EXPECT_EQ(core::config_dir(), std::filesystem::path(t + "/appdata/TavruneRemote"));
    // The trailing slash must not change the result. Path equality compares elements, so a doubled
    // separator would still count as equal.
    env_.set("XDG_CONFIG_HOME", t + "/xdg/");
    EXPECT_EQ(core::config_dir(), std::filesystem::path(t + "/xdg/tavrune-remote"));
    env_.set("TAVRUNE_CONFIG_DIR", t + "/own");
    EXPECT_EQ(core::config_dir(), std::filesystem::path(t + "/own"));
    // Nothing here made these folders: asking for the path is what creates them.
    EXPECT_TRUE(std::filesystem::is_directory(t + "/own"));
    EXPECT_TRUE(std::filesystem::is_directory(t + "/xdg/tavrune-remote"));
}

TEST_F(ConfigDirTest, EmptyValueCountsAsSet) {
    // The results below are relative, so whatever gets created for them must land in the temporary
    // folder and not where the tests were started.
    testsupport::ScopedCwd cwd(tmp_.path());
    env_.set("XDG_CONFIG_HOME", tmp_.path().string());
    // Set but empty still beats the usable XDG_CONFIG_HOME, and gives an empty path rather than
    // falling through.
    env_.set("TAVRUNE_CONFIG_DIR", "");
    EXPECT_EQ(core::config_dir(), std::filesystem::path(""));
    env_.unset("TAVRUNE_CONFIG_DIR");
    env_.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(core::config_dir(), std::filesystem::path("tavrune-remote"));
}

TEST_F(ConfigDirTest, NothingSetGivesWorkingFolder) {
    testsupport::ScopedCwd cwd(tmp_.path());
    core::log_line("app", "here");
    EXPECT_TRUE(std::filesystem::exists(tmp_ / "tavrune.log"));
    EXPECT_EQ(core::config_dir(), std::filesystem::path("."));
}

TEST_F(ConfigDirTest, UnusableFolderStillReturned) {
    // A regular file as the parent makes creating the folder fail for root too, which a permission
    // bit would not.
    const auto file = tmp_ / "plainfile";
    testsupport::write_text(file, "x");
    env_.set("TAVRUNE_CONFIG_DIR", (file / "cfg").string());
    EXPECT_EQ(core::config_dir(), file / "cfg");
    core::log_line("app", "goes nowhere");  // must not throw or crash
    EXPECT_FALSE(std::filesystem::exists(file / "cfg"));
}

// Permission bits only, following symlinks. A missing file gives 0, which matches none of the
// expected modes, so it fails the check.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The folder holds the stored password and the access log: owner only, whichever way it is named.
TEST_F(ConfigDirTest, CreatedFolderAndLogAreTheOwnersOnly) {
    // With this mask a plain mkdir gives 0755 and a plain new file 0644, so 0700 and 0600 must
    // come from the code. A stricter mask inherited from the shell, such as 077, would hide a
    // mistake.
    const ::mode_t old_mask = ::umask(022);
    const std::string t = tmp_.path().string();
    for (const auto& dir : std::vector<std::string>{t + "/own", t + "/slash/", t + "/deep/er/cfg"}) {
        SCOPED_TRACE(dir);
        env_.set("TAVRUNE_CONFIG_DIR", dir);
        core::log_line("app", "line");
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(std::filesystem::path(dir) / "tavrune.log"), 0600u);
    }
    // A log an older version left readable to all is narrowed at the next line.
    const auto log = tmp_ / "own" / "tavrune.log";
    ::chmod(log.c_str(), 0644);
    // The loop left the variable on "deep/er/cfg"; the log made readable is the one in "own".
    env_.set("TAVRUNE_CONFIG_DIR", t + "/own");
    core::log_line("app", "again");
    EXPECT_EQ(mode_of(log), 0600u);
    ::umask(old_mask);
}

class LogLineTest : public ::testing::Test {
protected:
    // This variable outranks the other three, so they need no clearing here.
    void SetUp() override { env_.set("TAVRUNE_CONFIG_DIR", tmp_.path().string()); }
    std::filesystem::path log() const { return tmp_ / "tavrune.log"; }
    ScopedEnv env_;
    TempDir tmp_;
};

TEST_F(LogLineTest, LineFormAtFixedTime) {
    base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    core::log_line("host", "hello world", clock);
    core::log_line("capture", "second", clock);
    EXPECT_EQ(testsupport::read_text(log()), "1700000000 [host] hello world\n1700000000 [capture] second\n");
}

// A text from a server, a peer or a file name cannot write a line of its own, nor move a
// terminal's cursor; what it says stays readable, letters of other scripts included.
TEST_F(LogLineTest, ControlCharactersAreWrittenEscaped) {
    base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"bad token\n1700000000 [host] online as 000000000", "bad token\\n1700000000 [host] online as 000000000"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[2Jcleared\x7f", "\\x1b[2Jcleared\\x7f"},
        {"c1 \xc2\x85 and \xc2\x9b", "c1 \\u0085 and \\u009b"},
        {"Türkçe ğüşıöç dosya.txt", "Türkçe ğüşıöç dosya.txt"},
        {"C:\\Users\\ayşe", "C:\\Users\\ayşe"},
        {"broken \xc2 utf-8 \xff", "broken \xc2 utf-8 \xff"},
    };
    std::string want;
    for (const auto& c : cases) {
        core::log_line("viewer", c.message, clock);
        want += "1700000000 [viewer] " + c.written + "\n";
    }
    // The tag is escaped like the message, since a newline there would split the line just as
    // well.
    core::log_line("app\nforged", "x", clock);
    want += "1700000000 [app\\nforged] x\n";
    EXPECT_EQ(testsupport::read_text(log()), want);
}

// A negative time is clamped to 0, not written as -5 or wrapped to a huge number.
TEST_F(LogLineTest, ClockBefore1970WritesZero) {
    base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    core::log_line("app", "m", clock);
    EXPECT_EQ(testsupport::read_text(log()), "0 [app] m\n");
}

// The size is checked before the write: a log of exactly 524,288 bytes still takes the line and
// grows to 524,301, while one byte more makes the log start over with only the new line.
TEST_F(LogLineTest, SizeLimitBoundary) {
    base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
    testsupport::write_text(log(), std::string(524'288, 'a'));
    core::log_line("app", "kept", clock);
    const auto kept = testsupport::read_text(log());
    EXPECT_EQ(kept.size(), 524'288u + std::string("1 [app] kept\n").size());

    testsupport::write_text(log(), std::string(524'289, 'a'));
    core::log_line("app", "fresh", clock);
    EXPECT_EQ(testsupport::read_text(log()), "1 [app] fresh\n");
}

TEST(Elevation, TestSeamAnswers) {
    platform::set_elevation_override(false);
    EXPECT_FALSE(core::is_elevated());
    platform::set_elevation_override(true);
    EXPECT_TRUE(core::is_elevated());
    // Clearing the override brings back the real answer, and keeps it from leaking into later
    // tests of the same process.
    platform::set_elevation_override(std::nullopt);
    EXPECT_EQ(core::is_elevated(), ::geteuid() == 0);
}

TEST(NarrowConfigFolder, EverythingTheProgramKeepsBecomesTheOwnersOnly) {
    TempDir tmp;
    const auto cfg = tmp / "cfg";
    std::filesystem::create_directories(cfg / "thumbs" / "deeper");
    testsupport::write_text(cfg / "history.jsonl", "");
    testsupport::write_text(cfg / "audit.jsonl", "");
    testsupport::write_text(cfg / "tool", "");
    testsupport::write_text(cfg / "thumbs" / "123456789.png", "");
    testsupport::write_text(cfg / "thumbs" / "deeper" / "x", "");
    testsupport::write_text(tmp / "outside", "");
    // chmod follows symlinks, so narrowing the link would change "outside"; its row below catches
    // that.
    std::filesystem::create_symlink(tmp / "outside", cfg / "link");
    struct Case {
        std::filesystem::path path;
        ::mode_t before;
        ::mode_t after;
    };
    // Group and other bits go, the owner's stay: 0755 becomes 0700, so "tool" can still be run.
    // Inside "thumbs" only direct entries change: "deeper" is narrowed, the file in it is not.
    const Case cases[] = {
        {cfg, 0755, 0700},
        {cfg / "history.jsonl", 0644, 0600},
        {cfg / "audit.jsonl", 0666, 0600},
        {cfg / "tool", 0755, 0700},
        {cfg / "thumbs", 0777, 0700},
        {cfg / "thumbs" / "123456789.png", 0644, 0600},
        {cfg / "thumbs" / "deeper", 0755, 0700},
        {cfg / "thumbs" / "deeper" / "x", 0644, 0644},  // not the program's
        {tmp / "outside", 0644, 0644},                    // only linked from the folder
    };
    // Stops at a failed chmod, because a wrong starting mode would make the comparison afterwards
    // meaningless.
    for (const auto& c : cases) ASSERT_EQ(::chmod(c.path.c_str(), c.before), 0) << c.path;
    core::narrow_config_folder(cfg);
    for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.after) << c.path;
}

TEST(NarrowConfigFolder, TheWorkingFolderIsLeftAlone) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    testsupport::write_text(tmp / "notes.txt", "");
    ::chmod((tmp / "notes.txt").c_str(), 0644);
    testsupport::ScopedCwd cwd(tmp.path());
    // Three spellings of the working folder. `config_dir` itself gives "." with nothing set and ""
    // for an empty variable, so narrowing these would change the modes of whatever folder the
    // program was started in.
    for (const char* folder : {"", ".", "./"}) {
        core::narrow_config_folder(folder);
        EXPECT_EQ(mode_of(tmp.path()), 0755u) << folder;
        EXPECT_EQ(mode_of(tmp / "notes.txt"), 0644u) << folder;
    }
}

}  // namespace
