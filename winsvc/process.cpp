/*
 * Starts programs with fork and execve and watches them through waitpid and /proc. The argument
 * and environment arrays are built before the fork, so the child needs no allocation on its way to
 * execve. Both ways of starting use a close-on-exec pipe to bring a result back: the detached one
 * carries the new pid, the waiting one the errno of a failed execve. Waits for a child are polls
 * against a steady clock, so changes of the wall clock do not stretch or cut them.
 */
#include "winsvc/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace winsvc {
namespace {

bool write_all(int fd, const void* data, std::size_t n);

}  // namespace

// A blocked mask and ignored signals survive execve, so without this the new program would inherit
// ours.
void reset_signals_in_child() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The call fails for SIGKILL and SIGSTOP, whose handling cannot be changed; the result is
    // ignored so the loop goes on to the rest.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
}

namespace {

// Continues after a short write and retries after EINTR. It makes no library call but write, so it
// can run in a forked child.
bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// The pointers lead into items_, so they are taken only after the strings have reached their final
// place. The added null ends the array as execve requires.
CStrings::CStrings(std::vector<std::string> items) : items_(std::move(items)) {
    ptrs_.reserve(items_.size() + 1);
    for (auto& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// The '=' is part of the prefix, so setting "PATH" leaves "PATHEXT=x" alone. Every earlier entry
// of that name goes, duplicates included.
std::vector<std::string> with_env(std::vector<std::string> env, const std::string& name, const std::string* value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
    return env;
}

// Looks at least once, even with a zero timeout. False means either that time ran out, leaving the
// child still to be reaped, or that waitpid failed, for instance because the pid is not our child.
bool reap_child(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Forks twice: the middle process exits at once, so the caller never has to reap the program
// itself. A returned pid does not prove that execve worked; on failure that process ends with code
// 127.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return fail(os_error(EINVAL));
    const CStrings cargv(argv);
    const CStrings cenv(env);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(os_error(code));
    }
    const pid_t mid = ::fork();
    if (mid < 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        ::close(devnull);
        return fail(os_error(code));
    }
    if (mid == 0) {
        ::setsid();
        // The second fork comes after setsid, so the program is in the new session without leading
        // it and cannot gain a controlling terminal by opening one.
        const pid_t grand = ::fork();
        // Taken by the middle process, and also when the second fork failed; then -1 is sent and
        // the parent turns it into ECHILD.
        if (grand != 0) {
            const std::int32_t value = grand;
            write_all(report[1], &value, sizeof value);
            ::_exit(0);
        }
        reset_signals_in_child();
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::close_range(3, ~0U, 0);
        ::execve(cargv.data()[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(devnull);
    std::int32_t grand = -1;
    std::size_t got = 0;
    while (got < sizeof grand) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&grand) + got, sizeof grand - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    // The middle process exits right after its report, so this wait is normally short; the kill
    // covers one that hangs.
    if (!reap_child(mid, std::chrono::seconds(5))) {
        ::kill(mid, SIGKILL);
        reap_child(mid, std::chrono::seconds(5));
    }
    if (got != sizeof grand || grand <= 0) return fail(os_error(ECHILD));
    return static_cast<pid_t>(grand);
}

// A failed execve comes back as its errno, not as exit code 127, so callers can tell a missing
// program from one that itself returned 127.
Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
    if (program.empty() || program[0] != '/') return fail(os_error(EINVAL));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const CStrings cargv(std::move(argv));
    const CStrings cenv(current_environment());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(os_error(code));
    }
    if (pid == 0) {
        // The pipe ends up at descriptor 3 and all above it are closed. The flag is set again
        // afterwards because dup2 does not copy it; without it the pipe would stay open in the
        // program and block the parent's read.
        reset_signals_in_child();
        ::dup2(report[1], 3);
        ::close_range(4, ~0U, 0);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        ::execve(cargv.data()[0], cargv.data(), cenv.data());
        const std::int32_t code = errno;
        write_all(3, &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    std::int32_t exec_errno = 0;
    ssize_t n;
    // Zero bytes mean that execve succeeded and closed the write end. The timeout starts counting
    // only after this read.
    do {
        n = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return fail(os_error(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            if (!reap_child(pid, std::chrono::seconds(5))) return fail(os_error(ETIMEDOUT));
            return fail(os_error(ETIMEDOUT));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tested before the exit status, since the child also exits with 127 after reporting its
    // errno.
    if (n == static_cast<ssize_t>(sizeof exec_errno)) return fail(os_error(exec_errno));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A program ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses; fields follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::string state;
    fields >> state;  // field 3
    // Reads fields 4 to 22, each replacing the last, so the start time is what remains. For "42
    // (a) b) S 1 ..." the search for the last ')' makes S the state and 1 field 4.
    for (int i = 4; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    if (state == "Z" || state == "X") return std::nullopt;
    try {
        return std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
}

// The pid alone could by now belong to another process; the pair with the start time tells them
// apart.
bool process_alive(pid_t pid, std::uint64_t start_time) {
    if (pid <= 0) return false;
    const auto t = process_start_time(pid);
    return t && *t == start_time;
}

}  // namespace winsvc
