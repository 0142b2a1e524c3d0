#include "app/instance.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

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

namespace {

std::uint64_t fnv1a64(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : key) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

constexpr std::string_view kGreetingStart = "TAVRUNE-REMOTE ";
constexpr std::size_t kIdDigits = 16;
constexpr std::size_t kGreetingSize = kGreetingStart.size() + kIdDigits + 1;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `got` is the start of a greeting (or a whole one).
bool greeting_so_far(std::string_view got) {
    if (got.size() > kGreetingSize) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const char c = got[i];
        if (i < kGreetingStart.size()) {
            if (c != kGreetingStart[i]) return false;
        } else if (i + 1 < kGreetingSize) {
            if (!lower_hex(c)) return false;
        } else if (c != '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::uint16_t instance_port(std::string_view key) { return static_cast<std::uint16_t>(40000 + fnv1a64(key) % 20000); }

std::string instance_id(std::string_view key) { return fmt::format("{:016x}", fnv1a64(key)); }

std::string instance_greeting(std::string_view id) { return fmt::format("{}{}\n", kGreetingStart, id); }

InstancePlace instance_place(std::string_view key, const std::filesystem::path& config_folder,
                             std::optional<std::filesystem::path> program) {
    InstancePlace place;
    place.port = instance_port(key);
    place.id = instance_id(key);
    place.lock_file = config_folder / fmt::format("instance-{}.lock", place.id);
    place.program = std::move(program);
    return place;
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

HolderAnswer read_greeting(int connection, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string got;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return NoGreeting{!got.empty()};
        pollfd p{connection, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return NoGreeting{!got.empty()};
        char buf[kGreetingSize];
        const ssize_t n = ::recv(connection, buf, kGreetingSize - got.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return NoGreeting{!got.empty()};
        got.append(buf, static_cast<std::size_t>(n));
        if (!greeting_so_far(got)) return NoGreeting{true};
        if (got.size() == kGreetingSize) return Greeted{got.substr(kGreetingStart.size(), kIdDigits)};
    }
}

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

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

// The lock file as this copy found it: its own now, held by another copy, or not usable at all
// (then only the port tells the copies apart).
struct LockMine {
    platform::FileHandle handle;
};
struct LockHeld {};
struct LockNone {};
using LockState = std::variant<LockMine, LockHeld, LockNone>;

LockState take_lock(const InstancePlace& place) {
    if (place.lock_file.empty()) return LockNone{};
    platform::FileLockResult result = platform::try_lock_file(place.lock_file);
    return std::visit(Overloaded{
                          [](platform::FileLocked& l) -> LockState { return LockMine{std::move(l.handle)}; },
                          [](platform::FileLockHeld&) -> LockState { return LockHeld{}; },
                          [&](std::error_code& ec) -> LockState {
                              core::log_line("app", fmt::format("instance lock {} cannot be used ({}); only the instance "
                                                                "port shows this copy to others",
                                                                place.lock_file.string(), ec.message()));
                              return LockNone{};
                          },
                      },
                      result);
}

// Tries once more for a lock another copy held; false while it still does.
bool settle_lock(LockState& lock, const InstancePlace& place) {
    if (std::holds_alternative<LockHeld>(lock)) lock = take_lock(place);
    return !std::holds_alternative<LockHeld>(lock);
}

std::optional<platform::FileHandle> lock_handle(LockState& lock) {
    if (auto* mine = std::get_if<LockMine>(&lock)) return std::move(mine->handle);
    return std::nullopt;
}

struct Claim {
    const InstancePlace& place;
    bool service_mode;
    bool elevated;
    const ClaimTimings& timings;
    bool may_take_over() const { return !service_mode && elevated; }
};

InstanceStart start_with(const Claim& c, std::optional<platform::FileHandle> socket, LockState lock) {
    InstanceStart s;
    s.start = true;
    if (socket) s.listener = InstanceListener{std::move(*socket), c.place.id};
    s.lock = lock_handle(lock);
    return s;
}

InstanceStart run_without_port(const Claim& c, LockState lock, std::string_view why) {
    core::log_line("app", fmt::format("instance port {} is held by {}; this copy runs without it", c.place.port, why));
    return start_with(c, std::nullopt, std::move(lock));
}

InstanceStart give_way(const Claim& c, std::string_view to) {
    core::log_line("app", fmt::format("{}; this one gives way", to));
    if (c.service_mode) c.timings.sleep(c.timings.service_give_way_pause);
    return {};
}

std::string holds_port(const Claim& c) { return fmt::format("another copy holds instance port {}", c.place.port); }

// The rule toward a copy of this session and folder on the port: a copy that may take over asks
// it to quit and takes the port (and the lock) once they are free; one the service started leaves
// it as it is; any other makes it show its window by closing at once.
InstanceStart follow_copy(const Claim& c, platform::FileHandle conn, LockState lock) {
    if (!c.may_take_over()) {
        if (c.service_mode) send_all(conn.fd(), kPassMessage);
        conn.close();
        return give_way(c, holds_port(c));
    }
    if (send_all(conn.fd(), kQuitMessage)) wait_for_close(conn.fd(), c.timings.quit_linger);
    conn.close();
    for (int i = 0; i < c.timings.bind_tries; ++i) {
        c.timings.sleep(c.timings.bind_pause);
        if (!settle_lock(lock, c.place)) continue;
        if (auto l = bind_instance_listener(c.place.port)) return start_with(c, std::move(l), std::move(lock));
    }
    return give_way(c, holds_port(c));
}

// An older copy of this program answers nothing: it raised its window when this copy's connection
// said nothing, and it is asked to quit on a connection of its own, as copies always were.
InstanceStart follow_older_copy(const Claim& c, LockState lock) {
    if (c.may_take_over()) {
        if (auto l = claim_from_holder(connect_to_holder(c.place.port), c.place.port, true, c.timings)) {
            return start_with(c, std::move(l), std::move(lock));
        }
    }
    return give_way(c, holds_port(c) + " (a copy that does not greet)");
}

// The port is taken while no copy holds the lock (or there is none): only a greeting with this
// copy's id, or an older copy of this program, makes it give way.
InstanceStart meet_port_holder(const Claim& c, LockState lock) {
    // A socket that does not listen (most likely the local end of some program's connection, the
    // port lying among the system's ephemeral ones) is waited out for as long as a take-over
    // waits; a copy that is starting at the same moment shows itself by listening meanwhile.
    std::optional<platform::FileHandle> conn = connect_to_holder(c.place.port);
    for (int i = 0; !conn && i < c.timings.bind_tries; ++i) {
        c.timings.sleep(c.timings.bind_pause);
        if (auto l = bind_instance_listener(c.place.port)) return start_with(c, std::move(l), std::move(lock));
        conn = connect_to_holder(c.place.port);
    }
    if (!conn) return run_without_port(c, std::move(lock), "a socket that is no copy of this program");
    return std::visit(
        Overloaded{
            [&](const Greeted& g) {
                if (g.id == c.place.id) return follow_copy(c, std::move(*conn), std::move(lock));
                send_all(conn->fd(), kPassMessage);
                return run_without_port(c, std::move(lock), "a copy of another session or configuration folder");
            },
            [&](const NoGreeting& n) {
                conn.reset();
                if (!n.garbage && c.place.program && platform::loopback_listener_program(c.place.port) == c.place.program) {
                    return follow_older_copy(c, std::move(lock));
                }
                return run_without_port(c, std::move(lock), "a program that does not answer as a copy of this one");
            },
        },
        read_greeting(conn->fd(), c.timings.greeting_wait));
}

InstanceStart claim_port(const Claim& c, LockState lock) {
    if (auto l = bind_instance_listener(c.place.port)) return start_with(c, std::move(l), std::move(lock));
    return meet_port_holder(c, std::move(lock));
}

// Another copy of this session and folder holds the lock. A copy the service started gives way
// without a word. Any other speaks to it on the port when it is there; when something else holds
// the port, or nothing does, the lock holder runs without it and is given way to all the same,
// after as long as a take-over waits (a copy that is ending frees the lock meanwhile).
InstanceStart give_way_to_lock_holder(const Claim& c) {
    const std::string runs = "a copy of this session and configuration folder runs";
    if (c.service_mode) return give_way(c, runs);
    LockState lock = LockHeld{};
    for (int i = 0;; ++i) {
        if (auto conn = connect_to_holder(c.place.port)) {
            const HolderAnswer answer = read_greeting(conn->fd(), c.timings.greeting_wait);
            if (const auto* g = std::get_if<Greeted>(&answer); g && g->id == c.place.id) {
                return follow_copy(c, std::move(*conn), std::move(lock));
            }
            if (std::holds_alternative<Greeted>(answer)) send_all(conn->fd(), kPassMessage);
            break;
        }
        if (i == c.timings.bind_tries) break;
        c.timings.sleep(c.timings.bind_pause);
        if (!settle_lock(lock, c.place)) continue;
        return claim_port(c, std::move(lock));
    }
    return give_way(c, runs + " without instance port " + std::to_string(c.place.port));
}

}  // namespace

std::optional<platform::FileHandle> claim_instance(std::uint16_t port, bool may_take_over, const ClaimTimings& timings) {
    return claim_from_holder(connect_to_holder(port), port, may_take_over, timings);
}

InstanceStart take_instance_port(const InstancePlace& place, bool service_mode, bool elevated,
                                 const ClaimTimings& timings) {
    const Claim c{place, service_mode, elevated, timings};
    LockState lock = take_lock(place);
    if (std::holds_alternative<LockHeld>(lock)) return give_way_to_lock_holder(c);
    return claim_port(c, std::move(lock));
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
    if (n != static_cast<ssize_t>(kQuitMessage.size())) return ListenerAnswer::Raise;
    const std::string_view got(buf, 5);
    if (got == kPassMessage) return ListenerAnswer::Stay;
    if (got != kQuitMessage) return ListenerAnswer::Raise;
    const auto peer = loopback_peer_uid(connection);
    if (!peer || !quit_peer_trusted(*peer, ::geteuid())) return ListenerAnswer::Raise;
    return ListenerAnswer::Quit;
}

void single_instance_listener(InstanceListener listener, std::shared_ptr<std::atomic<bool>> raise_flag,
                              core::async::Repaint repaint) {
    const std::string greeting = instance_greeting(listener.id);
    for (;;) {
        platform::FileHandle conn(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.is_open()) {
            // A failing accept (no descriptors left, say) must not spin; the loop goes on.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Who holds the port, before anything else; it fits the empty send buffer, and a peer that
        // is gone already is no matter.
        (void)::send(conn.fd(), greeting.data(), greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        switch (answer_instance_connection(conn.fd())) {
        case ListenerAnswer::Quit:
            core::log_line("app", "an elevated copy asked this one to quit");
            std::_Exit(0);
        case ListenerAnswer::Stay:
            break;
        case ListenerAnswer::Raise:
            if (raise_flag) raise_flag->store(true);
            if (repaint && *repaint) (*repaint)();
            break;
        }
    }
}

}  // namespace app
