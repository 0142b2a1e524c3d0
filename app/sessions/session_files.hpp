#pragma once
// Files in and out of a session: the dropped files the session view sends, the file dialog's own
// thread that hands the host task the files to send, and opening a folder of received files.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/host/host_events.hpp"
#include "platform/file_picker.hpp"

namespace app {

// The next dropped file that has a path, moving `it` past it; files without one are skipped.
std::optional<std::filesystem::path> next_dropped_path(std::vector<std::filesystem::path>::const_iterator& it,
                                                       std::vector<std::filesystem::path>::const_iterator end);

// Body of the file dialog's own thread: every chosen path, in order, as HostCommand SendFile.
void pick_files_thread(core::host::HostCommandSender commands, std::shared_ptr<platform::FilePicker> picker);

// Starts pick_files_thread on a thread of its own and returns at once.
void spawn_file_picker(const core::host::HostCommandSender& commands,
                       std::shared_ptr<platform::FilePicker> picker = platform::system_file_picker());

// Opens a folder window without waiting; a failure to start is ignored.
void open_folder(const std::filesystem::path& folder);

}  // namespace app
