#pragma once
// The screens the window frame draws that live outside the shell: the main window's frame and its
// sign-in window, the customer-side screens and the pages. Each is a free function over the
// application state; the frame turns the answers into commands, tasks and field changes.
//
// Until a screen's own code lands, a stub in app/screen_stubs/ draws its name and answers nothing.
// The frame calls every screen through screen_set(), whose entries start as these functions;
// tests put scripted answers in their place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/account_ui.hpp"
#include "app/account_ui/address_book_page.hpp"
#include "app/account_ui/queue_page.hpp"
#include "app/app.hpp"
#include "app/session/session_tabs.hpp"
#include "app/session_ui/session_view.hpp"
#include "app/shell_helpers.hpp"
#include "app/toolkit/gui.hpp"

namespace app {

struct App;
struct StatusLine;

// ---- Customer-side screens -------------------------------------------------------------------

// The banner of an incoming session.
struct HostBannerAnswer {
    bool disconnect = false;
    bool toggle_chat = false;
    bool send_file = false;
    bool stop_recording = false;
};
HostBannerAnswer host_banner(const HostSession& session, bool chat_open, std::uint32_t unread,
                             const std::optional<StatusLine>& status_line, bool recording);

// The strip of files received in this session; it may empty the list (its close button).
void received_files_window(bool service_mode, std::vector<ReceivedFile>& files);

enum class ConsentAnswer : std::uint8_t { None, Deny, Allow };

// The consent dialog's content (the frame draws the modal "consent" around it).
ConsentAnswer consent_window(const PendingRequest& request, const std::optional<CustomerUi>& customer,
                             std::chrono::nanoseconds remaining, std::chrono::seconds countdown, Rgba8 accent);

// The recording-consent dialog's content (modal "record-consent").
ConsentAnswer record_consent_window();

// The permanent-password dialog's content (modal "unattended"). `result` holds a value for a new
// password (a text) or the removal (none).
struct UnattendedAnswer {
    std::optional<std::optional<std::string>> result;
    bool close = false;
};
UnattendedAnswer unattended_password_window(UnattendedDialog& dialog, const std::optional<HostSession>& host_session,
                                            bool password_fixed);

// The partner-password dialog's content (modal "partner-password"), given a copy of connect_id.
struct PartnerAnswer {
    bool connect = false;
    bool cancel = false;
};
PartnerAnswer partner_password_window(std::string connect_id, std::string& partner_password,
                                      const std::optional<std::string>& connect_error);

// The header of a quick-support or branded copy (top panel "quick_head").
void branded_header(const std::optional<toolkit::Texture>& logo, std::string_view brand_name);

// The quick-support screen (central panel of the customer layout).
void quick_support_screen(std::string_view message, App& app, Rgba8 accent, toolkit::Gui& gui);

// ---- Main window frame and sign-in window -----------------------------------------------------

// The sign-in form's content (modal "account"). `mode` holds a value when the form asks for
// another mode: a LoginMode, or none to close.
struct LoginAnswer {
    bool submit = false;
    std::optional<std::optional<account_ui::LoginMode>> mode;
};
LoginAnswer login_window(account_ui::LoginMode mode, account_ui::AccountUi& account);

// Left panel "sidebar", the title row with the page area, and the footer.
void sidebar(App& app, toolkit::Gui& gui);
void top_strip(App& app, toolkit::Gui& gui);
void footer(App& app, toolkit::Gui& gui);

// ---- Pages (drawn by top_strip's page area) ---------------------------------------------------

void home_page(App& app, toolkit::Gui& gui, float column_width);
// The account pages (app/account_ui), the history tabs' contents (app/history_pages.hpp; the tab
// row is the dispatch's) and the Settings column of cards (app/settings_pages.hpp).
using account_ui::address_book_page;
using account_ui::queue_page;
void history_page(App& app, toolkit::Gui& gui);
void settings_page(App& app, toolkit::Gui& gui);

// ---- The frame's table of screens -------------------------------------------------------------

struct ScreenSet {
    std::function<decltype(app::host_banner)> host_banner = app::host_banner;
    std::function<decltype(app::received_files_window)> received_files_window = app::received_files_window;
    std::function<decltype(app::consent_window)> consent_window = app::consent_window;
    std::function<decltype(app::record_consent_window)> record_consent_window = app::record_consent_window;
    std::function<decltype(app::unattended_password_window)> unattended_password_window = app::unattended_password_window;
    std::function<decltype(app::partner_password_window)> partner_password_window = app::partner_password_window;
    std::function<decltype(app::branded_header)> branded_header = app::branded_header;
    std::function<decltype(app::quick_support_screen)> quick_support_screen = app::quick_support_screen;
    std::function<decltype(app::login_window)> login_window = app::login_window;
    std::function<decltype(app::sidebar)> sidebar = app::sidebar;
    std::function<decltype(app::top_strip)> top_strip = app::top_strip;
    std::function<decltype(app::footer)> footer = app::footer;
    // The session window's screens and the shell's chat panel.
    std::function<decltype(session::session_tabs)> session_tabs = session::session_tabs;
    std::function<decltype(session_ui::session_view)> session_view = session_ui::session_view;
    std::function<decltype(app::chat_panel)> chat_panel = app::chat_panel;
};

// The screens App::ui draws with (GUI thread only).
ScreenSet& screen_set();

}  // namespace app
