/*
 * Checks how the service keeps one host process running in the right session. Most tests drive the
 * loop by hand: they rewrite a JSON session file, run one pass and read what a recording fake
 * logged, so the exact order of launches and kills is visible. Other tests cover control codes,
 * moving a disconnected session to the console, and a full service run on its own thread, from
 * registration to the Stopped report. The last test puts the real process launcher under the same
 * loop.
 */
#include <ostream>
#include <csignal>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/winsvc/util.hpp"
#include "winsvc/config.hpp"
#include "winsvc/service.hpp"

namespace winsvctest {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

// All cases share one channel, so the order of the table matters: a message left behind by one
// case would show up in the next.
TEST(ControlHandler, StopAndShutdownSendOthersAreNotImplemented) {
    winsvc::StopChannel ch;
    struct Case {
        std::uint32_t control;
        std::uint32_t result;
        bool sends;
    };
    // Codes 1 and 5 answer 0 and send a message, 4 answers 0 without sending, and the remaining
    // codes answer 120 and send nothing.
    const Case cases[] = {{1, 0, true},     {5, 0, true},     {4, 0, false},   {2, 120, false},
                          {3, 120, false},  {6, 120, false},  {14, 120, false}, {15, 120, false},
                          {128, 120, false}, {255, 120, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(winsvc::service_control_handler(c.control, 0, nullptr, &ch), c.result) << c.control;
        // A deadline of now makes this a check that does not block. It also has to take the
        // message out: if the one sent for code 5 stayed in the channel, code 4 would look as if
        // it had sent.
        const auto got = ch.wait_until(std::chrono::steady_clock::now());
        EXPECT_EQ(got == winsvc::StopChannel::Wait::Message, c.sends) << c.control;
    }
}

// A host that only records; each launch gets a new fake pid.
class FakeHost final : public winsvc::HostControl {
public:
    std::mutex mu;  // the service thread writes the log while the test polls it
    std::vector<std::string> log;
    // What poll answers. A test sets it to false to play a host that ended, and the next
    // successful launch sets it back, so one relaunch is enough to settle the loop.
    bool running = true;
    bool fail_launch = false;
    // The first launch gets 100 and the next 101, which lets a test tell from "kill 101" which
    // host was meant. A failed launch returns before the increment and uses up no pid.
    pid_t next = 100;

    winsvc::Result<winsvc::HostChild> launch(std::uint32_t target) override {
        const std::lock_guard lock(mu);
        // Logged before the failure check, so that failed attempts can be counted too.
        log.push_back("launch " + std::to_string(target));
        if (fail_launch) return winsvc::fail("no");
        winsvc::HostChild c;
        c.process = next++;
        c.session = target;
        running = true;
        return c;
    }
    // Only logs. It leaves the running flag alone, so a test that wants an ended host must clear
    // the flag itself.
    void kill(winsvc::HostChild& c) override {
        const std::lock_guard lock(mu);
        log.push_back("kill " + std::to_string(c.process));
    }
    winsvc::HostProcessState poll(const winsvc::HostChild&) override {
        return running ? winsvc::HostProcessState::Running : winsvc::HostProcessState::Ended;
    }
};

// Member order matters here. The loop works on the session source and the fake host by reference,
// so it is declared after them, built last and destroyed first.
struct LoopRig {
    TempDir tmp;
    std::unique_ptr<winsvc::SessionSource> sessions = winsvc::make_file_session_source(tmp / "s.json");
    FakeHost host;
    std::vector<std::uint32_t> adopted_on;
    // The hook reads the loop it is being passed to. That works because it is first called from a
    // pass, when the loop is fully built. It notes the pass number of each call.
    winsvc::ServiceLoop loop{winsvc::LoopDeps{*sessions, host, [this] { adopted_on.push_back(loop.passes()); }}};

    void sessions_are(const std::string& text) { write_text(tmp / "s.json", text); }
};

TEST(ServiceLoop, KeepsOneHostAndRelaunchesWhenItEndsOrTheTargetMoves) {
    LoopRig r;
    r.sessions_are(R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "u"}]})");
    r.loop.run_pass();
    // With the host still running and the target unchanged, a second pass must add nothing to the
    // log.
    r.loop.run_pass();
    EXPECT_EQ(r.host.log, (std::vector<std::string>{"launch 1"}));
    r.host.running = false;
    r.loop.run_pass();
    // An ended host is still killed before its replacement starts. The new one gets pid 101.
    EXPECT_EQ(r.host.log, (std::vector<std::string>{"launch 1", "kill 100", "launch 1"}));
    // Session 1 is still the console but has no user now, so active session 3 becomes the target
    // and the host has to move.
    r.sessions_are(R"({"console": 1, "sessions": [{"id": 1, "state": "active"}, {"id": 3, "state": "active"}]})");
    r.loop.run_pass();
    EXPECT_EQ(r.host.log.back(), "launch 3");
    EXPECT_EQ(r.host.log[r.host.log.size() - 2], "kill 101");
    // No target at all: the held host stays.
    r.sessions_are(R"({"sessions": []})");
    r.loop.run_pass();
    // Still the five entries from before: launch 1, kill 100, launch 1, kill 101, launch 3.
    EXPECT_EQ(r.host.log.size(), 5u);
    ASSERT_TRUE(r.loop.host());
    EXPECT_EQ(r.loop.host()->session, 3u);
}

TEST(ServiceLoop, FailedLaunchIsRetriedEveryPassAndAdoptionRunsOnEveryThirdPass) {
    LoopRig r;
    r.sessions_are(R"({"console": 1, "sessions": [{"id": 1, "state": "active"}]})");
    r.host.fail_launch = true;
    for (int i = 0; i < 9; ++i) r.loop.run_pass();
    // Nine passes give nine launch attempts, with no back-off and no kill entries, because no host
    // was ever held.
    EXPECT_EQ(r.host.log.size(), 9u);
    EXPECT_FALSE(r.loop.host());
    // Adoption does not depend on a host being up. The pass counter has already moved when the
    // hook runs, so the first call sees 3 and not 2.
    EXPECT_EQ(r.adopted_on, (std::vector<std::uint32_t>{3, 6, 9}));
}

// Starts nothing. Each run is stored as one list with the program first, so a test can compare the
// whole command at once.
class RecordingRunner final : public winsvc::ProgramRunner {
public:
    std::vector<std::vector<std::string>> runs;
    void run(const std::string& program, const std::vector<std::string>& args) override {
        std::vector<std::string> r{program};
        r.insert(r.end(), args.begin(), args.end());
        runs.push_back(r);
    }
};

struct AdoptCase {
    const char* name;
    // Text for service.json. An empty string means that the file is not written at all, which is a
    // different case from a file with bad content.
    const char* config;
    const char* sessions;
    const char* moved;  // the session id handed to tscon, or "" for none
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AdoptCase& c, std::ostream* os) { *os << c.name; }

class Adoption : public testing::TestWithParam<AdoptCase> {};

TEST_P(Adoption, Table) {
    TempDir tmp;
    ScopedEnv env;
    env.set("ProgramData", tmp.path().string());
    // This folder need not exist, since the recording runner never starts the program. It only has
    // to show up as the prefix of the expected path.
    env.set("SystemRoot", "/opt/win");
    std::filesystem::create_directories(tmp / "Tavrune");
    if (*GetParam().config) write_text(tmp / "Tavrune" / "service.json", GetParam().config);
    write_text(tmp / "s.json", GetParam().sessions);
    auto sessions = winsvc::make_file_session_source(tmp / "s.json");
    RecordingRunner runner;
    winsvc::adopt_disconnected_session(*sessions, runner);
    if (*GetParam().moved) {
        ASSERT_EQ(runner.runs.size(), 1u);
        EXPECT_EQ(runner.runs[0], (std::vector<std::string>{"/opt/win/System32/tscon.exe", GetParam().moved, "/dest:console"}));
    } else {
        EXPECT_TRUE(runner.runs.empty());
    }
}

// Session 2 is disconnected but has no user, so it is passed over. Sessions 3 and 4 both qualify
// and the first one listed wins, hence "3" in the table.
constexpr const char* kLogonAndDisconnected =
    R"({"console": 1, "sessions": [{"id": 1, "state": "active"}, {"id": 2, "state": "disconnected"},
        {"id": 3, "state": "disconnected", "user": "r"}, {"id": 4, "state": "disconnected", "user": "s"}]})";

// Only the first case moves a session. Adoption has to be switched on explicitly: a false or
// absent flag, no config, or a config that repeats a key all leave it off. A user at the console
// blocks it even though session 3 qualifies, session 0 is never moved, and "nope" is not JSON, so
// there is no list to choose from.
INSTANTIATE_TEST_SUITE_P(
    Cases, Adoption,
    testing::Values(
        AdoptCase{"first_disconnected_with_user", R"({"cmdline": "x", "adopt_rdp": true})", kLogonAndDisconnected, "3"},
        AdoptCase{"adopt_false", R"({"cmdline": "x", "adopt_rdp": false})", kLogonAndDisconnected, ""},
        AdoptCase{"adopt_absent", R"({"cmdline": "x"})", kLogonAndDisconnected, ""},
        AdoptCase{"no_config", "", kLogonAndDisconnected, ""},
        AdoptCase{"invalid_config", R"({"cmdline": "x", "adopt_rdp": true, "adopt_rdp": true})", kLogonAndDisconnected, ""},
        AdoptCase{"console_has_user", R"({"cmdline": "x", "adopt_rdp": true})",
                  R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "u"}, {"id": 3, "state": "disconnected", "user": "r"}]})",
                  ""},
        AdoptCase{"session_zero_skipped", R"({"cmdline": "x", "adopt_rdp": true})",
                  R"({"console": 1, "sessions": [{"id": 0, "state": "disconnected", "user": "s"}]})", ""},
        AdoptCase{"enumeration_fails", R"({"cmdline": "x", "adopt_rdp": true})", "nope", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Adoption, RunsTheSessionMoverAndWaitsForIt) {
    TempDir tmp;
    ScopedEnv env;
    env.set("ProgramData", tmp.path().string());
    env.set("SystemRoot", (tmp / "win").string());
    std::filesystem::create_directories(tmp / "Tavrune");
    std::filesystem::create_directories(tmp / "win" / "System32");
    write_text(tmp / "Tavrune" / "service.json", R"({"cmdline": "x", "adopt_rdp": true})");
    write_text(tmp / "s.json", kLogonAndDisconnected);
    write_executable(tmp / "win" / "System32" / "tscon.exe",
                     "#!/bin/sh\nsleep 0.2\necho \"$@\" > \"" + (tmp / "args").string() + "\"\n");
    auto sessions = winsvc::make_file_session_source(tmp / "s.json");
    winsvc::ExecProgramRunner runner;
    winsvc::adopt_disconnected_session(*sessions, runner);
    EXPECT_EQ(read_or_empty(tmp / "args"), "3 /dest:console\n");
    // A relative SystemRoot is never used to find a program.
    env.set("SystemRoot", "win");
    EXPECT_FALSE(winsvc::session_mover_path());
}

// The dispatcher side as run_service sees it.
class FakeServiceHost final : public winsvc::ServiceHost {
public:
    std::mutex mu;
    // Kept so that the test can play the dispatcher and send controls itself.
    winsvc::ControlHandler handler;
    std::vector<winsvc::ServiceStatusReport> reports;
    bool fail_register = false;

    winsvc::Status register_handler(std::string_view name, winsvc::ControlHandler h) override {
        // A wrong service name fails just like a forced failure, so a test that gets any report
        // has also proved the registered name.
        if (fail_register || name != "TavruneRemote") return winsvc::fail("no");
        const std::lock_guard lock(mu);
        handler = std::move(h);
        return {};
    }
    winsvc::Status set_status(const winsvc::ServiceStatusReport& r) override {
        const std::lock_guard lock(mu);
        reports.push_back(r);
        return {};
    }
    // Takes the lock because the test polls it while the service thread adds reports.
    std::size_t report_count() {
        const std::lock_guard lock(mu);
        return reports.size();
    }
};

TEST(RunService, ReportsRunningStartsListenerAndStopsWithTheHostKilled) {
    LoopRig r;
    r.sessions_are(R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "u"}]})");
    FakeServiceHost host;
    int listeners = 0;
    const winsvc::ServiceDeps deps{*r.sessions, r.host, nullptr, [&] { ++listeners; }, std::chrono::milliseconds(10)};
    std::thread svc([&] { winsvc::run_service({"TavruneRemote"}, host, deps); });
    ASSERT_TRUE(wait_for([&] { return host.report_count() == 1; }));
    // Wait for the launch as well as the Running report. A stop sent before any host was up would
    // leave nothing to kill, and the last check expects "kill 100".
    ASSERT_TRUE(wait_for([&] {
        const std::lock_guard lock(r.host.mu);
        return !r.host.log.empty();
    }));
    winsvc::ControlHandler h;
    {
        const std::lock_guard lock(host.mu);
        h = host.handler;
    }
    EXPECT_EQ(h(winsvc::kControlInterrogate, 0, nullptr), 0u);
    EXPECT_EQ(h(winsvc::kControlStop, 0, nullptr), 0u);
    // After the join no other thread touches the reports or the host log, so the checks below read
    // them without locks.
    svc.join();
    // A second stop after the end is harmless.
    EXPECT_EQ(h(winsvc::kControlShutdown, 0, nullptr), 0u);
    // Interrogate adds no report of its own: the two are Running and Stopped.
    ASSERT_EQ(host.reports.size(), 2u);
    EXPECT_EQ(host.reports[0].state, winsvc::ServiceState::Running);
    EXPECT_EQ(host.reports[0].controls_accepted, winsvc::kAcceptStop | winsvc::kAcceptShutdown);
    EXPECT_EQ(host.reports[1].state, winsvc::ServiceState::Stopped);
    EXPECT_EQ(host.reports[1].controls_accepted, 0u);
    EXPECT_EQ(host.reports[1].win32_exit_code, 0u);
    EXPECT_EQ(listeners, 1);
    EXPECT_EQ(r.host.log.front(), "launch 1");
    EXPECT_EQ(r.host.log.back(), "kill 100");
}

TEST(RunService, FailedRegistrationReturnsWithoutAnyReport) {
    LoopRig r;
    FakeServiceHost host;
    host.fail_register = true;
    int listeners = 0;
    const winsvc::ServiceDeps deps{*r.sessions, r.host, nullptr, [&] { ++listeners; }, std::chrono::milliseconds(10)};
    // Runs on the test's own thread because a refused registration must return at once. The
    // listener count staying at 0 shows that the listener is not started before registration
    // succeeds.
    winsvc::run_service({}, host, deps);
    EXPECT_TRUE(host.reports.empty());
    EXPECT_EQ(listeners, 0);
}

// The real launcher under the loop: a dummy host kept alive, relaunched, moved and killed.
TEST(ServiceLoopWithRealHost, RelaunchedAfterKillMovedOnSessionChangeAndKilledOnStop) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    ScopedEnv env;
    // Processes orphaned when a host is killed become children of this test process, so reap_all
    // can collect them before the final checks.
    Subreaper reaper;
    env.set("ProgramData", (tmp / "pd").string());
    const auto out = tmp / "out";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(tmp / "pd" / "Tavrune");
    write_executable(tmp / "tavrune-remote", dummy_host_script());
    // The dummy learns its output folder from the config's env block, so its reports arrive only
    // if the launcher passes that block on.
    write_text(tmp / "pd" / "Tavrune" / "service.json",
               R"({"cmdline": ")" + winsvc::sh_quote((tmp / "tavrune-remote").string()) + R"( --service", "env": {"DUMMY_OUT": ")" +
                   out.string() + R"("}})");
    write_text(tmp / "s.json", R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "u", "display": ":1"}]})");
    auto sessions = winsvc::make_file_session_source(tmp / "s.json");
    winsvc::ProcessHostControl control(*sessions);
    winsvc::ServiceLoop loop(winsvc::LoopDeps{*sessions, control, nullptr});

    loop.run_pass();
    ASSERT_TRUE(loop.host());
    const pid_t first = loop.host()->process;
    ::kill(first, SIGKILL);
    // The kill takes effect a little later. A pass run too early could find the host still running
    // and keep it, and the relaunch check would fail.
    ASSERT_TRUE(wait_for([&] { return control.poll(*loop.host()) == winsvc::HostProcessState::Ended; }));
    loop.run_pass();
    ASSERT_TRUE(loop.host());
    const pid_t second = loop.host()->process;
    EXPECT_NE(second, first);
    EXPECT_EQ(control.poll(*loop.host()), winsvc::HostProcessState::Running);

    // Session 1 loses its user, so active session 4 takes over as the target.
    write_text(tmp / "s.json", R"({"console": 1, "sessions": [{"id": 1, "state": "active"}, {"id": 4, "state": "active", "display": ":4"}]})");
    loop.run_pass();
    ASSERT_TRUE(loop.host());
    EXPECT_EQ(loop.host()->session, 4u);
    const pid_t third = loop.host()->process;
    EXPECT_NE(third, second);
    // Checked without waiting: the old host must be gone by the time the pass returns.
    EXPECT_FALSE(alive(second));

    loop.stop_host();
    EXPECT_FALSE(loop.host());
    EXPECT_FALSE(alive(third));
    // Every dummy that reported is gone, with its children.
    reaper.reap_all();
    // Each dummy leaves a file named after its pid, so this covers all hosts that got as far as
    // reporting, not just the last one.
    for (const auto& e : std::filesystem::directory_iterator(out)) {
        const auto text = read_or_empty(e.path());
        for (const char* key : {"pid=", "child="}) {
            const auto at = text.find(key);
            // A dummy killed before it started its child leaves a file without the second key.
            if (at == std::string::npos) continue;
            // stoi stops at the line break after the number, so the rest of the file does no harm.
            EXPECT_FALSE(alive(std::stoi(text.substr(at + std::strlen(key))))) << text;
        }
    }
}

}  // namespace
}  // namespace winsvctest
