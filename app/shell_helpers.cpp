/*
 * Implements the screens' small shared actions on App and on input state, and hands files to the
 * host. Picked files travel one way: spawn_file_picker starts a detached thread, that thread runs
 * the dialog, and each chosen path goes out as a SendFile command. Nothing comes back to the
 * caller, neither a result nor an error.
 */
#include "app/shell_helpers.hpp"

#include <thread>

#include "app/app.hpp"
#include "app/session_ui/chat_window.hpp"
#include "app/startup.hpp"
#include "platform/process.hpp"
#include "proto/relay/device_key.hpp"

namespace app {

void id_entry_filter(App& app) {
    std::string digits;
    for (const char c : app.connect_id) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // Only the digits reach the check, so an ID typed as "123 456 789" is tested as "123456789".
    if (proto::relay::check_id(digits)) {
        app.connect_error.reset();
        // Emptied before the window opens, so a password typed for an earlier partner is not
        // offered to this one.
        app.partner_password.clear();
        app.partner_dialog_open = true;
    } else {
        app.connect_error = std::string(kBadIdMessage);
    }
}

void copy_with_notice(App& app, toolkit::Gui& gui, std::string_view text, std::string_view tag) {
    gui.set_clipboard_text(text);
    app.copy_notice = CopyNotice{app.now(), std::string(tag)};
}

std::optional<std::string> chat_panel(ChatState& chat, toolkit::Gui& gui, std::string_view id) {
    return session_ui::chat_panel(chat, gui, id);
}

void queue_pointer_move(keys::InputState& input, std::int32_t x, std::int32_t y,
                        std::vector<core::extras::InputEvent>& out) {
    // A repeated position sends nothing. has_last lets the very first move through even when it
    // equals the initial last_x and last_y.
    if (input.has_last && input.last_x == x && input.last_y == y) return;
    input.has_last = true;
    input.last_x = x;
    input.last_y = y;
    out.emplace_back(core::extras::Move{x, y});
}

std::optional<std::filesystem::path> next_dropped_path(std::vector<std::filesystem::path>::const_iterator& it,
                                                       std::vector<std::filesystem::path>::const_iterator end) {
    // The caller's iterator moves past the returned path, so the next call goes on from there;
    // empty paths are skipped.
    while (it != end) {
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
        // The thread is detached, so it gets its own copy of the sender and its own share of the
        // picker.
        std::thread(pick_files_thread, commands, std::move(picker)).detach();
    } catch (const std::system_error&) {
        // No thread, no dialog: the request simply gets no file.
    }
}

void open_folder(const std::filesystem::path& folder) { (void)platform::open_path(folder.string()); }

}  // namespace app
