#pragma once
// Helpers of the service tests: waiting for files, checking processes, running programs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace winsvctest {

// Polls `cond` every 10 ms for at most `timeout`.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Alive and not a zombie.
bool alive(pid_t pid);

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs argv (absolute program) with env added to ours; killed after the timeout.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Orphans of the tests' processes come to this process and are reaped at scope end.
class Subreaper {
public:
    Subreaper();
    ~Subreaper();
    void reap_all(std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

void write_executable(const std::filesystem::path& p, const std::string& content);
std::string read_or_empty(const std::filesystem::path& p);

// The dummy host: records its pid, arguments, environment and capabilities, starts a child (and a
// child in a session of its own when DUMMY_SETSID=1), then waits.
std::string dummy_host_script();

}  // namespace winsvctest
