#pragma once
// The contents of the history page's three tabs: the technician's own connections with their
// totals and notes, the accesses to this device, and the team's report of the month. The tab row
// above them belongs to the main window's page dispatch.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/audit_log.hpp"
#include "app/records/history.hpp"
#include "app/theme/theme.hpp"
#include "app/toolkit/gui.hpp"
#include "core/account/records.hpp"

namespace app {

struct App;

// The content of `history_tab` (Connections also for TeamReport without a team).
void history_page(App& app, toolkit::Gui& gui);

// a + b, the u64 maximum instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// (name, seconds) pairs in first-seen order; sort_totals then orders them largest first, stably.
using Totals = std::vector<std::pair<std::string, std::uint64_t>>;
void add_total(Totals& totals, std::string_view name, std::uint64_t secs);
void sort_totals(Totals& totals);

// The name a per-customer total is kept under: the customer, or "Müşterisiz".
std::string_view customer_key(std::string_view customer);

// The Connections tab's sums: this month (start at or after `month_begin`), all, per customer of
// this month (sorted).
struct ConnectionSums {
    std::uint64_t month = 0;
    std::uint64_t total = 0;
    Totals customers;
};
ConnectionSums connection_sums(std::span<const Record> history, std::int64_t month_begin);
// Whether the per-customer section is shown: some name other than "Müşterisiz".
bool shows_customer_section(const Totals& customers);

// The team report's sums over every session: total, per technician, per customer (both sorted).
struct TeamSums {
    std::uint64_t total = 0;
    Totals techs;
    Totals customers;
};
TeamSums team_sums(std::span<const core::account::TeamSession> sessions);

// The team sessions as Records for the CSV export, in list order.
std::vector<Record> team_export_records(std::span<const core::account::TeamSession> sessions);

// The access log's labels and colours.
std::string_view audit_label(host_ui::AuditKind kind);
theme::Colour audit_colour(host_ui::AuditKind kind);
// The second line of an access-log card: the formatted `who`, then " · " and the detail if any.
std::string audit_detail_line(const host_ui::AuditEntry& entry);

// The grey line under a connection's title: "{customer} · {time}" or the time alone.
std::string connection_subtitle(const Record& record);

inline constexpr std::size_t kHistoryRowLimit = 300;
inline constexpr std::size_t kConnectionCustomerRows = 8;
inline constexpr std::size_t kTeamReportRows = 12;

}  // namespace app
