// The window's side of the updater.
#include "app/updater/updater.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "core/helpers.hpp"
#include "platform/machine_settings.hpp"
#include "platform/process.hpp"

namespace app::updater {

namespace asio = boost::asio;
using core::update::UpdateStatus;

bool should_start_updater(bool service_mode, const std::optional<std::string>& updates_value) {
    // A missing value leaves the updater on, and so does another spelling: the comparison is
    // exact, so "OFF" or an empty string does not switch it off.
    return service_mode && !(updates_value && *updates_value == "off");
}

bool start_updater(const asio::any_io_executor& rt, bool service_mode, std::string server_url,
                   core::update::SharedUpdateStatus cell) {
    // An empty executor or a null cell is refused before the machine setting is read.
    if (!rt || !cell) return false;
    if (!should_start_updater(service_mode, platform::read_machine_string("updates"))) return false;
    asio::co_spawn(asio::make_strand(rt), core::update::run_update_check(std::move(server_url), std::move(cell)),
                   [](std::exception_ptr e) {
                       // Whatever escapes the coroutine arrives here as an exception pointer; it
                       // is logged and goes no further.
                       if (e) core::log_line(core::update::kLogTarget, "the update check ended unexpectedly");
                   });
    return true;
}

bool has_msi_extension(std::string_view file_name) {
    // For "setup.MSI" the last dot is at 5 and "MSI" matches once lowered. ".msi" has its dot at 0
    // and does not count, and "a.msi.exe" is judged by "exe".
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = file_name.substr(dot + 1);
    if (ext.size() != 3) return false;
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(ext[0]) == 'm' && lower(ext[1]) == 's' && lower(ext[2]) == 'i';
}

base::Result<InstallerCommand> installer_command(const std::filesystem::path& installer) {
    // Only the file name is tested, so a dot in a directory name plays no part.
    if (has_msi_extension(installer.filename().string())) {
        auto msiexec = platform::find_program("msiexec");
        if (!msiexec) return base::fail("msiexec was not found");
        return InstallerCommand{*msiexec, {"/i", installer.string(), "/qn", "/norestart"}};
    }
    return InstallerCommand{installer, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}};
}

namespace {

// Hashes the stored installer again and starts it; the new status. Runs on the installer thread.
UpdateStatus start_installer(const UpdateStatus::Ready& ready, const Spawner& spawn) {
    auto content = base::read_file(ready.path);
    if (!content) return UpdateStatus{UpdateStatus::Failed{content.error().to_string()}};
    // Something changed the file since it was checked: never run it.
    if (ready.sha256.empty() ||
        !core::update::hash_text_matches(core::update::sha256_hex(*content), ready.sha256)) {
        return UpdateStatus{UpdateStatus::Failed{std::string(core::update::kHashMismatch)}};
    }
    // The bytes were needed only for the hash; their memory is given back before the installer
    // starts.
    content->clear();
    content->shrink_to_fit();
    auto command = installer_command(ready.path);
    if (!command) return UpdateStatus{UpdateStatus::Failed{command.error().to_string()}};
    // An empty spawn function selects the platform's own detached start.
    const base::Status started =
        spawn ? spawn(command->program, command->args) : platform::spawn_detached(command->program, command->args);
    if (!started) return UpdateStatus{UpdateStatus::Failed{started.error().to_string()}};
    core::log_line(core::update::kLogTarget, fmt::format("installing {}", ready.version));
    // Equal to the status launch_ready_installer has already set, so storing it leaves the cell as
    // it was.
    return UpdateStatus{UpdateStatus::Installing{ready.version}};
}

}  // namespace

bool launch_ready_installer(const core::update::SharedUpdateStatus& cell, bool busy, const Spawner& spawn) {
    if (!cell || busy) return false;
    // Held until this function returns: the new thread has to wait for it before it can settle the
    // status.
    auto held = cell->lock();
    if (!held) return false;
    const auto* ready = std::get_if<UpdateStatus::Ready>(&held->value().value);
    if (!ready) return false;
    // Copied before the next line, because `ready` points into the cell's value and that
    // assignment replaces it.
    UpdateStatus::Ready job = *ready;
    held->value() = UpdateStatus{UpdateStatus::Installing{job.version}};
    // Reading and hashing up to the size cap takes about a second: never inside a frame. The
    // thread owns its inputs; the cell outlives it through the shared pointer.
    try {
        std::thread([cell, job = std::move(job), spawn]() {
            UpdateStatus outcome = start_installer(job, spawn);
            // Locked only after the slow work, so frames can use the cell while the file is read
            // and hashed.
            auto after = cell->lock();
            if (!after) return;
            // Only the start this thread announced is settled here.
            if (after->value() == UpdateStatus{UpdateStatus::Installing{job.version}}) after->value() = std::move(outcome);
        }).detach();
    } catch (const std::system_error&) {
        // No thread runs, so nothing else would settle the status; the lock taken above still
        // covers this write.
        held->value() = UpdateStatus{UpdateStatus::Failed{"the installer start could not begin"}};
    }
    // Also true when the thread could not start: the status has left Ready either way.
    return true;
}

}  // namespace app::updater
