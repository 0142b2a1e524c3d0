/*
 * Draws the history page as one of three tabs and computes the sums and texts they show. The
 * connection and team tabs sum their sessions anew each frame, then draw a summary card with an
 * export button and the session rows below; the access tab only lists app.audit. Both kinds of
 * sums go through add_total and sort_totals, so they group and order alike. Clicks and finished
 * note edits are flagged inside a card and acted on after it: an export sets app.export_message,
 * which both tabs show, and an edited note leads to a save and a sync.
 */
#include "app/screens/main_window/history_pages.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <imgui.h>

#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/records/time_text.hpp"
#include "app/screens/account_pages/page_widgets.hpp"
#include "app/theme/layout.hpp"

namespace app {

namespace {

namespace palette = theme::palette;
using account_ui::align_right;
using account_ui::button_width;
using account_ui::space;
using account_ui::text_line;
using account_ui::wrapped_text;
using core::account::TeamSession;
using host_ui::AuditKind;

// Serves both as the shown name and as the grouping key for sessions without a customer;
// shows_customer_section compares against it.
constexpr std::string_view kNoCustomer = "Müşterisiz";

void grey_card(std::string_view id, std::string_view text) {
    theme::card(id, [&] { text_line(text, theme::body_size, palette::muted); });
}

void figure(std::string_view label, std::uint64_t secs) {
    // The group makes label and duration one item, so a SameLine after it puts the next figure
    // beside both lines.
    ImGui::BeginGroup();
    text_line(label, 12, palette::muted);
    text_line(format_duration(secs), 22, palette::ink, true);
    ImGui::EndGroup();
}

// The accent button at the right edge of the current line; true when clicked.
bool export_button() {
    const auto style = account_ui::accent_style();
    const std::string label = "CSV olarak kaydet";
    // The width is measured with the same label and style that the button is drawn with; if they
    // differed, the button would miss the right edge.
    align_right(button_width(label, style));
    return theme::button(label, style).clicked;
}

void totals_rows(std::string_view heading, const Totals& totals, std::size_t limit) {
    space(8);
    text_line(heading, 12, palette::muted);
    // Takes the first entries as they come, so the totals must already be sorted for these to be
    // the largest. With fewer entries than the limit, all are shown.
    const std::size_t n = std::min(limit, totals.size());
    for (std::size_t i = 0; i < n; ++i) {
        ImGui::PushID(static_cast<int>(i));
        text_line(totals[i].first, theme::body_size, palette::ink);
        const std::string d = format_duration(totals[i].second);
        align_right(theme::text_size(theme::font(theme::Family::Proportional, theme::body_size), d).x);
        text_line(d, theme::body_size, palette::muted);
        ImGui::PopID();
    }
}

// A row's right-hand duration in bold.
void right_duration(std::uint64_t secs, float top) {
    const std::string d = format_duration(secs);
    const float w = theme::text_size(theme::font(theme::bold_family(), theme::body_size), d).x;
    ImGui::SameLine();
    // The text group at the left can be several lines high; `top`, taken before it, holds the
    // duration level with its first line.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
    align_right(w);
    // Sets the height once more and keeps the horizontal place that align_right has chosen.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
    text_line(d, theme::body_size, palette::ink, true);
}

// Works directly on app.history: the rows edit the notes in place, and saving waits until the list
// has been drawn.
void connections_tab(App& app) {
    if (app.history.empty()) {
        grey_card("history_empty", "Henüz oturum yok.");
        return;
    }
    const std::int64_t begin = month_start(app.clock->unix_seconds());
    const ConnectionSums sums = connection_sums(app.history, begin);
    // Only noted inside the card; the export runs after it, so its message first appears in the
    // next frame.
    bool export_clicked = false;
    theme::card("history_summary", [&] {
        figure("Bu ay", sums.month);
        ImGui::SameLine(0, 30);
        figure("Toplam", sums.total);
        export_clicked = export_button();
        if (app.export_message) wrapped_text(*app.export_message, 12, palette::muted);
        if (shows_customer_section(sums.customers))
            totals_rows("Müşteriye göre (bu ay)", sums.customers, kConnectionCustomerRows);
    });
    if (export_clicked) {
        // The export gets the whole history, not just this month or the rows listed below.
        const std::vector<Record> all = app.history;
        app.export_message = export_report_csv(all, "gecmis");
    }
    space(10);
    bool marked = false;
    theme::card("history_list", [&] {
        // Only the first kHistoryRowLimit records get a row; the sums above still cover all of
        // them.
        const std::size_t n = std::min(kHistoryRowLimit, app.history.size());
        // A row's widgets are keyed by its Record, not its place: a session that ends while a
        // note is being typed puts its Record first, and the field being edited must stay with
        // the Record it was opened on. A repeated id (a hand-edited file) gets a count beside it.
        std::unordered_map<std::string_view, int> seen;
        for (std::size_t i = 0; i < n; ++i) {
            Record& r = app.history[i];
            // Hashes exactly the id's bytes, by start and end pointer.
            ImGui::PushID(r.id.data(), r.id.data() + r.id.size());
            // The first record with an id pushes 0, a second one with the same id pushes 1. The
            // keys of `seen` point into the records' ids, so app.history must not change during
            // this loop. Each row pushes two ids and pops two at its end.
            ImGui::PushID(seen[r.id]++);
            if (i > 0) theme::divider();
            const float top = ImGui::GetCursorScreenPos().y;
            ImGui::BeginGroup();
            text_line(r.alias.empty() ? format_device_id(r.device) : r.alias, theme::body_size, palette::ink, true);
            text_line(connection_subtitle(r), 12, palette::muted);
            ImGui::EndGroup();
            right_duration(r.secs, top);
            {
                theme::ScopedFont f(theme::Family::Proportional, 12.5f);
                theme::TextInputStyle note;
                const std::string hint = fmt::format("+ {}", "Not ekle…");
                note.hint = hint;
                theme::text_input("note", r.note, note);
            }
            // True in the frame in which the field loses the focus, so typing does not cause a
            // save per key. It refers to the last item, so no other widget may come between it and
            // the field. It also fires when the text was left unchanged.
            if (ImGui::IsItemDeactivated()) {
                // Clears the mark so that the record counts as not yet synced when the sync below
                // runs.
                r.synced = false;
                marked = true;
            }
            ImGui::PopID();
            ImGui::PopID();
        }
    });
    if (marked) {
        // The text is built here; the file write runs on the history writer's thread.
        app.save_history();
        // Called once per frame however many notes were marked, and after the loop, when no
        // reference into app.history is in use any more.
        sync_history_records(app);
    }
}

void accesses_tab(App& app) {
    wrapped_text("Bu bilgisayara kimin ne zaman bağlandığı. Kayıtlar silinmez, sadece eklenir.", 12, palette::muted);
    space(8);
    if (app.audit.empty()) {
        grey_card("audit_empty", "Bu cihaza henüz erişim olmadı.");
        return;
    }
    // Fills what is left of the page but never goes below 200 points: 120 left gives 200, 640 left
    // gives 640.
    const float height = std::max(200.f, ImGui::GetContentRegionAvail().y);
    if (ImGui::BeginChild("audit_list", ImVec2(0, height), false)) {
        for (std::size_t i = 0; i < app.audit.size(); ++i) {
            const host_ui::AuditEntry& e = app.audit[i];
            // Every card uses the same name, "audit", so the index is what keeps their ids apart.
            ImGui::PushID(static_cast<int>(i));
            theme::card("audit", [&] {
                const float top = ImGui::GetCursorScreenPos().y;
                ImGui::BeginGroup();
                text_line(audit_label(e.kind), theme::body_size, audit_colour(e.kind), true);
                text_line(audit_detail_line(e), 12, palette::ink);
                ImGui::EndGroup();
                const std::string when = format_local_time(e.ts);
                ImGui::SameLine();
                align_right(theme::text_size(theme::font(theme::Family::Proportional, 12), when).x);
                // Puts the time back on the card's first line after the alignment, next to the
                // two-line text at the left.
                ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
                text_line(when, 12, palette::muted);
            });
            space(6);
            ImGui::PopID();
        }
    }
    // ImGui wants EndChild after each BeginChild, even one that returned false, so it stands
    // outside the if.
    ImGui::EndChild();
}

void team_report_tab(App& app) {
    const auto& ui = app.account_ui;
    wrapped_text(core::account::is_owner_role(ui.team.role)
                     ? "Ekibin bu ayki tüm oturumları. Yalnızca ekip sahibi herkesi görür."
                     : "Ekip raporuna gönderilen oturumların. Sahip ekibin tamamını görür.",
                 12, palette::muted);
    space(8);
    if (ui.team_sessions.empty()) {
        grey_card("team_empty", "Bu ay ekip raporunda oturum yok.");
        return;
    }
    const TeamSums sums = team_sums(ui.team_sessions);
    bool export_clicked = false;
    theme::card("team_summary", [&] {
        figure("Bu ay", sums.total);
        export_clicked = export_button();
        if (app.export_message) wrapped_text(*app.export_message, 12, palette::muted);
        totals_rows("Teknisyene göre (bu ay)", sums.techs, kTeamReportRows);
        totals_rows("Müşteriye göre (bu ay)", sums.customers, kTeamReportRows);
    });
    // The conversion to records is done only on a click, and the export covers all the team
    // sessions held.
    if (export_clicked) app.export_message = export_report_csv(team_export_records(ui.team_sessions), "ekip");
    space(10);
    // A copy: the rows stay those of this frame whatever the export did.
    const std::vector<TeamSession> sessions = ui.team_sessions;
    theme::card("team_sessions", [&] {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const TeamSession& s = sessions[i];
            ImGui::PushID(static_cast<int>(i));
            if (i > 0) theme::divider();
            const float top = ImGui::GetCursorScreenPos().y;
            ImGui::BeginGroup();
            text_line(s.alias.empty() ? format_device_id(s.device_id) : s.alias, theme::body_size, palette::ink, true);
            std::string line = fmt::format("{} · {}", s.tech, format_local_time(s.start));
            // The customer goes in front of the technician and the time, giving "customer ·
            // technician · time"; without one the line starts with the technician.
            if (!s.customer.empty()) line = fmt::format("{} · {}", s.customer, line);
            text_line(line, 12, palette::muted);
            if (!s.note.empty()) wrapped_text(s.note, 12, palette::ink);
            ImGui::EndGroup();
            right_duration(s.secs, top);
            ImGui::PopID();
        }
    });
}

}  // namespace

// The test subtracts instead of adding, so it cannot overflow itself. With a at 5 below the
// maximum, b = 10 is more than the 5 left and gives the maximum, while b = 5 reaches it by a plain
// sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return b > kMax - a ? kMax : a + b;
}

// Adds to the entry with exactly this name or appends a new one, so before sorting the entries
// stand in the order in which their names first came up. The search is linear, which suits short
// lists of names.
void add_total(Totals& totals, std::string_view name, std::uint64_t secs) {
    for (auto& [n, s] : totals) {
        if (n == name) {
            s = saturating_add(s, secs);
            return;
        }
    }
    totals.emplace_back(std::string(name), secs);
}

void sort_totals(Totals& totals) {
    // Longest first, and the stable sort keeps equal ones in their earlier order: A 60, B 90, C 60
    // becomes B, A, C. Rows with equal times therefore do not swap places from frame to frame.
    std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

// Returns a view of the argument or of the constant, so the argument must outlive its use;
// add_total copies the name when it stores it.
std::string_view customer_key(std::string_view customer) { return customer.empty() ? kNoCustomer : customer; }

// One pass fills both sums: `total` takes every record, `month` and `customers` only those from
// `month_begin` on. With 100 seconds before that moment and 50 after it, total is 150 and month is
// 50.
ConnectionSums connection_sums(std::span<const Record> history, std::int64_t month_begin) {
    ConnectionSums out;
    for (const Record& r : history) {
        out.total = saturating_add(out.total, r.secs);
        // The start alone decides. A session that runs across the turn of the month counts in full
        // for the month it began in, and one that starts exactly at `month_begin` is included.
        if (r.start < month_begin) continue;
        out.month = saturating_add(out.month, r.secs);
        add_total(out.customers, customer_key(r.customer), r.secs);
    }
    sort_totals(out.customers);
    return out;
}

// False for an empty list and for one that holds only the group without a customer, as that single
// row would just repeat the month's sum.
bool shows_customer_section(const Totals& customers) {
    return std::any_of(customers.begin(), customers.end(), [](const auto& p) { return p.first != kNoCustomer; });
}

// Unlike connection_sums this applies no date limit: the caller must pass only the sessions of the
// period it wants. Each session counts once in the total, once for its technician and once for its
// customer.
TeamSums team_sums(std::span<const TeamSession> sessions) {
    TeamSums out;
    for (const TeamSession& s : sessions) {
        out.total = saturating_add(out.total, s.secs);
        add_total(out.techs, s.tech, s.secs);
        add_total(out.customers, customer_key(s.customer), s.secs);
    }
    sort_totals(out.techs);
    sort_totals(out.customers);
    return out;
}

std::vector<Record> team_export_records(std::span<const TeamSession> sessions) {
    std::vector<Record> out;
    out.reserve(sessions.size());
    for (const TeamSession& s : sessions) {
        Record r;
        // These records are copies made for the export and are not put into app.history; the mark
        // keeps them from looking like records that wait for a sync.
        r.synced = true;
        r.start = s.start;
        r.secs = s.secs;
        r.device = s.device_id;
        r.alias = s.alias;
        r.customer = s.customer;
        // The technician's name travels in the note: technician "T1" with the note "printer" gives
        // "T1 - printer", and without a note just "T1".
        r.note = s.note.empty() ? s.tech : fmt::format("{} - {}", s.tech, s.note);
        out.push_back(std::move(r));
    }
    return out;
}

// The switch has no default, so compilers can warn when a new kind lacks a label; a value outside
// the enum gives an empty text. audit_colour is built the same way and needs the same addition.
std::string_view audit_label(AuditKind kind) {
    switch (kind) {
        case AuditKind::Request: return "Bağlantı isteği";
        case AuditKind::Allowed: return "Bağlantı başladı";
        case AuditKind::Denied: return "Reddedildi";
        case AuditKind::Ended: return "Bağlantı bitti";
        case AuditKind::FileReceived: return "Dosya alındı";
        case AuditKind::RecordAllowed: return "Kayda izin verildi";
        case AuditKind::RecordDenied: return "Kayıt reddedildi";
    }
    return "";
}

theme::Colour audit_colour(AuditKind kind) {
    switch (kind) {
        case AuditKind::Request: return palette::amber;
        case AuditKind::Allowed: return palette::green;
        case AuditKind::Denied: return palette::danger;
        case AuditKind::Ended: return palette::muted;
        case AuditKind::FileReceived: return palette::accent;
        // An allowed recording gets the danger colour, the same as a denied connection, while a
        // denied recording stays muted. The colour therefore does not tell allowed from denied;
        // the label does.
        case AuditKind::RecordAllowed: return palette::danger;
        case AuditKind::RecordDenied: return palette::muted;
    }
    return palette::muted;
}

std::string audit_detail_line(const host_ui::AuditEntry& entry) {
    std::string line = entry.who.empty() ? std::string() : format_device_id(entry.who);
    if (!entry.detail.empty()) line += fmt::format(" · {}", entry.detail);
    return line;
}

// The customer comes before the time; without one only the time is shown, with no separator.
std::string connection_subtitle(const Record& record) {
    const std::string when = format_local_time(record.start);
    return record.customer.empty() ? when : fmt::format("{} · {}", record.customer, when);
}

void history_page(App& app, toolkit::Gui&) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    // The team report needs both `me` and a team. If either is missing while that tab is selected,
    // the page falls through to the connections tab and leaves app.history_tab unchanged.
    const bool team_report =
        app.history_tab == HistoryTab::TeamReport && app.account_ui.me && app.account_ui.team.team;
    if (team_report) {
        team_report_tab(app);
    } else if (app.history_tab == HistoryTab::Accesses) {
        accesses_tab(app);
    } else {
        connections_tab(app);
    }
    // The tabs return early when their lists are empty, so the spacing is pushed and popped here,
    // around them, and stays balanced.
    ImGui::PopStyleVar();
}

}  // namespace app
