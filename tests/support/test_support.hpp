#pragma once
// Helpers every test folder may use.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Sets or unsets environment variables for one scope and restores what was there before.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under the system temporary folder, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Changes the working folder for one scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
    ~ScopedCwd();

private:
    std::filesystem::path old_;
};

// A private X server (Xvfb) for one test or fixture; stopped at scope end. Tests that inject input
// or depend on what is on screen use their own so they never disturb each other.
class XvfbServer {
public:
    XvfbServer(int width = 1280, int height = 720, int depth = 24);
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer();
    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string display_;
};

// Polls `pred` every `poll` until it holds; false when it still does not after `limit` (it is asked
// once more at the end, so a slow last poll is not a failure).
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(poll);
    }
    return static_cast<bool>(pred());
}

// Makes a FIFO at `path` and, for as long as it lives, watches that nobody waits on it: a reader
// still blocked after `limit` is let go (a writer opens and closes the FIFO, so the read ends
// empty) and fired() turns true. A test of a reader that must not block fails instead of hanging.
class FifoWatch {
public:
    explicit FifoWatch(std::filesystem::path path, std::chrono::milliseconds limit = std::chrono::seconds(5));
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;
    ~FifoWatch();
    bool made() const { return made_; }
    bool fired() const { return fired_.load(); }

private:
    std::filesystem::path path_;
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    std::thread watcher_;
};

// Runs `body` in a forked child that is stopped after `seconds` and may not take more than
// `memory` bytes: a reader that blocks or reads without end fails its test instead of holding the
// run or the machine. Gives the body's result (0 to 255), or 1000 plus the signal that ended it.
// Fork only from a test that has started no threads of its own.
int run_bounded(const std::function<int()>& body, unsigned seconds = 10, std::size_t memory = std::size_t{2} << 30);

// Whole-file helpers for assertions.
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& content);

// Whether a socket could bind 127.0.0.1:port now with SO_REUSEADDR, as the desktop program binds
// its instance port. That port lies among the system's ephemeral ones, so another program's
// connection may hold it for a while, and a copy then runs without its listener.
bool loopback_port_free(std::uint16_t port);

}  // namespace testsupport
