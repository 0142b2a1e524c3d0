// Stand-ins for the main window frame, the sign-in window, the home page and the customer-side
// screens until their own code lands: each draws its name and answers nothing.
#include <imgui.h>

#include "app/app.hpp"
#include "app/screens.hpp"

namespace app {

namespace {
void name_only(const char* name) { ImGui::TextUnformatted(name); }
}  // namespace

HostBannerAnswer host_banner(const HostSession&, bool, std::uint32_t, const std::optional<StatusLine>&, bool) {
    name_only("host_banner");
    // Every flag of a default answer is false, so the frame is asked for nothing.
    return {};
}

void received_files_window(bool, std::vector<ReceivedFile>&) { name_only("received_files_window"); }

ConsentAnswer consent_window(const PendingRequest&, const std::optional<CustomerUi>&, std::chrono::nanoseconds,
                             std::chrono::seconds, Rgba8) {
    name_only("consent_window");
    // None differs from Deny: the request stays unanswered instead of being refused.
    return ConsentAnswer::None;
}

ConsentAnswer record_consent_window() {
    name_only("record_consent_window");
    return ConsentAnswer::None;
}

UnattendedAnswer unattended_password_window(UnattendedDialog&, const std::optional<HostSession>&, bool) {
    name_only("unattended_password_window");
    // The outer optional is empty here, which means no change. An outer value holding an empty
    // inner one would ask for the password's removal.
    return {};
}

PartnerAnswer partner_password_window(std::string, std::string&, const std::optional<std::string>&) {
    name_only("partner_password_window");
    return {};
}

void branded_header(const std::optional<toolkit::Texture>&, std::string_view) { name_only("branded_header"); }

void quick_support_screen(std::string_view, App&, Rgba8, toolkit::Gui&) { name_only("quick_support_screen"); }

LoginAnswer login_window(account_ui::LoginMode, account_ui::AccountUi&) {
    name_only("login_window");
    // An empty outer mode leaves the form as it is; a value holding none would close it.
    return {};
}

void sidebar(App&, toolkit::Gui&) { name_only("sidebar"); }

// Besides its name this stub draws the page selected by app.page. It calls the page functions
// directly, since ScreenSet has no entries for them, so replacing table entries cannot swap a
// single page.
void top_strip(App& app, toolkit::Gui& gui) {
    name_only("top_strip");
    switch (app.page) {
        // 920 is the column width, which the home_page stub below ignores.
        case Page::Connect: home_page(app, gui, 920); break;
        case Page::Requests: queue_page(app, gui); break;
        case Page::AddressBook: address_book_page(app, gui); break;
        case Page::History: history_page(app, gui); break;
        case Page::Settings: settings_page(app, gui); break;
    }
}

void footer(App&, toolkit::Gui&) { name_only("footer"); }

void home_page(App&, toolkit::Gui&, float) { name_only("home_page"); }

}  // namespace app
