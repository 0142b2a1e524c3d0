#pragma once
// Starting the host in the target session and ending it with everything it started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "winsvc/error.hpp"
#include "winsvc/sessions.hpp"

namespace winsvc {

// The job that holds the host and all its descendants: a cgroup v2 child group where we may make
// one, else the host's process group.
enum class JobKind { Cgroup, ProcessGroup };

struct Job {
    JobKind kind = JobKind::ProcessGroup;
    std::filesystem::path cgroup;  // for Cgroup
    pid_t group = 0;               // the process group, always the host's pid
};

// The launched host: /bin/sh running the configured command. Never reaped before kill_host.
struct HostChild {
    pid_t process = 0;
    Job job;
    std::uint32_t session = 0;
};

struct LaunchOptions {
    bool allow_cgroup = true;
    std::chrono::milliseconds exec_timeout{5000};  // the child's report that it ran the shell
    std::chrono::milliseconds kill_timeout{5000};  // the job emptying and the child being reaped
};

Result<HostChild> launch_host(std::uint32_t target, SessionSource& sessions, const LaunchOptions& options = {});
void kill_host(HostChild& child, const LaunchOptions& options = {});

enum class HostProcessState { Running, Ended, WaitFailed };
// A zero-time-out look at the host's process; it stays unreaped.
HostProcessState poll_host_process(const HostChild& child);

// Whether the process is a member of the job (for tests and for the kill's wait).
bool job_contains(const Job& job, pid_t pid);

}  // namespace winsvc
