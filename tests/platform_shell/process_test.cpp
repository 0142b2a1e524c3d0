/*
 * Tests program lookup, process launching and file picking by letting real child processes run.
 * Shell scripts written into a temporary folder stand in for outside programs and report back
 * through files. A detached child gives the test no handle to wait on, so such reports are polled
 * for under a time limit. A script writes its report under a temporary name and moves it into
 * place, so a reader does not see half of it. The fixture in the second half puts its own folder
 * first on PATH, which makes the launching code pick up the fakes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_picker.hpp"
#include "platform/process.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The interpreter line lets the kernel start the file directly. The permissions replace the file's
// old ones with 0744, and without the owner's execute bit the lookups and launches below would
// refuse the script.
void write_script(const fs::path& path, const std::string& body) {
    testsupport::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Waits (bounded) until the file exists and holds a complete last line.
std::string wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            const auto text = testsupport::read_text(path);
            // Text without a closing line feed counts as still being written and is read again on
            // the next round.
            if (text.ends_with("\n")) return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Empty means the time ran out. It cannot be mistaken for a report, because a returned report
    // ends in a line feed.
    return {};
}

// NUL-separated argv the fake programs record.
std::vector<std::string> split_nul(const std::string& text) {
    // Only a NUL closes an item: "a\0b\0" gives {"a", "b"}, a lone "\0" gives one empty string,
    // and bytes after the last NUL are dropped.
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

TEST(SessionId, FromEnvironmentAndDisplay) {
    struct Case {
        std::optional<std::string> session;
        std::optional<std::string> display;
        std::uint32_t expected;
    };
    // A session value that is set decides alone, even when it is unusable. 4294967295 is the
    // largest 32-bit value, so one more gives 0 instead of wrapping. For a display, the number
    // follows the last colon, as "[::1]:6" shows, and may carry a dot and screen number; "host:7."
    // has the dot without the number and gives 0.
    const Case cases[] = {
        {"7", ":3", 7},
        {"4294967295", std::nullopt, 4294967295u},
        {"4294967296", ":3", 0},  // set but unreadable: 0, the display is not consulted
        {"-1", ":3", 0},
        {"", ":3", 0},
        {" 5", std::nullopt, 0},
        {std::nullopt, ":0", 0},
        {std::nullopt, ":12", 12},
        {std::nullopt, ":12.1", 12},
        {std::nullopt, "localhost:10.0", 10},
        {std::nullopt, "unix:5", 5},
        {std::nullopt, "[::1]:6", 6},
        {std::nullopt, "host:7.", 0},
        {std::nullopt, "host:", 0},
        {std::nullopt, "nocolon", 0},
        {std::nullopt, ":x", 0},
        {std::nullopt, ":99999999999", 0},
        {std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::session_id_from(c.session, c.display), c.expected)
            << c.session.value_or("<unset>") << " / " << c.display.value_or("<unset>");
    }
    testsupport::ScopedEnv env;
    // The session variable is cleared first, since one inherited from the caller's environment
    // would win over DISPLAY.
    env.unset("TAVRUNE_SESSION_ID").set("DISPLAY", ":42");
    EXPECT_EQ(platform::current_session_id(), 42u);
    env.set("TAVRUNE_SESSION_ID", "9");
    EXPECT_EQ(platform::current_session_id(), 9u);
}

TEST(ExecutablePath, NamesThisTestProgram) {
    const auto path = platform::executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "test_platform_shell");
    // Compares the files themselves and not the spelling of their paths, with the /proc link
    // followed.
    EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

TEST(FindProgram, SearchesAbsoluteFoldersInOrder) {
    testsupport::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c");
    // Folder "a" comes before "b" in the list, so a search that took the first matching name
    // without checking the execute bit would stop here.
    testsupport::write_text(dir / "a" / "tool", "not executable");
    write_script(dir / "b" / "tool", "exit 0\n");
    write_script(dir / "c" / "tool", "exit 0\n");
    // Folders normally carry execute bits too, so a permission check alone would accept this one
    // as a program.
    fs::create_directories(dir / "a" / "folder");
    // The list opens with two empty entries, which shells read as the working folder, and a
    // relative one; the search has to pass over them and go on.
    const std::string list = "::relative:" + (dir / "a").string() + ":" + (dir / "b").string() + ":" +
                             (dir / "c").string();
    EXPECT_EQ(platform::find_program("tool", list), dir / "b" / "tool");
    EXPECT_FALSE(platform::find_program("folder", list));
    EXPECT_FALSE(platform::find_program("missing", list));
    // The file b/tool exists below the given folder, so only the slash in the name can cause the
    // refusal.
    EXPECT_FALSE(platform::find_program("b/tool", dir.path().string()));
    EXPECT_FALSE(platform::find_program("", list));
    {
        // A relative entry is never searched, even when the working folder holds the name.
        testsupport::ScopedCwd cwd(dir / "b");
        EXPECT_FALSE(platform::find_program("tool", ".:relative"));
    }
    testsupport::ScopedEnv env;
    // Folder "c" was shadowed by "b" in the list above, so finding its tool shows that the
    // one-argument call reads PATH.
    env.set("PATH", (dir / "c").string());
    EXPECT_EQ(platform::find_program("tool"), dir / "c" / "tool");
}

TEST(SpawnDetached, StartFailureIsReturnedAsText) {
    const auto r = platform::spawn_detached("/nonexistent/tavrune-tool", {"x"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("/nonexistent/tavrune-tool"), std::string::npos);

    // A PATH search would find "sh", so the error shows that the launch does no search of its own.
    const auto relative = platform::spawn_detached("sh", {"-c", "true"});
    ASSERT_FALSE(relative);
    EXPECT_NE(relative.error().to_string().find("not absolute"), std::string::npos);

    // The explicit length 3 keeps the NUL inside the string. Program arguments are C strings, so
    // the child would otherwise receive just "a".
    const auto nul = platform::spawn_detached("/bin/true", {std::string("a\0b", 3)});
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().to_string().find("NUL"), std::string::npos);
    EXPECT_FALSE(platform::run_program("/bin/true", {std::string("a\0b", 3)}));

    testsupport::TempDir dir;
    testsupport::write_text(dir / "plain", "no execute bit");
    const auto denied = platform::spawn_detached(dir / "plain", {});
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().to_string().find("Permission denied"), std::string::npos) << denied.error().to_string();
}

// The child reports its descriptors, session, signal mask and ignored signals, then exits.
TEST(SpawnDetached, ChildGetsOnlyStandardDescriptorsDefaultSignalsAndIsReaped) {
    testsupport::TempDir dir;
    const auto out = dir / "child.txt";
    // A descriptor without close-on-exec, as Asio's sockets are, and a plain file.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(sock, 0);
    ASSERT_GE(file, 0);
    // Dispositions and mask the child must not inherit.
    struct sigaction ignore {};
    // Ignored signals stay ignored across exec, whereas handlers are reset to the default, so
    // ignoring is the state that could leak into the child.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr1 {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigset_t old_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    // The child reports its session, signal mask and ignored signals, then waits until the test
    // has looked at its descriptors from outside.
    const auto go = dir / "go";
    // The final loop holds the child for at most about 200 * 0.05 = 10 seconds, so it ends by
    // itself even if the test stops early and does not create the second file.
    const std::string script =
        "read stat < /proc/$$/stat\n"
        "blk=''; ign=''\n"
        "while read k v; do case $k in SigBlk:) blk=$v;; SigIgn:) ign=$v;; esac; done < /proc/$$/status\n"
        "printf 'pid %s\\nstat %s\\nblk %s\\nign %s\\n' $$ \"$stat\" \"$blk\" \"$ign\" > \"$1.tmp\"\n"
        "mv \"$1.tmp\" \"$1\"\n"
        "n=0; while [ ! -e \"$2\" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n";
    // After "-c" and the script, "sh" becomes $0, which makes the report path $1 and the release
    // path $2.
    const auto r = platform::spawn_detached("/bin/sh", {"-c", script, "sh", out.string(), go.string()});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::close(sock);
    ::close(file);
    // Checked only after the mask, the signal action and the descriptors are restored, because a
    // failed assertion leaves the test at once and would carry them into later tests.
    ASSERT_TRUE(r) << r.error().to_string();

    const auto text = wait_for_file(out);
    ASSERT_FALSE(text.empty());
    std::istringstream in(text);
    std::string line;
    std::map<std::string, std::string> report;
    while (std::getline(in, line)) {
        // Only the first blank splits key from value, so the stat line keeps its own blanks.
        const auto space = line.find(' ');
        report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / report["pid"] / "fd")) {
        fds.push_back(e.path().filename().string());
    }
    // Directory iteration has no set order, so the names are sorted before the comparison.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    for (const auto& fd : {"0", "1", "2"}) {
        EXPECT_EQ(fs::read_symlink(fs::path("/proc") / report["pid"] / "fd" / fd), "/dev/null") << fd;
    }
    // Releases the child. Done any earlier, it could exit while its /proc entries are still being
    // read.
    testsupport::write_text(go, "");
    // Each bit stands for one signal, signal n at bit n-1. An inherited SIGUSR2, number 12 on x86
    // Linux, would show as 800.
    EXPECT_EQ(report["blk"], "0000000000000000");
    // Signals 1 to 31 at their defaults. glibc's spawn leaves its two internal signals (32, 33)
    // ignored across exec; no program uses them.
    EXPECT_EQ(std::stoull(report["ign"], nullptr, 16) & 0x7fffffffULL, 0u) << report["ign"];
    // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...: a session of its own.
    std::istringstream stat(report["stat"]);
    std::string pid, comm, state, ppid, pgrp, session;
    // Splitting at blanks works because the command name here is "(sh)", with no blank inside.
    stat >> pid >> comm >> state >> ppid >> pgrp >> session;
    // A process whose session number equals its own pid leads that session.
    EXPECT_EQ(session, pid);
    EXPECT_EQ(pid, report["pid"]);

    // Reaped: the process entry goes away instead of staying as a zombie.
    const auto proc = fs::path("/proc") / report["pid"];
    // A zombie keeps its /proc entry until its parent waits for it, so the entry going away proves
    // the wait happened.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(proc) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(proc)) << "child left as a zombie";
}

TEST(RunProgram, CapturesOutputAndExitCode) {
    const auto r = platform::run_program("/bin/sh", {"-c", "printf 'a b\\n'; echo err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 3);
    // The text sent to standard error is absent, so only standard output is captured. Exit code 3
    // is still a result, while the death by signal below is an error.
    EXPECT_EQ(r->output, "a b\n");
    const auto killed = platform::run_program("/bin/sh", {"-c", "kill -9 $$"});
    EXPECT_FALSE(killed);
}

// A test installs a program with fake(), calls the code under test, and reads the arguments back
// with recorded(). The log gets its final name only once it is complete, so its absence means no
// fake has finished recording.
class FakeTools : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        // The system folders stay on PATH because the fakes themselves call mv.
        env_.set("PATH", bin().string() + ":/usr/bin:/bin");
    }
    fs::path bin() const { return dir_ / "bin"; }
    fs::path log() const { return dir_ / "argv.log"; }
    // A fake that records its arguments NUL-separated, then a line feed once complete.
    void fake(const std::string& name, const std::string& tail) {
        // The quoted "$@" keeps arguments with blanks whole. The tail runs after the log is in
        // place, so a fake that fails or kills itself has still recorded its call.
        write_script(bin() / name, "for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log().string() +
                                       ".tmp'; done\nprintf '\\n' >> '" + log().string() + ".tmp'\nmv '" +
                                       log().string() + ".tmp' '" + log().string() + "'\n" + tail);
    }
    std::vector<std::string> recorded() {
        auto text = wait_for_file(log());
        if (!text.empty()) text.pop_back();
        return split_nul(text);
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
};

TEST_F(FakeTools, OpenPathPassesTheTextAsItsOnlyArgument) {
    fake("xdg-open", "exit 0\n");
    // A shell would split, expand or run parts of this text; arriving unchanged as one argument
    // shows that none is involved.
    const std::string path = "/tmp/a folder/it's \"quoted\" $HOME;ls";
    ASSERT_TRUE(platform::open_path(path));
    EXPECT_EQ(recorded(), std::vector<std::string>{path});
}

TEST_F(FakeTools, OpenPathRefusesOptionsAndEmptyText) {
    fake("xdg-open", "exit 0\n");
    EXPECT_FALSE(platform::open_path("--manual"));
    EXPECT_FALSE(platform::open_path("-"));
    EXPECT_FALSE(platform::open_path(""));
    // The length 11 covers "/tmp", the NUL and "--help"; without it the view would end at the NUL
    // and hold an acceptable path.
    EXPECT_FALSE(platform::open_path(std::string_view("/tmp\0--help", 11)));
    // Nothing signals that a program was not started, so a wrongly started fake gets time to write
    // its log.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(FakeTools, OpenPathWithoutXdgOpenFails) {
    // Leaves out the system folders, where a real xdg-open may be installed.
    env_.set("PATH", bin().string());
    EXPECT_FALSE(platform::open_path("/tmp"));
}

TEST_F(FakeTools, ZenityPickerReturnsThePathsInOrder) {
    // The shell's printf repeats its format for each argument, so the three names come out as
    // three lines.
    fake("zenity", "printf '%s\\n' '/home/u/a file.txt' \"/home/u/it's \\\"x\\\".bin\" '/d/ö'\nexit 0\n");
    platform::ZenityFilePicker picker;
    const auto paths = picker.pick_files({});
    const std::vector<fs::path> expected{"/home/u/a file.txt", "/home/u/it's \"x\".bin", "/d/ö"};
    EXPECT_EQ(paths, expected);
    // Zenity joins names with "|" by default, which may occur in a file name; a line feed is asked
    // for instead.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n"}));
}

// "Dosya gönder" offers "All Files" ("*.*" in the Windows dialog's terms); zenity gets it as a glob
// that also shows names without a dot.
TEST_F(FakeTools, ZenityPickerOffersTheFilters) {
    fake("zenity", "printf '%s\\n' '/home/u/Makefile'\nexit 0\n");
    platform::ZenityFilePicker picker;
    EXPECT_EQ(picker.pick_files(platform::kAllFilesFilter), std::vector<fs::path>{"/home/u/Makefile"});
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n",
                                                    "--file-filter=All Files | *"}));
    EXPECT_EQ(platform::zenity_filter_argument({"Belgeler", "*.pdf *.docx"}), "--file-filter=Belgeler | *.pdf *.docx");
}

TEST_F(FakeTools, ZenityCancelOrFailureGivesNothing) {
    platform::ZenityFilePicker picker;
    // Output followed by a failing exit code is thrown away as a whole, not returned as a partial
    // choice.
    fake("zenity", "printf '/partial\\n'\nexit 1\n");
    EXPECT_TRUE(picker.pick_files({}).empty());
    fake("zenity", "kill -9 $$\n");
    EXPECT_TRUE(picker.pick_files({}).empty());
    fs::remove(bin() / "zenity");
    // With the fake removed, a system zenity could still be found and open a real dialog, so PATH
    // is narrowed as well.
    env_.set("PATH", bin().string());
    EXPECT_TRUE(picker.pick_files({}).empty());
}

}  // namespace
