#pragma once
// The window's side of the updater: whether App::new starts it, and the start of a ready
// installer once nothing is in progress.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "core/update/update.hpp"

namespace app::updater {

// Only in service mode, and unless the machine value "updates" is exactly "off".
bool should_start_updater(bool service_mode, const std::optional<std::string>& updates_value);

// Reads the machine value "updates" and, when should_start_updater says so, spawns
// run_update_check with the server address and the cell on a strand of `rt`. True when started.
bool start_updater(const boost::asio::any_io_executor& rt, bool service_mode, std::string server_url,
                   core::update::SharedUpdateStatus cell);

// The text after the last ".", letter case ignored, is "msi"; a name whose only "." is its first
// character has no extension.
bool has_msi_extension(std::string_view file_name);

struct InstallerCommand {
    std::filesystem::path program;  // absolute
    std::vector<std::string> args;
    friend bool operator==(const InstallerCommand&, const InstallerCommand&) = default;
};

// An .msi through msiexec (found on PATH) with /i, the path, /qn, /norestart; anything else run
// itself with /VERYSILENT /SUPPRESSMSGBOXES /NORESTART.
base::Result<InstallerCommand> installer_command(const std::filesystem::path& installer);

// Starts a program detached; the default is platform::spawn_detached.
using Spawner = std::function<base::Status(const std::filesystem::path&, const std::vector<std::string>&)>;

// The frame's installer step: when the cell is usable, holds Ready and `busy` is false, the status
// becomes Installing at once and a detached thread hashes the installer again (a changed file is
// refused and never started: Failed "installer hash does not match") and starts it detached; then
// "installing {version}" is logged and the status stays Installing, or becomes Failed with the
// start error. True when the status left Ready.
bool launch_ready_installer(const core::update::SharedUpdateStatus& cell, bool busy, const Spawner& spawn = {});

}  // namespace app::updater
