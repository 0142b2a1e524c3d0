/*
 * Runs the built service programs as child processes and judges them by exit code, output, status
 * records and process ids. The main test walks through one life of the service: install starts it,
 * it starts a dummy host script, the script reports into a folder, a posted semaphore triggers
 * Ctrl+Alt+Del, a second install restarts the service and uninstall removes it. Test and children
 * agree on paths through environment variables, which must be set before the first run. The steps
 * build on one another and cannot be reordered.
 */
#include <csignal>

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/winsvc/util.hpp"
#include "winsvc/config.hpp"
#include "winsvc/json.hpp"
#include "winsvc/scm_store.hpp"

namespace winsvctest {
namespace {

using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

TEST(TavruneSvc, UsageWithoutArguments) {
    ScopedEnv env;
    env.set("ProgramData", "/srv/pd");
    // Running without arguments is not an error: the usage goes to stderr and the exit code is 0.
    // The child inherits ProgramData, so the path it prints follows the value set above.
    const auto r = run({TAVRUNE_SVC_BIN});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: tavrune-svc install [--app] | uninstall | run\nconfig: /srv/pd/Tavrune/service.json\n");
}

TEST(TavruneSvc, RunOutsideTheServiceManagerFails) {
    ScopedEnv env;
    // With this variable unset the program has no service manager to talk to. Error 107 is
    // ENOTCONN on Linux.
    env.unset("TAVRUNE_SCM_CONTROL");
    const auto r = run({TAVRUNE_SVC_BIN, "run"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: IO error in winapi call\n\nCaused by:\n    Transport endpoint is not connected (os error 107)\n");
}

// Collects the process ids named in the dummy host's reports, at most one script and one child per
// file. The error_code form of the iterator turns a folder that cannot be opened into an empty
// list, which matters because Cleanup calls this from its destructor.
std::vector<pid_t> dummy_pids(const std::filesystem::path& out) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(out, ec)) {
        const auto text = read_or_empty(e.path());
        for (const char* key : {"pid=", "child="}) {
            const auto at = text.find(key);
            // stoi stops at the first character that is not a digit, so the rest of the report may
            // follow the number.
            if (at != std::string::npos) pids.push_back(std::stoi(text.substr(at + std::strlen(key))));
        }
    }
    return pids;
}

std::optional<winsvc::scmstore::StatusRecord> service_status(const std::filesystem::path& scm) {
    return winsvc::scmstore::read_status(scm / "TavruneRemote");
}

// Whatever the outcome, no service and no host outlives the test.
struct Cleanup {
    // Held as copies, so the destructor does not depend on the lifetime of the variables they came
    // from.
    std::filesystem::path scm, out;
    std::string event;
    ~Cleanup() {
        if (auto st = service_status(scm); st && alive(st->pid)) {
            ::kill(st->pid, SIGTERM);  // a stop control: the service kills its host
            // The service gets five seconds to end in order before SIGKILL. A service killed that
            // way cannot end its host, so the loop below looks for leftover hosts afterwards.
            if (!wait_for([&] { return !alive(st->pid); }, std::chrono::seconds(5))) ::kill(st->pid, SIGKILL);
        }
        for (const pid_t p : dummy_pids(out)) {
            if (alive(p)) ::kill(p, SIGKILL);
        }
        ::sem_unlink(event.c_str());
    }
};

TEST(EndToEnd, InstallRunsTheHostAsServiceAndUninstallStopsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    ScopedEnv env;
    Subreaper reaper;
    // The blank and the apostrophe put the quoting of both the service command and the host
    // command to the test.
    const auto dir = tmp / "Program Files" / "Bob's Tavrune";
    std::filesystem::create_directories(dir);
    // Install looks for tavrune-remote beside its own executable, so the program is copied next to
    // the dummy script instead of being run from where it was built.
    std::filesystem::copy_file(TAVRUNE_SVC_E2E_BIN, dir / "tavrune-svc");
    write_executable(dir / "tavrune-remote", dummy_host_script());
    const auto out = tmp / "out";
    std::filesystem::create_directories(out);
    const auto scm = tmp / "scm";
    // Names of POSIX semaphores are shared by the whole system and outlive the process, so the pid
    // keeps parallel runs apart.
    const std::string event = "/TavruneSAS-e2e-" + std::to_string(::getpid());
    env.set("ProgramData", (tmp / "pd").string())
        .set("TAVRUNE_SCM_ROOT", scm.string())
        .set("TAVRUNE_SESSIONS_FILE", (tmp / "sessions.json").string())
        .set("TAVRUNE_MACHINE_FILE", (tmp / "machine.json").string())
        .set("TAVRUNE_TEST_SAS_EVENT", event)
        .set("TAVRUNE_TEST_SAS_LOG", (tmp / "sas.log").string())
        .set("TAVRUNE_TEST_SAS_RECORD", (tmp / "sas.record").string())
        .set("DUMMY_OUT", out.string());
    write_text(tmp / "sessions.json", R"({"console": 1, "sessions": [{"id": 1, "state": "active", "user": "ali", "home": "/home/ali"}]})");
    // Declared before the first install, so it also runs when an ASSERT returns early. It is
    // destroyed ahead of tmp and env, whose folder it still has to read.
    const Cleanup cleanup{scm, out, event};
    const auto config = tmp / "pd" / "Tavrune" / "service.json";

    const auto installed = run({(dir / "tavrune-svc").string(), "install", "--app"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.out, "installed TavruneRemote; config " + config.string() + "\n");
    EXPECT_EQ(read_text(config), *winsvc::config_written_form(dir / "tavrune-remote"));
    EXPECT_EQ(read_text(tmp / "machine.json"), "{\n  \"SoftwareSASGeneration\": \"1\"\n}\n");

    auto host_report = [&](std::string* text) {
        for (const auto& e : std::filesystem::directory_iterator(out)) {
            const auto name = e.path().filename().string();
            // Names ending in .tmp are skipped and a report counts once it holds child=, so an
            // incomplete one is simply looked at again on the next poll.
            if (name.starts_with("info.") && !name.ends_with(".tmp")) {
                *text = read_or_empty(e.path());
                if (text->find("child=") != std::string::npos) return true;
            }
        }
        return false;
    };
    std::string report;
    ASSERT_TRUE(wait_for([&] { return host_report(&report); }));
    EXPECT_NE(report.find("args=--service\n"), std::string::npos) << report;
    EXPECT_NE(report.find("profile=/home/ali\n"), std::string::npos) << report;
    const auto status = service_status(scm);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, winsvc::ServiceState::Running);
    // Kept to tell this process from the one the second install starts.
    const pid_t service_pid = status->pid;
    EXPECT_TRUE(alive(service_pid));

    // The host asks for Ctrl+Alt+Del the way the desktop program does.
    sem_t* sas = ::sem_open(event.c_str(), 0);
    // The flags are 0, without O_CREAT, so opening fails unless the service has already made the
    // semaphore.
    ASSERT_NE(sas, SEM_FAILED);
    ::sem_post(sas);
    ::sem_close(sas);
    // The record comes from the test program's own sender, while sas.log is the service's log. One
    // post must give exactly one line in the record.
    ASSERT_TRUE(wait_for([&] { return read_or_empty(tmp / "sas.record") == "SendSAS\n"; }));
    EXPECT_EQ(read_text(tmp / "sas.log"), "listener up\nSAS signalled\n");

    // Installing again stops, reconfigures and starts the service once more.
    const auto again = run({(dir / "tavrune-svc").string(), "install", "--app"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(wait_for([&] { return !alive(service_pid); }));
    const auto restarted = service_status(scm);
    ASSERT_TRUE(restarted);
    // A running service alone would not prove a restart; the new pid does.
    EXPECT_NE(restarted->pid, service_pid);

    const auto removed = run({(dir / "tavrune-svc").string(), "uninstall"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed TavruneRemote\n");
    EXPECT_TRUE(wait_for([&] { return !alive(restarted->pid); }));
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(scm / "TavruneRemote"); }));
    reaper.reap_all();
    // The list can name hosts from both installs, as nothing here clears the out folder in
    // between.
    for (const pid_t p : dummy_pids(out)) EXPECT_FALSE(alive(p)) << p;
    // Uninstall takes away the service record but leaves the config file in place.
    EXPECT_TRUE(std::filesystem::exists(config));

    const auto twice = run({(dir / "tavrune-svc").string(), "uninstall"});
    EXPECT_EQ(twice.exit_code, 1);
    // The comparison stops after the "Caused by" heading, which leaves the text of the cause open.
    EXPECT_TRUE(twice.err.starts_with("Error: IO error in winapi call\n\nCaused by:\n")) << twice.err;
}

}  // namespace
}  // namespace winsvctest
