#pragma once
// The window frame's table of screens: every screen of app/screens/ that the frame draws, each a
// free function over the application state, declared by its screen group. The frame calls them
// through screen_set(), whose entries start as those functions; tests put scripted answers in
// their place. The frame turns the answers into commands, tasks and field changes.
#include <functional>

#include "app/screens/account_pages/address_book_page.hpp"
#include "app/screens/account_pages/queue_page.hpp"
#include "app/screens/customer/customer_screens.hpp"
#include "app/screens/main_window/history_pages.hpp"
#include "app/screens/main_window/home.hpp"
#include "app/screens/main_window/login_window.hpp"
#include "app/screens/main_window/main_frame.hpp"
#include "app/screens/main_window/settings_pages.hpp"
#include "app/screens/session_window/chat_window.hpp"
#include "app/screens/session_window/session_tabs.hpp"
#include "app/screens/session_window/session_view.hpp"

namespace app {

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
    // The session window's screens and the chat panel of either side.
    std::function<decltype(session::session_tabs)> session_tabs = session::session_tabs;
    std::function<decltype(session_ui::session_view)> session_view = session_ui::session_view;
    std::function<decltype(session_ui::chat_panel)> chat_panel = session_ui::chat_panel;
};

// The screens App::ui draws with (GUI thread only).
ScreenSet& screen_set();

}  // namespace app
