#pragma once
// CPU time of a process from /proc, for CPU seconds per second of host and viewer.
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/error.hpp"

namespace tools::latency_probe {

// User plus system time (seconds) in the text of /proc/<pid>/stat; the command name in
// parentheses may hold blanks and parentheses of its own.
base::Result<double> cpu_seconds_from_stat(std::string_view stat_text, long ticks_per_second);

// The same for a live process (0: this process).
base::Result<double> process_cpu_seconds(pid_t pid);

// The summed CPU time of the live children of `pid` (its decoder processes, say), from their stat.
double children_cpu_seconds(pid_t pid);

// One thread of a process: its id, its name (comm) and its time on a CPU.
struct ThreadCpu {
    long tid = 0;
    std::string name;
    double seconds = 0;
};

// Every thread of a live process (0: this process) from its schedstat (nanoseconds, finer than
// the clock ticks of stat); threads that end while they are read are left out.
std::vector<ThreadCpu> thread_cpu_seconds(pid_t pid);

// The summed time of the threads whose name starts with `prefix`.
double cpu_seconds_named(const std::vector<ThreadCpu>& threads, std::string_view prefix);

}  // namespace tools::latency_probe
