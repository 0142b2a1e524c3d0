/*
 * Starts the host command for a session in a job of its own, watches it and ends it with its
 * descendants. launch_host reads the configuration, builds the command and environment, forks a
 * child that waits until it has been placed in its job, then waits for word that the shell was
 * executed. The job is a cgroup where one can be made, otherwise a process group, and kill_host
 * and job_contains follow that choice. The process id in HostChild stays reserved until kill_host
 * reaps it, so the polls before that must not reap.
 */
#include "winsvc/launch.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "winsvc/config.hpp"
#include "winsvc/files.hpp"
#include "winsvc/json.hpp"
#include "winsvc/process.hpp"

namespace winsvc {
namespace {

// The rights a SYSTEM host must not keep: debugging others, loading kernel code. The rights to
// change identity stay for the host's start: it starts its helper as the desktop's user with them
// and then gives them up itself.
constexpr int kDroppedCaps[] = {CAP_SYS_PTRACE, CAP_SYS_MODULE};

int last_cap() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int n = -1;
    in >> n;
    // Without a readable kernel value, the highest capability known at build time is used.
    return in ? n : CAP_LAST_CAP;
}

// A fixed array instead of a vector, filled before the fork, so the child has nothing to allocate.
struct CapList {
    int caps[std::size(kDroppedCaps)];
    int count = 0;
};

CapList caps_to_drop() {
    CapList out;
    const int last = last_cap();
    for (const int c : kDroppedCaps) {
        if (c <= last) out.caps[out.count++] = c;  // unknown to this kernel: nothing to drop
    }
    return out;
}

// In the child: async-signal-safe system calls only. Returns 0 or an errno.
int drop_caps_in_child(const CapList& list, bool privileged) {
    for (int i = 0; i < list.count; ++i) {
        // Root regains capabilities on exec up to the bounding set, so clearing the current sets
        // alone would not last past execve. A failure counts only for a privileged service, since
        // others may not change the bounding set; EINVAL means the kernel does not know the
        // capability.
        if (::prctl(PR_CAPBSET_DROP, list.caps[i], 0, 0, 0) != 0 && errno != EINVAL && privileged) return errno;
        (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, list.caps[i], 0, 0);
    }
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64 capability bits over two 32-bit records; capability
    // 19 is bit 19 of record 0, and 33 would be bit 1 of record 1.
    __user_cap_data_struct data[2]{};
    // The current sets are read first, so that capset changes nothing but the listed bits.
    if (::syscall(SYS_capget, &hdr, data) != 0) return errno;
    for (int i = 0; i < list.count; ++i) {
        const int c = list.caps[i];
        const unsigned bit = 1u << (c % 32);
        data[c / 32].effective &= ~bit;
        data[c / 32].permitted &= ~bit;
        data[c / 32].inheritable &= ~bit;
    }
    if (::syscall(SYS_capset, &hdr, data) != 0) return errno;
    return 0;
}

// Carries on after short writes and interruptions. The parent tells an error number from a plain
// close by receiving all four bytes.
bool write_int(int fd, std::int32_t v) {
    const char* p = reinterpret_cast<const char*>(&v);
    std::size_t left = sizeof v;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Joins the cgroup2 mount point with the service's own cgroup path. A mount at /sys/fs/cgroup and
// the line "0::/a/b" give /sys/fs/cgroup/a/b.
std::optional<std::filesystem::path> own_cgroup_dir() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::optional<std::string> mount_point;
    while (std::getline(mounts, line)) {
        // The number of optional fields before " - " varies, so the file system type is looked up
        // after the separator, while the mount point is the fifth field from the start.
        const auto sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream tail(line.substr(sep + 3));
        std::string fstype;
        tail >> fstype;
        if (fstype != "cgroup2") continue;
        std::istringstream head(line.substr(0, sep));
        std::string f1, f2, f3, f4, f5;
        head >> f1 >> f2 >> f3 >> f4 >> f5;
        mount_point = f5;
        break;
    }
    if (!mount_point) return std::nullopt;
    std::ifstream groups("/proc/self/cgroup");
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0) {
            // The leading slash has to go: joining a path with an absolute one would discard the
            // mount point.
            std::string rel = line.substr(3);
            while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
            return std::filesystem::path(*mount_point) / rel;
        }
    }
    return std::nullopt;
}

// Opens without O_CREAT, so a control file the kernel does not offer gives false; kill_cgroup uses
// this to detect cgroup.kill. The text goes out in one write because the kernel treats each write
// to such a file as a request.
bool write_text_file(const std::filesystem::path& p, const std::string& text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::vector<pid_t> cgroup_members(const std::filesystem::path& cg) {
    std::ifstream in(cg / "cgroup.procs");
    std::vector<pid_t> out;
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
}

// Makes a fresh cgroup and moves pid into it; nothing is left behind on failure.
std::optional<std::filesystem::path> make_cgroup_for(pid_t pid) {
    const auto base = own_cgroup_dir();
    if (!base) return std::nullopt;
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep names apart, both between launches and between running services.
    // mkdir refuses an existing name, so an old cgroup is not reused.
    const auto dir = *base / ("tavrune-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    if (::mkdir(dir.c_str(), 0755) != 0) return std::nullopt;
    if (!write_text_file(dir / "cgroup.procs", std::to_string(pid))) {
        ::rmdir(dir.c_str());
        return std::nullopt;
    }
    return dir;
}

// Maps each parent id to its children from one pass over /proc. It is a snapshot: processes may
// start or end while it is taken.
std::map<pid_t, std::vector<pid_t>> process_children() {
    std::map<pid_t, std::vector<pid_t>> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in brackets and may itself hold blanks or brackets, so the
        // fields are counted from the last ")": for "12 (a) b) S 1" the parent is 1. A process
        // that has just ended gives empty text and is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        out[ppid].push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Walks the snapshot with a work list; root itself is not in the result. Only newly inserted ids
// are queued, so a loop in an inconsistent snapshot cannot keep it running.
std::set<pid_t> descendants_of(pid_t root) {
    const auto children = process_children();
    std::set<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        const auto it = children.find(p);
        if (it == children.end()) continue;
        for (const pid_t c : it->second) {
            if (out.insert(c).second) todo.push_back(c);
        }
    }
    return out;
}

// Without a cgroup: stop the tree so it cannot fork away, then kill it and the process group.
void kill_process_tree(const HostChild& child) {
    std::set<pid_t> all;
    // Repeats because a process can fork between the snapshot and its SIGSTOP. It ends when a
    // round finds nobody new, or after five rounds.
    for (int round = 0; round < 5; ++round) {
        const auto found = descendants_of(child.process);
        bool grew = false;
        for (const pid_t p : found) {
            if (all.insert(p).second) {
                grew = true;
                ::kill(p, SIGSTOP);
            }
        }
        if (!grew) break;
    }
    ::kill(child.process, SIGKILL);
    // Reaches members of the group whose parent has ended and who therefore no longer show up as
    // descendants.
    if (child.job.group > 0) ::killpg(child.job.group, SIGKILL);
    // Killing waits until the search is over, since a dead parent's children are handed to another
    // process and would drop out of the tree.
    for (const pid_t p : all) ::kill(p, SIGKILL);
}

void kill_cgroup(const HostChild& child, std::chrono::milliseconds timeout) {
    const auto& cg = child.job.cgroup;
    // cgroup.kill takes the whole cgroup at once. Where it is missing, the loop signals the
    // members on each pass, which also catches those forked since the last one.
    const bool has_kill = write_text_file(cg / "cgroup.kill", "1");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto members = cgroup_members(cg);
        if (members.empty()) break;
        if (!has_kill) {
            for (const pid_t p : members) ::kill(p, SIGKILL);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// For a child still waiting for the go byte: it has started nothing yet, so killing and reaping
// this one process is enough.
Result<HostChild> fail_launch(pid_t pid, const std::string& what, int code) {
    ::kill(pid, SIGKILL);
    reap_child(pid, std::chrono::seconds(5));
    return fail(Error(what + ": " + os_error_text(code)));
}

// setenv refuses an empty name or one with "=", and a NUL would silently cut the text short.
bool env_entry_acceptable(const std::string& name, const std::string& value) {
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
           value.find('\0') == std::string::npos;
}

}  // namespace

// With a process group, a descendant that has moved to another group does not count as contained.
// getpgid gives -1 for an unknown process, which matches no real group.
bool job_contains(const Job& job, pid_t pid) {
    if (job.kind == JobKind::Cgroup) {
        for (const pid_t p : cgroup_members(job.cgroup)) {
            if (p == pid) return true;
        }
        return false;
    }
    return ::getpgid(pid) == job.group;
}

namespace {

// The service's configuration file, read only when it is root's alone.
Result<Config> read_host_config() {
    // Runs before the read, because read_root_only_file rejects a folder or file that is not
    // root's or that others can write.
    secure_config_dir();
    auto text = with_context(read_root_only_file(config_path()), "read config");
    if (!text) return std::unexpected(text.error());
    if (!valid_utf8(*text)) return fail(Error("read config", "stream did not contain valid UTF-8"));
    return parse_config(*text);
}

// What the host runs with: the shell and its command, and the environment.
struct HostCommandLine {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// The configured variables and the user's profile go into the service's own environment (the
// host inherits it); the session's X display and authority only into the host's.
Result<HostCommandLine> build_environment(const Config& cfg, std::uint32_t target, SessionSource& sessions) {
    // Names the system would refuse are left out; the launch goes on without them.
    for (const auto& [name, value] : cfg.env) {
        // Set before current_environment() is called below, so that the host's copy contains these
        // variables.
        if (env_entry_acceptable(name, value)) ::setenv(name.c_str(), value.c_str(), 1);
    }

    auto session = sessions.query_session(target);
    // Without a known user and home the variable is removed, or the host would inherit the profile
    // of an earlier launch.
    if (session && !session->user.empty() && !session->home.empty()) {
        ::setenv("TAVRUNE_USER_PROFILE", session->home.c_str(), 1);
    } else {
        ::unsetenv("TAVRUNE_USER_PROFILE");
    }

    // The command travels as a C string, so a NUL would run a shortened command; here this is an
    // error, unlike a bad environment entry.
    if (cfg.cmdline.find('\0') != std::string::npos) return fail("cmdline holds a NUL character");
    HostCommandLine line;
    line.argv = {"sh", "-c", cfg.cmdline};

    // The session's desktop: its X display and authority.
    auto env = current_environment();
    const std::string display = session ? session->display : std::string();
    const std::string xauth = session ? session->xauthority : std::string();
    env = with_env(std::move(env), "DISPLAY", display.empty() ? nullptr : &display);
    line.env = with_env(std::move(env), "XAUTHORITY", xauth.empty() ? nullptr : &xauth);
    return line;
}

// A started host and the read end of its exec report.
struct StartedHost {
    HostChild child;
    // Open until wait_for_exec_report closes it.
    int report = -1;
};

// Forks the host, which waits for the go byte; puts it in its job and lets it go. The child
// reports on descriptor 3 (closed on exec) why it could not run the shell.
Result<StartedHost> start_host(const HostCommandLine& line, std::uint32_t target, const LaunchOptions& options) {
    // Arguments, environment and capability list are prepared before the fork, so the child only
    // has to read them.
    const CStrings argv(line.argv);
    const CStrings envp(line.env);
    const CapList caps = caps_to_drop();
    const bool privileged = ::geteuid() == 0;

    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return fail(os_error(errno));
    if (::pipe2(report, O_CLOEXEC) != 0) {
        // Saved first, since the closes may change errno.
        const int code = errno;
        ::close(go[0]);
        ::close(go[1]);
        return fail(os_error(code));
    }
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto close_all = [&] {
        for (const int fd : {go[0], go[1], report[0], report[1], devnull}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (devnull < 0) {
        const int code = errno;
        close_all();
        return fail(os_error(code));
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        close_all();
        return fail(os_error(code));
    }
    // The fork copies only the calling thread, and a lock held by another would stay locked in the
    // child. Up to execve the child therefore keeps to plain system calls and leaves with _exit,
    // which skips exit handlers and stream buffers.
    if (pid == 0) {
        reset_signals_in_child();
        char byte = 0;
        ssize_t n;
        do {
            n = ::read(go[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) ::_exit(127);  // the service gave up on us
        ::setpgid(0, 0);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::dup2(report[1], 3);
        ::close_range(4, ~0U, 0);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        // Descriptors 0 to 2 now lead to /dev/null and those from 4 up are closed. dup2 clears
        // close-on-exec, so it was set again on 3; otherwise the shell would hold the report open
        // and the parent would wait until its time-out.
        if (const int code = drop_caps_in_child(caps, privileged); code != 0) {
            write_int(3, code);
            ::_exit(126);
        }
        ::execve("/bin/sh", argv.data(), envp.data());
        // Reached only when execve failed, as it does not return on success.
        write_int(3, errno);
        ::_exit(127);
    }
    ::close(go[0]);
    ::close(report[1]);
    ::close(devnull);
    // The parent's copy of the report's write end is closed above; while it stayed open, reading
    // the report could not reach end of file.
    const int go_w = go[1];
    const int report_r = report[0];
    auto finish_fds = [&] {
        ::close(go_w);
        ::close(report_r);
    };

    HostChild child;
    child.process = pid;
    child.session = target;
    child.job.group = pid;
    // Parent and child both set the group, so it exists whichever runs first. EACCES means the
    // child has already passed exec, after its own call.
    if (::setpgid(pid, pid) != 0 && errno != EACCES) {
        const int code = errno;
        finish_fds();
        auto failed = fail_launch(pid, "job object", code);
        return std::unexpected(std::move(failed.error()));
    }
    if (options.allow_cgroup) {
        // Done while the child still waits, so whatever the shell starts later is born inside the
        // cgroup. If it fails, the job remains the process group.
        if (auto cg = make_cgroup_for(pid)) {
            child.job.kind = JobKind::Cgroup;
            child.job.cgroup = *cg;
        }
    }

    const char byte = 1;
    if (::write(go_w, &byte, 1) != 1) {
        const int code = errno;
        finish_fds();
        // From here a cgroup may exist, so kill_host is used instead of fail_launch; it removes
        // the cgroup too.
        kill_host(child, options);
        return fail(Error("job object: " + os_error_text(code)));
    }
    ::close(go_w);
    return StartedHost{std::move(child), report_r};
}

// Waits for the exec report: its descriptor closing means the shell runs; an errno, or nothing
// within the time-out, ends the host.
Status wait_for_exec_report(HostChild& child, int report_r, const LaunchOptions& options) {
    std::int32_t child_errno = 0;
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + options.exec_timeout;
    bool timed_out = false;
    while (got < sizeof child_errno) {
        // Recomputed on each pass, so interruptions and partial reads do not extend the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{report_r, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        const ssize_t n = ::read(report_r, reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
        if (n < 0 && errno == EINTR) continue;
        // A child killed before its exec closes the descriptor as well; poll_host_process then
        // shows it as ended.
        if (n <= 0) break;  // closed on exec: the shell runs
        got += static_cast<std::size_t>(n);
    }
    ::close(report_r);
    if (timed_out || got == sizeof child_errno) {
        kill_host(child, options);
        // kill_host has already run, so the caller has no host left to clean up.
        return fail(Error("CreateProcess: " + os_error_text(timed_out ? ETIMEDOUT : child_errno)));
    }
    return {};
}

}  // namespace

Result<HostChild> launch_host(std::uint32_t target, SessionSource& sessions, const LaunchOptions& options) {
    auto cfg = read_host_config();
    if (!cfg) return std::unexpected(cfg.error());
    auto line = build_environment(*cfg, target, sessions);
    if (!line) return std::unexpected(line.error());
    auto started = start_host(*line, target, options);
    if (!started) return std::unexpected(started.error());
    if (auto ran = wait_for_exec_report(started->child, started->report, options); !ran) {
        return std::unexpected(ran.error());
    }
    return std::move(started->child);
}

HostProcessState poll_host_process(const HostChild& child) {
    siginfo_t info{};
    // WNOWAIT leaves an ended host unreaped, so its id cannot pass to another process before
    // kill_host signals it. With WNOHANG a running host leaves si_pid at the 0 set above.
    if (::waitid(P_PID, static_cast<id_t>(child.process), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return HostProcessState::WaitFailed;
    }
    return info.si_pid == 0 ? HostProcessState::Running : HostProcessState::Ended;
}

void kill_host(HostChild& child, const LaunchOptions& options) {
    // Makes a second call harmless. It also matters because kill with 0 or -1 would signal the
    // service's own group or nearly every process.
    if (child.process <= 0) return;
    if (child.job.kind == JobKind::Cgroup) {
        kill_cgroup(child, options.kill_timeout);
        ::killpg(child.job.group, SIGKILL);
    } else {
        kill_process_tree(child);
    }
    // Comes after all signals, since reaping frees the process id and, in time, the group id for
    // reuse.
    reap_child(child.process, options.kill_timeout);
    if (child.job.kind == JobKind::Cgroup) {
        const auto deadline = std::chrono::steady_clock::now() + options.kill_timeout;
        // A cgroup cannot be removed while it holds processes, and those just killed may take a
        // moment to leave. Errors other than EBUSY end the attempts at once.
        while (::rmdir(child.job.cgroup.c_str()) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    child.process = 0;
}

}  // namespace winsvc
