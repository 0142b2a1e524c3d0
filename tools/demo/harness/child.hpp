#pragma once
// A child program spoken to by lines: commands go to its standard input, and every line it
// prints on standard output is kept for waits. Spawned with an argv vector and an absolute path.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"

namespace tools::demo {

// Environment changes for the child: a value sets, none removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
public:
    static base::Result<std::unique_ptr<ChildProcess>> spawn(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const EnvChanges& env = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes its input, gives it a few seconds to end, then kills it.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // One line to its standard input (the newline is added); false when it is gone.
    bool write_line(const std::string& line);
    void close_input();

    // The first line from position `from` on that satisfies `pred`. Every timeout here is scaled
    // (time_scale.hpp).
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout, std::size_t from = 0,
                                         std::size_t* found_at = nullptr) const;
    // The first line that starts with `prefix`.
    std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout,
                                           std::size_t from = 0, std::size_t* found_at = nullptr) const;
    std::vector<std::string> lines() const;
    std::size_t line_count() const;
    // Called on the reader thread for every line (set before the first line matters).
    void on_line(std::function<void(const std::string&)> f);

    // Its exit status once it has ended within `timeout` (-signal when a signal ended it).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void kill(int signal);

private:
    ChildProcess() = default;
    void read_loop();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::optional<int> status_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::atomic<bool> stop_reading_{false};
    std::function<void(const std::string&)> on_line_;
    std::thread reader_;
};

}  // namespace tools::demo
