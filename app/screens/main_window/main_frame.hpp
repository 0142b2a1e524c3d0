#pragma once
// The main window's frame around the pages: the pieces of sidebar, title row and page area that
// tests reach on their own.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/account/account_ui.hpp"
#include "app/app.hpp"
#include "app/toolkit/gui.hpp"

namespace app {

// Left panel "sidebar", the title row with the page area, and the footer.
void sidebar(App& app, toolkit::Gui& gui);
void top_strip(App& app, toolkit::Gui& gui);
void footer(App& app, toolkit::Gui& gui);

// The page's title in the title row and the sidebar.
std::string_view page_title(Page page);

// The badge of "Destek talepleri": queued requests nobody has claimed yet.
std::size_t unclaimed_requests(const account_ui::AccountUi& account);

// Signed in and in a team: the sidebar shows "Destek talepleri".
bool in_team(const account_ui::AccountUi& account);

// The search field's Enter: the text is taken out of `search_text`; nine or more digits, or the
// first address-book entry whose folded name holds the trimmed, folded text (search_fold), go to the
// Connect page and through id_entry_filter; anything else is put back unchanged.
void submit_search(App& app);

// Takes a pending `open_url` and, when it is a web address (http:// or https://), opens it in the
// browser on a thread of its own. Returns whether an address was handed on.
bool open_pending_url(account_ui::AccountUi& account);

// The page of `page` inside the page area (with History's sub-tab row).
void page_dispatch(App& app, toolkit::Gui& gui);

}  // namespace app
