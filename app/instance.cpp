#include "app/instance.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "base/env.hpp"
#include "core/helpers.hpp"
#include "platform/process.hpp"

namespace app {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// An address as /proc/net/tcp prints it: the 32-bit word in host order, then the port, in hex.
std::string proc_v4(const sockaddr_in& a) {
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

// The same IPv4 address as an IPv4-mapped IPv6 address in /proc/net/tcp6's form.
std::string proc_v6_mapped(const sockaddr_in& a) {
    const std::uint32_t ffff = htonl(0x0000FFFFu);
    return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", 0u, 0u, ffff, a.sin_addr.s_addr, ntohs(a.sin_port));
}

// Looks for the socket whose local end is `local` and remote end `remote`; its uid when its inode
// is not 0.
std::optional<uid_t> find_socket_owner(const char* table, const std::string& local, const std::string& remote) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        char sl[32], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
        unsigned long uid = 0, timeout = 0, inode = 0;
        const int n = std::sscanf(line.c_str(), "%31s %63s %63s %7s %39s %39s %15s %lu %lu %lu", sl, loc, rem, st,
                                  queues, timer, retr, &uid, &timeout, &inode);
        if (n != 10) continue;
        if (local == loc && remote == rem) {
            if (inode == 0) return std::nullopt;
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits until the other side closes the connection (or `limit` passes), reading and dropping
// whatever arrives.
void wait_for_close(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace

std::string instance_key(std::uint32_t session_id, const std::optional<std::string>& config_dir_env) {
    std::string dir;
    if (config_dir_env && utf8_scalar_count(*config_dir_env)) dir = *config_dir_env;
    return fmt::format("{}|{}", session_id, dir);
}

std::string current_instance_key() {
    return instance_key(platform::current_session_id(), base::env_var("TAVRUNE_CONFIG_DIR"));
}

std::uint16_t instance_port(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : key) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return static_cast<std::uint16_t>(40000 + h % 20000);
}

std::optional<platform::FileHandle> bind_instance_listener(std::uint16_t port) {
    platform::FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.is_open()) return std::nullopt;
    // Without it the TIME_WAIT that a closed listener leaves blocks a restart for about a minute;
    // a second live listener on the port is still refused.
    const int one = 1;
    ::setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(port);
    if (::bind(fd.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    if (::listen(fd.fd(), 16) != 0) return std::nullopt;
    return fd;
}

namespace {

// A connection to whoever listens on the port; none when nobody does.
std::optional<platform::FileHandle> connect_to_holder(std::uint16_t port) {
    platform::FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (!fd.is_open() || ::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    return fd;
}

std::optional<platform::FileHandle> claim_from_holder(std::optional<platform::FileHandle> conn, std::uint16_t port,
                                                      bool may_take_over, const ClaimTimings& timings) {
    if (conn && may_take_over) {
        if (send_all(conn->fd(), kQuitMessage)) wait_for_close(conn->fd(), timings.quit_linger);
    }
    conn.reset();
    if (!may_take_over) return std::nullopt;
    for (int i = 0; i < timings.bind_tries; ++i) {
        timings.sleep(timings.bind_pause);
        if (auto l = bind_instance_listener(port)) return l;
    }
    return std::nullopt;
}

}  // namespace

std::optional<platform::FileHandle> claim_instance(std::uint16_t port, bool may_take_over, const ClaimTimings& timings) {
    return claim_from_holder(connect_to_holder(port), port, may_take_over, timings);
}

InstanceStart take_instance_port(std::uint16_t port, bool service_mode, bool elevated, const ClaimTimings& timings) {
    if (auto l = bind_instance_listener(port)) return {true, std::move(l)};
    // The port is taken, but only a listener is another copy. A socket that does not listen (most
    // likely the local end of some program's connection, the port lying among the system's
    // ephemeral ones) is waited out for as long as a take-over waits; a copy that is starting at
    // the same moment shows itself by listening meanwhile.
    std::optional<platform::FileHandle> conn = connect_to_holder(port);
    for (int i = 0; !conn && i < timings.bind_tries; ++i) {
        timings.sleep(timings.bind_pause);
        if (auto l = bind_instance_listener(port)) return {true, std::move(l)};
        conn = connect_to_holder(port);
    }
    if (!conn) {
        core::log_line("app", fmt::format("instance port {} is held by a socket that is no copy of this program; "
                                          "this copy runs without it", port));
        return {true, std::nullopt};
    }
    const bool may_take_over = !service_mode && elevated;
    if (auto l = claim_from_holder(std::move(conn), port, may_take_over, timings)) return {true, std::move(l)};
    core::log_line("app", fmt::format("another copy holds instance port {}; this one gives way", port));
    if (service_mode) timings.sleep(timings.service_give_way_pause);
    return {};
}

std::optional<uid_t> loopback_peer_uid(int connection) {
    sockaddr_in local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) {
        return std::nullopt;
    }
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&remote), &rl) != 0 || remote.sin_family != AF_INET) {
        return std::nullopt;
    }
    // The peer's socket has our remote end as its local one.
    if (auto uid = find_socket_owner("/proc/net/tcp", proc_v4(remote), proc_v4(local))) return uid;
    return find_socket_owner("/proc/net/tcp6", proc_v6_mapped(remote), proc_v6_mapped(local));
}

bool quit_peer_trusted(uid_t peer, uid_t self) { return peer == self || peer == 0; }

ListenerAnswer answer_instance_connection(int connection) {
    timeval tv{};
    tv.tv_usec = 300'000;
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8];
    ssize_t n = -1;
    do {
        n = ::recv(connection, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(kQuitMessage.size()) || std::string_view(buf, 5) != kQuitMessage) {
        return ListenerAnswer::Raise;
    }
    const auto peer = loopback_peer_uid(connection);
    if (!peer || !quit_peer_trusted(*peer, ::geteuid())) return ListenerAnswer::Raise;
    return ListenerAnswer::Quit;
}

void single_instance_listener(platform::FileHandle listener, std::shared_ptr<std::atomic<bool>> raise_flag,
                              core::async::Repaint repaint) {
    for (;;) {
        platform::FileHandle conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.is_open()) {
            // A failing accept (no descriptors left, say) must not spin; the loop goes on.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (answer_instance_connection(conn.fd()) == ListenerAnswer::Quit) {
            core::log_line("app", "an elevated copy asked this one to quit");
            std::_Exit(0);
        }
        if (raise_flag) raise_flag->store(true);
        if (repaint && *repaint) (*repaint)();
    }
}

}  // namespace app
