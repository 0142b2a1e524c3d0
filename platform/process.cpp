/*
 * Starts programs, finds them on PATH, and reads session and process facts from the environment
 * and /proc. Both ways of starting share the same argument check, argv copies and signal reset,
 * and pass on this process's environment; spawn_detached returns at once and leaves the waiting to
 * a thread, while run_program blocks, collects standard output and waits itself. The listener
 * lookup goes from port to socket inode to process to executable. open_path runs nothing here
 * directly: it asks whether the desktop may be used, then goes through desktop_user().
 */
#include "platform/process.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "platform/desktop_user.hpp"

extern char** environ;

namespace platform {
namespace {

// Accepts decimal digits alone, with no sign, blank or trailing text. "007" gives 7, while
// "4294967296" does not fit 32 bits and gives none.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// ":N", "host:N", "host:N.S" -> N.
std::optional<std::uint32_t> display_number(std::string_view display) {
    // The last colon counts, since the host part may hold colons itself. For "localhost:10.2" the
    // rest is "10.2"; the screen "2" must be a number too, then "10" is read and 10 returned.
    // ":0." gives none, as its screen is empty.
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto rest = display.substr(colon + 1);
    if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        if (!read_u32(rest.substr(dot + 1))) return std::nullopt;
        rest = rest.substr(0, dot);
    }
    return read_u32(rest);
}

// The target of an executable link of /proc, without the " (deleted)" the kernel appends once
// the file was replaced.
std::optional<std::filesystem::path> read_exe_link(const std::string& link) {
    std::string buffer(PATH_MAX, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target without an error and adds no NUL. A result that fills the
        // buffer may therefore be cut, so it is read again with twice the room, four tries in all.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            constexpr std::string_view deleted = " (deleted)";
            if (buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
            if (buffer.empty()) return std::nullopt;
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

// The inode of a listening socket on `port` that loopback connections reach, from the kernel's
// socket tables (addresses as they print them: 32-bit words in host order, in hex).
std::optional<unsigned long> loopback_listener_inode(std::uint16_t port) {
    struct Table {
        const char* path;
        std::string_view addresses[2];
    };
    // Each table lists the loopback address and the any-address, as a socket bound to either takes
    // loopback connections. The tcp6 loopback entry is the IPv4-mapped form of 127.0.0.1.
    static constexpr Table tables[] = {
        {"/proc/net/tcp", {"0100007F", "00000000"}},
        {"/proc/net/tcp6", {"0000000000000000FFFF00000100007F", "00000000000000000000000000000000"}},
    };
    // The tables print the port as four upper-case hex digits, so 8080 is looked for as ":1F90".
    const std::string suffix = fmt::format(":{:04X}", port);
    for (const auto& table : tables) {
        std::ifstream in(table.path);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            char local[64], state[8];
            unsigned long inode = 0;
            // Takes the local address, the state and the inode and skips the other columns. The
            // widths are one below the array sizes to leave room for the NUL; a line that does not
            // yield all three is passed over.
            if (std::sscanf(line.c_str(), "%*s %63s %*s %7s %*s %*s %*s %*u %*u %lu", local, state, &inode) != 3) continue;
            const std::string_view l(local);
            // State 0A is a listening socket; without this test an established connection on the
            // same local port could match.
            if (std::string_view(state) != "0A" || inode == 0 || !l.ends_with(suffix)) continue;
            const auto address = l.substr(0, l.size() - suffix.size());
            if (address == table.addresses[0] || address == table.addresses[1]) return inode;
        }
    }
    return std::nullopt;
}

// The process that has the socket `inode` open; none when no readable process has.
std::optional<std::string> socket_process(unsigned long inode) {
    // An open socket shows up under /proc/PID/fd as a link with exactly this text.
    const std::string want = fmt::format("socket:[{}]", inode);
    std::error_code ec;
    const auto skip = std::filesystem::directory_options::skip_permission_denied;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", skip, ec)) {
        const std::string pid = proc.path().filename().string();
        if (!read_u32(pid)) continue;
        std::error_code fd_ec;
        // Processes come and go during the scan, and others' folders may be closed to us. Opening
        // such a folder gives an empty listing, and the search moves on to the next process.
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", skip, fd_ec)) {
            char target[64];
            const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target);
            if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) return pid;
        }
    }
    return std::nullopt;
}

// Owns the argv copies a spawn hands to the child.
struct Argv {
    // `pointers` points into the strings of `texts`, so `texts` must be complete before the
    // pointers are taken and must not change afterwards. The object has to live until posix_spawn
    // returns.
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    Argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
        texts.reserve(args.size() + 1);
        texts.push_back(program.string());
        texts.insert(texts.end(), args.begin(), args.end());
        for (auto& t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
};

// Spawn attributes: default signal mask and dispositions, optionally a session of its own.
struct SpawnAttr {
    posix_spawnattr_t attr{};
    explicit SpawnAttr(bool new_session) {
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        // Blocked and ignored signals carry over into a started program, which could then miss a
        // request to end. The mask and the defaults set here take effect only through the flags
        // below.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Ties the file actions to a scope, so early returns free them too; copying is off because two
// owners would destroy the same object.
struct FileActions {
    posix_spawn_file_actions_t fa{};
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// posix_spawn does not search PATH and would take a relative path from the current folder, so only
// absolute paths pass. Both starting functions call this before they open anything.
base::Status check_start(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (program.empty() || !program.is_absolute()) {
        return base::fail("start {}: the program path is not absolute", program.string());
    }
    // A NUL would silently cut the argument short.
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) return base::fail("start {}: an argument holds a NUL byte", program.string());
    }
    return base::ok();
}

// Waits for the child so it never stays a zombie; interrupts are retried.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// A session variable that is set decides alone, even when unreadable: "3" with display ":10" gives
// 3, and "abc" with ":10" gives 0, not 10. The display counts only when the session variable is
// absent.
std::uint32_t session_id_from(const std::optional<std::string>& session_env,
                              const std::optional<std::string>& display_env) {
    if (session_env) return read_u32(*session_env).value_or(0);
    if (display_env) return display_number(*display_env).value_or(0);
    return 0;
}

std::uint32_t current_session_id() {
    return session_id_from(base::env_var("TAVRUNE_SESSION_ID"), base::env_var("DISPLAY"));
}

std::optional<std::filesystem::path> executable_path() { return read_exe_link("/proc/self/exe"); }

// Each step can come up empty, and then there is no answer: no listener, no process we may look
// into, or an executable link we may not read. The result is a snapshot, since the listener can
// end between steps.
std::optional<std::filesystem::path> loopback_listener_program(std::uint16_t port) {
    const auto inode = loopback_listener_inode(port);
    if (!inode) return std::nullopt;
    const auto pid = socket_process(*inode);
    if (!pid) return std::nullopt;
    return read_exe_link("/proc/" + *pid + "/exe");
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_list) {
    // Only a bare file name is looked up; a slash would let the name lead out of the listed
    // folders.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return std::nullopt;
    }
    while (true) {
        const auto colon = path_list.find(':');
        const auto entry = path_list.substr(0, colon);
        // Empty and relative entries are skipped, as they would mean the current folder. For
        // ":bin:/usr/bin" only /usr/bin is searched, so a hit is absolute, as check_start demands.
        if (!entry.empty() && entry.front() == '/') {
            auto candidate = std::filesystem::path(entry) / name;
            struct stat st {};
            // Folders can carry the execute permission as well, so the regular-file test is needed
            // besides access.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const auto path = base::env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    return find_program(name, path);
}

base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (auto c = check_start(program, args); !c) return c;
    FileActions actions;
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
    // Sockets and files of this process are not all close-on-exec (Asio opens its sockets without
    // it), so the child closes everything above the standard three.
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    // A session of its own detaches the program from our terminal, so a Ctrl+C or hangup there
    // does not reach it.
    SpawnAttr attr(/*new_session=*/true);
    Argv argv(program, args);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so errno is not consulted.
    const int err = ::posix_spawn(&pid, program.c_str(), &actions.fa, &attr.attr, argv.pointers.data(), environ);
    if (err != 0) return base::fail("start {}: {}", program.string(), std::strerror(err));
    try {
        // Someone has to collect the child when it ends, and the caller does not wait, so a thread
        // does.
        std::thread(reap, pid).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child runs all the same and stays a zombie once it ends.
    }
    return base::ok();
}

base::Result<ProgramRun> run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (auto c = check_start(program, args); !c) return std::unexpected(c.error());
    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of programs other threads start meanwhile; one holding the
    // write end would delay the end of output. The copy made on descriptor 1 stays open in the
    // child.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail("pipe: {}", std::strerror(errno));
    FileActions actions;
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.fa, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    SpawnAttr attr(/*new_session=*/false);
    Argv argv(program, args);
    pid_t pid = -1;
    // Our own write end is closed right after the start, whether it worked or not, because the
    // read loop would otherwise never see the end of the output.
    const int err = ::posix_spawn(&pid, program.c_str(), &actions.fa, &attr.attr, argv.pointers.data(), environ);
    ::close(pipe_fds[1]);
    if (err != 0) {
        ::close(pipe_fds[0]);
        return base::fail("start {}: {}", program.string(), std::strerror(err));
    }
    ProgramRun run;
    char chunk[4096];
    // Output is drained before the wait: a child with more to say than the pipe holds would block
    // on writing while we waited for it. A read error ends the loop just as the end of output
    // does.
    while (true) {
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) return base::fail("wait for {}: {}", program.string(), std::strerror(errno));
    // A non-zero exit is still a result, so callers must look at exit_code themselves: exit 1
    // returns a ProgramRun holding 1. An end by signal is an error, and the output is dropped.
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else {
        return base::fail("{} ended by signal {}", program.string(), WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return run;
}

base::Status open_path(std::string_view path_or_address) {
    if (path_or_address.empty()) return base::fail("nothing to open");
    // xdg-open would take such a text as an option instead of something to open.
    if (path_or_address.front() == '-') return base::fail("refused to open a text that starts with \"-\"");
    if (const auto why = desktop_refusal("xdg-open")) return base::fail("nothing is opened: {}", *why);
    const auto opener = find_program("xdg-open");
    if (!opener) return base::fail("xdg-open was not found on PATH");
    // The folder window or browser belongs to the person at the desktop: their rights, not ours.
    return desktop_user()->spawn_detached(*opener, {std::string(path_or_address)});
}

}  // namespace platform
