// The single-instance listener and the copy that finds the port taken: who may make the holder
// quit, what only raises its window, and the port's reuse after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/instance.hpp"
#include "platform/process.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"

namespace {

using namespace app;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

platform::FileHandle connect_to(std::uint16_t port) {
    platform::FileHandle fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return platform::FileHandle();
    return fd;
}

// Blocks until the other side closes (or 3 s pass).
void wait_closed(int fd) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[16];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
}

platform::FileHandle accept_one(const platform::FileHandle& listener) {
    return platform::FileHandle(::accept(listener.fd(), nullptr, nullptr));
}

// Whether a socket of `uid` listens on 127.0.0.1:port.
bool listening_as(std::uint16_t port, uid_t uid) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    const std::string local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(in, line)) {
        char sl[32], loc[64], rem[64], st[8], q[40], t[40], r[16];
        unsigned long u = 0;
        if (std::sscanf(line.c_str(), "%31s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, q, t, r, &u) == 8 &&
            local == loc && std::string(st) == "0A" && u == uid) {
            return true;
        }
    }
    return false;
}

// Runs `body` in a child process as uid/gid 65534; returns its exit status.
template <class F>
int as_nobody(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The id a copy of the test's own key greets with.
const std::string kId = instance_id("0|/tmp/instance-test");

InstanceListener listener_for(platform::FileHandle socket, std::string id = kId) { return {std::move(socket), std::move(id)}; }

// A place on `port` with its lock file in `dir` (none when `dir` is empty); `program` none: no
// listener counts as an older copy.
InstancePlace place_on(std::uint16_t port, const std::filesystem::path& dir,
                       std::optional<std::filesystem::path> program = std::nullopt) {
    InstancePlace p;
    p.port = port;
    p.id = kId;
    if (!dir.empty()) p.lock_file = dir / ("instance-" + kId + ".lock");
    p.program = std::move(program);
    return p;
}

// A holder of the port run by the test: it greets each connection with `hello` (a copy's
// greeting, other bytes, or nothing) and notes how the listener's rule answers it.
class Holder {
public:
    Holder(platform::FileHandle listener, std::string hello) : listener_(std::move(listener)), hello_(std::move(hello)) {
        thread_ = std::thread([this] {
            for (;;) {
                platform::FileHandle conn(::accept(listener_.fd(), nullptr, nullptr));
                if (!conn.is_open()) return;  // shut down at the end
                if (!hello_.empty()) ::send(conn.fd(), hello_.data(), hello_.size(), MSG_NOSIGNAL);
                const ListenerAnswer a = answer_instance_connection(conn.fd());
                std::lock_guard lock(mutex_);
                answers_.push_back(a);
            }
        });
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    // The answers so far, once `count` connections were answered (or 10 s passed).
    std::vector<ListenerAnswer> answers(std::size_t count) {
        testsupport::eventually([&] {
            std::lock_guard lock(mutex_);
            return answers_.size() >= count;
        });
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    platform::FileHandle listener_;
    std::string hello_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<ListenerAnswer> answers_;
};

// A listener on a free loopback port that does not greet as a copy; the port is `port`.
platform::FileHandle foreign_listener(std::uint16_t& port) {
    platform::FileHandle fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.fd(), 8);
    socklen_t len = sizeof a;
    ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Pauses counted, not waited.
struct CountedPauses {
    std::vector<std::chrono::milliseconds> pauses;
    ClaimTimings timings() {
        ClaimTimings t;
        t.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        return t;
    }
};

TEST(InstanceListener, SecondBindRefusedRestartBindsAtOnce) {
    const auto port = free_port();
    auto first = bind_instance_listener(port);
    ASSERT_TRUE(first);
    EXPECT_FALSE(bind_instance_listener(port));  // a live listener keeps the port
    {
        auto client = connect_to(port);
        auto conn = accept_one(*first);
        conn.close();  // this side closes first: its end stays in TIME_WAIT
        wait_closed(client.fd());
    }
    first->close();
    EXPECT_TRUE(bind_instance_listener(port));
}

TEST(InstanceListener, QuitFromOwnUserWhileConnected) {
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    std::thread client([port] {
        auto c = connect_to(port);
        ::send(c.fd(), "QUIT\n", 5, 0);
        wait_closed(c.fd());
    });
    auto conn = accept_one(*l);
    EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Quit);
    conn.close();
    client.join();
}

TEST(InstanceListener, EverythingElseRaises) {
    struct Case {
        std::string bytes;
        bool close_after;
    };
    const std::vector<Case> cases = {
        {"QUIT", false}, {"QUIT\nX", false}, {"quit\n", false}, {"QUIT\r\n", false}, {"", true}, {"", false},
        {"PASS", false}, {"PASS\nX", false}, {"pass\n", false},
    };
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    for (const auto& c : cases) {
        std::thread client([&] {
            auto s = connect_to(port);
            if (!c.bytes.empty()) ::send(s.fd(), c.bytes.data(), c.bytes.size(), 0);
            if (!c.close_after) wait_closed(s.fd());
        });
        auto conn = accept_one(*l);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Raise) << c.bytes;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the 300 ms receive limit
        conn.close();
        client.join();
    }
}

TEST(InstanceListener, QuitFromAnIpv6SocketOfOwnUser) {
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    std::thread client([port] {
        platform::FileHandle c(::socket(AF_INET6, SOCK_STREAM, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        if (::connect(c.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        ::send(c.fd(), "QUIT\n", 5, 0);
        wait_closed(c.fd());
    });
    auto conn = accept_one(*l);
    // The peer's socket is listed among the IPv6 sockets, with mapped addresses.
    EXPECT_EQ(loopback_peer_uid(conn.fd()), ::geteuid());
    EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Quit);
    conn.close();
    client.join();
}

TEST(InstanceListener, QuitFromAPeerThatClosedAtOnceRaises) {
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    {
        auto c = connect_to(port);
        ::send(c.fd(), "QUIT\n", 5, 0);
    }  // closed before the listener looks: nobody left to vouch for it
    auto conn = accept_one(*l);
    EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Raise);
}

TEST(InstanceListener, QuitFromAnotherUserRaises) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    std::thread server([&] {
        auto conn = accept_one(*l);
        EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Raise);
    });
    const int status = as_nobody([port] {
        auto c = connect_to(port);
        if (!c.is_open()) return 2;
        ::send(c.fd(), "QUIT\n", 5, 0);
        wait_closed(c.fd());
        return 0;
    });
    server.join();
    EXPECT_EQ(status, 0);
}

TEST(InstanceListener, PeerTrust) {
    EXPECT_TRUE(quit_peer_trusted(1000, 1000));
    EXPECT_TRUE(quit_peer_trusted(0, 1000));
    EXPECT_FALSE(quit_peer_trusted(1001, 1000));
    EXPECT_FALSE(quit_peer_trusted(kNobody, 0));
}

TEST(InstanceListener, RaiseSetsFlagAndRepaints) {
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto repaints = std::make_shared<std::atomic<int>>(0);
    auto repaint = core::async::make_repaint([repaints] { ++*repaints; });
    // Runs for the rest of the test process, as in the program.
    std::thread(single_instance_listener, listener_for(std::move(*l)), flag, repaint).detach();
    for (int i = 0; i < 2; ++i) {
        auto c = connect_to(port);
        ASSERT_TRUE(c.is_open());
        wait_closed(c.fd());  // the listener closes after raising
    }
    for (int i = 0; i < 100 && *repaints < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(repaints->load(), 2);
}

TEST(InstanceListenerDeath, QuitLogsAndEndsTheProcess) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
    const auto port = free_port();
    EXPECT_EXIT(
        {
            auto l = bind_instance_listener(port);
            if (!l) std::_Exit(3);
            std::thread([port] { claim_instance(port, true, {1, 10ms, 2000ms}); }).detach();
            single_instance_listener(listener_for(std::move(*l)), std::make_shared<std::atomic<bool>>(false), nullptr);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(testsupport::read_text(dir / "tavrune.log").find("[app] an elevated copy asked this one to quit\n"),
              std::string::npos);
}

TEST(InstanceListenerDeath, ListenerOfAnotherUserTakesRootsQuit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
    const auto port = free_port();
    std::optional<platform::FileHandle> taken;
    bool other_listened = false;
    std::thread root_copy([&] {
        // The other user's copy starts in a child of its own, late on a busy machine.
        other_listened = testsupport::eventually([&] { return listening_as(port, kNobody); },
                                                 tools::demo::scaled(std::chrono::seconds(60)), 10ms);
        if (other_listened) taken = claim_instance(port, true, {40, 50ms, 2000ms});
    });
    EXPECT_EXIT(
        {
            if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::_Exit(4);
            auto l = bind_instance_listener(port);
            if (!l) std::_Exit(3);
            single_instance_listener(listener_for(std::move(*l)), std::make_shared<std::atomic<bool>>(false), nullptr);
        },
        ::testing::ExitedWithCode(0), "");
    root_copy.join();
    ASSERT_TRUE(other_listened) << "the other user's copy never listened on port " << port;
    EXPECT_TRUE(taken);  // the freed port is ours
    EXPECT_NE(testsupport::read_text(dir / "tavrune.log").find("asked this one to quit"), std::string::npos);
}

TEST(ClaimInstance, GivingWayBindsNothing) {
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    std::thread holder([&] {
        auto conn = accept_one(*l);
        EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Raise);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(claim_instance(port, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    holder.join();
}

TEST(ClaimInstance, TakingOverGivesUpAfterItsTries) {
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    std::thread holder([&] {
        auto conn = accept_one(*l);
        EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Quit);
        // This holder stays: the copy that asked keeps trying and then gives way.
    });
    EXPECT_FALSE(claim_instance(port, true, {3, 10ms, 100ms}));
    holder.join();
}

// A copy of this session and folder on the port (it greets with the copy's id) is given way to:
// a normal copy makes it show its window, an elevated one asks it to quit and, as this holder
// stays, gives way after its tries; the copy the service starts never takes over, leaves the holder
// as it is, and waits out its 30 seconds (counted, not waited, here) so that the service does not
// start it again at once.
TEST(TakeInstancePort, ACopyOnThePortIsGivenWay) {
    struct Case {
        const char* name;
        bool service, elevated;
        ListenerAnswer holder;
        std::vector<std::chrono::milliseconds> pauses;
    };
    const std::vector<std::chrono::milliseconds> tries(40, 200ms);
    const std::vector<Case> cases = {
        {"normal copy", false, false, ListenerAnswer::Raise, {}},
        {"elevated copy", false, true, ListenerAnswer::Quit, tries},
        {"service copy", true, false, ListenerAnswer::Stay, {30s}},
        {"elevated service copy", true, true, ListenerAnswer::Stay, {30s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = free_port();
        auto l = bind_instance_listener(port);
        ASSERT_TRUE(l);
        Holder holder(std::move(*l), instance_greeting(kId));
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        CountedPauses counted;
        auto timings = counted.timings();
        timings.quit_linger = 100ms;
        EXPECT_FALSE(take_instance_port(place_on(port, dir.path()), c.service, c.elevated, timings));
        EXPECT_EQ(counted.pauses, c.pauses);
        EXPECT_EQ(holder.answers(1), std::vector<ListenerAnswer>{c.holder});
        EXPECT_NE(testsupport::read_text(dir / "tavrune.log").find("this one gives way"), std::string::npos);
    }
}

// Whatever else holds the port, a listener that does not greet with this copy's id is no copy of
// this session and folder: the copy runs without the port and says why, at once or after the
// greeting's wait. A copy of another session or folder (the ports of two keys can be the same) is
// left as it is. Only a listener that does not greet at all but runs this very program is an older
// copy, and it is given way to.
TEST(TakeInstancePort, AListenerThatIsNoCopyOfThisOneDoesNotStopIt) {
    struct Case {
        const char* name;
        std::string hello;
        bool this_program;  // the listener runs what the copy takes for its own program
        bool start;
        std::optional<ListenerAnswer> holder;  // how a copy's listener would take the connection
        const char* log;
    };
    const std::vector<Case> cases = {
        {"silent", "", false, true, std::nullopt, "held by a program that does not answer as a copy of this one"},
        {"answers garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", false, true, std::nullopt,
         "held by a program that does not answer as a copy of this one"},
        {"a greeting cut short", "TAVRUNE-REMOTE 0123", false, true, std::nullopt, "does not answer as a copy"},
        {"a greeting in capitals", "TAVRUNE-REMOTE " + std::string(16, 'A') + "\n", false, true, std::nullopt,
         "does not answer as a copy"},
        {"a copy of another folder", instance_greeting(instance_id("0|/elsewhere")), false, true, ListenerAnswer::Stay,
         "held by a copy of another session or configuration folder"},
        {"garbage from this program", "x\n", true, true, std::nullopt, "does not answer as a copy"},
        {"an older copy: silent, this program", "", true, false, ListenerAnswer::Raise, "this one gives way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        Holder holder(foreign_listener(port), c.hello);
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        // The holder runs in this test's process: its program is the test's.
        const auto program = c.this_program ? platform::executable_path() : std::filesystem::path("/nonexistent/tavrune-remote");
        CountedPauses counted;
        auto timings = counted.timings();
        timings.greeting_wait = 500ms;  // the silent holders are silent however long one waits
        const InstanceStart got = take_instance_port(place_on(port, dir.path(), program), false, false, timings);
        EXPECT_EQ(static_cast<bool>(got), c.start);
        EXPECT_FALSE(got.listener);
        EXPECT_EQ(got.lock.has_value(), c.start) << "a copy that runs keeps its lock";
        EXPECT_TRUE(counted.pauses.empty());
        const std::string log = testsupport::read_text(dir / "tavrune.log");
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (c.holder) {
            EXPECT_EQ(holder.answers(1), std::vector<ListenerAnswer>{*c.holder});
        }
    }
}

// A port taken by a socket that does not listen (a connection's own end among the system's
// ephemeral ports) holds no copy: the copy waits as long as a take-over would, then starts without
// the port instead of ending unseen; a copy that starts listening meanwhile is given way to.
TEST(TakeInstancePort, APortHeldByASocketThatDoesNotListenIsNoCopy) {
    enum class During { Nothing, SocketGoes, CopyListens };
    struct Case {
        const char* name;
        During during;
        bool start, listener;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"held all along", During::Nothing, true, false, "no copy of this program"},
        {"the socket goes away", During::SocketGoes, true, true, nullptr},
        {"a copy starts listening", During::CopyListens, false, false, "this one gives way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        // Bound without SO_REUSEADDR and not listening, as a connecting socket's end is.
        platform::FileHandle socket(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a), &len);
        const std::uint16_t port = ntohs(a.sin_port);

        std::optional<Holder> copy;
        ClaimTimings timings;
        int pauses = 0;
        timings.sleep = [&](std::chrono::milliseconds) {
            if (++pauses != 3) return;
            if (c.during == During::SocketGoes) socket = platform::FileHandle();
            if (c.during == During::CopyListens) {
                ASSERT_EQ(::listen(socket.fd(), 4), 0);
                copy.emplace(std::move(socket), instance_greeting(kId));
            }
        };
        const InstanceStart got = take_instance_port(place_on(port, dir.path()), false, false, timings);
        EXPECT_EQ(static_cast<bool>(got), c.start);
        EXPECT_EQ(got.listener.has_value(), c.listener);
        EXPECT_EQ(pauses, c.during == During::Nothing ? timings.bind_tries : 3);
        const std::string log = testsupport::read_text(dir / "tavrune.log");
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (copy) {
            EXPECT_EQ(copy->answers(1), std::vector<ListenerAnswer>{ListenerAnswer::Raise}) << "the copy shows its window";
        }
    }
}

TEST(TakeInstancePort, AFreePortIsBoundWithoutAPause) {
    const auto port = free_port();
    testsupport::TempDir dir;
    CountedPauses counted;
    auto l = take_instance_port(place_on(port, dir.path()), true, false, counted.timings());
    ASSERT_TRUE(l);
    ASSERT_TRUE(l.listener);
    EXPECT_EQ(l.listener->id, kId);
    EXPECT_TRUE(l.lock);
    EXPECT_TRUE(counted.pauses.empty());
    EXPECT_FALSE(bind_instance_listener(port)) << "the port is this copy's now";
}

// The user's copy is running; a second start by the user shows its window, a pass of the service
// (a copy started with "--service") gives way without doing so, however it finds the user's copy
// (by its lock, or without a lock file only by its greeting).
TEST(TakeInstancePort, AServicePassDoesNotRaiseTheOtherWindow) {
    for (const bool lock_file : {true, false}) {
        SCOPED_TRACE(lock_file ? "with the lock file" : "without a lock file");
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        const auto place = place_on(free_port(), lock_file ? dir.path() : std::filesystem::path());
        CountedPauses counted;
        InstanceStart first = take_instance_port(place, false, false, counted.timings());
        ASSERT_TRUE(first.listener);
        auto raises = std::make_shared<std::atomic<int>>(0);
        // Runs for the rest of the test process, as in the program.
        std::thread(single_instance_listener, std::move(*first.listener), nullptr,
                    core::async::make_repaint([raises] { ++*raises; }))
            .detach();

        EXPECT_FALSE(take_instance_port(place, false, false, counted.timings())) << "the user starts it again";
        EXPECT_FALSE(take_instance_port(place, true, false, counted.timings())) << "the service's pass";
        EXPECT_FALSE(take_instance_port(place, true, false, counted.timings())) << "its next pass";
        EXPECT_FALSE(take_instance_port(place, false, false, counted.timings())) << "the user once more";
        // The listener takes one connection after the other: once it greets a new one, it has
        // answered every one before.
        auto probe = connect_to(place.port);
        ASSERT_TRUE(probe.is_open());
        const HolderAnswer hello = read_greeting(probe.fd(), tools::demo::scaled(10s));
        ASSERT_TRUE(std::holds_alternative<Greeted>(hello));
        ::send(probe.fd(), "PASS\n", 5, MSG_NOSIGNAL);
        EXPECT_EQ(raises->load(), 2) << "only the user's starts show the window";
        EXPECT_EQ(counted.pauses, (std::vector<std::chrono::milliseconds>{30s, 30s})) << "each pass waits its 30 seconds";
    }
}

// A copy that could not take the port (another program holds it) runs without it, and the copies
// after it of the same session and folder still give way to it, through its lock: at once when the
// port's holder answers, after as long as a take-over waits when nothing answers there; the
// service's copy waits its 30 seconds. Once it has ended, the next copy runs.
TEST(TakeInstancePort, ACopyWithoutThePortIsStillFoundByItsLock) {
    enum class Port { Garbage, Silent, NotListening };
    struct Case {
        const char* name;
        Port port;
        bool service, elevated;
        std::size_t pauses;
    };
    const std::vector<Case> cases = {
        {"garbage on the port", Port::Garbage, false, false, 0},
        {"a silent listener on the port", Port::Silent, false, false, 0},
        {"a socket that does not listen", Port::NotListening, false, false, 40},
        {"elevated, garbage on the port", Port::Garbage, false, true, 0},
        {"the service's copy", Port::Garbage, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        std::uint16_t port = 0;
        std::optional<Holder> foreign;
        platform::FileHandle not_listening;
        if (c.port == Port::NotListening) {
            not_listening = platform::FileHandle(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(not_listening.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t len = sizeof a;
            ::getsockname(not_listening.fd(), reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        } else {
            foreign.emplace(foreign_listener(port), c.port == Port::Garbage ? "garbage\n" : "");
        }
        const auto place = place_on(port, dir.path());
        CountedPauses first_pauses;
        auto timings = first_pauses.timings();
        timings.greeting_wait = 300ms;  // silent however long one waits
        std::optional<InstanceStart> first = take_instance_port(place, false, false, timings);
        ASSERT_TRUE(*first);
        ASSERT_FALSE(first->listener);
        ASSERT_TRUE(first->lock);

        CountedPauses later;
        auto later_timings = later.timings();
        later_timings.greeting_wait = 300ms;
        EXPECT_FALSE(take_instance_port(place, c.service, c.elevated, later_timings));
        EXPECT_EQ(later.pauses.size(), c.pauses);
        if (c.service) {
            EXPECT_EQ(later.pauses, std::vector<std::chrono::milliseconds>{30s});
        }
        EXPECT_NE(testsupport::read_text(dir / "tavrune.log").find("a copy of this session and configuration folder runs"),
                  std::string::npos);

        first.reset();  // that copy has ended
        CountedPauses next;
        auto next_timings = next.timings();
        next_timings.greeting_wait = 300ms;
        EXPECT_TRUE(take_instance_port(place, false, false, next_timings));
    }
}

// A copy that finds the lock held while nothing answers on the port waits: when the copy that held
// it ends meanwhile (an elevated restart starts while the old copy closes), it takes the lock and
// the port.
TEST(TakeInstancePort, ALockFreedWhileWaitingIsTaken) {
    testsupport::TempDir dir;
    const auto place = place_on(free_port(), dir.path());
    auto held = platform::try_lock_file(place.lock_file);
    ASSERT_TRUE(std::holds_alternative<platform::FileLocked>(held));
    ClaimTimings timings;
    int pauses = 0;
    timings.sleep = [&](std::chrono::milliseconds) {
        if (++pauses == 5) held = platform::FileLockHeld{};  // drops the lock's handle
    };
    const InstanceStart got = take_instance_port(place, false, true, timings);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got.listener);
    EXPECT_TRUE(got.lock);
    EXPECT_EQ(pauses, 5);
}

// The listener greets first and leaves the holder as it is on "PASS\n".
TEST(InstanceListener, GreetsAndStaysOnAPass) {
    const auto port = free_port();
    auto l = bind_instance_listener(port);
    ASSERT_TRUE(l);
    auto raises = std::make_shared<std::atomic<int>>(0);
    std::thread(single_instance_listener, listener_for(std::move(*l)), nullptr,
                core::async::make_repaint([raises] { ++*raises; }))
        .detach();
    for (const std::string message : {"PASS\n", "PASS", "", "PASS\n"}) {
        auto c = connect_to(port);
        ASSERT_TRUE(c.is_open());
        const HolderAnswer hello = read_greeting(c.fd(), tools::demo::scaled(10s));
        ASSERT_TRUE(std::holds_alternative<Greeted>(hello));
        EXPECT_EQ(std::get<Greeted>(hello).id, kId);
        if (!message.empty()) ::send(c.fd(), message.data(), message.size(), MSG_NOSIGNAL);
        wait_closed(c.fd());
    }
    // The last connection was answered before the listener closed it.
    EXPECT_EQ(raises->load(), 2) << "\"PASS\" without its line feed, and nothing, raise";
}

TEST(InstanceId, WholeHashInHexAndTheGreeting) {
    EXPECT_EQ(instance_id("0|"), "07fc4c07b4bd7a89");  // its port is 59465
    EXPECT_EQ(instance_id(""), "cbf29ce484222325");
    EXPECT_EQ(instance_greeting("cbf29ce484222325"), "TAVRUNE-REMOTE cbf29ce484222325\n");
    const auto place = instance_place("1|/tmp/cfg", "/tmp/cfg", std::filesystem::path("/opt/t/tavrune-remote"));
    EXPECT_EQ(place.port, instance_port("1|/tmp/cfg"));
    EXPECT_EQ(place.lock_file, std::filesystem::path("/tmp/cfg") / ("instance-" + instance_id("1|/tmp/cfg") + ".lock"));
}

}  // namespace
