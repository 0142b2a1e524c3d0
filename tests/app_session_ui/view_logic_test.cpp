/*
 * Checks the helpers that decide what the session window shows: how long a notice stays, where the
 * picture lands in its view, and the texts, opacities and fractions drawn around it. Times, sizes
 * and strings go in as plain arguments and the results are compared directly, so these tests open
 * no window. The cases sit mostly on the edges, such as exact limits, zero sizes, NaN, negative
 * times and malformed UTF-8.
 */
#include "app/sessions/view_logic.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/screens/session_window/view_parts.hpp"

namespace {

using namespace app::session_ui;
using app::keys::PictureRect;
using namespace std::chrono_literals;

TEST(KeepRecentNotice, SixWholeSeconds) {
    const Instant t0{};
    // With no time given at all, the notice is kept.
    EXPECT_TRUE(keep_recent_notice(std::nullopt, t0));
    EXPECT_TRUE(keep_recent_notice(t0, t0));
    EXPECT_TRUE(keep_recent_notice(t0, t0 + 5900ms));
    EXPECT_TRUE(keep_recent_notice(t0, t0 + 5999ms));
    // The limit is exclusive: 5999 ms still shows, 6000 ms does not.
    EXPECT_FALSE(keep_recent_notice(t0, t0 + 6s));
    EXPECT_FALSE(keep_recent_notice(t0, t0 + 1h));
    // A time ahead of now (clock read earlier) still shows.
    EXPECT_TRUE(keep_recent_notice(t0 + 2s, t0));
}

struct FitCase {
    PictureRect view;
    std::uint64_t w, h;
    std::optional<PictureRect> want;
};

TEST(FitPicture, Table) {
    // The smaller of the two side ratios wins and the spare room is halved. For 1280x720 in
    // 800x600 that is min(0.625, 0.833), so the height is 450 and the top (600 - 450) / 2 = 75; a
    // view starting at 52 moves it to 127. A picture side of zero gives no rectangle, while an
    // empty view still gives an empty one.
    const FitCase cases[] = {
        {{0, 0, 800, 600}, 1280, 720, PictureRect{0, 75, 800, 450}},
        {{10, 52, 800, 600}, 1280, 720, PictureRect{10, 127, 800, 450}},
        {{0, 0, 800, 600}, 720, 1280, PictureRect{231.25f, 0, 337.5f, 600}},
        {{0, 0, 1920, 1080}, 1920, 1080, PictureRect{0, 0, 1920, 1080}},
        {{0, 0, 800, 600}, 0, 720, std::nullopt},
        {{0, 0, 800, 600}, 1280, 0, std::nullopt},
        {{0, 0, 0, 0}, 1280, 720, PictureRect{0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto got = fit_picture(c.view, c.w, c.h);
        // This must stop the test on a mismatch, because the lines below dereference both
        // optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_FLOAT_EQ(got->left, c.want->left);
        EXPECT_FLOAT_EQ(got->top, c.want->top);
        EXPECT_FLOAT_EQ(got->width, c.want->width);
        EXPECT_FLOAT_EQ(got->height, c.want->height);
    }
    // The scale of 1280x720 in 800x600 is 0.625.
    EXPECT_FLOAT_EQ(fit_picture({0, 0, 800, 600}, 1280, 720)->width / 1280, 0.625f);
}

TEST(Texts, RecordingPillAndReconnect) {
    EXPECT_EQ(recording_pill_text(0s), "● KAYIT 00:00");
    EXPECT_EQ(recording_pill_text(65s), "● KAYIT 01:05");
    EXPECT_EQ(recording_pill_text(3599s), "● KAYIT 59:59");
    // Minutes are not carried into hours, so 6000 s reads 100:00.
    EXPECT_EQ(recording_pill_text(6000s), "● KAYIT 100:00");
    EXPECT_EQ(recording_pill_text(-5s), "● KAYIT 00:00");
    EXPECT_EQ(reconnect_text(2), "Bağlantı koptu, yeniden bağlanılıyor (2/5)");
}

TEST(Texts, LatencyPrintsAnyNumber) {
    EXPECT_EQ(latency_label(42.4), "42 ms");
    EXPECT_EQ(latency_hover(30, 2000, 42.6), "30 fps · 2000 kbit/s · Gecikme 43 ms");
    EXPECT_EQ(latency_label(std::numeric_limits<double>::quiet_NaN()), "nan ms");
    EXPECT_EQ(latency_label(std::numeric_limits<double>::infinity()), "inf ms");
    // 1e300 has 301 digits before the point, and " ms" adds 3: long numbers must not be cut.
    EXPECT_EQ(latency_label(1e300).size(), 304u);
    EXPECT_TRUE(latency_good(30, 250));
    EXPECT_FALSE(latency_good(30, 250.5));
    EXPECT_FALSE(latency_good(0, 10));
    // NaN counts as good, so a rewrite to "latency <= 250" would fail here, that being false for
    // NaN.
    EXPECT_TRUE(latency_good(1, std::numeric_limits<double>::quiet_NaN()));
}

TEST(ChatText, TrimCountClip) {
    EXPECT_EQ(trim_message(" word "), "word");
    EXPECT_EQ(trim_message("\t\n  "), "");
    // No-break and em spaces are trimmed too, but inner spaces stay. The literal is split because
    // the hex escape would otherwise take in the letter a.
    EXPECT_EQ(trim_message("\xc2\xa0" "a b\xe2\x80\x83"), "a b");
    EXPECT_EQ(trim_message("ğ"), "ğ");
    EXPECT_EQ(count_chars("ağç"), 3u);
    // Malformed bytes count as one character each.
    EXPECT_EQ(count_chars("\xff\xfe"), 2u);
    std::string long_text;
    for (int i = 0; i < 2100; ++i) long_text += "ş";
    EXPECT_EQ(count_chars(clip_chars(long_text, chat_limit)), 2000u);
    // The limit counts characters, not bytes: 2000 two-byte letters make 4000 bytes.
    EXPECT_EQ(clip_chars(long_text, chat_limit).size(), 4000u);
    EXPECT_EQ(clip_chars("ab", 5), "ab");
}

TEST(ChatText, OutsideTheBmpShowsAsQuestionMark) {
    EXPECT_EQ(bmp_only("a😀b"), "a?b");
    EXPECT_EQ(bmp_only("ğüş"), "ğüş");
    EXPECT_EQ(bmp_only("%s%n"), "%s%n");
    EXPECT_EQ(bmp_only("\xff"), "?");
}

TEST(ViewParts, SpinnerAndTransferTexts) {
    EXPECT_FLOAT_EQ(spinner_dot_opacity(0, 0), 1.0f);
    EXPECT_NEAR(spinner_dot_opacity(1, 0), 1.0f - 0.85f * 0.875f, 1e-6);
    app::TransferRow row;
    row.name = "a.txt";
    row.total = 0;
    EXPECT_EQ(transfer_fraction(row), 0.0f);
    row.total = 200;
    row.sent = 50;
    EXPECT_FLOAT_EQ(transfer_fraction(row), 0.25f);
    row.sent = 500;
    EXPECT_FLOAT_EQ(transfer_fraction(row), 1.0f);
    // The state decides the text, not the byte count: 500 of 200 sent still reads as sending.
    EXPECT_EQ(transfer_status(row).text, "Gönderiliyor");
    row.incoming = true;
    EXPECT_EQ(transfer_status(row).text, "Alınıyor…");
    row.state = app::transfer_state::Done{};
    EXPECT_EQ(transfer_status(row).text, "İndirilenler klasörüne kaydedildi");
    row.incoming = false;
    EXPECT_EQ(transfer_status(row).text, "Gönderildi");
    // The braces in the reason must come out unchanged, so it cannot be used as a format string.
    row.state = app::transfer_state::Failed{"disk full {}"};
    EXPECT_EQ(transfer_status(row).text, "Gönderilemedi: disk full {}");
    EXPECT_EQ(transfer_status(row).colour, app::theme::palette::danger);
    // A failed incoming row (a burst's failures) says so as a sending one does, in the danger colour.
    row.incoming = true;
    row.state = app::transfer_state::Failed{"Alınamadı"};
    EXPECT_EQ(transfer_status(row).text, "Gönderilemedi: Alınamadı");
    EXPECT_EQ(transfer_status(row).colour, app::theme::palette::danger);
}

}  // namespace
