// The main window's frame: the sidebar with its navigation and account box, the title row with the
// search field, the scrolling page area with the page of the moment, and the footer.
#include "app/screens/main_window/main_frame.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/account/account_tasks.hpp"
#include "app/account/address_search.hpp"
#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/records/time_text.hpp"
#include "app/screens/account_pages/address_book_page.hpp"
#include "app/screens/account_pages/queue_page.hpp"
#include "app/screens/customer/screen_draw.hpp"
#include "app/screens/main_window/history_pages.hpp"
#include "app/screens/main_window/home.hpp"
#include "app/screens/main_window/screen_helpers.hpp"
#include "app/screens/main_window/settings_pages.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"
#include "platform/process.hpp"

namespace app {

namespace {

namespace pal = theme::palette;
using theme::Family;

constexpr theme::Colour kIdleBadge = theme::rgb(236, 234, 227);
constexpr std::string_view kVersion = "v0.2.0";

// One sidebar entry. A `badge` of 0 means that no pill is drawn. `text` is only a view, so it must
// point at storage that outlives the row, as the literals in sidebar() do.
struct NavRow {
    std::string_view text;
    Page page;
    int icon;
    std::size_t badge;
};

// Keeps 0-9 and drops the rest, so "123 456-789" becomes "123456789". Bytes of multi-byte UTF-8
// letters fail the range test too, whether plain char is signed or not.
std::string ascii_digits(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

// The last branch takes whatever is neither Connecting nor Online, so a new alternative in
// ServerState would compile without a change here and show in the danger colour.
theme::Colour state_colour(const ServerState& s) {
    return std::visit(
        [](const auto& v) -> theme::Colour {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, server_state::Connecting>) return pal::amber;
            else if constexpr (std::is_same_v<T, server_state::Online>) return pal::green;
            else return pal::danger;
        },
        s);
}

// Branches in the same way as state_colour; change the two together, or the dot and the text
// beside it will disagree.
std::string_view state_text(const ServerState& s) {
    return std::visit(
        [](const auto& v) -> std::string_view {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, server_state::Connecting>) return "Sunucuya bağlanılıyor";
            else if constexpr (std::is_same_v<T, server_state::Online>) return "Hazır";
            else return "Çevrimdışı";
        },
        s);
}

// Refers to the ImGui item submitted last. Shapes and text put straight into the draw list are not
// items, so both callers lay a Dummy over the chip before they call this.
void server_tooltip(const App& app) {
    if (!ImGui::IsItemHovered()) return;
    host_ui::hover_text(fmt::format("{}: {}", "Sunucu", app.server_url));
}

// `connect_id` has to be set before id_entry_filter, which reads the ID from there and strips the
// formatting again. The page changes even if the check then fails and sets `connect_error`.
void connect_to(App& app, std::string_view digits) {
    app.connect_id = format_device_id(digits);
    app.page = Page::Connect;
    id_entry_filter(app);
}

// ---- Sidebar ------------------------------------------------------------------------------------

void logo_row() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    host_ui::space(6);
    const ImVec2 p = window->DC.CursorPos;
    window->DrawList->AddRectFilled(p, ImVec2(p.x + 32, p.y + 32), pal::accent.u32(), 10);
    const theme::FontRef letter = theme::font(theme::bold_family(), 19);
    const ImVec2 ls = theme::text_size(letter, "T");
    theme::draw_text(window->DrawList, letter, ImVec2(p.x + 16 - ls.x * 0.5f, p.y + 16 - ls.y * 0.5f),
                     pal::white.u32(), "T");
    const theme::FontRef name = theme::font(theme::bold_family(), 20);
    const ImVec2 ns = theme::text_size(name, "Tavrune");
    theme::draw_text(window->DrawList, name, ImVec2(p.x + 42, p.y + 16 - ns.y * 0.5f), pal::ink.u32(), "Tavrune");
    theme::record_item("Tavrune", ImVec2(p.x + 42, p.y), ImVec2(p.x + 42 + ns.x, p.y + 32));
    // The tile and the name were painted into the draw list, which does not move the layout
    // cursor. This reserves the row's 32 points, so that the navigation starts below it.
    ImGui::Dummy(ImVec2(32, 32));
    host_ui::space(22);
}

// An invisible button over the whole row supplies click and hover, and the look is painted on top
// of it. The ID comes from the page's number and not from the label, so two rows must not share a
// page.
bool nav_row(const NavRow& row, bool current) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 p = window->DC.CursorPos;
    const std::string id = fmt::format("##nav{}", static_cast<int>(row.page));
    // Submitting the button moves the cursor to the next line, which is why `p` was taken before
    // it and all painting is relative to `p`.
    const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(w, 42));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 q(p.x + w, p.y + 42);
    ImDrawList* dl = window->DrawList;
    if (current) dl->AddRectFilled(p, q, pal::accent_tint.u32(), 12);
    else if (hovered) dl->AddRectFilled(p, q, pal::soft.u32(), 12);
    theme::draw_icon(dl, ImVec2(p.x + 22, p.y + 21), row.icon, (current ? pal::accent : pal::muted).u32());
    const theme::FontRef f = theme::font(current ? theme::bold_family() : Family::Proportional, 14.5f);
    const ImVec2 ts = theme::text_size(f, row.text);
    theme::draw_text(dl, f, ImVec2(p.x + 44, p.y + 21 - ts.y * 0.5f), (current ? pal::accent : pal::ink).u32(), row.text);
    theme::record_item(row.text, p, q);
    if (row.badge != 0) {
        const std::string n = std::to_string(row.badge);
        const theme::FontRef bf = theme::font(theme::bold_family(), 11);
        const ImVec2 bs = theme::text_size(bf, n);
        const ImVec2 c(q.x - 24, p.y + 21);
        // Half the pill's size, with 7 points of padding at the sides and 2.5 above and below: a
        // number 7 wide and 11 high gives a pill of 21 by 16. The centre stays 24 points from the
        // row's right edge, so longer numbers grow both ways.
        const ImVec2 half((bs.x + 14) * 0.5f, (bs.y + 5) * 0.5f);
        dl->AddRectFilled(ImVec2(c.x - half.x, c.y - half.y), ImVec2(c.x + half.x, c.y + half.y),
                          (current ? pal::accent : kIdleBadge).u32(), 10);
        theme::draw_text(dl, bf, ImVec2(c.x - bs.x * 0.5f, c.y - bs.y * 0.5f), (current ? pal::white : pal::muted).u32(), n);
        theme::record_item(fmt::format("badge:{}", n), ImVec2(c.x - half.x, c.y - half.y), ImVec2(c.x + half.x, c.y + half.y));
    }
    return clicked;
}

// Measures wrapped text without drawing it. sidebar() places the account box from the bottom up
// and so needs the height of the hint before the box exists.
float wrapped_height(std::string_view s, float size, float width) {
    const theme::FontRef f = theme::font(Family::Proportional, size);
    return f.font->CalcTextSizeA(f.size, width, width, s.data(), s.data() + s.size()).y;
}

// Shared by sidebar(), which measures it, and account_box(), which draws it. Both use size 12;
// with a different text or size in one of them the box would no longer fit its content.
constexpr std::string_view kSignInHint = "Cihazlarınızı her yerden görmek için giriş yapın.";

// `height` comes from sidebar(), whose sum repeats the layout in here: a 34-point button with the
// hint below it when signed out, a 34-point avatar when signed in. Change both places together.
void account_box(App& app, float height) {
    auto& ui = app.account_ui;
    host_ui::fixed_box("account-box", ImVec2(ImGui::GetContentRegionAvail().x, height), pal::soft, pal::border, 14, 12, [&] {
        if (!ui.me) {
            if (host_ui::filled_button("Giriş yap##sidebar", {.width = -1, .height = 34}).clicked) {
                ui.login_mode = account_ui::LoginMode::Login;
                ui.login_focus = true;
                ui.login_message.reset();
            }
            host_ui::text(kSignInHint, Family::Proportional, 12, pal::muted);
            return;
        }
        const std::string email = ui.me->email;
        theme::avatar(34, email, email);
        ImGui::SameLine(0, 10);
        ImGui::BeginGroup();
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        const theme::FontRef f = theme::font(theme::bold_family(), 12.5f);
        const ImVec2 p = window->DC.CursorPos;
        host_ui::fitted_text(window->DrawList, f, p, window->WorkRect.Max.x, pal::ink, email);
        // The address was painted through the draw list, so this gives it a size inside the group.
        // The explicit position below then puts the link 2 points under it in place of the usual
        // item spacing.
        ImGui::Dummy(ImVec2(1, f.size));
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + f.size + 2));
        const bool sign_out = host_ui::text_link("Çıkış", 12, pal::muted).clicked;
        ImGui::EndGroup();
        // Waits until the group is closed and the box fully laid out, so that whatever signing out
        // changes in `ui` cannot affect the rest of this box.
        if (sign_out) account_ui::sign_out(ui);
    });
}

}  // namespace

// sidebar() spells the same titles in its own rows, so renaming a page means editing both.
std::string_view page_title(Page page) {
    switch (page) {
        case Page::Connect: return "Bağlan";
        case Page::Requests: return "Destek talepleri";
        case Page::AddressBook: return "Adres defteri";
        case Page::History: return "Geçmiş";
        case Page::Settings: return "Ayarlar";
    }
    // Reached only by a value that no case names. Without a `default`, compilers can warn about a
    // new Page that has no title.
    return "Bağlan";
}

// Counted afresh on each call, so the badge follows the queue without any upkeep: three requests
// of which one has `claimed_by` set give 2.
std::size_t unclaimed_requests(const account_ui::AccountUi& account) {
    return static_cast<std::size_t>(std::count_if(account.queue.begin(), account.queue.end(),
                                                  [](const auto& r) { return !r.claimed_by.has_value(); }));
}

// Team data alone is not enough: without `me` the answer is false whatever `team` holds. The "Ekip
// raporu" tab in page_dispatch depends on this as well.
bool in_team(const account_ui::AccountUi& account) { return account.me.has_value() && account.team.team.has_value(); }

void sidebar(App& app, toolkit::Gui&) {
    auto& ui = app.account_ui;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 origin = window->InnerRect.Min;
    const ImVec2 end = window->InnerRect.Max;
    constexpr float outer = 14;
    const ImVec2 box_min(origin.x + outer, origin.y + outer);
    const ImVec2 box_max(end.x - outer, end.y - outer);
    window->DrawList->AddRectFilled(box_min, box_max, pal::white.u32(), 22);
    window->DrawList->AddRect(box_min, box_max, pal::border.u32(), 22, 0, 1.f);

    const float left = box_min.x + 14;
    const float right = box_max.x - 14;
    // The width helpers measure against these two window rectangles. Narrowing them keeps the rows
    // and the account box inside the white panel; they belong to the window, so the old values are
    // put back at the end for whatever is laid out next.
    const float saved_work = window->WorkRect.Max.x;
    const float saved_content = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = right;
    window->ContentRegionRect.Max.x = right;
    ImGui::SetCursorScreenPos(ImVec2(left, box_min.y + 14));
    ImGui::BeginGroup();
    // The vertical 4 is part of the arithmetic below: it is the "+ 4" between button and hint in
    // `box_h`, and it is subtracted again above the version label.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    logo_row();

    // Built anew on each draw, so the support row and both badges follow the account data at once.
    std::vector<NavRow> rows = {{"Bağlan", Page::Connect, theme::icon::home, 0}};
    if (in_team(ui)) rows.push_back({"Destek talepleri", Page::Requests, theme::icon::tray, unclaimed_requests(ui)});
    rows.push_back({"Adres defteri", Page::AddressBook, theme::icon::contact, ui.address_book.entries.size()});
    rows.push_back({"Geçmiş", Page::History, theme::icon::clock, 0});
    rows.push_back({"Ayarlar", Page::Settings, theme::icon::gear, 0});
    for (const auto& row : rows) {
        // A row is painted before its click is known, so the highlight reaches a newly chosen row
        // on the next draw.
        if (nav_row(row, app.page == row.page)) app.page = row.page;
    }

    // Bottom up: the version label, 8 points, the account box.
    const float width = right - left;
    const float version_h = theme::font(Family::Proportional, 11).size;
    // Padding of 12 above and below the content: 58 points when signed in; when signed out, a hint
    // that wraps to 30 points gives 12 + 34 + 4 + 30 + 12 = 92. The hint is measured 24 narrower
    // than the box for the padding at its sides.
    const float box_h = ui.me ? 12 + 34 + 12 : 12 + 34 + 4 + wrapped_height(kSignInHint, 12, width - 24) + 12;
    const float box_y = box_max.y - 14 - version_h - 8 - box_h;
    // With the panel's bottom at 700, a label of 11 and a box of 58, the box starts at 609. In a
    // window too short for that the cursor stays where the rows ended, so the box follows them and
    // does not cover them.
    if (box_y > window->DC.CursorPos.y) ImGui::SetCursorScreenPos(ImVec2(left, box_y));
    account_box(app, box_h);
    // ImGui has already added the item spacing of 4 under the box, so only the remaining 4 of the
    // 8 points are asked for.
    host_ui::space(8 - ImGui::GetStyle().ItemSpacing.y);
    host_ui::text(kVersion, Family::Proportional, 11, pal::muted);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;
}

// ---- Title row, search and page area ------------------------------------------------------------

void submit_search(App& app) {
    // Taking the text out first leaves the field empty on both successful paths; only the last
    // line of the function puts it back, as it was typed and not folded.
    const std::string text = std::exchange(app.search_text, std::string());
    const std::string digits = ascii_digits(text);
    // Digits count wherever they stand, so "Ofis 123 456 789" is taken as an ID and the address
    // book is not searched, while "Kasa 2" goes on to the names. Extra digits are passed along
    // too, and id_entry_filter decides whether the ID holds.
    if (digits.size() >= 9) {
        connect_to(app, digits);
        return;
    }
    const SearchQuery query = search_query(text);
    // An empty string is found in any text, so without this test a field of blanks would connect
    // to the first entry of the address book.
    if (!query.query.empty()) {
        for (const auto& entry : app.account_ui.address_book.entries) {
            // The query is already folded, so the alias must go through the same folding for the
            // two to compare. If several names match, the order of the entries decides.
            if (search_fold(entry.alias).find(query.query) != std::string::npos) {
                connect_to(app, ascii_digits(entry.device_id));
                return;
            }
        }
    }
    app.search_text = text;
}

bool open_pending_url(account_ui::AccountUi& account) {
    if (!account.open_url) return false;
    const std::string url = *account.open_url;
    // Cleared before the address is checked, so a refused one is dropped too and does not come
    // back on each draw. The copy above must come first, because the reset destroys the string.
    account.open_url.reset();
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    // Starting the browser forks; keep it off the frame.
    std::thread([url] { (void)platform::open_path(url); }).detach();
    // True means that the address went to the thread, not that a browser opened: the result of
    // open_path is discarded. The thread is detached and may outlive this call, hence its own copy
    // of `url`.
    return true;
}

// One History sub-tab: a pill that stands out while selected (accent tint, bold accent text) and
// shows a white fill under the pointer otherwise. True when clicked.
bool sub_tab(std::string_view text, bool selected) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const theme::FontRef f = theme::font(selected ? theme::bold_family() : Family::Proportional, 14.5f);
    // The width of the bold text, so that the row does not shift when the selection moves.
    const ImVec2 ts = theme::text_size(theme::font(theme::bold_family(), 14.5f), text);
    // 14 points of padding on each side of the bold width. The corner radius of 17 used below is
    // half the height, which makes the ends round.
    const ImVec2 size(ts.x + 28, 34);
    const ImVec2 p = window->DC.CursorPos;
    const ImVec2 q(p.x + size.x, p.y + size.y);
    const std::string id = fmt::format("##subtab-{}", text);
    const bool clicked = ImGui::InvisibleButton(id.c_str(), size);
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = window->DrawList;
    if (selected) {
        dl->AddRectFilled(p, q, pal::accent_tint.u32(), 17);
    } else if (hovered) {
        dl->AddRectFilled(p, q, pal::white.u32(), 17);
        dl->AddRect(p, q, pal::border.u32(), 17, 0, 1.f);
    }
    // Measured again in the font really shown, to centre it in the fixed width: with 100 points
    // bold and 94 regular the pill is 128 wide, and the text starts at 14 or 17.
    const ImVec2 own = theme::text_size(f, text);
    theme::draw_text(dl, f, ImVec2(p.x + (size.x - own.x) * 0.5f, p.y + (size.y - own.y) * 0.5f),
                     (selected ? pal::accent : pal::muted).u32(), text);
    theme::record_item(text, p, q);
    return clicked;
}

void page_dispatch(App& app, toolkit::Gui& gui) {
    // Polled here because this runs whichever page is showing.
    open_pending_url(app.account_ui);
    switch (app.page) {
        case Page::Connect:
            host_ui::space(12);
            // Caps the width: 1200 points available give 920, while 700 stay 700.
            home_page(app, gui, std::min(ImGui::GetContentRegionAvail().x, 920.f));
            break;
        case Page::Requests: queue_page(app, gui); break;
        case Page::AddressBook: {
            theme::CardOptions card;
            card.min_height = ImGui::GetContentRegionAvail().y - 50;
            const theme::Rect box = theme::card("address-book-card", [&] { address_book_page(app, gui); }, card);
            theme::record_item("##address-book-card", box.min, box.max);
            break;
        }
        case Page::History: {
            struct Tab {
                std::string_view text;
                HistoryTab tab;
            };
            std::vector<Tab> tabs = {{"Bağlandıklarım", HistoryTab::Connections}, {"Bu cihaza erişimler", HistoryTab::Accesses}};
            if (in_team(app.account_ui)) tabs.push_back({"Ekip raporu", HistoryTab::TeamReport});
            bool first = true;
            // The tabs come before history_page, so a click already decides what is drawn below in
            // the same pass.
            for (const auto& t : tabs) {
                if (!first) ImGui::SameLine(0, 6);
                first = false;
                if (sub_tab(t.text, app.history_tab == t.tab)) {
                    app.history_tab = t.tab;
                    // The report is loaded on a click, which includes a click on the tab already
                    // open, and not on each draw. The time comes from `app.clock`, so the month
                    // follows the clock the app was given.
                    if (t.tab == HistoryTab::TeamReport) {
                        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                             app.clock->system_now().time_since_epoch())
                                             .count();
                        account_ui::spawn_load_sessions(app.account_ui, month_start(now));
                    }
                }
            }
            host_ui::space(8);
            history_page(app, gui);
            break;
        }
        case Page::Settings: settings_page(app, gui); break;
    }
}

void top_strip(App& app, toolkit::Gui& gui) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 origin = window->InnerRect.Min;
    const float panel_w = window->InnerRect.GetWidth();
    const float panel_h = window->InnerRect.GetHeight();
    constexpr float row_h = 38;
    const float left = origin.x + 32;
    const float right = origin.x + panel_w - 32;
    const float top = origin.y + 22;

    // Ctrl+K anywhere moves the focus to the search field (there is none on the Connect page).
    bool focus_search = false;
    // Reads the toolkit's own events, so the shortcut does not depend on which widget has the
    // focus. Only the press counts, not the release of the key.
    for (const auto& e : gui.events()) {
        if (const auto* k = std::get_if<toolkit::KeyEvent>(&e);
            k && k->pressed && k->key == toolkit::Key::K && k->modifiers.ctrl) {
            focus_search = true;
        }
    }

    const theme::FontRef title_font = theme::font(theme::bold_family(), 28);
    const std::string_view title = page_title(app.page);
    const ImVec2 ts = theme::text_size(title_font, title);
    theme::draw_text(window->DrawList, title_font, ImVec2(left, top + (row_h - ts.y) * 0.5f), pal::ink.u32(), title);
    theme::record_item(title, ImVec2(left, top), ImVec2(left + ts.x, top + row_h));

    if (app.page != Page::Connect) {
        // Right to left from the right edge: the server chip (only while not online), 8 points,
        // then the search field in what is left beside the title.
        float x = right;
        if (!std::holds_alternative<server_state::Online>(app.server_state)) {
            const theme::FontRef f = theme::font(Family::Proportional, 12.5f);
            const std::string_view text = state_text(app.server_state);
            const ImVec2 cs = theme::text_size(f, text);
            // Padding 12, dot 10, gap 6, text, padding 12: a text 80 wide gives a chip of 120. The
            // offsets below follow from this sum, with the dot's centre at 12 + 5 = 17 and the
            // text at 28.
            const float chip_w = 12 + 10 + 6 + cs.x + 12;
            const float chip_h = cs.y + 12;
            x -= chip_w;
            const ImVec2 p(x, top + (row_h - chip_h) * 0.5f);
            const ImVec2 q(x + chip_w, p.y + chip_h);
            window->DrawList->AddRectFilled(p, q, pal::white.u32(), 20);
            window->DrawList->AddRect(p, q, pal::border.u32(), 20, 0, 1.f);
            window->DrawList->AddCircleFilled(ImVec2(p.x + 17, p.y + chip_h * 0.5f), 4, state_colour(app.server_state).u32(), 16);
            theme::draw_text(window->DrawList, f, ImVec2(p.x + 28, p.y + 6), pal::muted.u32(), text);
            ImGui::SetCursorScreenPos(p);
            ImGui::Dummy(ImVec2(chip_w, chip_h));
            theme::record_item(text, p, q);
            server_tooltip(app);
            x -= 8;
        }
        const float avail = x - left - ts.x;
        // Keeps 20 points clear of the title within the limits: 300 available give 280, 536 give
        // 340. With 150 the result is 160, as the lower limit wins over the free space.
        const float search_w = std::clamp(avail - 20, 160.f, 340.f);
        x -= search_w;
        ImGui::SetCursorScreenPos(ImVec2(x, top + 2));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 20);
        const theme::Response r = theme::text_input(
            "search", app.search_text,
            {.hint = "Ara ve bağlan  (Ctrl K)", .width = search_w, .focus = focus_search, .padding = ImVec2(16, 8)});
        ImGui::PopStyleVar();
        // This may change `app.page` after the title was drawn: page_dispatch below already shows
        // the new page, and the title follows on the next draw.
        if (r.submitted) submit_search(app);
    }

    // The page area scrolls on its own below the title row.
    const float area_top = top + row_h + 22 + 4;
    ImGui::SetCursorScreenPos(ImVec2(left, area_top));
    // A panel of 1000 by 700 leaves 936 by 586, since the area starts 86 points down and ends 28
    // above the bottom. The floor of 1 matters because BeginChild reads zero or negative sizes as
    // relative to the remaining space.
    const ImVec2 area(std::max(right - left, 1.f), std::max(origin.y + panel_h - 28 - area_top, 1.f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild("page-area", area, false, 0);
    page_dispatch(app, gui);
    // ImGui wants EndChild after each BeginChild, whatever that returned, so the result is not
    // tested.
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// ---- Footer -------------------------------------------------------------------------------------

void footer(App& app, toolkit::Gui&) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const theme::Colour colour = state_colour(app.server_state);
    const std::string_view text = state_text(app.server_state);
    const theme::FontRef f = theme::font(theme::bold_family(), 14);
    const ImVec2 ts = theme::text_size(f, text);
    const ImVec2 p = window->DC.CursorPos;
    // The 40 is the text's offset of 28 plus 12 points of padding on the right.
    const ImVec2 size(ts.x + 40, ts.y + 12);
    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), colour.faded(0.12f).u32(), 14);
    dl->AddCircleFilled(ImVec2(p.x + 16, p.y + size.y * 0.5f), 4.5f, colour.u32(), 16);
    theme::draw_text(dl, f, ImVec2(p.x + 28, p.y + 6), colour.u32(), text);
    ImGui::Dummy(size);
    theme::record_item(text, p, ImVec2(p.x + size.x, p.y + size.y));
    server_tooltip(app);

    const theme::FontRef small = theme::font(Family::Proportional, 11);
    constexpr std::string_view secure = "Tavrune ile güvenli bağlantı";
    const ImVec2 ss = theme::text_size(small, secure);
    const float x = p.x + ImGui::GetContentRegionAvail().x - ss.x;
    // Right-aligned, but at least 8 points away from the chip: from 32 with 400 available, a text
    // of 150 starts at 282; with 250 available it would start at 132, so a chip 120 wide pushes it
    // to 160.
    const ImVec2 sp(std::max(x, p.x + size.x + 8), p.y + (size.y - ss.y) * 0.5f);
    theme::draw_text(dl, small, sp, pal::muted.u32(), secure);
    theme::record_item(secure, sp, ImVec2(sp.x + ss.x, sp.y + ss.y));
}

}  // namespace app
