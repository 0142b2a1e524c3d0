/*
 * Runs programs as child processes with their standard output on a pipe, and reads a process's CPU
 * time and memory from /proc. The constructor forks; line and rest both draw on buffer_, which
 * read_some fills from the pipe. wait reaps the child and keeps its result in status_, which stop
 * checks before it sends a signal. read_cred works on top of line, and run wraps a whole child's
 * life in one call.
 */
#include "tests/app_e2e/child.hpp"

#include "tools/demo/harness/time_scale.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <utility>
#include <fstream>
#include <sstream>
#include <thread>

namespace app_e2e {

// If the pipe or the fork fails, pid_ and out_ are left unset. A program that cannot be executed
// still counts as a child, one that ends with 127.
Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of executed programs; the copy that dup2 puts on
    // standard output does not carry the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Taken before the fork so the child can compare it with its own parent.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        // Ends with the test: a test that crashes must not leave it holding the test's output
        // open, which ctest would wait on until its time-out.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call; one that was gone
        // before shows as a different parent pid.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], STDOUT_FILENO);
        // Added to the inherited environment, replacing variables of the same name.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the write end closed here, a read can reach the end of the output once the child's side
    // is closed.
    pid_ = pid;
    out_ = fds[0];
}

Child::~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
}

// Lines already buffered are returned even with no time left or the pipe closed. A last piece
// without a newline stays in buffer_ for rest.
std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string out = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0 || !read_some(left)) return std::nullopt;
    }
}

std::string Child::rest(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(left)) break;
    }
    return std::exchange(buffer_, std::string());
}

// False means the pipe has ended or failed, and out_ is then closed and set to -1. A poll that
// times out or is interrupted returns true, leaving the caller's deadline to decide.
bool Child::read_some(std::chrono::milliseconds left) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char chunk[4096];
    const auto n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is given as a shell does it: SIGTERM, 15, becomes 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // Checked after waitpid, so a limit of zero still asks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Child::stop() {
    // A reaped pid may belong to another process by now, so nothing is sent once the status is
    // known.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        (void)wait(std::chrono::seconds(3));
    }
}

// Empty both when the program did not start and when it outlived the limit; in the second case the
// destructor stops it on return. Its output is not read.
std::optional<int> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
    Child c(program, args, env);
    if (!c.started()) return std::nullopt;
    return c.wait(limit);
}

std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses, which may hold blanks.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    // Skips the parenthesis and the blank after it, so the first field read is number 3, the
    // process state. Fields 14 and 15 are user and system time in clock ticks.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks a second, 250 ticks give 2500 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / (ticks > 0 ? ticks : 100));
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // atol skips the blanks after the six-character label and stops at the unit. Without such
        // a line the result is 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Scales the limit itself, so callers pass it unscaled. One deadline covers all lines, and those
// that are not the CRED line collect in `seen` for failure messages.
std::optional<Cred> read_cred(Child& c, std::chrono::milliseconds limit, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(limit);
    static const std::regex cred(R"(CRED ([0-9]{9}) (\S+))");
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = c.line(left);
        if (!line) return std::nullopt;
        std::smatch m;
        if (std::regex_match(*line, m, cred)) return Cred{m[1], m[2]};
        seen += *line + "\n";
    }
}

}  // namespace app_e2e
