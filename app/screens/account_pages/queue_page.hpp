#pragma once
// The support-request queue page: the team's waiting requests, drawn from a copy, and at most one
// claim started per frame.
#include <cstdint>
#include <string>

#include "app/toolkit/gui.hpp"

namespace app {
struct App;
}

namespace app::account_ui {

void queue_page(App& app, toolkit::Gui& gui);

// Whole minutes from `created_at` to `now`; 0 when that is zero or negative. Never overflows.
std::uint64_t waiting_minutes(std::int64_t now, std::int64_t created_at);

// "{m} dk bekliyor".
std::string waiting_text(std::uint64_t minutes);

}  // namespace app::account_ui

namespace app {
using account_ui::queue_page;
}
