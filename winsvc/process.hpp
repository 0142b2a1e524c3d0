#pragma once
// Starting and watching processes without a shell: argv vectors, absolute programs, bounded waits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "winsvc/error.hpp"

namespace winsvc {

// argv/envp arrays built before fork, so the child only makes system calls.
class CStrings {
public:
    explicit CStrings(std::vector<std::string> items);
    CStrings(const CStrings&) = delete;
    CStrings& operator=(const CStrings&) = delete;
    char* const* data() const { return ptrs_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> ptrs_;
};

// For a forked child before execve: default handling and an empty mask for every signal.
void reset_signals_in_child();

std::vector<std::string> current_environment();
// Returns env with `name` set to `value` (replacing an earlier entry), or removed when value is null.
std::vector<std::string> with_env(std::vector<std::string> env, const std::string& name, const std::string* value);

// Runs argv[0] (an absolute path) detached from us: its own session, stdio on /dev/null, other
// descriptors closed, parent init. Returns its pid.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Runs `program` (absolute) with `args`, standard streams inherited, and waits at most `timeout`;
// a program still running then is killed. Returns its exit code (128 + signal when killed).
Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout);

// Reaps our child `pid`, waiting at most `timeout`. True when it was reaped.
bool reap_child(pid_t pid, std::chrono::milliseconds timeout);

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> process_start_time(pid_t pid);
// True while that process exists, is not a zombie and has that start time (pid reuse check).
bool process_alive(pid_t pid, std::uint64_t start_time);

}  // namespace winsvc
