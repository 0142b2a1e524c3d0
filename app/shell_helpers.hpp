#pragma once
// Small operations the screens and the event pump share: the connect field's check, copying with a
// short confirmation, the chat panel, the pointer-move filter, dropped files, the file dialog
// thread and opening a folder. Device names and the address-book search are in app/account.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/account_ui.hpp"
#include "app/app_records.hpp"
#include "app/keys/input_state.hpp"
#include "app/toolkit/gui.hpp"
#include "core/account/records.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/host_events.hpp"
#include "platform/file_picker.hpp"

namespace app {

struct App;

// The message of an ID that is not nine digits.
inline constexpr std::string_view kBadIdMessage = "Kimlik 9 haneli bir sayı olmalı.";

// The connect step: the digits of `connect_id` checked; valid opens the partner password window,
// invalid sets the error.
void id_entry_filter(App& app);

// Puts the text on the clipboard and remembers (now, tag) for the "Kopyalandı" button text.
void copy_with_notice(App& app, toolkit::Gui& gui, std::string_view text, std::string_view tag);

// The chat panel of one side ("viewer_chat" or "host_chat") while `chat.open` is set: a right-hand
// panel, the whole width below 600 points of available width, else 300, holding the chat window.
// The text sent in this frame, or none; the caller sends it.
std::optional<std::string> chat_panel(ChatState& chat, toolkit::Gui& gui, std::string_view id);

// Appends a Move to `out` unless (x, y) is the last position sent.
void queue_pointer_move(keys::InputState& input, std::int32_t x, std::int32_t y,
                        std::vector<core::extras::InputEvent>& out);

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
