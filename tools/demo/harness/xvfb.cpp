/*
 * Starts a private Xvfb as a child process and ties its life to a move-only object. The child
 * reports its display number through a pipe, and start() turns that into the ":N" string clients
 * connect with. The process id marks ownership: a positive one means a server to end and reap, -1
 * means nothing is held.
 */
#include "tools/demo/harness/xvfb.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace tools::demo {

bool display_usable(const std::string& display) {
    if (display.empty()) return false;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

base::Result<Xvfb> Xvfb::start(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) return base::fail("cannot make a pipe for Xvfb");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd_text = std::to_string(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return base::fail("cannot start Xvfb");
    }
    if (pid == 0) {
        ::close(fds[0]);
        // A mask our caller set (the demo blocks SIGTERM for sigtimedwait) would outlive exec.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);  // Ctrl+C in the terminal reaches us, and we stop Xvfb ourselves
        // Its output would hold our callers' pipes open after we end.
        const int null_fd = ::open("/dev/null", O_RDWR);
        // A descriptor of 1 or 2 is itself one of the targets, so only a higher one is closed.
        if (null_fd >= 0) {
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (null_fd > 2) ::close(null_fd);
        }
        const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
                              "-nolisten", "tcp", "-noreset", nullptr};
        ::execvp("Xvfb", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The 15 s limit applies to each byte. With the parent's write end closed, a child that exits
    // early gives end of file here instead of a full wait.
    while (::poll(&p, 1, 15000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    // Built before the check so that a failed start still ends and reaps the child through the
    // destructor.
    Xvfb server(pid, number.empty() ? std::string() : ":" + number);
    if (number.empty()) return base::fail("Xvfb did not start (is the package xvfb installed?)");
    return server;
}

// The source gives up the process id, so its destructor cannot stop the server that has moved.
Xvfb::Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) { other.pid_ = -1; }

Xvfb& Xvfb::operator=(Xvfb&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        display_ = std::move(other.display_);
        other.pid_ = -1;
    }
    return *this;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
    // Zero or a negative id would make kill() address a whole group of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace tools::demo
