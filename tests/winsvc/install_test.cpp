/*
 * Drives install, uninstall and the command dispatcher against a fake service manager that appends
 * its calls to a log. The hooks for sleeping, securing the folder and setting the policy write to
 * the same log, so comparing one list of strings checks both which steps ran and in what order.
 * Rig passes these parts straight to install_service, while MainRig goes through svc_main with a
 * runtime whose factory makes the fake.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "winsvc/config.hpp"
#include "winsvc/install.hpp"
#include "winsvc/svc_main.hpp"

namespace {

using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

// Records every call in order; the service exists when `exists` is set.
class FakeManager final : public winsvc::ServiceManager {
public:
    // A reference, because MainRig gives the fake away as a unique_ptr and still reads the log
    // once the fake is gone. The log must therefore outlive the fake.
    std::vector<std::string>& log;
    bool exists = false;
    // Counts from 1: with 3, the third query is the first to answer Stopped.
    int stopped_after_queries = -1;  // -1: never stops
    bool deny_connect = false;
    bool fail_start = false;
    int queries = 0;
    // The definition last passed to create_service or change_config.
    winsvc::ServiceDefinition applied;

    explicit FakeManager(std::vector<std::string>& l) : log(l) {}

    winsvc::Status connect(bool create) override {
        // Logged before the refusal, so that a denied attempt shows up in the log too.
        log.push_back(create ? "connect create" : "connect");
        if (deny_connect) return winsvc::fail(winsvc::winapi_error(13));
        return {};
    }
    winsvc::Status open_service(std::string_view name) override {
        log.push_back("open " + std::string(name));
        // Error 2 is ENOENT. Install takes a failed open as the sign to create the service;
        // uninstall reports it as a failure.
        if (!exists) return winsvc::fail(winsvc::winapi_error(2));
        return {};
    }
    winsvc::Status create_service(const winsvc::ServiceDefinition& d) override {
        log.push_back("create");
        applied = d;
        return {};
    }
    winsvc::Status change_config(const winsvc::ServiceDefinition& d) override {
        log.push_back("change_config");
        applied = d;
        return {};
    }
    winsvc::Status set_description(std::string_view t) override {
        log.push_back("description " + std::string(t));
        return {};
    }
    // Fails on each call, so a test that gets past the stop also shows that its caller goes on
    // regardless.
    winsvc::Status control_stop() override {
        log.push_back("stop");
        return winsvc::fail(winsvc::winapi_error(3));  // outcome ignored
    }
    winsvc::Result<winsvc::ServiceState> query_state() override {
        log.push_back("query");
        ++queries;
        // With the default of -1 the first condition is false and the answer stays StopPending,
        // which drives the caller to its own limit.
        if (stopped_after_queries >= 0 && queries >= stopped_after_queries) return winsvc::ServiceState::Stopped;
        return winsvc::ServiceState::StopPending;
    }
    winsvc::Status start() override {
        log.push_back("start");
        if (fail_start) return winsvc::fail(winsvc::winapi_error(5));
        return {};
    }
    winsvc::Status delete_service() override {
        log.push_back("delete");
        return {};
    }
    void close() override { log.push_back("close"); }
};

// Everything one install run needs. The log is declared before scm because scm binds to it on
// construction.
struct Rig {
    TempDir tmp;
    ScopedEnv env;
    std::vector<std::string> log;
    FakeManager scm{log};
    std::ostringstream out;
    std::filesystem::path exe;
    std::vector<std::chrono::milliseconds> sleeps;

    Rig() {
        env.set("ProgramData", (tmp / "pd").string());
        exe = tmp / "Program Files" / "Tavrune" / "tavrune-svc";
        // Makes the folder but no tavrune-remote in it; tests of app mode add that file where they
        // want it to be found.
        std::filesystem::create_directories(exe.parent_path());
    }

    // The hooks capture this, and the result refers to the rig's scm and out, so it must not
    // outlive the rig. The sleep hook notes the duration and returns at once, so a wait of ten
    // seconds costs no time.
    winsvc::InstallDeps deps() {
        return winsvc::InstallDeps{
            scm,
            [this]() -> winsvc::Result<std::filesystem::path> { return exe; },
            [this](std::chrono::milliseconds d) {
                sleeps.push_back(d);
                log.push_back("sleep");
            },
            [this] { log.push_back("secure"); },
            [this] { log.push_back("sas_policy"); },
            out,
        };
    }
};

const std::string kDesc = "description Keeps the Tavrune Remote host available, including at the lock screen.";

TEST(InstallService, NewServiceIsCreatedNotStarted) {
    Rig r;
    // The fake starts without a service, so the open fails and create follows. The folder is
    // secured before the manager is contacted.
    ASSERT_TRUE(winsvc::install_service(false, r.deps()));
    EXPECT_EQ(r.log, (std::vector<std::string>{"secure", "connect create", "open TavruneRemote", "create", kDesc,
                                               "sas_policy", "close"}));
    EXPECT_EQ(r.scm.applied.name, "TavruneRemote");
    EXPECT_EQ(r.scm.applied.display_name, "Tavrune Remote host");
    // The path holds the blank of Program Files, so without the inner quotes the command would
    // split there.
    EXPECT_EQ(r.scm.applied.image_path, "\"" + r.exe.string() + "\" run");
    EXPECT_FALSE(std::filesystem::exists(winsvc::config_path()));
    // The message names the config path even though a plain install has written no file there.
    EXPECT_EQ(r.out.str(), "installed TavruneRemote; config " + (r.tmp / "pd" / "Tavrune" / "service.json").string() + "\n");
}

TEST(InstallService, ExistingServiceIsStoppedAndWaitedForAtMostFiftyQueries) {
    Rig r;
    r.scm.exists = true;
    // An empty file will do, since what app mode asks for is that the program is present.
    write_text(r.exe.parent_path() / "tavrune-remote", "");
    ASSERT_TRUE(winsvc::install_service(true, r.deps()));
    std::vector<std::string> expected{"secure", "connect create", "open TavruneRemote", "stop"};
    // The fake stays at StopPending, so the wait uses up its limit: 50 rounds of one query and one
    // 200 ms sleep, 10 seconds in total. Install then goes on to change_config as it would for a
    // stopped service.
    for (int i = 0; i < 50; ++i) {
        expected.push_back("query");
        expected.push_back("sleep");
    }
    for (const char* s : {"change_config"}) expected.push_back(s);
    expected.push_back(kDesc);
    for (const char* s : {"sas_policy", "start", "close"}) expected.push_back(s);
    EXPECT_EQ(r.log, expected);
    ASSERT_EQ(r.sleeps.size(), 50u);
    EXPECT_EQ(r.sleeps.front(), std::chrono::milliseconds(200));
}

TEST(InstallService, StopWaitEndsWhenStopped) {
    Rig r;
    r.scm.exists = true;
    // Gives three queries but two sleeps, as no sleep follows the answer that ends the wait.
    r.scm.stopped_after_queries = 3;
    ASSERT_TRUE(winsvc::install_service(false, r.deps()));
    EXPECT_EQ(r.log, (std::vector<std::string>{"secure", "connect create", "open TavruneRemote", "stop", "query", "sleep",
                                               "query", "sleep", "query", "change_config", kDesc, "sas_policy",
                                               "close"}));
}

TEST(InstallService, AppModeWritesConfigFirst) {
    Rig r;
    write_text(r.exe.parent_path() / "tavrune-remote", "");
    ASSERT_TRUE(winsvc::install_service(true, r.deps()));
    EXPECT_EQ(read_text(winsvc::config_path()),
              "{\n  \"adopt_rdp\": true,\n  \"cmdline\": \"'" + (r.exe.parent_path() / "tavrune-remote").string() +
                  "' --service\"\n}");
    EXPECT_EQ(r.log.back(), "close");
    // App mode starts the service as its last act before closing the manager, once config and
    // definition are in place.
    EXPECT_EQ(r.log[r.log.size() - 2], "start");
}

TEST(InstallService, AppModeWithoutDesktopProgramChangesNothing) {
    Rig r;
    auto res = winsvc::install_service(true, r.deps());
    ASSERT_FALSE(res);
    EXPECT_EQ(winsvc::error_report(res.error()),
              "Error: " + (r.exe.parent_path() / "tavrune-remote").string() + " not found\n");
    // The desktop program is looked for before the first step: not even "secure" is logged, and
    // the ProgramData folder is not created.
    EXPECT_TRUE(r.log.empty());
    EXPECT_FALSE(std::filesystem::exists(r.tmp / "pd"));
}

TEST(InstallService, DeniedManagerAndFailedStartAreErrorsWithHandlesClosed) {
    {
        Rig r;
        r.scm.deny_connect = true;
        auto res = winsvc::install_service(false, r.deps());
        ASSERT_FALSE(res);
        EXPECT_EQ(winsvc::error_report(res.error()),
                  "Error: IO error in winapi call\n\nCaused by:\n    Permission denied (os error 13)\n");
        // The manager is closed even though connecting failed, and no step between the two was
        // tried.
        EXPECT_EQ(r.log, (std::vector<std::string>{"secure", "connect create", "close"}));
    }
    {
        Rig r;
        r.scm.fail_start = true;
        write_text(r.exe.parent_path() / "tavrune-remote", "");
        ASSERT_FALSE(winsvc::install_service(true, r.deps()));
        EXPECT_EQ(r.log.back(), "close");
        // The success line waits until the start has worked, so a failed start prints nothing.
        EXPECT_TRUE(r.out.str().empty());
    }
}

TEST(UninstallService, StopsWithoutWaitingAndDeletes) {
    std::vector<std::string> log;
    FakeManager scm(log);
    scm.exists = true;
    std::ostringstream out;
    ASSERT_TRUE(winsvc::uninstall_service(scm, out));
    // Unlike install, no query stands between stop and delete, and connect is called without the
    // right to create.
    EXPECT_EQ(log, (std::vector<std::string>{"connect", "open TavruneRemote", "stop", "delete", "close"}));
    EXPECT_EQ(out.str(), "removed TavruneRemote\n");

    // The same fake serves the second run, so the first run's calls have to go before the lists
    // are compared.
    log.clear();
    scm.exists = false;
    std::ostringstream out2;
    auto res = winsvc::uninstall_service(scm, out2);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "IO error in winapi call");
    // A failed open skips stop and delete but still closes the manager.
    EXPECT_EQ(log, (std::vector<std::string>{"connect", "open TavruneRemote", "close"}));
}

// Runs svc_main as the program would. The factory captures this and rt points at out and err, so a
// MainRig must stay where it was built. The machine file is redirected because the policy step
// really writes here.
struct MainRig {
    TempDir tmp;
    ScopedEnv env;
    std::vector<std::string> log;
    std::ostringstream out, err;
    winsvc::SvcRuntime rt;

    MainRig() {
        env.set("ProgramData", (tmp / "pd").string());
        env.set("TAVRUNE_MACHINE_FILE", (tmp / "machine.json").string());
        rt.make_scm = [this] { return std::make_unique<FakeManager>(log); };
        rt.out = &out;
        rt.err = &err;
    }
};

// Commands are matched exactly and in first place: "Install" with a capital, or "help" before
// "install", leads to the usage text, exit code 0 and no contact with the manager.
TEST(SvcMain, UsageForNoOrUnknownCommand) {
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"Install"},
                             std::vector<std::string>{"help", "install"}}) {
        MainRig m;
        const auto res = winsvc::svc_main(args, m.rt);
        EXPECT_EQ(winsvc::exit_code(res, m.err), 0);
        EXPECT_EQ(m.err.str(), "usage: tavrune-svc install [--app] | uninstall | run\nconfig: " +
                                   (m.tmp / "pd" / "Tavrune" / "service.json").string() + "\n");
        EXPECT_TRUE(m.log.empty());
    }
}

// A flag that is not recognised is not refused; the command runs as though it were absent.
TEST(SvcMain, AppFlagIsCaseSensitive) {
    MainRig m;
    // A plain install: no config written and no start, even though the desktop program is missing.
    const auto res = winsvc::svc_main({"install", "--APP"}, m.rt);
    ASSERT_TRUE(res);
    EXPECT_EQ(std::count(m.log.begin(), m.log.end(), "start"), 0);
    EXPECT_FALSE(std::filesystem::exists(m.tmp / "pd" / "Tavrune" / "service.json"));
    EXPECT_EQ(read_text(m.tmp / "machine.json"), "{\n  \"SoftwareSASGeneration\": \"1\"\n}\n");
}

TEST(SvcMain, FailureExitsWithOne) {
    MainRig m;
    // The extra argument does no harm. The failure comes from opening a service that the new fake
    // does not have.
    const auto res = winsvc::svc_main({"uninstall", "extra"}, m.rt);
    EXPECT_EQ(winsvc::exit_code(res, m.err), 1);
    EXPECT_EQ(m.err.str(), "Error: IO error in winapi call\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
