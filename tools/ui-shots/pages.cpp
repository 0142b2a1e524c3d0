// Screens of the account pages, the history tabs and the Settings cards for ui-shots: one App with
// fake starters (no host task, no viewer, no network) in a scratch configuration folder, filled
// with sample data for each picture.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/app.hpp"
#include "app/screen_set.hpp"
#include "app/screens/account_pages/team_page.hpp"
#include "app/screens/main_window/history_pages.hpp"
#include "app/screens/main_window/settings_pages.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/widgets.hpp"
#include "tools/ui-shots/screens.hpp"

namespace ui_shots {

namespace {

namespace acc = core::account;
// Wall-clock second, counted from the Unix epoch, at which the pictures are taken. Sample times
// are written as offsets from it, so kNow - 420 is seven minutes old on whatever day the tool
// runs.
constexpr std::int64_t kNow = 1'797'000'000;

// Only the wall clock is frozen. The steady clock keeps running, so code that measures elapsed
// time still sees it pass between frames.
struct FixedClock final : base::Clock {
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    }
};

// Each starter is a function that returns at once, so the app can call it without anything being
// started. The channel ends given to run_host arrive by value and are gone when it returns.
app::Starters quiet_starters() {
    app::Starters s;
    s.run_host = [](boost::asio::any_io_executor, core::host::HostConfig, core::host::HostEventSender,
                    core::host::HostCommandReceiver) {};
    s.start_viewer_session = [](boost::asio::any_io_executor, app::ViewerTask) {};
    s.restore_login_task = [](app::account_ui::AccountUi&) {};
    // Writes nothing to the shared status, so the value shot_app puts there is not replaced from
    // here.
    s.run_update_check = [](boost::asio::any_io_executor, std::string, core::update::SharedUpdateStatus) {};
    return s;
}

// `group` holds the id of a group in the same address book; nullopt makes an entry that belongs to
// no group, such as e-3 below.
acc::Entry entry(std::string id, std::string device, std::string alias, std::optional<std::string> group, bool online) {
    acc::Entry e;
    e.id = std::move(id);
    e.device_id = std::move(device);
    e.alias = std::move(alias);
    e.group_id = std::move(group);
    e.online = online;
    return e;
}

// `start` is in epoch seconds and `secs` is the length, so 2710 stands for 45 min 10 s. The device
// number is the same for each record; empty strings give a row without those texts.
app::Record record(std::int64_t start, std::uint64_t secs, std::string alias, std::string customer, std::string note) {
    app::Record r;
    r.start = start;
    r.secs = secs;
    r.device = "482913075";
    r.alias = std::move(alias);
    r.customer = std::move(customer);
    r.note = std::move(note);
    return r;
}

// Writes the signed-in state straight into the app in place of a login. `owner` changes the user's
// role and the team notice; the rest of the data is the same for both roles.
void fill_signed_in(app::App& a, bool owner) {
    auto& ui = a.account_ui;
    // The id and address are those of the first team member below, so the user also appears in the
    // member list.
    ui.me = acc::Me{"u-1", "selin@ornek.com.tr", true, std::nullopt};
    ui.account_loaded = true;
    ui.address_book.groups = {{"g-1", "İzmir Şube"}, {"g-2", "Muhasebe"}};
    ui.address_book.entries = {entry("e-1", "482913075", "Resepsiyon PC", "g-1", true),
                               entry("e-2", "719204386", "Depo Laptop", "g-1", false),
                               entry("e-3", "305118842", "Ali'nin masası", std::nullopt, true)};
    ui.devices = {{"612004597", "Evdeki PC", false, true}, {"733190214", "Ofis sunucu", true, false}};
    ui.team.team = acc::TeamInfo{"tm_8F3K2QX9", "Kuzey Bilişim"};
    // The role here and the roles in the member list must agree. With owner false, u-1 becomes a
    // member and u-2 the owner, so the team has exactly one owner either way.
    ui.team.role = owner ? "owner" : "member";
    ui.team.members = {{"u-1", "selin@ornek.com.tr", owner ? "owner" : "member"},
                       {"u-2", "mert@ornek.com.tr", owner ? "member" : "owner"},
                       {"u-3", "deniz@ornek.com.tr", "member"}};
    // Waiting times run from 30 seconds (r2) to 50 minutes (r5). r2 has no note, and only r3 and
    // r5 carry an address in the last field, so the rows differ in what they have to draw.
    ui.queue = {{"r1", "482913075", "Ayşe Yılmaz", "Yazıcı çıktı vermiyor", kNow - 420, std::nullopt},
                {"r2", "719204386", "Bora Kaya", "", kNow - 30, std::nullopt},
                {"r3", "305118842", "Cem Demir", "E-posta açılmıyor", kNow - 1900, std::string("mert@ornek.com.tr")},
                // Texts longer than the card: the name ends with "…" before what stands at its
                // right, the note wraps there, whole.
                {"r4", "611402938", "Gülizar Çağlayan Öztürk-Karadağlıoğlu, Merkez Şube Muhasebe ve Finans Bölümü",
                 "Yazıcı sabahtan beri çıktı vermiyor, İnternet bağlantısı da gidip geliyor; öğleden sonra muhasebe "
                 "programı da açılmaz oldu, acil bakabilir misiniz? Öğle arasında bilgisayarın başında kimse olmayacak.",
                 kNow - 65, std::nullopt},
                {"r5", "611402939", "Şükrü Ilgaz",
                 "Ekran kartı sürücüsü güncellendikten sonra ikinci monitör açılmıyor; kablo ve bağlantı noktası "
                 "değiştirildi, sorun sürüyor.",
                 kNow - 3000,
                 std::string("teknik.destek.uzmani.cagri.merkezi.istanbul.anadolu.yakasi@ornek-bilisim.com.tr")}};
    // Addresses are those of the team members above. The second row has no alias, customer or note
    // and shows how a session with only a device number looks.
    ui.team_sessions = {{"482913075", "Resepsiyon PC", "Acme", "Toner değişti", kNow - 7200, 1860, "selin@ornek.com.tr"},
                        {"719204386", "", "", "", kNow - 90000, 640, "mert@ornek.com.tr"},
                        {"305118842", "Ali'nin masası", "Acme", "", kNow - 200000, 300, "deniz@ornek.com.tr"}};
    // Only the owner gets a notice. The flag on the next line is set for both roles, but has no
    // text to apply to when this is nullopt.
    ui.team_notice = owner ? std::optional<std::string>("Davet e-postası gönderildi.") : std::nullopt;
    ui.team_notice_is_info = true;
    // Same number as the first of the user's devices above, so this computer is one of them.
    a.host_id = "612004597";
    // Leaves the new-entry form open as after a rejected input: the id has five digits and the
    // error set below asks for nine.
    ui.add_entry_open = true;
    ui.new_entry_group = "g-1";
    ui.new_entry_id = "48291";
    ui.account_error = "Kimlik 9 haneli bir sayı olmalı.";
}

// Data for signed-out and signed-in pictures alike; nothing here depends on an account.
void fill_common(app::App& a) {
    a.server_url = "wss://signal.tavrune.com";
    // An hour, a day and 40 days before kNow, newest first. The second record is a 45-second
    // connection with no texts at all.
    a.history = {record(kNow - 3600, 2710, "Resepsiyon PC", "İzmir Şube", "Yazıcı sürücüsü kuruldu"),
                 record(kNow - 86400, 45, "", "", ""),
                 record(kNow - 40 * 86400, 5400, "Depo Laptop", "Muhasebe", "")};
    // Oldest first, from ten minutes to 50 seconds before kNow. The last event has no device
    // number, so a row without one is drawn too.
    a.audit = {{kNow - 600, app::host_ui::AuditKind::Request, "482913075", ""},
               {kNow - 590, app::host_ui::AuditKind::Allowed, "482913075", ""},
               {kNow - 500, app::host_ui::AuditKind::FileReceived, "482913075", "fatura.pdf"},
               {kNow - 100, app::host_ui::AuditKind::Ended, "482913075", "8 dk"},
               {kNow - 50, app::host_ui::AuditKind::Denied, "", "Süre doldu"}};
}

enum class Kind { Book, Queue, History, Settings };

// page_screens fills this by position, so a change in the order of the fields changes the meaning
// of its table. `owner` has no effect unless `signed_in` is set.
struct Shot {
    Kind kind;
    bool signed_in = false;
    bool owner = true;
    app::HistoryTab tab = app::HistoryTab::Connections;
};

// The app is built on the first call and kept; later calls return it as it is, whatever shot they
// pass. One process can therefore show the data of one shot only.
app::App& shot_app(app::toolkit::Gui& gui, const Shot& shot) {
    static std::unique_ptr<app::App> a;
    static FixedClock clock;
    if (!a) {
        ::setenv("TAVRUNE_CONFIG_DIR", scratch_config_folder().c_str(), 1);
        ::setenv("TAVRUNE_SERVER", "wss://signal.tavrune.com", 1);
        // Must follow the two setenv calls, so that what is read from the environment while the
        // app is created already leads to the scratch folder.
        a = app::App::create({}, gui, clock, quiet_starters());
        // Filled in after creation, so the samples replace whatever the new app started with.
        fill_common(*a);
        if (shot.signed_in) fill_signed_in(*a, shot.owner);
        a->history_tab = shot.tab;
        core::update::set_update_status(*a->update_status,
                                        {core::update::UpdateStatus::Downloading{std::string("0.3.1")}});
    }
    return *a;
}

// Draws the tabs for the picture only: the result of selectable is dropped, so a click changes
// nothing and the marked tab stays the one from the shot.
void tab_row(app::App& a) {
    const std::pair<const char*, app::HistoryTab> tabs[] = {{"Bağlandıklarım", app::HistoryTab::Connections},
                                                            {"Bu cihaza erişimler", app::HistoryTab::Accesses},
                                                            {"Ekip raporu", app::HistoryTab::TeamReport}};
    // The team report needs both a signed-in user and a team; without them its tab is left out.
    const bool team = a.account_ui.me && a.account_ui.team.team;
    for (const auto& [text, tab] : tabs) {
        if (tab == app::HistoryTab::TeamReport && !team) continue;
        // Width is that of the text at size 15 plus 24, so each tab fits its own label.
        app::theme::selectable(text, a.history_tab == tab, ImVec2(app::theme::text_size(app::theme::font(app::theme::Family::Proportional, 15), text).x + 24, 0));
        ImGui::SameLine();
    }
    // Ends the row that the last SameLine left open; otherwise the spacer would land beside the
    // tabs.
    ImGui::NewLine();
    ImGui::Dummy(ImVec2(0, 8));
}

// Runs once per frame. The address book is the one page drawn inside a card made here; the others
// are called directly in the panel.
void draw_shot(app::toolkit::Gui& gui, const Shot& shot) {
    app::App& a = shot_app(gui, shot);
    app::theme::PanelOptions options;
    options.padding = ImVec2(32, 28);
    app::theme::central_panel("page", options, [&] {
        switch (shot.kind) {
            case Kind::Book:
                app::theme::card("book", [&] { app::address_book_page(a, gui); });
                break;
            case Kind::Queue: app::queue_page(a, gui); break;
            case Kind::History:
                tab_row(a);
                app::history_page(a, gui);
                break;
            case Kind::Settings: app::settings_page(a, gui); break;
        }
    });
}

}  // namespace

std::vector<ScreenEntry> page_screens() {
    // The shot is captured by value because the draw function is called long after this one has
    // returned. Names are string literals, so the string_view stays valid as well.
    auto entry = [](std::string_view name, Shot shot, float height = 760) {
        return ScreenEntry{name, 1000, height, [shot](app::toolkit::Gui& gui) { draw_shot(gui, shot); }, 8};
    };
    using T = app::HistoryTab;
    // Fields left out keep their defaults: {Kind::Book, true} is a signed-in owner with the
    // Connections tab. The signed-in settings pictures get taller windows, 1100 and 1000, in place
    // of 760.
    return {
        entry("book-signed-out", {Kind::Book}),
        entry("book-signed-in", {Kind::Book, true}),
        entry("queue-signed-out", {Kind::Queue}),
        entry("queue-signed-in", {Kind::Queue, true}),
        entry("history-signed-out", {Kind::History}),
        entry("history-accesses", {Kind::History, false, true, T::Accesses}),
        entry("history-signed-in", {Kind::History, true}),
        entry("history-team-owner", {Kind::History, true, true, T::TeamReport}),
        entry("history-team-technician", {Kind::History, true, false, T::TeamReport}),
        entry("settings-signed-out", {Kind::Settings}),
        entry("settings-owner", {Kind::Settings, true, true}, 1100),
        entry("settings-technician", {Kind::Settings, true, false}, 1000),
    };
}

}  // namespace ui_shots
