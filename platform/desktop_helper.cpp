// The helper that acts as the desktop's user for a copy the service started: a child forked from
// the copy that takes the user's identity and then answers each request on its channel, on the
// request's own socket. File work (opening, making, removing, renaming) is done at once, never
// waiting on a FIFO; a program is started by a worker of its own, so a file dialog that stays
// open for minutes holds up nothing else. What the helper answers is the user's doing: the copy
// bounds and checks it.
//
// The child side makes only async-signal-safe calls and allocates nothing: the copy may run
// other threads when it forks.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/desktop_user.hpp"

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr std::size_t kMaxFields = 1024;
// A file dialog's answer: a path a line, for as many files as anyone picks at once.
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr auto kAnswerLimit = std::chrono::seconds(10);
constexpr int kChannelFd = 3;
constexpr int kReadyFd = 4;

// The head of every answer; a started detached program answers nothing (its socket closes on exec).
struct Head {
    std::int32_t error = 0;  // errno of the failed step, 0 when it worked
    std::int32_t code = 0;   // a run program's exit code or the signal that ended it
    std::uint32_t flags = 0;
};
constexpr std::uint32_t kTruncated = 1;
constexpr std::uint32_t kSignalled = 2;
constexpr char kSpawnMark = 'S';

// Made before the fork; the child only reads it.
struct Plan {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
    std::vector<std::string> env_texts;
    std::vector<char*> envp;
};

// --- the child side ---

char g_request[kMaxRequest + 1];
char* g_fields[kMaxFields + 1];
char g_output[kMaxOutput];
char g_path[4097];

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

void write_all_fd(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void answer(int reply, int error, int code = 0, std::uint32_t flags = 0, const char* out = nullptr,
            std::size_t size = 0) {
    const Head head{error, code, flags};
    write_all_fd(reply, &head, sizeof head);
    if (size > 0) write_all_fd(reply, out, size);
}

// Sends `size` bytes with one descriptor beside them; -1 and errno as sendmsg gives them.
ssize_t send_with_fd(int socket, const void* data, std::size_t size, int fd, int flags) {
    iovec iov{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    for (;;) {
        const ssize_t n = ::sendmsg(socket, &msg, flags);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void answer_with_file(int reply, int file) {
    const Head head{};
    (void)send_with_fd(reply, &head, sizeof head, file, MSG_NOSIGNAL);
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    ::sigaction(sig, &sa, nullptr);
}

// Opens as the user: links are followed with the user's rights, so none leads past them. A FIFO
// opens without waiting for its other end (or is refused when writing to one nobody reads);
// reads and writes on what opened then wait as usual.
void open_and_answer(int reply, const char* path, int flags, mode_t mode) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        answer(reply, errno);
        return;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    answer_with_file(reply, fd);
    ::close(fd);
}

// Every missing folder on the way, as std::filesystem::create_directories does.
int make_folders(const char* path) {
    const std::size_t n = std::strlen(path);
    if (n == 0) return ENOENT;
    if (n >= sizeof g_path) return ENAMETOOLONG;
    std::memcpy(g_path, path, n + 1);
    struct stat st {};
    for (std::size_t i = 1; i <= n; ++i) {
        if (g_path[i] != '/' && g_path[i] != '\0') continue;
        const char keep = g_path[i];
        g_path[i] = '\0';
        if (!(::stat(g_path, &st) == 0 && S_ISDIR(st.st_mode)) && ::mkdir(g_path, 0777) != 0 && errno != EEXIST) {
            return errno;
        }
        g_path[i] = keep;
    }
    if (::stat(path, &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Default signals, the user's folder, then the program; the errno when it did not start.
int exec_program(const Plan& plan, char* const* argv) {
    set_handler(SIGPIPE, SIG_DFL);
    set_handler(SIGCHLD, SIG_DFL);
    if (::chdir(plan.home.c_str()) != 0) (void)::chdir("/");
    ::execve(argv[0], argv, plan.envp.data());
    return errno;
}

void run_and_answer(const Plan& plan, int reply, char* const* argv) {
    int out[2];
    int report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        answer(reply, errno);
        return;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        answer(reply, errno);
        return;
    }
    set_handler(SIGCHLD, SIG_DFL);  // so that the program can be waited for
    const pid_t pid = ::fork();
    if (pid < 0) {
        answer(reply, errno);
        return;
    }
    if (pid == 0) {
        ::close(reply);
        ::dup2(out[1], 1);
        const int err = exec_program(plan, argv);
        write_all_fd(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(report[1]);
    int err = 0;
    ssize_t got_err;
    do {
        got_err = ::read(report[0], &err, sizeof err);
    } while (got_err < 0 && errno == EINTR);
    ::close(report[0]);
    std::size_t got = 0;
    bool truncated = false;
    if (got_err != static_cast<ssize_t>(sizeof err)) {
        err = 0;
        char scratch[4096];
        for (;;) {
            char* at = got < kMaxOutput ? g_output + got : scratch;
            const std::size_t room = got < kMaxOutput ? kMaxOutput - got : sizeof scratch;
            const ssize_t n = ::read(out[0], at, room);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (got < kMaxOutput) {
                got += static_cast<std::size_t>(n);
            } else {
                truncated = true;  // read on, so that the program is not stuck on a full pipe
            }
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (err != 0) {
        answer(reply, err);
        return;
    }
    const bool signalled = WIFSIGNALED(status);
    const int code = signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    answer(reply, 0, code, (truncated ? kTruncated : 0) | (signalled ? kSignalled : 0), g_output, got);
}

// The fields of a request "op\0field\0...\0" in g_fields; 0 when it is not one.
std::size_t split_request(std::size_t size) {
    if (size == 0 || g_request[size - 1] != '\0') return 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < size && count < kMaxFields; ++count) {
        g_fields[count] = g_request + i;
        i += std::strlen(g_request + i) + 1;
    }
    g_fields[count] = nullptr;
    return count;
}

bool starts_program(std::size_t count) {
    return count >= 2 && (same(g_fields[0], "run") || same(g_fields[0], "spawn"));
}

// One request; a program's in a worker of its own, file work in the helper itself.
void serve(const Plan& plan, std::size_t count, int reply) {
    if (count == 0) {
        answer(reply, EINVAL);
        return;
    }
    const char* op = g_fields[0];
    auto need = [&](std::size_t n) { return count >= n; };
    if (same(op, "read") && need(2)) {
        open_and_answer(reply, g_fields[1], O_RDONLY, 0);
    } else if (same(op, "create-new") && need(2)) {
        open_and_answer(reply, g_fields[1], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    } else if (same(op, "create") && need(2)) {
        open_and_answer(reply, g_fields[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    } else if (same(op, "mkdirs") && need(2)) {
        answer(reply, make_folders(g_fields[1]));
    } else if (same(op, "unlink") && need(2)) {
        answer(reply, ::unlink(g_fields[1]) == 0 ? 0 : errno);
    } else if (same(op, "rename") && need(3)) {
        answer(reply, ::rename(g_fields[1], g_fields[2]) == 0 ? 0 : errno);
    } else if (same(op, "run") && need(2)) {
        run_and_answer(plan, reply, g_fields + 1);
    } else if (same(op, "spawn") && need(2)) {
        // Detached: a session of its own; the answer socket closes on exec, which tells it started.
        // The mark comes first, so that an answer that ends without it is a helper that went away.
        ::setsid();
        write_all_fd(reply, &kSpawnMark, 1);
        answer(reply, exec_program(plan, g_fields + 1));
    } else {
        answer(reply, EINVAL);
    }
}

// The user's groups and ids, all three of each, for good: this thread is the process's only one.
int become(const Plan& plan) {
    if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0) return errno;
    if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) return errno;
    if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) return errno;
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (::getresuid(&r, &e, &s) != 0 || r != plan.uid || e != plan.uid || s != plan.uid) return EPERM;
    if (::getresgid(&rg, &eg, &sg) != 0 || rg != plan.gid || eg != plan.gid || sg != plan.gid) return EPERM;
    if (plan.uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) return EPERM;
    return 0;
}

[[noreturn]] void helper_main(const Plan& plan, int channel, int ready, int devnull) {
    for (int sig = 1; sig < NSIG; ++sig) set_handler(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    set_handler(SIGCHLD, SIG_IGN);  // workers are reaped by the kernel
    set_handler(SIGPIPE, SIG_IGN);  // a copy that stopped listening is an error, not an end
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::dup3(channel, kChannelFd, O_CLOEXEC);
    ::dup3(ready, kReadyFd, O_CLOEXEC);
    if (::close_range(kReadyFd + 1, ~0U, 0) != 0) {
        for (int fd = kReadyFd + 1; fd < 65536; ++fd) ::close(fd);
    }
    const int err = become(plan);
    write_all_fd(kReadyFd, &err, sizeof err);
    if (err != 0) ::_exit(126);
    ::close(kReadyFd);

    for (;;) {
        iovec iov{g_request, kMaxRequest};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(kChannelFd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);  // the copy is gone
        int reply = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (reply < 0) {
                    reply = fd;
                } else {
                    ::close(fd);
                }
            }
        }
        if (reply < 0) continue;
        if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            answer(reply, E2BIG);
            ::close(reply);
            continue;
        }
        const std::size_t count = split_request(static_cast<std::size_t>(n));
        if (!starts_program(count)) {
            serve(plan, count, reply);
            ::close(reply);
            continue;
        }
        const pid_t worker = ::fork();
        if (worker == 0) {
            ::close(kChannelFd);
            serve(plan, count, reply);
            ::_exit(0);
        }
        if (worker < 0) answer(reply, errno);
        ::close(reply);
    }
}

// --- the copy's side ---

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// A descriptor moved to 10 or above, close-on-exec, so the child's renumbering cannot clobber it.
int move_high(int fd) {
    if (fd < 0) return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return high;
}

bool wait_readable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

void end_child(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

class DesktopHelper final : public DesktopUser {
public:
    DesktopHelper(int channel, pid_t pid) : channel_(channel), pid_(pid) {}
    ~DesktopHelper() override {
        ::close(channel_);  // the helper reads the end and leaves
        end_child(pid_);
    }
    DesktopHelper(const DesktopHelper&) = delete;
    DesktopHelper& operator=(const DesktopHelper&) = delete;

    std::optional<std::string> unavailable() const override { return std::nullopt; }

    base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
        auto reply = call(program_fields("spawn", program, args), kAnswerLimit);
        if (!reply) return started_failure(program, reply.error());
        if (reply->bytes.empty()) return started_failure(program, std::make_error_code(std::errc::connection_aborted));
        if (reply->bytes.front() != kSpawnMark) return started_failure(program, std::make_error_code(std::errc::protocol_error));
        if (reply->bytes.size() == 1) return base::ok();
        reply->bytes.erase(0, 1);
        const auto head = head_of(*reply);
        return started_failure(program, head ? errno_code(head->error) : std::make_error_code(std::errc::protocol_error));
    }

    base::Result<ProgramRun> run_program(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) override {
        auto reply = call(program_fields("run", program, args), std::nullopt);
        if (!reply) return std::unexpected(started_failure(program, reply.error()).error());
        const auto head = head_of(*reply);
        if (!head) return std::unexpected(started_failure(program, std::make_error_code(std::errc::protocol_error)).error());
        if (head->error != 0) return std::unexpected(started_failure(program, errno_code(head->error)).error());
        if (head->flags & kSignalled) return base::fail("{} ended by signal {}", program.string(), head->code);
        if (head->flags & kTruncated) return base::fail("{} answered more than {} bytes", program.string(), kMaxOutput);
        return ProgramRun{head->code, reply->bytes.substr(sizeof(Head))};
    }

    std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) override {
        return open_as_user("read", path);
    }
    std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) override {
        return open_as_user("create-new", path);
    }
    std::expected<FileHandle, std::error_code> create_file(const std::filesystem::path& path) override {
        return open_as_user("create", path);
    }
    std::error_code create_directories(const std::filesystem::path& path) override {
        return status_of({"mkdirs", absolute(path)});
    }
    std::error_code remove_file(const std::filesystem::path& path) override {
        return status_of({"unlink", absolute(path)});
    }
    std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return status_of({"rename", absolute(from), absolute(to)});
    }

private:
    struct Reply {
        std::string bytes;
        std::vector<FileHandle> files;
    };

    // Relative paths mean the same to the helper as to us.
    static std::string absolute(const std::filesystem::path& p) {
        std::error_code ec;
        auto a = std::filesystem::absolute(p, ec);
        return ec ? p.string() : a.string();
    }

    static std::vector<std::string> program_fields(std::string op, const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) {
        std::vector<std::string> fields{std::move(op), program.string()};
        fields.insert(fields.end(), args.begin(), args.end());
        return fields;
    }

    static std::optional<Head> head_of(const Reply& reply) {
        if (reply.bytes.size() < sizeof(Head)) return std::nullopt;
        Head head;
        std::memcpy(&head, reply.bytes.data(), sizeof head);
        if (head.error < 0 || head.error > 4095) return std::nullopt;
        return head;
    }

    base::Status started_failure(const std::filesystem::path& program, std::error_code ec) const {
        const std::string line = fmt::format("{} not started: {}", program.filename().string(), ec.message());
        desktop_log(line);
        return base::fail("start {}: {}", program.string(), ec.message());
    }

    std::expected<FileHandle, std::error_code> open_as_user(const char* op, const std::filesystem::path& path) {
        auto reply = call({op, absolute(path)}, kAnswerLimit);
        if (!reply) return std::unexpected(reply.error());
        const auto head = head_of(*reply);
        if (!head) return std::unexpected(std::make_error_code(std::errc::protocol_error));
        if (head->error != 0) return std::unexpected(errno_code(head->error));
        if (reply->files.size() != 1) return std::unexpected(std::make_error_code(std::errc::protocol_error));
        return std::move(reply->files.front());
    }

    std::error_code status_of(const std::vector<std::string>& fields) {
        auto reply = call(fields, kAnswerLimit);
        if (!reply) return reply.error();
        const auto head = head_of(*reply);
        if (!head) return std::make_error_code(std::errc::protocol_error);
        return head->error != 0 ? errno_code(head->error) : std::error_code();
    }

    // Sends the request with a fresh answer socket and reads the answer to its end: at most
    // `limit` long (none: as long as it takes, a dialog waits for the person).
    std::expected<Reply, std::error_code> call(const std::vector<std::string>& fields,
                                              std::optional<std::chrono::milliseconds> limit) {
        if (fields.size() > kMaxFields) return std::unexpected(std::make_error_code(std::errc::argument_list_too_long));
        std::string payload;
        for (const auto& f : fields) {
            if (f.find('\0') != std::string::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
            payload.append(f);
            payload.push_back('\0');
        }
        if (payload.size() > kMaxRequest) return std::unexpected(std::make_error_code(std::errc::argument_list_too_long));
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno_code(errno));
        FileHandle mine(pair[0]);
        FileHandle theirs(pair[1]);
        if (auto sent = send_request(payload, theirs.fd()); sent) return std::unexpected(sent);
        theirs.close();

        const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
        Reply reply;
        std::vector<char> buf(65536);
        for (;;) {
            if (deadline && !wait_readable(mine.fd(), deadline)) {
                return std::unexpected(std::make_error_code(std::errc::timed_out));
            }
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(mine.fd(), &msg, MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_code(errno));
            take_files(msg, reply.files);
            if (n == 0) break;
            reply.bytes.append(buf.data(), static_cast<std::size_t>(n));
            if (reply.bytes.size() > sizeof(Head) + kMaxOutput) {
                return std::unexpected(std::make_error_code(std::errc::message_size));
            }
        }
        return reply;
    }

    std::error_code send_request(const std::string& payload, int answer_fd) const {
        // Never wait on a helper that stopped reading.
        if (send_with_fd(channel_, payload.data(), payload.size(), answer_fd, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
        return errno_code(errno);
    }

    static void take_files(msghdr& msg, std::vector<FileHandle>& files) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                files.emplace_back(fd);
            }
        }
    }

    int channel_;
    pid_t pid_;
};

std::vector<std::string> environment_now() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace

base::Result<std::shared_ptr<DesktopUser>> start_desktop_helper(const DesktopIdentity& who) {
    auto plan = std::make_unique<Plan>();
    plan->uid = who.uid;
    plan->gid = who.gid;
    plan->groups = who.groups.empty() ? std::vector<gid_t>{who.gid} : who.groups;
    plan->home = who.home.string();
    plan->env_texts = desktop_environment(who, environment_now());
    for (auto& t : plan->env_texts) plan->envp.push_back(t.data());
    plan->envp.push_back(nullptr);

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        return base::fail("helper channel: {}", std::strerror(errno));
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return base::fail("helper pipe: {}", std::strerror(err));
    }
    const int mine = move_high(channel[0]);
    const int theirs = move_high(channel[1]);
    const int ready_r = move_high(ready[0]);
    const int ready_w = move_high(ready[1]);
    const int devnull = move_high(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto close_all = [&] {
        for (const int fd : {mine, theirs, ready_r, ready_w, devnull}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (mine < 0 || theirs < 0 || ready_r < 0 || ready_w < 0 || devnull < 0) {
        const int err = errno;
        close_all();
        return base::fail("helper descriptors: {}", std::strerror(err));
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        close_all();
        return base::fail("helper fork: {}", std::strerror(err));
    }
    if (pid == 0) helper_main(*plan, theirs, ready_w, devnull);
    ::close(theirs);
    ::close(ready_w);
    ::close(devnull);

    int err = ETIMEDOUT;
    if (wait_readable(ready_r, std::chrono::steady_clock::now() + kAnswerLimit)) {
        int got = 0;
        ssize_t n;
        do {
            n = ::read(ready_r, &got, sizeof got);
        } while (n < 0 && errno == EINTR);
        err = n == static_cast<ssize_t>(sizeof got) ? got : EPROTO;
    }
    ::close(ready_r);
    if (err != 0) {
        ::close(mine);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return base::fail("helper as uid {}: {}", who.uid, std::strerror(err));
    }
    return std::shared_ptr<DesktopUser>(std::make_shared<DesktopHelper>(mine, pid));
}

}  // namespace platform
