#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace {

// The fixture every X11 test relies on: a private server that starts and reports its display.
TEST(XvfbServer, StartsAndReportsDisplay) {
    testsupport::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x.display().front(), ':');
}

// The displays of a test in a network namespace of its own (the binaries without UDP), each
// followed by a space; "skip" when it cannot have one.
std::string displays_in_private_netns(std::size_t count) {
    int fds[2];
    if (::pipe(fds) != 0) return "skip: no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "skip: no fork";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::unshare(CLONE_NEWNET) != 0) {
            out = "skip";
        } else {
            std::vector<std::unique_ptr<testsupport::XvfbServer>> servers;
            for (std::size_t i = 0; i < count; ++i) {
                servers.push_back(std::make_unique<testsupport::XvfbServer>(320, 240));
                out += servers.back()->display() + " ";
            }
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// A server started in another network namespace never takes the number of one running outside
// it: two servers of one number share the keymap file the server compiles, so their setxkbmap
// runs fail now and then.
TEST(XvfbServer, ANumberIsNotTakenAgainFromAnotherNetworkNamespace) {
    testsupport::XvfbServer outside(320, 240);
    ASSERT_TRUE(outside.ok());
    // Enough servers inside to pass the outside one's number, were numbers taken from the lowest.
    const int number = std::atoi(outside.display().c_str() + 1);
    const std::size_t count = static_cast<std::size_t>(std::clamp(number + 1, 1, 16));
    const std::string inside = displays_in_private_netns(count);
    if (inside.starts_with("skip")) GTEST_SKIP() << "no network namespace of our own";
    EXPECT_EQ(inside.find(outside.display() + " "), std::string::npos)
        << "outside " << outside.display() << ", inside " << inside;
    EXPECT_EQ(std::count(inside.begin(), inside.end(), ':'), static_cast<long>(count)) << inside;
}

}  // namespace
