/*
 * Feeds files into a session and shows received ones. Dropped paths are drawn one per call through
 * an iterator the caller keeps, while dialog picks go from a detached thread straight into the
 * host command channel. The folder window is left to the platform.
 */
#include "app/sessions/session_files.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"

namespace app {

std::optional<std::filesystem::path> next_dropped_path(std::vector<std::filesystem::path>::const_iterator& it,
                                                       std::vector<std::filesystem::path>::const_iterator end) {
    while (it != end) {
        // Advancing before the test keeps an empty path from stalling the loop.
        const auto& p = *it++;
        if (!p.empty()) return p;
    }
    return std::nullopt;
}

void pick_files_thread(core::host::HostCommandSender commands, std::shared_ptr<platform::FilePicker> picker) {
    if (!picker) return;
    // Every file shown, no filter.
    for (auto& path : picker->pick_files({})) commands.send(core::host::command::SendFile{std::move(path)});
}

void spawn_file_picker(const core::host::HostCommandSender& commands, std::shared_ptr<platform::FilePicker> picker) {
    try {
        // The thread owns its own sender and picker, since detached it may outlive the caller's.
        std::thread(pick_files_thread, commands, std::move(picker)).detach();
    } catch (const std::system_error&) {
        // No thread, no dialog: the request simply gets no file.
    }
}

void open_folder(const std::filesystem::path& folder) { (void)platform::open_path(folder.string()); }

}  // namespace app
