#pragma once
// The small rules of the event pump that need no window: the device name offered when this
// device is linked to an account, the transfer status texts, the log text of a session's end, the
// test credential line and the decision when a staged installer may start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/host_events.hpp"

namespace app {

// Reads an environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// COMPUTERNAME, else HOSTNAME (each only when not blank; used untrimmed), else the trimmed content
// of the host name file when not blank, else "Bu cihaz". An unreadable file counts as blank.
std::string device_name(const EnvReader& env, const std::filesystem::path& hostname_file);
// The same over the process environment and "/etc/hostname".
std::string device_name();

// "Gönderiliyor {name} · %{percent}"; a total of 0 counts as 100 percent.
std::string sending_status_text(std::string_view name, std::uint64_t sent, std::uint64_t total);

// "Gönderildi" when ok, else "Gönderilemedi: {msg}".
std::string sent_status_text(std::string_view msg, bool ok);

// Why a host session ended, for the log: "bye {reason}", "ended here or by a bye without a
// reason", or the text.
std::string host_end_text(const core::host::SessionEndReason& reason);

// "CRED {device_id} {password}\n".
std::string cred_line(std::string_view device_id, std::string_view password);

// Writes the line to standard output in one write and flushes it (stdout is a block-buffered pipe
// under a test driver, so the line would otherwise wait for the buffer to fill).
void print_cred_line(std::string_view device_id, std::string_view password);

}  // namespace app
