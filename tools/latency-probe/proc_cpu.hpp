#pragma once
// CPU time of a process from /proc, for CPU seconds per second of host and viewer.
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace tools::latency_probe {

// User plus system time (seconds) in the text of /proc/<pid>/stat; the command name in
// parentheses may hold blanks and parentheses of its own.
base::Result<double> cpu_seconds_from_stat(std::string_view stat_text, long ticks_per_second);

// The same for a live process (0: this process).
base::Result<double> process_cpu_seconds(pid_t pid);

}  // namespace tools::latency_probe
