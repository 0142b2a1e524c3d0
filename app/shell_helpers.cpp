#include "app/shell_helpers.hpp"

#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "app/session_ui/chat_window.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "proto/relay/device_key.hpp"

namespace app {

std::optional<std::string> address_book_name(const account_ui::AccountUi& account, std::string_view device_id) {
    for (const auto& e : account.address_book.entries) {
        if (e.device_id == device_id && e.alias != device_id) return e.alias;
    }
    for (const auto& d : account.devices) {
        if (d.device_id == device_id) return d.alias;
    }
    return std::nullopt;
}

std::string format_device_id(std::string_view id) {
    if (id.size() != 9) return std::string(id);
    for (const char c : id) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::string(id);
    }
    std::string out;
    out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
    return out;
}

void id_entry_filter(App& app) {
    std::string digits;
    for (const char c : app.connect_id) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (proto::relay::check_id(digits)) {
        app.connect_error.reset();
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
    if (input.has_last && input.last_x == x && input.last_y == y) return;
    input.has_last = true;
    input.last_x = x;
    input.last_y = y;
    out.emplace_back(core::extras::Move{x, y});
}

std::optional<std::filesystem::path> next_dropped_path(std::vector<std::filesystem::path>::const_iterator& it,
                                                       std::vector<std::filesystem::path>::const_iterator end) {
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
        std::thread(pick_files_thread, commands, std::move(picker)).detach();
    } catch (const std::system_error&) {
        // No thread, no dialog: the request simply gets no file.
    }
}

void open_folder(const std::filesystem::path& folder) { (void)platform::open_path(folder.string()); }

std::string lower_case(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string search_fold(std::string_view text) {
    const std::string lower = lower_case(text);
    std::string out;
    out.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t start = i;
        const auto cp = base::next_utf8(lower, i);
        if (cp == U'\u0307') continue;
        if (cp == U'\u0131') {
            out += 'i';
            continue;
        }
        out.append(lower, start, i - start);
    }
    return out;
}

SearchQuery search_query(std::string_view text) {
    SearchQuery q;
    q.query = search_fold(trim_white_space(text));
    for (const char c : q.query) {
        if (c >= '0' && c <= '9') q.digits += c;
    }
    return q;
}

bool entry_matches(std::string_view query, std::string_view query_digits, std::string_view name, std::string_view id) {
    if (query.empty()) return true;
    if (search_fold(name).find(query) != std::string::npos) return true;
    return !query_digits.empty() && id.find(query_digits) != std::string_view::npos;
}

std::vector<core::account::Entry> filter_address_book_entries(const std::vector<core::account::Entry>& entries,
                                                              const std::optional<std::string>& group,
                                                              const SearchQuery& search) {
    std::vector<core::account::Entry> out;
    for (const auto& e : entries) {
        if (e.group_id != group) continue;
        if (entry_matches(search.query, search.digits, e.alias, e.device_id)) out.push_back(e);
    }
    return out;
}

std::vector<core::account::Device> filter_account_devices(const std::vector<core::account::Device>& devices,
                                                          const SearchQuery& search) {
    std::vector<core::account::Device> out;
    for (const auto& d : devices) {
        if (entry_matches(search.query, search.digits, d.alias, d.device_id)) out.push_back(d);
    }
    return out;
}

}  // namespace app
