/*
 * Shared helpers for these tests: polling, running a program with captured output, collecting
 * orphaned processes, and a shell script that plays the host. Linking it in also registers a
 * global environment that points the service's folders and files at a scratch folder before the
 * first test runs. The waiting helpers work against a deadline, so a stuck process makes a test
 * fail and not hang.
 */
#include "tests/winsvc/util.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "winsvc/process.hpp"

namespace winsvctest {
namespace {

// Whatever a test forgets to point elsewhere lands in a scratch folder, never on the machine's
// own service configuration, machine settings or sessions.
class HermeticPlaces : public testing::Environment {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavrune-svc-test-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so the string holds the real path
        // afterwards. On failure the run aborts, because going on would leave the tests pointing
        // at the machine's own places.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
        ::setenv("TAVRUNE_SCM_ROOT", (dir_ / "scm").c_str(), 1);
        ::setenv("TAVRUNE_MACHINE_FILE", (dir_ / "machine.json").c_str(), 1);
        ::setenv("TAVRUNE_SESSIONS_FILE", (dir_ / "sessions.json").c_str(), 1);
        ::setenv("ProgramData", (dir_ / "pd").c_str(), 1);
        ::setenv("SystemRoot", (dir_ / "windows").c_str(), 1);
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // break the end of the run.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

// Registered while statics are initialised, which is before the tests are run. The variable exists
// only for that effect. googletest takes ownership of the object and deletes it.
[[maybe_unused]] testing::Environment* const kHermetic = testing::AddGlobalTestEnvironment(new HermeticPlaces);

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout. It
// may run many times and must tolerate that.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool alive(pid_t pid) { return pid > 0 && winsvc::process_start_time(pid).has_value(); }

// The exit code is set only when the program ended in time. After a pipe failure or a timeout it
// keeps its initial value, and output read so far is still returned.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    RunResult res;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return res;
    // Both lists are built before the fork, so the child does not have to allocate memory between
    // fork and exec.
    const winsvc::CStrings cargv(argv);
    const winsvc::CStrings cenv(winsvc::current_environment());
    const pid_t pid = ::fork();
    if (pid == 0) {
        winsvc::reset_signals_in_child();
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Gives the child an empty standard input, so a program that reads it gets end of file and
        // does not wait.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::close_range(3, ~0U, 0);
        ::execve(cargv.data()[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One deadline covers both reading and the wait for exit. The parent closed its own write ends
    // just above, as otherwise the pipes would never report end of file.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
        // poll skips entries with a negative descriptor, so a finished pipe drops out while the
        // other is still read. The 100 ms limit brings the loop back to check the deadline.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // Closed pipes do not prove that the program has ended, so the exit is polled too. At the
    // deadline it is killed and then waited for, which leaves no zombie.
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return res;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return res;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Follows the shell's rule for a death by signal: SIGKILL, which is 9, gives 137.
    res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

Subreaper::Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

Subreaper::~Subreaper() {
    reap_all();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// Returns once no children are left or the time is up. It waits for any child, so it also takes
// the exit status of processes that other code may still want to wait for.
void Subreaper::reap_all(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r < 0 && errno == ECHILD) return;
        if (r > 0) continue;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void write_executable(const std::filesystem::path& p, const std::string& content) {
    {
        // The inner block closes the file before anyone runs it. Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << content;
    }
    ::chmod(p.c_str(), 0755);
}

// A file that cannot be opened reads as an empty string, so polling callers need no separate check
// for existence.
std::string read_or_empty(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The report is written under a temporary name and renamed at the end, so "info.<pid>" is complete
// as soon as it appears. The script then waits on a long sleep, which keeps it alive and gives
// tests a child that must die with it. DUMMY_SETSID=1 adds a second child in a session of its own,
// out of reach of a kill aimed at the script's process group.
std::string dummy_host_script() {
    return R"(#!/bin/sh
d="$DUMMY_OUT"
{
  echo "pid=$$"
  echo "args=$*"
  echo "display=${DISPLAY-unset}"
  echo "xauthority=${XAUTHORITY-unset}"
  echo "profile=${TAVRUNE_USER_PROFILE-unset}"
  echo "a=${A-unset}"
  grep -E '^Cap(Eff|Bnd)' /proc/self/status
} > "$d/info.$$.tmp"
if [ "$DUMMY_SETSID" = 1 ]; then
  setsid sleep 1000 &
  echo "setsid=$!" >> "$d/info.$$.tmp"
fi
sleep 1000 &
echo "child=$!" >> "$d/info.$$.tmp"
mv "$d/info.$$.tmp" "$d/info.$$"
wait
)";
}

}  // namespace winsvctest
