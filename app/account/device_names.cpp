/*
 * Looks up the alias a screen shows for a device and spaces out nine-byte IDs, without changing
 * the account state.
 */
#include "app/account/device_names.hpp"

namespace app {

std::optional<std::string> address_book_name(const account_ui::AccountUi& account, std::string_view device_id) {
    for (const auto& e : account.address_book.entries) {
        // An alias equal to the ID does not end the search: later entries are tried, then the
        // account's devices.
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
        // Bytes from 0x80 up belong to multi-byte UTF-8 characters, which the cuts at 3 and 6
        // could split.
        if (static_cast<unsigned char>(c) >= 0x80) return std::string(id);
    }
    std::string out;
    out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
    return out;
}

}  // namespace app
