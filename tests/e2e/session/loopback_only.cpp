/*
 * Finds a process's sockets bound beyond loopback by joining two views in /proc. The fd links give
 * the inode numbers of its sockets, and the kernel's TCP and UDP tables give a local address for
 * each inode. Rows whose inode the process holds have their hex address decoded, tested and, when
 * not loopback, turned into text.
 */
#include "tests/e2e/session/loopback_only.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "tests/support/netns.hpp"

namespace e2e {

namespace {

// A link reads like "socket:[48213]": the 8 skips "socket:[" and the end stops before "]", leaving
// 48213. If the fd directory can't be opened, the set is empty and no table row will match.
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (link_ec || !target.starts_with("socket:[")) continue;
        unsigned long inode = 0;
        std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode);
        out.insert(inode);
    }
    return out;
}

// The kernel writes each 32-bit word of the address in host order.
std::optional<std::array<unsigned char, 16>> address_bytes(std::string_view hex, std::size_t& length) {
    std::array<unsigned char, 16> out{};
    length = hex.size() / 2;
    // Eight hex digits make a 4-byte IPv4 address and 32 a 16-byte IPv6 one; refusing other
    // lengths keeps the copies below inside `out`.
    if ((length != 4 && length != 16) || hex.size() % 8 != 0) return std::nullopt;
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        std::uint32_t v = 0;
        const auto part = hex.substr(word * 8, 8);
        if (std::from_chars(part.data(), part.data() + 8, v, 16).ec != std::errc{}) return std::nullopt;
        std::memcpy(out.data() + word * 4, &v, 4);
    }
    return out;
}

bool is_loopback(const std::array<unsigned char, 16>& a, std::size_t length) {
    if (length == 4) return a[0] == 127;
    static constexpr std::array<unsigned char, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a == kOne) return true;
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xFF &&
                        a[11] == 0xFF;
    return mapped && a[12] == 127;
}

std::string address_text(const std::array<unsigned char, 16>& a, std::size_t length, unsigned port) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(length == 4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
    return length == 4 ? fmt::format("{}:{}", buf, port) : fmt::format("[{}]:{}", buf, port);
}

}  // namespace

bool in_loopback_namespace() { return testsupport::in_private_netns(); }

std::vector<std::string> non_loopback_sockets(pid_t pid) {
    const auto inodes = socket_inodes(pid);
    std::vector<std::string> out;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
            // The table covers the process's whole network namespace, so other processes' rows are
            // dropped here.
            if (!inodes.contains(inode)) continue;
            const auto colon = local.find(':');
            if (colon == std::string::npos) continue;
            std::size_t length = 0;
            auto bytes = address_bytes(std::string_view(local).substr(0, colon), length);
            unsigned port = 0;
            std::from_chars(local.data() + colon + 1, local.data() + local.size(), port, 16);
            // An undecodable address is reported rather than taken for loopback.
            if (!bytes) {
                out.push_back(fmt::format("{} {} (unreadable)", table, local));
            } else if (!is_loopback(*bytes, length)) {
                out.push_back(fmt::format("{} {}", std::string_view(table).substr(0, 3), address_text(*bytes, length, port)));
            }
        }
    }
    return out;
}

}  // namespace e2e
