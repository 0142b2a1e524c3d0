#pragma once
// A child program for the end-to-end runs: started with argv and extra environment, its standard
// output read line by line with a deadline, stopped (and reaped) at scope end.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app_e2e {

// How long the runs wait at most for what a copy does, written for a busy machine (a copy's start
// takes a second or two on an idle one, a widget after a click a frame or two) and stretched by
// TAVRUNE_TEST_TIME_SCALE where they are used. A wait ends as soon as its event comes: these only
// bound a copy that hangs.
inline constexpr std::chrono::milliseconds kStartLimit{90'000};    // a copy up to its CRED line or first window
inline constexpr std::chrono::milliseconds kSessionLimit{90'000};  // a connect to the session's picture
inline constexpr std::chrono::milliseconds kStepLimit{45'000};     // what one click, key or message brings

class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next whole line of its output (without the line feed), or none when the deadline passes
    // or the output ends first.
    std::optional<std::string> line(std::chrono::milliseconds limit);
    // Everything it writes until its output ends (or the deadline passes), a last line without
    // its line feed too.
    std::string rest(std::chrono::milliseconds limit);
    // Waits for the exit; none when it has not ended within the limit. The exit code, or 128 + the
    // signal.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void stop();

private:
    // Waits up to `left` for output and keeps what comes; false once the output has ended.
    bool read_some(std::chrono::milliseconds left);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

struct Cred {
    std::string id;
    std::string password;
};

// The CRED line among a copy's output, within the limit (scaled); the lines before it go to
// `seen`, for the failure's text.
std::optional<Cred> read_cred(Child& c, std::chrono::milliseconds limit, std::string& seen);

// Runs a program to its end (at most `limit`) and gives its exit code.
std::optional<int> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, std::chrono::milliseconds limit);

// User plus system CPU time of a process so far.
std::chrono::milliseconds cpu_time(pid_t pid);
// Resident memory of a process in KiB.
long resident_kib(pid_t pid);

}  // namespace app_e2e
