#pragma once
// The team card's content on the Settings page: found or join a team, the members and roles, and
// the owner's controls (remove, invite, the team ID, the two-click delete).
#include <string_view>

#include "app/toolkit/gui.hpp"
#include "core/account/records.hpp"

namespace app {
struct App;
}

namespace app::account_ui {

void team_page(App& app, toolkit::Gui& gui);

// "Yönetici" for the role "owner", "Teknisyen" for any other.
std::string_view role_label(std::string_view role);

// The one button of a member's row, if any: "Ekipten ayrıl" on the user's own row unless that row
// is an owner's, "Çıkar" on another non-owner's row when the user is the owner.
enum class MemberButton { None, Leave, Remove };
MemberButton member_button(const core::account::TeamMember& member, std::string_view my_id, bool i_am_owner);

}  // namespace app::account_ui
