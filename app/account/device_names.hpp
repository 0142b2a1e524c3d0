#pragma once
// A device as the screens name it: its address-book or account alias, and its ID in groups of three.
#include <optional>
#include <string>
#include <string_view>

#include "app/account/account_ui.hpp"

namespace app {

// The device's name for display: an address-book alias that differs from the ID (an empty alias
// counts as different), else an account device's alias; none otherwise.
std::optional<std::string> address_book_name(const account_ui::AccountUi& account, std::string_view device_id);

// Nine ASCII bytes as "123 456 789"; any other text unchanged.
std::string format_device_id(std::string_view device_id);

}  // namespace app
