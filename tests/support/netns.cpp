#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Before main, while the process has one thread: unshare moves only the calling thread.
bool enter_private_netns() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

const bool g_in_private_netns = enter_private_netns();

constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kTable = "tavrune_udp_block";

// Runs nft with `args` (no shell); true when it exited 0.
bool nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {kNft};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kNft, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool in_private_netns() { return g_in_private_netns; }

UdpBlock::UdpBlock() {
    if (!g_in_private_netns) {
        why_ = "not in a network namespace of its own (the tests need root)";
        return;
    }
    if (!std::filesystem::exists(kNft)) {
        why_ = "nft is not installed (Debian package nftables, scripts/deps)";
        return;
    }
    (void)nft({"delete", "table", "inet", kTable});
    ok_ = nft({"add", "table", "inet", kTable}) &&
          nft({"add", "chain", "inet", kTable, "out", "{ type filter hook output priority 0 ; }"}) &&
          nft({"add", "rule", "inet", kTable, "out", "meta", "l4proto", "udp", "drop"});
    if (!ok_) why_ = "nft could not add the rule";
}

UdpBlock::~UdpBlock() {
    if (ok_) (void)nft({"delete", "table", "inet", kTable});
}

}  // namespace testsupport
