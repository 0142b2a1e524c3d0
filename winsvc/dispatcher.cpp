/*
 * Runs a service's main function on its own thread while the calling thread waits for control
 * requests and signals. Both kinds end in DispatcherHost::control, which calls the handler the
 * service registered; status travels the other way, from set_status into a record in the service's
 * folder. The threads share the handler and the last reported state under one mutex. A byte on a
 * pipe tells the loop that main has returned, and only then are the thread joined and the socket
 * removed.
 */
#include "winsvc/dispatcher.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "winsvc/constants.hpp"
#include "winsvc/process.hpp"
#include "winsvc/scm_store.hpp"

namespace winsvc {
namespace {

using namespace scmstore;

// Limit for each wait for more bytes, not for the request as a whole.
constexpr int kRequestTimeoutMs = 2000;

// Used from both threads. mu_ guards the handler, last_ and reported_; the name and folder do not
// change after construction and are read without it.
class DispatcherHost final : public ServiceHost {
public:
    DispatcherHost(std::string name, std::filesystem::path dir) : name_(std::move(name)), dir_(std::move(dir)) {}

    Status register_handler(std::string_view name, ControlHandler handler) override {
        if (name != name_) return fail(winapi_error(ENOENT));
        const std::lock_guard lock(mu_);
        // A second registration replaces the first.
        handler_ = std::move(handler);
        return {};
    }

    Status set_status(const ServiceStatusReport& report) override {
        StatusRecord r;
        r.state = report.state;
        r.pid = ::getpid();
        // Stored with the pid because the system reuses pids: the pair tells this process from a
        // later one. 0 means the time could not be read.
        r.start_time = process_start_time(r.pid).value_or(0);
        r.controls_accepted = report.controls_accepted;
        r.win32_exit_code = report.win32_exit_code;
        {
            const std::lock_guard lock(mu_);
            // Remembered before the file is written, so finish() counts the report as made even if
            // the write fails.
            last_ = report.state;
            reported_ = true;
        }
        auto w = write_status(dir_, r);
        if (!w) return fail(Error("IO error in winapi call", w.error().message()));
        if (report.state == ServiceState::Stopped && marked_for_delete()) remove_service_files(dir_);
        return {};
    }

    // On the main thread: hands one control to the registered handler.
    std::uint32_t control(std::uint32_t code, std::uint32_t event_type) {
        ControlHandler h;
        {
            const std::lock_guard lock(mu_);
            // Copied so that the handler runs without the lock. It may call set_status, which
            // takes the same non-recursive mutex and would otherwise deadlock.
            h = handler_;
        }
        if (!h) return 1061;  // the service cannot accept controls yet
        return h(code, event_type, nullptr);
    }

    void finish() {
        bool stopped_reported;
        {
            const std::lock_guard lock(mu_);
            // last_ starts out as Stopped, so reported_ is needed to tell a real report from none
            // at all.
            stopped_reported = reported_ && last_ == ServiceState::Stopped;
        }
        if (!stopped_reported) (void)set_status(ServiceStatusReport{});
    }

    bool marked_for_delete() const {
        std::error_code ec;
        return std::filesystem::exists(dir_ / kDeleteMarker, ec);
    }

private:
    std::string name_;
    std::filesystem::path dir_;
    std::mutex mu_;
    ControlHandler handler_;
    ServiceState last_ = ServiceState::Stopped;
    bool reported_ = false;
};

// Handles one request per connection: a line with a control code and an event type, answered by a
// line with the handler's result. Without a newline the connection is closed with no answer.
void serve_request(int listen_fd, DispatcherHost& host) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string req;
    while (req.find('\n') == std::string::npos && req.size() < 64) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kRequestTimeoutMs) <= 0) break;
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
    }
    if (req.find('\n') != std::string::npos) {
        char* end = nullptr;
        // "14 5" gives code 14 and event 5; if the second number is missing, the event is 0.
        const unsigned long code = std::strtoul(req.c_str(), &end, 10);
        const unsigned long event = std::strtoul(end, nullptr, 10);
        const std::uint32_t result = host.control(static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(event));
        const std::string reply = std::to_string(result) + "\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

// On success the caller owns the returned descriptor.
Result<int> listen_on(const std::string& path) {
    auto addr = scmstore::control_address(path);
    if (!addr) return fail(std::move(addr.error()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(winapi_error(errno));
    ::unlink(path.c_str());
    // Gives the socket file no rights for group and others from the moment it exists. The mask
    // belongs to the whole process, so this runs before the service thread is started.
    const mode_t old = ::umask(077);
    const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
    // Saved at once, since later calls may change errno.
    const int bind_errno = errno;
    ::umask(old);
    if (b != 0 || ::listen(fd, 8) != 0) {
        const int code = b != 0 ? bind_errno : errno;
        ::close(fd);
        return fail(winapi_error(code));
    }
    return fd;
}

}  // namespace

// Returns only after the service's main has returned, or early with an error if setup fails; each
// early return closes what was opened and restores the signal mask.
Status start_service_dispatcher(std::string_view name, const ServiceMain& main) {
    const char* control = std::getenv(std::string(kScmControlEnv).c_str());
    if (!control || !*control) return fail(winapi_error(ENOTCONN));
    const std::filesystem::path socket_path = control;
    const auto dir = socket_path.parent_path();
    // The socket lies in a folder named after the service: for a path ending in
    // TavruneRemote/control, only the name TavruneRemote is accepted.
    if (dir.filename() != name) return fail(winapi_error(ENOTCONN));

    // Blocked before any thread exists, so only the signal descriptor below ever sees them.
    sigset_t controls, old_mask;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGHUP);
    // The loop reads this one and does nothing with it; blocked, it cannot end the process when a
    // peer closes its connection.
    sigaddset(&controls, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &controls, &old_mask);
    auto restore = [&] { ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); };

    const int sig_fd = ::signalfd(-1, &controls, SFD_CLOEXEC);
    if (sig_fd < 0) {
        const int code = errno;
        restore();
        return fail(winapi_error(code));
    }
    auto listening = listen_on(socket_path.string());
    if (!listening) {
        ::close(sig_fd);
        restore();
        return std::unexpected(listening.error());
    }
    int done_pipe[2];
    if (::pipe2(done_pipe, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(*listening);
        ::close(sig_fd);
        restore();
        return fail(winapi_error(code));
    }

    DispatcherHost host{std::string(name), dir};
    std::thread service_thread([&] {
        main({std::string(name)}, host);
        const char byte = 1;
        (void)!::write(done_pipe[1], &byte, 1);
    });

    for (;;) {
        pollfd fds[3] = {{*listening, POLLIN, 0}, {sig_fd, POLLIN, 0}, {done_pipe[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at first, so a service that has finished gets no further controls.
        if (fds[2].revents) break;
        if (fds[0].revents & POLLIN) serve_request(*listening, host);
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGTERM) host.control(kControlShutdown, 0);
                else if (info.ssi_signo == SIGINT || info.ssi_signo == SIGHUP) host.control(kControlStop, 0);
            }
        }
    }
    // Joined before finish(), so the service can no longer report a status of its own. host lives
    // on this stack and must outlast the thread.
    service_thread.join();
    host.finish();
    ::close(*listening);
    ::unlink(socket_path.c_str());
    // Covers a delete mark set after the service had already reported Stopped.
    if (host.marked_for_delete()) remove_service_files(dir);
    std::error_code ec;
    std::filesystem::remove(dir, ec);  // gone when the service was deleted; kept otherwise (not empty)
    ::close(done_pipe[0]);
    ::close(done_pipe[1]);
    ::close(sig_fd);
    restore();
    return {};
}

}  // namespace winsvc
