/*
 * Starts real host processes through launch_host and examines what they received and what is left
 * after kill_host. HostRig writes a config and a list of two sessions, and the dummy script
 * started from them reports its arguments, environment and capabilities into a file that wait_info
 * finds by process group. The launch also changes the environment of the calling process, which is
 * the test itself, so some tests clear or check variables around it. The tests need root and skip
 * themselves without it.
 */
#include <csignal>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/winsvc/util.hpp"
#include "winsvc/config.hpp"
#include "winsvc/launch.hpp"
#include "winsvc/service.hpp"

namespace winsvctest {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

// Accepts key=value lines as well as the "Name:<tab>value" form of /proc status, hence two
// separators. The first one found ends the key: "display=:7" gives display and ":7". Lines without
// a separator are skipped, and a repeated key keeps its later value.
std::map<std::string, std::string> parse_info(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto sep = line.find_first_of("=:");
        if (sep == std::string::npos) continue;
        std::string value = line.substr(sep + 1);
        while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.erase(value.begin());
        out[line.substr(0, sep)] = value;
    }
    return out;
}

// A service home in a temp folder: config, sessions file, the dummy host and where it reports.
class HostRig {
public:
    TempDir tmp;
    ScopedEnv env;
    Subreaper reaper;
    std::filesystem::path out;
    std::filesystem::path sessions_path;
    std::unique_ptr<winsvc::SessionSource> sessions;

    HostRig() {
        env.set("ProgramData", (tmp / "pd").string());
        out = tmp / "out";
        std::filesystem::create_directories(out);
        // The blank in the name would split an unquoted command, so each launch from this config
        // exercises sh_quote too.
        write_executable(tmp / "dummy host", dummy_host_script());
        sessions_path = tmp / "sessions.json";
        // Session 1 has a user, a home and an X authority file. Session 2 has just a display, as a
        // logon screen does.
        set_sessions(R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "ali", "home": "/home/ali",
            "display": ":7", "xauthority": "/home/ali/.Xauthority"}, {"id": 2, "state": "active", "display": ":9"}]})");
        sessions = winsvc::make_file_session_source(sessions_path);
        // Two layers again: sh_quote guards the path against the shell, and the result is pasted
        // into the JSON text as it is. That holds while the temp path has no double quote or
        // backslash.
        set_config(R"({"cmdline": ")" + winsvc::sh_quote((tmp / "dummy host").string()) +
                   R"( --service", "env": {"DUMMY_OUT": ")" + out.string() + R"(", "A": "1"}})");
    }

    void set_sessions(const std::string& text) { write_text(sessions_path, text); }
    // The path comes from ProgramData, so the constructor sets that variable before its first call
    // here.
    void set_config(const std::string& text) {
        const auto p = winsvc::config_path();
        std::filesystem::create_directories(p.parent_path());
        write_text(p, text);
    }

    // The report of the dummy host started by the shell `sh_pid`.
    std::map<std::string, std::string> wait_info(pid_t sh_pid) {
        // Stays empty if the wait runs out, so a caller should check for that before reading
        // fields.
        std::map<std::string, std::string> info;
        wait_for([&] {
            for (const auto& e : std::filesystem::directory_iterator(out)) {
                const auto name = e.path().filename().string();
                if (name.rfind("info.", 0) != 0 || name.ends_with(".tmp")) continue;
                auto i = parse_info(read_or_empty(e.path()));
                // Everything the host starts shares its process group (the shell's pid).
                const pid_t p = std::stoi(i["pid"]);
                // The pids are equal if the shell replaced itself with the script; otherwise the
                // group ties them together. For a process that is gone getpgid gives -1, and its
                // report is passed over.
                if (p == sh_pid || ::getpgid(p) == sh_pid) {
                    info = i;
                    return true;
                }
            }
            return false;
        });
        return info;
    }
};

// The masks are hexadecimal digits without a prefix, so the base has to be given.
std::uint64_t cap_bits(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

TEST(LaunchHost, RunsTheCommandInTheTargetSessionWithoutDangerousRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HostRig rig;
    ::unsetenv("A");
    // A was cleared just above, so the value 1 found later must have come from the config.
    auto child = winsvc::launch_host(1, *rig.sessions);
    ASSERT_TRUE(child) << child.error().message();
    auto info = rig.wait_info(child->process);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info["args"], "--service");
    EXPECT_EQ(info["display"], ":7");
    EXPECT_EQ(info["xauthority"], "/home/ali/.Xauthority");
    EXPECT_EQ(info["profile"], "/home/ali");
    EXPECT_EQ(info["a"], "1");
    // Linux capabilities are numbered bits: 19 is CAP_SYS_PTRACE and 16 is CAP_SYS_MODULE.
    const std::uint64_t dropped = (1ull << 19) | (1ull << 16);
    EXPECT_EQ(cap_bits(info["CapEff"]) & dropped, 0u);
    // The bounding set matters as well: a right left there could come back when a root process
    // executes another program.
    EXPECT_EQ(cap_bits(info["CapBnd"]) & dropped, 0u);
    EXPECT_NE(cap_bits(info["CapEff"]) & (1ull << 0), 0u);  // the rest of root's rights stay
    // The host starts its helper as the desktop's user with these and then gives them up itself
    // (tests/app_e2e: the copy holds neither once it runs).
    const std::uint64_t identity = (1ull << 7) | (1ull << 6);
    // Bits 7 and 6 are CAP_SETUID and CAP_SETGID, a mask of 0xc0. Comparing with the mask demands
    // both, where a test for nonzero would accept either one.
    EXPECT_EQ(cap_bits(info["CapEff"]) & identity, identity);
    // The service keeps what it set for later launches.
    EXPECT_STREQ(std::getenv("A"), "1");
    EXPECT_EQ(winsvc::poll_host_process(*child), winsvc::HostProcessState::Running);
    winsvc::kill_host(*child);
    ::unsetenv("A");
}

TEST(LaunchHost, LogonScreenHasNoProfile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HostRig rig;
    ::setenv("TAVRUNE_USER_PROFILE", "/stale", 1);
    // The launch has to clear the stale profile set above, or the host would take another user's
    // home for its own.
    auto child = winsvc::launch_host(2, *rig.sessions);
    ASSERT_TRUE(child);
    auto info = rig.wait_info(child->process);
    EXPECT_EQ(info["profile"], "unset");
    EXPECT_EQ(info["display"], ":9");
    EXPECT_EQ(info["xauthority"], "unset");
    // The variable is gone from the service's own environment too, not just from the host's.
    EXPECT_EQ(std::getenv("TAVRUNE_USER_PROFILE"), nullptr);
    winsvc::kill_host(*child);
}

// The parameter says whether the launch may use a cgroup to hold its processes.
class LaunchJobKinds : public testing::TestWithParam<bool> {};

TEST_P(LaunchJobKinds, KillEndsEveryDescendantAlsoOneInItsOwnSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HostRig rig;
    // Asks the script for one more process in a session of its own. A new session also means a new
    // process group, so a signal to the shell's group would miss it.
    rig.env.set("DUMMY_SETSID", "1");
    winsvc::LaunchOptions options;
    options.allow_cgroup = GetParam();
    auto child = winsvc::launch_host(1, *rig.sessions, options);
    ASSERT_TRUE(child);
    // allow_cgroup is a permission and not a demand, so the kind actually chosen has to be looked
    // at before the cgroup case can be judged.
    if (GetParam() && child->job.kind != winsvc::JobKind::Cgroup) GTEST_SKIP() << "no cgroup v2 here";
    auto info = rig.wait_info(child->process);
    ASSERT_FALSE(info.empty());
    const pid_t script = std::stoi(info["pid"]);
    const pid_t sleeper = std::stoi(info["child"]);
    const pid_t loner = std::stoi(info["setsid"]);
    // The report may name this process before its setsid call has taken effect. Killing it earlier
    // would not put the separate session to the test.
    ASSERT_TRUE(wait_for([&] { return ::getsid(loner) == loner; }));
    for (const pid_t p : {script, sleeper, loner}) {
        EXPECT_TRUE(alive(p));
        if (GetParam()) {
            EXPECT_TRUE(winsvc::job_contains(child->job, p)) << p;
        }
    }
    // Copied before the kill, so the checks below do not depend on what kill_host leaves in child.
    const auto cgroup = child->job.cgroup;
    const pid_t shell = child->process;
    winsvc::kill_host(*child);
    for (const pid_t p : {shell, script, sleeper, loner}) {
        EXPECT_TRUE(wait_for([&] { return !alive(p); }, std::chrono::seconds(5))) << p;
    }
    if (GetParam()) {
        // Ending the processes is not enough; the emptied cgroup folder must be removed as well,
        // or each launch would leave one behind.
        EXPECT_FALSE(std::filesystem::exists(cgroup));
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, LaunchJobKinds, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "cgroup" : "process_group"; });

TEST(LaunchHost, RefusesConfigOthersCouldWriteOrThatIsMissing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HostRig rig;
    const auto dir = winsvc::config_path().parent_path();
    // A folder that is a link cannot be fixed without following it, so the launch stops.
    std::filesystem::rename(dir, rig.tmp / "elsewhere");
    ::chmod((rig.tmp / "elsewhere").c_str(), 0777);
    std::filesystem::create_directory_symlink(rig.tmp / "elsewhere", dir);
    auto linked = winsvc::launch_host(1, *rig.sessions);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "read config");
    // This deletes the link and not the folder it points to, so the config folder is now absent
    // altogether.
    std::filesystem::remove(dir);

    auto missing = winsvc::launch_host(1, *rig.sessions);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              (std::vector<std::string>{"read config", "No such file or directory (os error 2)"}));
    // The failed launch has created the config folder again, but not a config file.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // No report means that neither attempt got as far as a running dummy host.
    EXPECT_TRUE(std::filesystem::is_empty(rig.out));
}

TEST(LaunchHost, RefusesNulInCmdlineAndInvalidConfig) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HostRig rig;
    // As a C string this command would end at the NUL and run just /bin/true. The launch refuses
    // the whole command instead of running a part of it.
    rig.set_config(R"({"cmdline": "/bin/true\u0000; touch /tmp/x"})");
    auto nul = winsvc::launch_host(1, *rig.sessions);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "cmdline holds a NUL character");
    rig.set_config(R"({"cmdline": "a", "cmdline": "b"})");
    EXPECT_FALSE(winsvc::launch_host(1, *rig.sessions));
    // The byte c3 opens a two-byte UTF-8 sequence, and the closing quote cannot continue it.
    // Invalid content comes back under the same "read config" headline as a missing file.
    rig.set_config("{\"cmdline\": \"\xc3\"}");
    auto bad = winsvc::launch_host(1, *rig.sessions);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "read config");
}

TEST(LaunchHost, EnvNamesTheSystemRefusesAreLeftOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HostRig rig;
    // setenv refuses an empty name and a name holding "=", and a value with a NUL would be cut to
    // "x". Such entries are dropped one at a time: DUMMY_OUT still reaches the script, as the
    // report found below proves.
    rig.set_config(R"({"cmdline": ")" + winsvc::sh_quote((rig.tmp / "dummy host").string()) +
                   R"(", "env": {"DUMMY_OUT": ")" + rig.out.string() + R"(", "": "x", "B=C": "x", "D": "x\u0000y"}})");
    auto child = winsvc::launch_host(1, *rig.sessions);
    ASSERT_TRUE(child);
    EXPECT_FALSE(rig.wait_info(child->process).empty());
    EXPECT_EQ(std::getenv("D"), nullptr);
    // B would exist if "B=C" had been split at its first equals sign.
    EXPECT_EQ(std::getenv("B"), nullptr);
    winsvc::kill_host(*child);
}

}  // namespace
}  // namespace winsvctest
