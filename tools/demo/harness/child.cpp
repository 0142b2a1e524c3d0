/*
 * Starts a program with its stdin and stdout on pipes and lets the caller talk to it by lines.
 * Spawning sets up the descriptors, environment and signals, then starts a reader thread that cuts
 * the output into lines, passes each to an optional hook and stores it. Waiting callers scan that
 * growing list under the same mutex and are woken through a condition variable. Destruction closes
 * the input first, then waits, kills if needed and joins the reader before the output is closed.
 */
#include "tools/demo/harness/child.hpp"

#include "tools/demo/harness/time_scale.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tools::demo {

namespace {

// A change with a value sets or replaces the variable, and one without a value removes it.
// Inherited entries named in the changes are skipped first, so no name appears twice because of a
// change.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (changes.contains(name)) continue;
        out.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                const EnvChanges& env) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of other programs started at the same time. A
    // stray copy of a write end would hold back the end of file that the reading side waits for.
    if (::pipe2(in, O_CLOEXEC) != 0) return base::fail("cannot make a pipe: {}", std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return base::fail("cannot make a pipe: {}", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive into the
    // program. They must be made before descriptors from 3 upwards are closed. Stderr is untouched
    // and stays the caller's.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Nothing else of ours: a socket the child inherited (one of the signalling fixture's accepted
    // connections) would stay open in it after the parent closed it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_text, which must not grow or change until the
    // spawn is done. The list ends with a null pointer, as exec requires.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child starts with no blocked signals and default handlers, whatever the caller set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // The error comes back as the return value and not in errno. The path is used as given,
    // without a search through PATH.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends have been closed in this process by now. If the output's write end
    // stayed open here, the reader would never see the end of file.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return base::fail("cannot start {}: {}", program.string(), std::strerror(rc));
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->in_fd_ = in[1];
    child->out_fd_ = out[0];
    // The thread starts last, when its descriptor is set. The plain pointer stays valid because
    // the object is on the heap and its destructor joins the thread.
    child->reader_ = std::thread([raw = child.get()] { raw->read_loop(); });
    return child;
}

ChildProcess::~ChildProcess() {
    // End of input is the polite request to finish. Only a child that ignores it for the scaled 8
    // seconds is killed.
    close_input();
    if (!wait_exit(std::chrono::seconds(8))) {
        kill(SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
    // A grandchild (a program that forks itself away) may hold the output open: stop reading.
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    // Closing comes after the join, because the reader could otherwise poll a descriptor number
    // that was already reused.
    if (out_fd_ >= 0) ::close(out_fd_);
}

void ChildProcess::read_loop() {
    std::string pending;
    char buf[4096];
    for (;;) {
        pollfd p{out_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            // The stop flag is looked at only when nothing arrived within 100 ms or the poll was
            // interrupted, so output already in the pipe is read first.
            if (stop_reading_) break;
            continue;
        }
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read can end anywhere: "ab\ncd" yields the line "ab" and keeps "cd" until its line end
        // arrives.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard l(m_);
                hook = on_line_;
            }
            // The hook runs without the lock, so it may call lines() or line_count() without a
            // deadlock. It runs before the line is stored, so a waiter that finds a line knows its
            // hook has finished.
            if (hook) hook(line);
            {
                std::lock_guard l(m_);
                lines_.push_back(std::move(line));
            }
            cv_.notify_all();
        }
    }
    {
        std::lock_guard l(m_);
        // A last line without its line end still counts.
        if (!pending.empty()) lines_.push_back(std::move(pending));
        // Set under the same lock as the last line, so a waiter cannot see the end without that
        // line.
        eof_ = true;
    }
    cv_.notify_all();
}

bool ChildProcess::write_line(const std::string& line) {
    if (in_fd_ < 0) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the rest is sent in further rounds.
        const ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::close_input() {
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

std::optional<std::string> ChildProcess::wait_line(const std::function<bool(const std::string&)>& pred,
                                                   std::chrono::milliseconds timeout, std::size_t from,
                                                   std::size_t* found_at) const {
    // The predicate runs with this lock held, so it must not call methods of this object that take
    // it. To look for the next match, pass the found index plus one as from.
    std::unique_lock l(m_);
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    std::size_t i = from;
    for (;;) {
        // The index is kept across waits, so each line is tested once per call.
        for (; i < lines_.size(); ++i) {
            if (pred(lines_[i])) {
                if (found_at) *found_at = i;
                return lines_[i];
            }
        }
        if (eof_) return std::nullopt;
        // A timeout gives up only when no untested line is left; one that arrived at the last
        // moment is still checked.
        if (cv_.wait_until(l, end) == std::cv_status::timeout && i >= lines_.size()) return std::nullopt;
    }
}

std::optional<std::string> ChildProcess::wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout,
                                                     std::size_t from, std::size_t* found_at) const {
    return wait_line([&](const std::string& s) { return s.starts_with(prefix); }, timeout, from, found_at);
}

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard l(m_);
    return lines_;
}

std::size_t ChildProcess::line_count() const {
    std::lock_guard l(m_);
    return lines_.size();
}

void ChildProcess::on_line(std::function<void(const std::string&)> f) {
    std::lock_guard l(m_);
    on_line_ = std::move(f);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // waitpid can collect a child only once, so the result is kept for later calls.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit codes stay as they are and a signal becomes negative: exit(3) gives 3, SIGKILL
            // gives -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::kill(int signal) {
    // Once the child is collected its pid may belong to another process, so no signal is sent
    // then.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

}  // namespace tools::demo
