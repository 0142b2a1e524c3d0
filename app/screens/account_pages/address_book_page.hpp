#pragma once
// The address book page: the signed-in technician's groups, entries and account devices, the
// search, the new-group and add-entry forms. Changes are queued as AccountOps in the frame and
// started at its end; results come back as AccountEvents.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/toolkit/gui.hpp"

namespace app {
struct App;
}

namespace app::account_ui {

void address_book_page(App& app, toolkit::Gui& gui);

// A group section's title: the name upper-cased (root locale), three blanks, online "/" total.
std::string group_section_title(std::string_view name, std::size_t online, std::size_t total);

// The digits of an ID text, every other character dropped.
std::string id_digits(std::string_view text);

}  // namespace app::account_ui

namespace app {
using account_ui::address_book_page;
}
