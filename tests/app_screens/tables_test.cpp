// Tables of the screens' rules: the consent countdown, the banner's subtitle, the permanent
// password's checks, the field limits and the search field's submission.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/screens/customer/customer_screens.hpp"
#include "app/screens/customer/screen_draw.hpp"
#include "app/screens/main_window/main_frame.hpp"
#include "app/screens/main_window/screen_helpers.hpp"
#include "tests/app_pump/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using app::host_ui::banner_subtitle;
using app::host_ui::countdown_fraction;
using app::host_ui::deny_label;
using app::host_ui::unattended_error;

// The label shows the whole seconds left plus one and never falls below 1; the bar is the time
// left over the total, held between 0 and 1.
TEST(ConsentCountdown, DenyLabelAndBar) {
    struct Case {
        std::chrono::nanoseconds left;
        const char* label;
        // The bar is a float quotient, so inexact values are checked against a narrow range; equal
        // ends demand the exact value.
        float bar_min, bar_max;
    };
    // Traced: 29.4 s has 29 whole seconds, so the label says 30 and the bar is 29.4 / 30 = 0.98;
    // 200 ms has none, so 1 and 0.2 / 30 = 0.0067. With 45 s left of 30 the label goes on to 46
    // while the bar stops at 1.
    const Case cases[] = {
        {30s, "Reddet (31)", 1.f, 1.f},
        {29400ms, "Reddet (30)", 0.97f, 0.99f},
        {200ms, "Reddet (1)", 0.006f, 0.007f},
        {0ns, "Reddet (1)", 0.f, 0.f},
        {-5s, "Reddet (1)", 0.f, 0.f},  // past the deadline
        {45s, "Reddet (46)", 1.f, 1.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::chrono::duration<double>(c.left).count());
        EXPECT_EQ(deny_label(c.left), c.label);
        const float f = countdown_fraction(c.left, 30s);
        EXPECT_GE(f, c.bar_min);
        EXPECT_LE(f, c.bar_max);
    }
}

TEST(BannerSubtitle, StatusLineThenTimer) {
    // A start well away from the clock's zero shows that the timer uses the difference between the
    // two times and not the time itself.
    const app::SteadyTime start{std::chrono::hours(5)};
    const app::HostSession session{"123456789", start};
    // The status is stamped 100 s into the session, so its age in the cases below is `at` minus
    // 100 s.
    const app::StatusLine status{"Gönderildi", start + 100s};
    struct Case {
        std::chrono::milliseconds at;  // since the session started
        bool with_status;
        const char* text;
    };
    // The status replaces the timer while its age, in whole seconds, is at most 7. At 107.9 s the
    // age is 7.9, cut to 7, and it still shows; at 108 s the timer is back with 108 = 1 × 60 + 48.
    const Case cases[] = {
        {0ms, false, "Ekranınız paylaşılıyor · 00:00"},
        {3725s, false, "Ekranınız paylaşılıyor · 62:05"},  // minutes are not wrapped into hours
        {100s, true, "Gönderildi"},
        {107s, true, "Gönderildi"},
        {107900ms, true, "Gönderildi"},                    // 7 whole seconds
        {108s, true, "Ekranınız paylaşılıyor · 01:48"},   // 8: back to the timer
        {59s, false, "Ekranınız paylaşılıyor · 00:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at.count());
        const auto line = c.with_status ? std::optional<app::StatusLine>(status) : std::nullopt;
        EXPECT_EQ(banner_subtitle(session, line, start + c.at), c.text);
    }
    // A clock before the start reads 00:00.
    EXPECT_EQ(banner_subtitle(session, std::nullopt, start - 3s), "Ekranınız paylaşılıyor · 00:00");
}

TEST(UnattendedChecks, InOrder) {
    const std::string two_byte8 = "çğışöüÇĞ";  // eight characters, sixteen bytes
    // Guards the table itself: if the literal were stored in another encoding or with separate
    // accents, the character and byte counts would no longer differ as the cases need.
    ASSERT_EQ(two_byte8.size(), 16u);
    struct Case {
        std::string password, confirm;
        bool in_session;
        std::optional<std::string_view> error;
    };
    // The length check comes before the one for outer blanks, and that before the mismatch. "uzun"
    // plus a no-break space is 5 characters and is called short although it also ends in a blank;
    // "uzunparo" plus the same is 9, passes the length and fails on the blank.
    const Case cases[] = {
        {"uzunparola", "uzunparola", true, app::host_ui::kInSessionError},
        {"1234567", "1234567", false, app::host_ui::kShortPasswordError},
        {"çğışöüÇ", "çğışöüÇ", false, app::host_ui::kShortPasswordError},  // 7 characters, 14 bytes
        {two_byte8, two_byte8, false, std::nullopt},
        {"uzunparola", "uzunparolA", false, app::host_ui::kMismatchError},
        {" uzunparola", " uzunparola", false, app::host_ui::kEdgeBlankError},
        {"uzunparola ", "uzunparola ", false, app::host_ui::kEdgeBlankError},
        {"uzunparola\t", "x", false, app::host_ui::kEdgeBlankError},        // before the mismatch
        {"uzun\xC2\xA0", "uzun\xC2\xA0", false, app::host_ui::kShortPasswordError},
        {"uzunparo\xC2\xA0", "uzunparo\xC2\xA0", false, app::host_ui::kEdgeBlankError},  // no-break space
        {"uzun parola", "uzun parola", false, std::nullopt},                // inner blanks are fine
        {"       x", "       x", false, app::host_ui::kEdgeBlankError},     // 8 counted untrimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(unattended_error(c.password, c.confirm, c.in_session), c.error);
    }
}

TEST(FieldLimits, CountCharactersNotBytes) {
    std::string s = "ğğğğ";
    // Cuts in place after the third character, which takes the string from 8 bytes to 6 without
    // splitting a letter.
    app::host_ui::clip_chars(s, 3);
    EXPECT_EQ(s, "ğğğ");
    std::string ascii = "abcdef";
    // Exactly at the limit nothing is cut.
    app::host_ui::clip_chars(ascii, 6);
    EXPECT_EQ(ascii, "abcdef");
    // Two, two, three and four bytes: 11 in all, counted as 4.
    EXPECT_EQ(app::host_ui::char_count("İı€😀"), 4u);
}

class SearchSubmission : public pump_test::AppFixture {};

TEST_F(SearchSubmission, Table) {
    auto entry = [](std::string device, std::string alias) {
        core::account::Entry e;
        // The id is built before `device` is moved from; the other way round it would come out as
        // "e-" alone.
        e.id = "e-" + device;
        e.device_id = std::move(device);
        e.alias = std::move(alias);
        return e;
    };
    struct Case {
        std::string typed;
        std::string connect_id;      // after the submission
        bool dialog;
        std::optional<std::string> error;
        std::string left_in_field;
    };
    // Nine digits, with or without blanks, go straight to the dialog, and ten are reported as a
    // bad ID. Five digits are treated as a search that finds nothing, so no error appears and the
    // text stays in the field.
    const Case cases[] = {
        {"123 456 789", "123 456 789", true, std::nullopt, ""},
        {"123456789", "123 456 789", true, std::nullopt, ""},
        {"1234567890", "1234567890", false, std::string(app::kBadIdMessage), ""},
        {"  ofis ", "111 222 333", true, std::nullopt, ""},           // trimmed, lower-cased, contained
        {"MUHASEBE", "444 555 666", true, std::nullopt, ""},
        {"İnce", "777 888 999", true, std::nullopt, ""},              // İ on both sides
        {"işik", "222 333 444", true, std::nullopt, ""},              // "IŞIK" lower-cases to "işik"
        {"ışık", "222 333 444", true, std::nullopt, ""},              // ı and I read alike, as in Turkish
        {"ŞİŞLİ", "999 000 111", true, std::nullopt, ""},             // İ without its combining dot
        {"OFİS", "111 222 333", true, std::nullopt, ""},
        {"yok böyle", "", false, std::nullopt, "yok böyle"},
        {"", "", false, std::nullopt, ""},
        {"12345", "", false, std::nullopt, "12345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // A new app for each case, so that an ID, an error or an open dialog from the one before
        // cannot satisfy the checks.
        make_app({});
        // The order matters: "ofis" is contained in both "İzmir Ofis" and "İkinci ofis", and the
        // earlier entry is the one taken.
        app->account_ui.address_book.entries = {entry("111222333", "İzmir Ofis"), entry("444555666", "Muhasebe PC"),
                                                entry("777888999", "İNCE Ailesi"), entry("222333444", "IŞIK Market"),
                                                entry("555666777", "İkinci ofis"), entry("999000111", "Şişli Şube")};
        // Starting away from Connect makes the page change visible.
        app->page = app::Page::History;
        app->search_text = c.typed;
        app::submit_search(*app);
        EXPECT_EQ(app->connect_id, c.connect_id);
        EXPECT_EQ(app->partner_dialog_open, c.dialog);
        EXPECT_EQ(app->connect_error, c.error);
        EXPECT_EQ(app->search_text, c.left_in_field);
        // Both a found partner and a bad ID lead to Connect, where the dialog or the message is
        // shown. A search without a result leaves the page alone.
        const bool moved = c.dialog || c.error;
        EXPECT_EQ(app->page, moved ? app::Page::Connect : app::Page::History);
    }
}

}  // namespace
