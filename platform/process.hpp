#pragma once
// Process-level stand-ins: the Windows session ID, the running executable, programs on PATH,
// detached children (explorer.exe / ShellExecute stand-ins) and opening a folder or address.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace platform {

// TAVRUNE_SESSION_ID as a decimal u32 when set and valid; else the display number of DISPLAY
// (":N", "host:N" or "host:N.S"); else 0.
std::uint32_t current_session_id();
// The same rule over given values (nullopt = variable unset), for tests.
std::uint32_t session_id_from(const std::optional<std::string>& session_env,
                              const std::optional<std::string>& display_env);

// The running executable's path (readlink of /proc/self/exe, without the " (deleted)" the kernel
// appends once the file was replaced); none when unreadable.
std::optional<std::filesystem::path> executable_path();

// The executable of the process whose socket listens on TCP `port` and takes connections to
// 127.0.0.1 (bound there, to every address, or to the IPv6 ones that include it): the stand-in
// for the system's table of listeners with their owning processes. None when no such socket is
// found or its process cannot be read (another user's, or gone meanwhile).
std::optional<std::filesystem::path> loopback_listener_program(std::uint16_t port);

// The absolute path of an executable regular file named `name` in the folders of PATH (or of the
// given list), first match wins; empty entries and relative folders are skipped. A name holding
// "/" is refused.
std::optional<std::filesystem::path> find_program(std::string_view name);
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_list);

// Starts `program` (an absolute path) with `args` (argv[1..]; argv[0] is the program path) in a
// new session, stdin/stdout/stderr on /dev/null, every other descriptor closed, default signal
// mask and dispositions. Does not wait for the child; a reaper thread collects its exit so no
// zombie stays (SIGCHLD is left alone). The error holds the start failure's text.
base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs `program` (an absolute path) with `args` to its end, stdout captured, stdin and stderr on
// /dev/null, every other descriptor closed. Blocks: call it off the GUI thread. A child ended by a
// signal counts as a failure.
struct ProgramRun {
    int exit_code = 0;
    std::string output;
};
base::Result<ProgramRun> run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// Opens a folder, file or web address with xdg-open (found on PATH), the text as its only argument,
// without waiting, as the desktop's user (desktop_user.hpp); with nobody at the desktop nothing is
// started. A text starting with "-" (it would read as an option) or holding no character is
// refused.
base::Status open_path(std::string_view path_or_address);

}  // namespace platform
