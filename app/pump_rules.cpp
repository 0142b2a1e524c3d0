/*
 * Turns small pieces of application state into short texts: a device name, transfer status lines,
 * a session's end for the log and a credential line. Most functions only build and return a
 * string. The name lookup reads the environment and a file, and the credential printer writes
 * straight to the descriptor of standard output.
 */
#include "app/pump_rules.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <variant>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/small_file.hpp"
#include "base/utf8.hpp"
#include "core/net/signal_msg.hpp"

namespace app {

namespace {

// A host name is short; a device node or a huge file in its place counts as no name.
constexpr std::size_t kHostNameFileLimit = 4096;

}  // namespace

std::string device_name(const EnvReader& env, const std::filesystem::path& hostname_file) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        if (auto v = env(name); v && !base::trim_white_space(*v).empty()) return *v;
    }
    // The result is tested at two levels, so a failed read and a missing text both end at the
    // fixed name.
    if (auto text = base::read_small_file(hostname_file, kHostNameFileLimit); text && *text) {
        const auto t = base::trim_white_space(**text);
        if (!t.empty()) return std::string(t);
    }
    return "Bu cihaz";
}

std::string device_name() {
    return device_name([](const char* n) { return base::env_var(n); }, "/etc/hostname");
}

// The percentage rounds down, 999 of 1000 giving 99, and is not capped: 250 of 200 gives 125.
std::string sending_status_text(std::string_view name, std::uint64_t sent, std::uint64_t total) {
    // Widened so that a huge `sent` cannot wrap before the division.
    const auto percent = total == 0 ? std::uint64_t{100}
                                    : static_cast<std::uint64_t>(static_cast<unsigned __int128>(sent) * 100 / total);
    return fmt::format("Gönderiliyor {} · %{}", name, percent);
}

std::string sent_status_text(std::string_view msg, bool ok) {
    if (ok) return "Gönderildi";
    return fmt::format("Gönderilemedi: {}", msg);
}

std::string host_end_text(const core::host::SessionEndReason& reason) {
    namespace end = core::host::end;
    if (const auto* bye = std::get_if<end::Bye>(&reason)) return fmt::format("bye {}", core::net::wire_value(bye->reason));
    if (const auto* text = std::get_if<end::Text>(&reason)) return text->text;
    return "ended here or by a bye without a reason";
}

std::string cred_line(std::string_view device_id, std::string_view password) {
    return fmt::format("CRED {} {}\n", device_id, password);
}

void print_cred_line(std::string_view device_id, std::string_view password) {
    const std::string line = cred_line(device_id, password);
    // Text still in the stdio buffer must go out first, because write() below bypasses that buffer
    // and would overtake it.
    std::fflush(stdout);
    std::string_view rest = line;
    while (!rest.empty()) {
        // write() may accept only part of the line, so the loop sends the remainder. An
        // interrupted call is repeated; another error drops the rest silently.
        const auto n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace app
