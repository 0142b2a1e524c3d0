#pragma once
// The Settings page: a column of cards for linking this PC to the account, the team, unattended
// access and the program itself.
#include <optional>
#include <string>

#include "app/toolkit/gui.hpp"
#include "core/update/update.hpp"

namespace app {

struct App;

// Every card, 14 points apart: account (signed in and host_id known), team (signed in),
// unattended access, About.
void settings_page(App& app, toolkit::Gui& gui);

void account_link_section(App& app);
void unattended_section(App& app);
// The bold status text and the "Ayarla" button.
void unattended_status_row(App& app);
void about_section(App& app);

// Whether some account device is this PC (exact text comparison with host_id).
bool device_linked(const App& app);

// The About card's update line; none for None.
std::optional<std::string> update_line(const core::update::UpdateStatus& status);
// The line of the shared cell, none when it is unreadable.
std::optional<std::string> update_line(const core::update::SharedUpdateStatus& cell);

// "Kayıt dosyası: {path of tavrune.log}".
std::string log_file_line();

}  // namespace app
