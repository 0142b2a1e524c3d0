// Tables of the pages' pure rules: search, section titles, waiting minutes, totals, the team
// export, the member buttons, the access-log line and the update line.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/address_search.hpp"
#include "app/records/time_text.hpp"
#include "app/screens/account_pages/address_book_page.hpp"
#include "app/screens/account_pages/queue_page.hpp"
#include "app/screens/account_pages/team_page.hpp"
#include "app/screens/main_window/history_pages.hpp"
#include "app/screens/main_window/settings_pages.hpp"

namespace {

using app::Record;
using core::account::TeamSession;
// Calls functions that take plain values and give back a text, sums or a choice, so no test needs
// a window or a service. A search takes two steps, search_query for the typed text and
// entry_matches for an entry; the sums run over records built by rec() and ts(). The cases sit at
// the edges of each rule: 59 against 60 seconds, one second before a month begins, totals that
// reach kMax and have to stop there. The last test reads a status through a shared cell with a
// lock, which a failed writer can break.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(EntryMatches, Table) {
    struct Case {
        const char* search;
        const char* name;
        const char* id;
        bool match;
    };
    // An entry matches when its name holds the trimmed search, in any case, or its ID holds the
    // search's digits. "Kalina" holds "ali". "a1" leaves the digit 1, which 100000000 has and
    // 200000000 lacks. "123 456" is looked for in the name with its space and in the ID without
    // it. An empty search matches everything.
    const Case cases[] = {
        {"", "anything", "123456789", true},
        {" Ali ", "Kalina", "999999999", true},
        {" Ali ", "ALI", "999999999", true},
        {" Ali ", "Veli", "111111111", false},
        {"123 456", "Sunucu", "912354678", false},  // the ID does not hold 123456
        {"123 456", "Sunucu", "123456789", true},
        {"123 456", "123 456 ofis", "000000000", true},
        {"abc", "Ofis", "abc123456", false},  // no digits: never compared with the ID
        {"a1", "Ofis", "100000000", true},
        {"a1", "Ofis", "200000000", false},
        {"istanbul", "İstanbul", "222222222", true},  // İ's combining dot is dropped on both sides
        {"İstanbul", "İSTANBUL", "222222222", true},
        {"ISTANBUL", "istanbul ofisi", "222222222", true},
        {"ıstanbul", "ISTANBUL", "222222222", true},  // ı and I, i and İ: one letter for the search
    };
    for (const auto& c : cases) {
        const auto q = app::search_query(c.search);
        EXPECT_EQ(app::entry_matches(q.query, q.digits, c.name, c.id), c.match)
            << "search '" << c.search << "' name '" << c.name << "' id " << c.id;
    }
}

// Turkish names in every spelling a reader would type: with or without the dots, in either case.
TEST(EntryMatches, TurkishIForms) {
    struct Case {
        const char* search;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"ŞİŞLİ", "Şişli", true},         {"şişli", "ŞİŞLİ Şube", true},   {"OFİS", "Ofis", true},
        {"OFIS", "Ofis", true},           {"ofıs", "OFİS", true},          {"KIRIKKALE", "Kırıkkale", true},
        {"kırıkkale", "KIRIKKALE", true}, {"kirikkale", "Kırıkkale", true}, {"ılgaz", "Ilgaz Otel", true},
        {"IĞDIR", "Iğdır", true},         {"iğdır", "İĞDIR", true},        {"İ", "Ofis", true},
        {"şişli", "Sisli", false},        {"ofis", "Öfis", false},         {"ğ", "g", false},
        {"ŞİŞLİ", "Şiş", false},
    };
    for (const auto& c : cases) {
        const auto q = app::search_query(c.search);
        // None of these searches has a digit, so the fixed ID cannot match and the name alone
        // decides.
        EXPECT_EQ(app::entry_matches(q.query, q.digits, c.name, "123456789"), c.match)
            << "search '" << c.search << "' name '" << c.name << "'";
    }
    EXPECT_EQ(app::search_fold("ŞİŞLİ"), "şişli");
    EXPECT_EQ(app::search_fold("KIRIKKALE"), app::search_fold("Kırıkkale"));
    // Only the dot that İ leaves goes: other combining marks stay.
    EXPECT_EQ(app::search_fold("e\xcc\x81"), "e\xcc\x81");
}

// The root locale turns i into I, where Turkish rules would give İ: "izmir" becomes "IZMIR". The
// title can also grow, since "ß" becomes "SS". The two numbers are put in as they come, zeros
// included.
TEST(GroupSectionTitle, UpperCasesInTheRootLocale) {
    EXPECT_EQ(app::account_ui::group_section_title("Grupsuz", 1, 3), "GRUPSUZ   1/3");
    EXPECT_EQ(app::account_ui::group_section_title("izmir şube", 0, 0), "IZMIR ŞUBE   0/0");
    EXPECT_EQ(app::account_ui::group_section_title("straße", 2, 2), "STRASSE   2/2");
}

// Digits stay in their order wherever they stand, so " 12a3 " gives "123".
TEST(IdDigits, DropsEverythingElse) {
    EXPECT_EQ(app::account_ui::id_digits("123-456-789"), "123456789");
    EXPECT_EQ(app::account_ui::id_digits(" 12a3 "), "123");
    EXPECT_EQ(app::account_ui::id_digits("٣"), "");  // only ASCII digits count
}

TEST(WaitingMinutes, Table) {
    constexpr std::int64_t now = 1'800'000'000;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMaxI = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t now, created;
        std::uint64_t minutes;
    };
    // Whole minutes, rounded down, and zero for a time in the future. The two cases with kMin have
    // a difference too large for a signed 64-bit number: from kMin to kMaxI it is 2^64 - 1,
    // exactly kMax. The subtraction therefore has to be unsigned, and made after the check for a
    // future time.
    const Case cases[] = {
        {now, now - 59, 0},
        {now, now - 60, 1},
        {now, now - 300, 5},
        {now, now, 0},
        {now, now + 3600, 0},  // stamped in the future
        {now, kMin, (static_cast<std::uint64_t>(now) + (std::uint64_t{1} << 63)) / 60},
        {kMaxI, kMin, kMax / 60},
        {0, kMaxI, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(app::account_ui::waiting_minutes(c.now, c.created), c.minutes) << c.created;
    EXPECT_EQ(app::account_ui::waiting_text(5), "5 dk bekliyor");
}

// An empty customer, the default, is a connection without one; the sums file it under
// "Müşterisiz".
Record rec(std::int64_t start, std::uint64_t secs, std::string customer = "") {
    Record r;
    r.start = start;
    r.secs = secs;
    r.device = "123456789";
    r.customer = std::move(customer);
    return r;
}

TEST(ConnectionSums, MonthBoundaryAndTotals) {
    const std::int64_t begin = app::month_start(1'800'000'000);
    // The records are placed around begin, so the test holds wherever the month starts. The one at
    // begin - 1 counts towards the total but not the month: 60 + 30 = 90 against 60 + 600 + 30 =
    // 690. The customers' sums cover the month alone, so Acme has 60, not 660.
    const std::vector<Record> history = {rec(begin, 60, "Acme"), rec(begin - 1, 600, "Acme"), rec(begin + 10, 30)};
    const auto sums = app::connection_sums(history, begin);
    EXPECT_EQ(sums.month, 90u);
    EXPECT_EQ(sums.total, 690u);
    const app::Totals expected = {{"Acme", 60}, {"Müşterisiz", 30}};
    EXPECT_EQ(sums.customers, expected);
    EXPECT_TRUE(app::shows_customer_section(sums.customers));
}

TEST(ConnectionSums, OnlyUnnamedCustomersHideTheSection) {
    const std::int64_t begin = 1000;
    // Both records have no customer and fall into one group. A section with that single row would
    // tell no more than the total, so it is hidden, as it is for an empty list.
    const std::vector<Record> history = {rec(1001, 5), rec(1002, 6)};
    const auto sums = app::connection_sums(history, begin);
    ASSERT_EQ(sums.customers.size(), 1u);
    EXPECT_FALSE(app::shows_customer_section(sums.customers));
    EXPECT_FALSE(app::shows_customer_section({}));
}

TEST(ConnectionSums, TiesKeepFirstSeenOrderAndCapitalsStayApart) {
    // Beta reaches 5 + 4 = 9 and ties with Acme, but was seen first and stays ahead; Gamma and
    // Delta tie at 2 in the same way, against the alphabet. "ACME" and "Acme" differ in case and
    // are two customers.
    const std::vector<Record> history = {rec(10, 5, "Beta"), rec(10, 5, "ACME"), rec(10, 9, "Acme"),
                                         rec(10, 4, "Beta"), rec(10, 2, "Gamma"), rec(10, 2, "Delta")};
    const auto sums = app::connection_sums(history, 0);
    const app::Totals expected = {{"Beta", 9}, {"Acme", 9}, {"ACME", 5}, {"Gamma", 2}, {"Delta", 2}};
    EXPECT_EQ(sums.customers, expected);
}

TEST(ConnectionSums, SaturatesInsteadOfWrapping) {
    // Plain addition would wrap kMax - 5 + 10 round to 4; the sum stops at kMax instead. The third
    // record starts before 0, the month's begin here, so A's two records alone bring the month to
    // its limit.
    const std::vector<Record> history = {rec(10, kMax - 5, "A"), rec(10, 10, "A"), rec(-5, kMax)};
    const auto sums = app::connection_sums(history, 0);
    EXPECT_EQ(sums.month, kMax);
    EXPECT_EQ(sums.total, kMax);
    EXPECT_EQ(sums.customers.at(0).second, kMax);
    EXPECT_EQ(app::saturating_add(kMax, kMax), kMax);
    EXPECT_EQ(app::saturating_add(1, 2), 3u);
}

TeamSession ts(std::string tech, std::string customer, std::uint64_t secs, std::string note = "") {
    TeamSession s;
    s.device_id = "123456789";
    s.alias = "Ofis";
    s.tech = std::move(tech);
    s.customer = std::move(customer);
    s.secs = secs;
    s.note = std::move(note);
    s.start = 1'800'000'000;
    return s;
}

TEST(TeamSums, PerTechnicianAndCustomer) {
    // The session with kMax seconds has neither technician nor customer, so it drives the total
    // and both unnamed groups to the limit. A missing technician keeps the empty name, while a
    // missing customer becomes "Müşterisiz". For the rest, ali has 10 + 20 = 30 and Acme 30 + 10 =
    // 40, with "ACME" apart.
    const std::vector<TeamSession> sessions = {ts("ali", "", 10), ts("", "Acme", 30), ts("veli", "Acme", 10),
                                               ts("ali", "ACME", 20), ts("", "", kMax)};
    const auto sums = app::team_sums(sessions);
    EXPECT_EQ(sums.total, kMax);
    const app::Totals techs = {{"", kMax}, {"ali", 30}, {"veli", 10}};
    EXPECT_EQ(sums.techs, techs);
    const app::Totals customers = {{"Müşterisiz", kMax}, {"Acme", 40}, {"ACME", 20}};
    EXPECT_EQ(sums.customers, customers);
}

// The technician is carried in the note: alone when the session has none, otherwise in front with
// " - " between. Unlike in the sums, an empty customer stays empty. The records have no ID and are
// marked as synced.
TEST(TeamExport, RecordsCarryTheTechnicianAndNote) {
    const std::vector<TeamSession> sessions = {ts("ali", "", 10), ts("veli", "Acme", 70, "yazıcı")};
    const auto records = app::team_export_records(sessions);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].note, "ali");
    EXPECT_EQ(records[0].customer, "");
    EXPECT_EQ(records[1].note, "veli - yazıcı");
    EXPECT_EQ(records[1].customer, "Acme");
    for (const auto& r : records) {
        EXPECT_TRUE(r.id.empty());
        EXPECT_TRUE(r.synced);
        EXPECT_EQ(r.device, "123456789");
        EXPECT_EQ(r.alias, "Ofis");
        EXPECT_EQ(r.start, 1'800'000'000);
    }
    EXPECT_EQ(records[1].secs, 70u);
}

// The arguments are the row's member, the viewer's own ID and whether the viewer is an owner. An
// owner can remove members who are not owners and gets no button on an owner's row, their own
// included. A technician gets one button, to leave, on their own row. The role is compared
// exactly, so "Owner" counts as a technician, and role_label gives unknown or empty roles the
// technician's label.
TEST(MemberButton, Matrix) {
    using app::account_ui::MemberButton;
    const core::account::TeamMember me_owner{"u-1", "a@x", "owner"};
    const core::account::TeamMember me_tech{"u-1", "a@x", "member"};
    const core::account::TeamMember other_owner{"u-2", "b@x", "owner"};
    const core::account::TeamMember other_tech{"u-3", "c@x", "member"};
    const core::account::TeamMember other_odd{"u-4", "d@x", "Owner"};  // not "owner": a technician
    EXPECT_EQ(app::account_ui::member_button(me_owner, "u-1", true), MemberButton::None);
    EXPECT_EQ(app::account_ui::member_button(other_owner, "u-1", true), MemberButton::None);
    EXPECT_EQ(app::account_ui::member_button(other_tech, "u-1", true), MemberButton::Remove);
    EXPECT_EQ(app::account_ui::member_button(other_odd, "u-1", true), MemberButton::Remove);
    EXPECT_EQ(app::account_ui::member_button(me_tech, "u-1", false), MemberButton::Leave);
    EXPECT_EQ(app::account_ui::member_button(other_tech, "u-1", false), MemberButton::None);
    EXPECT_EQ(app::account_ui::member_button(other_owner, "u-1", false), MemberButton::None);
    EXPECT_EQ(app::account_ui::role_label("owner"), "Yönetici");
    EXPECT_EQ(app::account_ui::role_label("admin"), "Teknisyen");
    EXPECT_EQ(app::account_ui::role_label(""), "Teknisyen");
}

TEST(AuditLine, WhoAndDetail) {
    using app::host_ui::AuditEntry;
    using app::host_ui::AuditKind;
    // The separator belongs to the detail: it stays in front of it even without a device ID, and
    // is gone when the detail is empty.
    EXPECT_EQ(app::audit_detail_line(AuditEntry{0, AuditKind::Ended, "", "5 dk"}), " · 5 dk");
    EXPECT_EQ(app::audit_detail_line(AuditEntry{0, AuditKind::Ended, "123456789", ""}), "123 456 789");
    EXPECT_EQ(app::audit_detail_line(AuditEntry{0, AuditKind::FileReceived, "123456789", "a.txt"}),
              "123 456 789 · a.txt");
    EXPECT_EQ(app::audit_label(AuditKind::RecordAllowed), "Kayda izin verildi");
    EXPECT_EQ(app::audit_colour(AuditKind::RecordAllowed), app::theme::palette::danger);
    EXPECT_EQ(app::audit_colour(AuditKind::FileReceived), app::theme::palette::accent);
}

TEST(ConnectionSubtitle, CustomerInFront) {
    // The smallest possible start is far outside any calendar. The expected text is whatever
    // format_local_time gives for it, so the test checks the join with the customer's name and not
    // the date's form.
    Record r = rec(std::numeric_limits<std::int64_t>::min(), 0, "Acme");
    const std::string when = app::format_local_time(r.start);
    EXPECT_EQ(app::connection_subtitle(r), "Acme · " + when);
    r.customer.clear();
    EXPECT_EQ(app::connection_subtitle(r), when);
}

TEST(UpdateLine, EveryStatus) {
    using S = core::update::UpdateStatus;
    // With no status there is no line at all, which differs from an empty text.
    EXPECT_EQ(app::update_line(S{S::None{}}), std::nullopt);
    EXPECT_EQ(app::update_line(S{S::UpToDate{}}), "Güncel sürüm kullanılıyor");
    EXPECT_EQ(app::update_line(S{S::Downloading{"0.3.1"}}), "Güncelleme indiriliyor: 0.3.1");
    // The ready line names the version, not the path of the downloaded file.
    EXPECT_EQ(app::update_line(S{S::Ready{"/tmp/x.msi", "0.3.1", ""}}),
              "0.3.1 sürümü hazır; açık oturum bitince kurulacak");
    EXPECT_EQ(app::update_line(S{S::Installing{"0.3.1"}}), "0.3.1 sürümü kuruluyor…");
    EXPECT_EQ(app::update_line(S{S::Failed{"ağ yok"}}), "Güncelleme denetlenemedi: ağ yok");
}

TEST(UpdateLine, BrokenCellShowsNone) {
    auto cell = core::update::make_update_status();
    core::update::set_update_status(*cell, core::update::UpdateStatus{core::update::UpdateStatus::UpToDate{}});
    EXPECT_EQ(app::update_line(cell), "Güncel sürüm kullanılıyor");
    // The exception leaves the block while the lock is held, and that is what marks the cell as
    // broken. Its last value, UpToDate, must then no longer be shown.
    try {
        auto lock = cell->lock();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(cell->broken());
    EXPECT_EQ(app::update_line(cell), std::nullopt);
    // An empty handle, with no cell behind it, gives no line either.
    EXPECT_EQ(app::update_line(core::update::SharedUpdateStatus{}), std::nullopt);
}

}  // namespace
