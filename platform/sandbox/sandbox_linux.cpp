#include "platform/sandbox/sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

// Where the child finds what it was handed.
constexpr int kChannelFd = 0;
constexpr int kMemoryFd = 3;
// The channel carries small fixed-size messages; the bulk travels in the shared memory.
constexpr std::size_t kMaxMessage = 256;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A close-on-exec copy numbered above the descriptors the child's file actions set up, so one
// dup2 cannot overwrite the source of the next.
Fd high_copy(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 10)); }

struct SpawnPlan {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnPlan() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;
};

void reap(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Milliseconds left until `deadline`, at least 0.
int left_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

// Sanitizer runtimes reserve their shadow memory up front; no address-space limit fits them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// The child has not looked at anything from outside yet: it waits for its first request.
base::Status limit_child(pid_t pid, const ChildLimits& limits) {
    if (limits.address_space == 0 || !kAddressSpaceLimits) return base::ok();
    const struct rlimit as{limits.address_space, limits.address_space};
    if (::prlimit(pid, RLIMIT_AS, &as, nullptr) != 0) return base::fail(errno_text("address space limit"));
    return base::ok();
}

// The most the kernel's out-of-memory choice can lean on one process (raising it needs no right).
base::Status first_to_go_when_memory_runs_out() {
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(errno_text("open oom_score_adj"));
    constexpr char kMost[] = "1000";
    const bool written = ::write(fd, kMost, sizeof kMost - 1) == static_cast<ssize_t>(sizeof kMost - 1);
    const int err = errno;
    ::close(fd);
    if (!written) {
        errno = err;
        return base::fail(errno_text("write oom_score_adj"));
    }
    return base::ok();
}

std::unexpected<ChildFailure> gone(std::string text) { return std::unexpected(ChildFailure{ChildTrouble::Gone, std::move(text)}); }

// The filter: its own channel, its own memory (never executable), futex, its own CPU set, and the
// way out.
base::Status load_filter(int channel) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx) return base::fail("seccomp_init failed");
    const unsigned int channel_fd = static_cast<unsigned int>(channel);
    const struct scmp_arg_cmp no_exec = SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
    int rc = 0;
    auto allow = [&](int syscall) {
        if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, syscall, 0);
    };
    auto allow_if = [&](int syscall, const struct scmp_arg_cmp& cmp) {
        if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, syscall, 1, cmp);
    };
    allow_if(SCMP_SYS(read), SCMP_A0(SCMP_CMP_EQ, channel_fd));
    allow_if(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, channel_fd));
    // The allocator: brk for the heap, anonymous maps for large blocks, mremap for realloc,
    // madvise when it gives pages back.
    allow_if(SCMP_SYS(mmap), no_exec);
    allow_if(SCMP_SYS(mprotect), no_exec);
    allow(SCMP_SYS(munmap));
    allow(SCMP_SYS(mremap));
    allow(SCMP_SYS(brk));
    allow(SCMP_SYS(madvise));
    allow(SCMP_SYS(futex));
    // The decoder library counts the CPUs it may run on whenever it sets itself up (again).
    allow_if(SCMP_SYS(sched_getaffinity), SCMP_A0(SCMP_CMP_EQ, 0));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reads the signal stack (it changes nothing) before any call that does not return.
    allow_if(SCMP_SYS(sigaltstack), SCMP_A0(SCMP_CMP_EQ, 0));
#endif
    allow(SCMP_SYS(exit));
    allow(SCMP_SYS(exit_group));
    if (rc == 0) rc = seccomp_load(ctx);
    seccomp_release(ctx);
    if (rc != 0) return base::fail("cannot load the system-call filter: {}", std::strerror(-rc));
    return base::ok();
}

}  // namespace

// ---- SharedMemory ----

base::Result<SharedMemory> SharedMemory::create(std::size_t size) {
    if (size == 0) return base::fail("shared memory: size 0");
    Fd fd(::memfd_create("tavrune-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0) return base::fail(errno_text("memfd_create"));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return base::fail(errno_text("shared memory size"));
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return base::fail(errno_text("shared memory seals"));
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) return base::fail(errno_text("shared memory map"));
    return SharedMemory(fd.release(), static_cast<std::uint8_t*>(base), size);
}

SharedMemory::SharedMemory(SharedMemory&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), base_(std::exchange(o.base_, nullptr)), size_(std::exchange(o.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(base_, o.base_);
    std::swap(size_, o.size_);
    return *this;
}

SharedMemory::~SharedMemory() {
    if (base_) ::munmap(base_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// ---- SandboxedProcess ----

base::Result<SandboxedProcess> SandboxedProcess::start(const std::filesystem::path& program,
                                                       const SharedMemory& memory, const ChildLimits& limits) {
    if (program.empty() || !program.is_absolute()) return base::fail("start {}: the path is not absolute", program.string());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return base::fail(errno_text("socketpair"));
    Fd ours(pair[0]);
    Fd theirs_low(pair[1]);
    Fd theirs = high_copy(theirs_low.get());
    Fd memory_copy = high_copy(memory.native_handle());
    if (theirs.get() < 0 || memory_copy.get() < 0) return base::fail(errno_text("start: descriptor copy"));

    SpawnPlan plan;
    posix_spawn_file_actions_adddup2(&plan.actions, theirs.get(), kChannelFd);
    posix_spawn_file_actions_adddup2(&plan.actions, memory_copy.get(), kMemoryFd);
    posix_spawn_file_actions_addclose(&plan.actions, 1);
    posix_spawn_file_actions_addclose(&plan.actions, 2);
    // Not every descriptor of this process is close-on-exec (Asio's sockets are not).
    posix_spawn_file_actions_addclosefrom_np(&plan.actions, kMemoryFd + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&plan.attr, &none);
    posix_spawnattr_setsigdefault(&plan.attr, &all);
    posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, argv, envp);
    if (err != 0) return base::fail("start {}: {}", path, std::strerror(err));
    SandboxedProcess child(pid, ours.release());
    if (auto limited = limit_child(pid, limits); !limited) return std::unexpected(std::move(limited.error()));
    return child;
}

SandboxedProcess::SandboxedProcess(SandboxedProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), channel_(std::exchange(o.channel_, -1)) {}

SandboxedProcess& SandboxedProcess::operator=(SandboxedProcess&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
        channel_ = std::exchange(o.channel_, -1);
    }
    return *this;
}

SandboxedProcess::~SandboxedProcess() { stop(); }

void SandboxedProcess::stop() {
    if (channel_ >= 0) ::close(std::exchange(channel_, -1));
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(std::exchange(pid_, -1));
    }
}

std::expected<void, ChildFailure> SandboxedProcess::send(std::span<const std::uint8_t> message) {
    if (channel_ < 0) return gone("the child was stopped");
    for (;;) {
        const ssize_t n = ::send(channel_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(message.size())) return {};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::unexpected(ChildFailure{ChildTrouble::Stalled, "the child does not take its requests"});
        return gone(n < 0 ? errno_text("send to the child") : "short send to the child");
    }
}

std::expected<void, ChildFailure> SandboxedProcess::receive(std::span<std::uint8_t> out, std::chrono::milliseconds limit) {
    if (channel_ < 0) return gone("the child was stopped");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd p{channel_, POLLIN, 0};
        const int ready = ::poll(&p, 1, left_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return gone(errno_text("poll"));
        if (ready == 0) {
            return std::unexpected(ChildFailure{ChildTrouble::Stalled,
                                                std::string("no answer within ") + std::to_string(limit.count()) + " ms"});
        }
        // Room beyond the expected size tells a longer message from a fitting one.
        std::uint8_t buffer[kMaxMessage + 1];
        if (out.size() > kMaxMessage) return gone("a message larger than the channel carries was asked for");
        const ssize_t n = ::recv(channel_, buffer, out.size() + 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return gone(errno_text("receive from the child"));
        if (n == 0) return gone("the child ended");
        if (static_cast<std::size_t>(n) != out.size()) return gone("the child sent a message of the wrong size");
        std::memcpy(out.data(), buffer, out.size());
        return {};
    }
}

// ---- the child's side ----

bool ChildLink::receive(std::span<std::uint8_t> out) const {
    for (;;) {
        const ssize_t n = ::read(channel, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(out.size());
    }
}

bool ChildLink::send(std::span<const std::uint8_t> message) const {
    for (;;) {
        const ssize_t n = ::write(channel, message.data(), message.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(message.size());
    }
}

base::Result<ChildLink> enter_sandbox() {
    struct stat st {};
    if (::fstat(kMemoryFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return base::fail("no shared memory on descriptor {}", kMemoryFd);
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(kChannelFd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_SEQPACKET)
        return base::fail("no message channel on descriptor {}", kChannelFd);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, kMemoryFd, 0);
    if (base == MAP_FAILED) return base::fail(errno_text("map the shared memory"));
    // Best effort: without /proc the address-space limit still bounds it.
    (void)first_to_go_when_memory_runs_out();
    // The mapping outlives its descriptor: the channel is the only one left open.
    static_assert(kChannelFd == 0);
    if (::close_range(1, ~0U, 0) != 0) return base::fail(errno_text("close descriptors"));
    // No core file of decoded pictures, and no tracing by other processes of the same user.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::fail(errno_text("PR_SET_DUMPABLE"));
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::fail(errno_text("PR_SET_NO_NEW_PRIVS"));
    if (auto st_filter = load_filter(kChannelFd); !st_filter) return std::unexpected(st_filter.error());
    return ChildLink{kChannelFd, {static_cast<std::uint8_t*>(base), size}};
}

void leave_sandbox(int code) {
    // The system call itself: even _exit is wrapped by some runtimes (sanitizers) with work of their own.
    ::syscall(SYS_exit_group, code);
    __builtin_unreachable();
}

}  // namespace platform
