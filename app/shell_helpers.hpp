#pragma once
// Small operations the screens and the event pump share: display names and IDs, the connect
// field's check, copying with a short confirmation, the chat panel, the pointer-move filter,
// dropped files, the file dialog thread, opening a folder, and the address-book search filters.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account_ui/account_ui.hpp"
#include "app/app_records.hpp"
#include "app/keys/input_state.hpp"
#include "app/toolkit/gui.hpp"
#include "core/account/records.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/host_events.hpp"
#include "platform/file_picker.hpp"

namespace app {

struct App;

// The device's name for display: an address-book alias that differs from the ID (an empty alias
// counts as different), else an account device's alias; none otherwise.
std::optional<std::string> address_book_name(const account_ui::AccountUi& account, std::string_view device_id);

// Nine ASCII bytes as "123 456 789"; any other text unchanged.
std::string format_device_id(std::string_view device_id);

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

// The address-book search: the text trimmed and folded (search_fold), and its ASCII digits.
struct SearchQuery {
    std::string query;
    std::string digits;
    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};
SearchQuery search_query(std::string_view text);

// Full Unicode lower-casing without regard to language (I -> i, İ -> i + combining dot).
std::string lower_case(std::string_view text);

// What searches compare: lower_case, then the combining dot above (U+0307) that İ leaves dropped
// and the dotless ı read as i, so that ŞİŞLİ, Şişli, KIRIKKALE and Kırıkkale find each other as a
// Turkish reader expects.
std::string search_fold(std::string_view text);

// An empty query matches all; else the folded name holds the query, or the ID holds the query's
// digits (never compared without digits).
bool entry_matches(std::string_view query, std::string_view query_digits, std::string_view name,
                   std::string_view id);

// The entries of the selected group (no group selected: those without one) that match.
std::vector<core::account::Entry> filter_address_book_entries(const std::vector<core::account::Entry>& entries,
                                                              const std::optional<std::string>& group,
                                                              const SearchQuery& search);

std::vector<core::account::Device> filter_account_devices(const std::vector<core::account::Device>& devices,
                                                          const SearchQuery& search);

}  // namespace app
