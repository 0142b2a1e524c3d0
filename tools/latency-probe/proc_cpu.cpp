/*
 * Reads CPU times of processes and threads from Linux's /proc. Process figures come from the stat
 * text, whose two tick counts are added and divided by the clock rate, and the sum over child
 * processes uses the same parser. Thread figures come from schedstat in nanoseconds and can then
 * be added up by thread name. All values are totals since the process or thread began, so a caller
 * measuring a span takes the difference of two readings.
 */
#include "tools/latency-probe/proc_cpu.hpp"

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

#include "base/atomic_file.hpp"

namespace tools::latency_probe {

base::Result<double> cpu_seconds_from_stat(std::string_view stat_text, long ticks_per_second) {
    if (ticks_per_second <= 0) return base::fail("bad clock tick rate");
    // The last ')' is sought because a command name may itself hold spaces and parentheses, as in
    // "42 (a) b) S 1".
    const auto close = stat_text.rfind(')');
    if (close == std::string_view::npos) return base::fail("stat text has no command name");
    // After "pid (comm) " come state (field 3) ... utime (field 14) and stime (field 15).
    std::string_view rest = stat_text.substr(close + 1);
    // The command name is field 2, so the first word after it raises this to 3.
    int field = 2;
    unsigned long long values[2] = {0, 0};
    int got = 0;
    std::size_t pos = 0;
    while (pos < rest.size() && got < 2) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        std::size_t end = pos;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end == pos) break;
        ++field;
        if (field == 14 || field == 15) {
            const auto token = rest.substr(pos, end - pos);
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), values[got]);
            // The whole word must be a number: "12x" is refused, not read as 12.
            if (ec != std::errc{} || p != token.data() + token.size()) return base::fail("bad CPU time field in stat text");
            ++got;
        }
        pos = end;
    }
    if (got != 2) return base::fail("stat text too short");
    // User and system time together: 150 and 50 ticks at 100 per second give 2.0 s.
    return static_cast<double>(values[0] + values[1]) / static_cast<double>(ticks_per_second);
}

// A `pid` of 0 means the calling process. The figure covers all its threads but not its child
// processes.
base::Result<double> process_cpu_seconds(pid_t pid) {
    const std::string path = pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat";
    auto text = base::read_file(path);
    if (!text) return std::unexpected(std::move(text.error()).context("reading " + path));
    return cpu_seconds_from_stat(*text, ::sysconf(_SC_CLK_TCK));
}

namespace {

// The parent's id in the text of /proc/<pid>/stat (field 4, after the command name).
std::optional<long> parent_of(std::string_view stat_text) {
    const auto close = stat_text.rfind(')');
    // Also makes sure that at least one character is left where the parent's id begins.
    if (close == std::string_view::npos || close + 4 >= stat_text.size()) return std::nullopt;
    std::string_view rest = stat_text.substr(close + 4);  // ") S " then the parent
    long ppid = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), ppid).ec != std::errc{}) return std::nullopt;
    return ppid;
}

}  // namespace

// Adds up the direct children that are running now; grandchildren are not followed. Unlike in
// process_cpu_seconds(), 0 does not stand for the caller here.
double children_cpu_seconds(pid_t pid) {
    double sum = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string id = e.path().filename().string();
        long child = 0;
        if (std::from_chars(id.data(), id.data() + id.size(), child).ec != std::errc{}) continue;
        const auto text = base::read_file(e.path() / "stat");
        // A process may end between the listing and this read; it is then left out. Text without a
        // readable parent compares unequal and is skipped too.
        if (!text || parent_of(*text) != static_cast<long>(pid)) continue;
        if (auto s = cpu_seconds_from_stat(*text, ::sysconf(_SC_CLK_TCK))) sum += *s;
    }
    return sum;
}

std::vector<ThreadCpu> thread_cpu_seconds(pid_t pid) {
    const std::filesystem::path tasks =
        pid == 0 ? std::filesystem::path("/proc/self/task") : std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::vector<ThreadCpu> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string id = e.path().filename().string();
        long tid = 0;
        if (std::from_chars(id.data(), id.data() + id.size(), tid).ec != std::errc{}) continue;
        const auto sched = base::read_file(e.path() / "schedstat");
        auto name = base::read_file(e.path() / "comm");
        // A thread that has ended, or a kernel without schedstat, leaves its entry out, so the
        // list can be shorter than the folder or empty.
        if (!sched || !name) continue;
        unsigned long long ns = 0;
        if (std::from_chars(sched->data(), sched->data() + sched->size(), ns).ec != std::errc{}) continue;
        while (!name->empty() && name->back() == '\n') name->pop_back();
        // The first number of schedstat is the time on the CPU: 2,500,000,000 ns becomes 2.5 s.
        out.push_back(ThreadCpu{tid, std::move(*name), static_cast<double>(ns) / 1e9});
    }
    return out;
}

// Linux keeps 15 characters of a thread's name, so a longer prefix matches nothing; an empty one
// adds up all threads.
double cpu_seconds_named(const std::vector<ThreadCpu>& threads, std::string_view prefix) {
    double sum = 0;
    for (const auto& t : threads) {
        if (t.name.starts_with(prefix)) sum += t.seconds;
    }
    return sum;
}

}  // namespace tools::latency_probe
