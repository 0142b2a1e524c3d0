// The single-instance listener and the copy that finds the port taken: who may make the holder
// quit, what only raises its window, and the port's reuse after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/instance.hpp"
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
    std::thread(single_instance_listener, std::move(*l), flag, repaint).detach();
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
            single_instance_listener(std::move(*l), std::make_shared<std::atomic<bool>>(false), nullptr);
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
            single_instance_listener(std::move(*l), std::make_shared<std::atomic<bool>>(false), nullptr);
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

// The copy the service starts never takes the port over; when the port is held it first makes the
// holder show its window and then waits out its 30 seconds (counted, not waited, here) before it
// gives way, so that the service does not start it again at once.
TEST(TakeInstancePort, TheServiceCopyWaitsThirtySecondsBeforeItGivesWay) {
    struct Case {
        const char* name;
        bool service, elevated;
        std::vector<std::chrono::milliseconds> pauses;
    };
    const std::vector<Case> cases = {
        {"service copy", true, false, {30s}},
        {"elevated service copy", true, true, {30s}},
        {"normal copy", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = free_port();
        auto l = bind_instance_listener(port);
        ASSERT_TRUE(l);
        std::atomic<bool> raised{false};
        std::thread holder([&] {
            auto conn = accept_one(*l);
            EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Raise);
            raised = true;
        });
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        std::vector<std::chrono::milliseconds> pauses;
        bool raised_before_pause = false;
        ClaimTimings timings;
        timings.sleep = [&](std::chrono::milliseconds d) {
            pauses.push_back(d);
            // The holder has seen the connection (and shows its window) before the pause.
            holder.join();
            raised_before_pause = raised;
        };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(take_instance_port(port, c.service, c.elevated, timings));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(pauses, c.pauses);
        if (!c.pauses.empty()) {
            EXPECT_TRUE(raised_before_pause);
        }
        if (holder.joinable()) holder.join();
        EXPECT_TRUE(raised);
        EXPECT_NE(testsupport::read_text(dir / "tavrune.log").find("this one gives way"), std::string::npos);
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
        platform::FileHandle holder(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&a), &len);
        const std::uint16_t port = ntohs(a.sin_port);

        ClaimTimings timings;
        int pauses = 0;
        timings.sleep = [&](std::chrono::milliseconds) {
            if (++pauses != 3) return;
            if (c.during == During::SocketGoes) holder = platform::FileHandle();
            if (c.during == During::CopyListens) {
                ASSERT_EQ(::listen(holder.fd(), 4), 0);
            }
        };
        const InstanceStart got = take_instance_port(port, false, false, timings);
        EXPECT_EQ(static_cast<bool>(got), c.start);
        EXPECT_EQ(got.listener.has_value(), c.listener);
        EXPECT_EQ(pauses, c.during == During::Nothing ? timings.bind_tries : 3);
        const std::string log = testsupport::read_text(dir / "tavrune.log");
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (c.during == During::CopyListens) {
            auto conn = accept_one(holder);
            EXPECT_EQ(answer_instance_connection(conn.fd()), ListenerAnswer::Raise) << "the copy shows its window";
        }
    }
}

TEST(TakeInstancePort, AFreePortIsBoundWithoutAPause) {
    const auto port = free_port();
    ClaimTimings timings;
    int pauses = 0;
    timings.sleep = [&](std::chrono::milliseconds) { ++pauses; };
    auto l = take_instance_port(port, true, false, timings);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l.listener);
    EXPECT_EQ(pauses, 0);
    EXPECT_FALSE(bind_instance_listener(port)) << "the port is this copy's now";
}

}  // namespace
