#include "tests/support/test_support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <stdexcept>

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

void ScopedEnv::remember(const std::string& name) {
    for (const auto& [n, _] : saved_) {
        if (n == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrune-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only folders made by a test must not keep the tree alive.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

namespace {

// Display numbers are claimed through X's lock files in /tmp (a file holding the owner's pid, linked
// into place), which every network namespace shares. Xvfb's own -displayfd scan only probes the
// sockets, and the abstract ones are per namespace: servers of the private-namespace test binaries
// took the numbers of servers outside, and two servers of one number load their keymaps through
// the same compiled file (/var/lib/xkb/server-<n>.xkm), so one's setxkbmap failed now and then.
// Ours start far above the numbers those scans take.
constexpr int kFirstDisplay = 300;
constexpr int kLastDisplay = 2300;

std::filesystem::path lock_file(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// The pid a lock file names, or -1.
pid_t lock_owner(const std::filesystem::path& lock) {
    std::ifstream in(lock);
    long pid = -1;
    if (!(in >> pid) || pid <= 0) return -1;
    return static_cast<pid_t>(pid);
}

// Takes the display number for this process, or false when another live process holds it.
bool claim_display(int number) {
    const std::filesystem::path lock = lock_file(number);
    const std::filesystem::path mine = "/tmp/.tX" + std::to_string(number) + "-" + std::to_string(::getpid()) + "-lock";
    const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
    ::close(fd);
    bool taken = false;
    for (int attempt = 0; written && attempt < 2 && !taken; ++attempt) {
        if (::link(mine.c_str(), lock.c_str()) == 0) {
            taken = true;
        } else if (errno == EEXIST) {
            // A lock left by a server killed with its test is taken over, as X servers do.
            const pid_t owner = lock_owner(lock);
            if (owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH)) break;
            ::unlink(lock.c_str());
        } else {
            break;
        }
    }
    ::unlink(mine.c_str());
    return taken;
}

void release_display(const std::string& display) {
    if (display.size() < 2) return;
    const std::filesystem::path lock = lock_file(std::atoi(display.c_str() + 1));
    if (lock_owner(lock) == ::getpid()) ::unlink(lock.c_str());
}

// One start of Xvfb on the claimed display `number`; the pid, and the display or empty when it did
// not come up.
std::pair<pid_t, std::string> start_xvfb(const std::string& screen, int number) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, {}};
    const std::string fd_text = std::to_string(fds[1]);
    const std::string display = ":" + std::to_string(number);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {-1, {}};
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::setpgid(0, 0);
        // Ends with the test, as the e2e children do (tests/app_e2e/child.cpp).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // No autorepeat (-r): a key the test presses is let go when it says so, and a server
        // starved between the press and the release would otherwise repeat the key meanwhile.
        const char* argv[] = {"Xvfb", display.c_str(), "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
                              "-nolisten", "tcp", "-noreset", "-r", nullptr};
        ::execvp("Xvfb", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the display number once it accepts connections; it ends without a word when
    // the number is taken here after all.
    std::string written;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        written += c;
    }
    ::close(fds[0]);
    return {pid, written.empty() ? std::string() : display};
}

void stop_xvfb(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, int depth) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    // Where this process looks first, so that parallel tests seldom try the same numbers.
    const int span = kLastDisplay - kFirstDisplay;
    const int first = static_cast<int>(::getpid() % span);
    int starts = 0;
    for (int i = 0; i < span && display_.empty() && starts < 5; ++i) {
        const int number = kFirstDisplay + (first + i) % span;
        if (!claim_display(number)) continue;
        ++starts;
        auto [pid, display] = start_xvfb(screen, number);
        if (!display.empty()) {
            pid_ = pid;
            display_ = std::move(display);
            break;
        }
        if (pid > 0) stop_xvfb(pid);
        ::unlink(lock_file(number).c_str());
    }
}

XvfbServer::~XvfbServer() {
    if (pid_ > 0) stop_xvfb(pid_);
    release_display(display_);
}

FifoWatch::FifoWatch(std::filesystem::path path, std::chrono::milliseconds limit) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (!made_) return;
    watcher_ = std::thread([this, limit] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!stop_.load()) {
            if (std::chrono::steady_clock::now() >= end) {
                // Succeeds only while a reader has the FIFO open or waits in its open.
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    fired_.store(true);
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

FifoWatch::~FifoWatch() {
    stop_.store(true);
    if (watcher_.joinable()) watcher_.join();
}

int run_bounded(const std::function<int()>& body, unsigned seconds, std::size_t memory) {
    const pid_t pid = ::fork();
    if (pid < 0) return 2000;
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers map their shadow memory far past any such limit.
        const rlimit limit{memory, memory};
        ::setrlimit(RLIMIT_AS, &limit);
#else
        (void)memory;
#endif
        ::alarm(seconds);
        ::_exit(body() & 0xff);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

bool loopback_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

}  // namespace testsupport
