// Tables for the theme's logic: colours, avatar choice and content, badges, icon shapes, fonts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/theme/layout.hpp"
#include "app/theme/widgets.hpp"
#include "app/toolkit/fonts.hpp"
#include "app/toolkit/native.hpp"
#include "app/toolkit/utf8_repair.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

using namespace app::theme;

// Pins the theme's small decisions to fixed results: colour conversion, avatar choice, badges,
// icon geometry, wake-up times, UTF-8 repair and font lookup. Nearly all of them are plain
// functions called directly with tables or single values. Only the font tests build a harness
// first, because fonts and glyph widths exist once the atlas has been built. A changed number here
// means that something on screen changes, such as the colour of an avatar.
TEST(Palette, PremultipliedColoursBecomeStraightAlpha) {
    EXPECT_EQ(white_alpha(40), (Colour{255, 255, 255, 40}));
    EXPECT_EQ(white_alpha(18), (Colour{255, 255, 255, 18}));
    EXPECT_EQ(from_premultiplied(0, 0, 0, 100), (Colour{0, 0, 0, 100}));
    // With zero alpha there is nothing to divide the colours by, so the result has to be plain
    // zeros.
    EXPECT_EQ(from_premultiplied(0, 0, 0, 0), (Colour{0, 0, 0, 0}));
    // Half of a full alpha of 255 is 127.5, which rounds up to 128.
    EXPECT_EQ(palette::muted.faded(0.5f), (Colour{107, 106, 120, 128}));
    EXPECT_EQ(palette::accent.u32(), IM_COL32(91, 61, 245, 255));
}

TEST(Avatar, HashAndIndex) {
    // The value follows from starting at 7 and taking hash * 31 + byte modulo 2^32: the first
    // digit gives 7 * 31 + 49 = 266, the second 266 * 31 + 50 = 8296. An empty string leaves the
    // starting 7.
    EXPECT_EQ(avatar_hash("123456789"), 1051994126u);
    EXPECT_EQ(avatar_index("123456789"), 1u);
    EXPECT_EQ(avatar_hash(""), 7u);
    EXPECT_EQ(avatar_colours(1).foreground, rgb(14, 143, 110));
}

// The first character that qualifies decides: a digit gives the monitor picture, another one its
// upper case, and a text without any gives "?". Upper case can be longer than its letter, as ß
// becomes SS, so the content is a string and not one character.
TEST(Avatar, ContentOfInitials) {
    struct Case {
        const char* initials;
        AvatarContent want;
    };
    const Case cases[] = {
        {"", std::string("?")},
        {"ali@x", std::string("A")},
        {"123 456 789", MonitorGlyph{}},
        {"ıx", std::string("I")},
        {"ßx", std::string("SS")},
        {"©x", std::string("X")},           // U+00A9 is skipped
        {"²x", std::string("²")},           // category No qualifies, and has no upper case
        {"  -- şule", std::string("Ş")},
        {"...", std::string("?")},
        {"\xff\xfe" "b", std::string("B")}, // invalid bytes never qualify
        {"ǆx", std::string("Ǆ")},
    };
    for (const auto& c : cases) EXPECT_EQ(avatar_content(c.initials), c.want) << c.initials;
}

TEST(IconButton, BadgeText) {
    EXPECT_EQ(badge_text(0), std::nullopt);
    EXPECT_EQ(badge_text(-3), std::nullopt);
    EXPECT_EQ(badge_text(3), "3");
    // The badge has room for one digit, so larger counts stop at 9.
    EXPECT_EQ(badge_text(12), "9");
}

TEST(Icons, UnknownKindIsTheChatBubble) {
    const auto chat = icon_shapes(icon::chat);
    const auto eleven = icon_shapes(11);
    // The size is asserted before an element is used, as the access below would be out of range on
    // an empty list.
    ASSERT_EQ(eleven.size(), chat.size());
    const auto& box = std::get<Box>(eleven[0]);
    EXPECT_FLOAT_EQ(box.min.x, -8);
    EXPECT_FLOAT_EQ(box.max.y, 4.5f);
    EXPECT_FLOAT_EQ(box.radius, 4);
    EXPECT_EQ(icon_shapes(-1).size(), chat.size());
}

// Points lie on a circle of radius 6.5, starting at 60 degrees and going on in steps of 14. Point
// 0 is 6.5 * cos 60 = 3.25 across, and point 19 is at 60 + 19 * 14 = 326 degrees.
TEST(Icons, RenewArcEndsAtItsArrowhead) {
    std::vector<ImVec2> pts;
    push_arc_point(pts, ImVec2(0, 0), 0);
    push_arc_point(pts, ImVec2(0, 0), 19);
    EXPECT_NEAR(pts[0].x, 3.25f, 1e-3);   // 60 degrees
    EXPECT_NEAR(pts[0].y, -5.629f, 1e-3); // y grows downwards
    // The y is negated because the screen's axis points down. atan2 gives -34 for this point, and
    // adding 360 turns that into 326.
    EXPECT_NEAR(std::atan2(-pts[1].y, pts[1].x) * 57.29578f + 360, 326, 1e-2);
    const auto shapes = icon_shapes(icon::renew);
    ASSERT_EQ(shapes.size(), 2u);
    const auto& arc = std::get<Polyline>(shapes[0]).points;
    // Steps 0 to 20 make 21 points and end at 340 degrees, where 6.5 * cos 20 = 6.108 and 6.5 *
    // sin 20 = 2.223 below the centre.
    ASSERT_EQ(arc.size(), 21u);
    EXPECT_FLOAT_EQ(arc.back().x, 6.108f);
    EXPECT_FLOAT_EQ(arc.back().y, 2.223f);
    const auto& head = std::get<Polyline>(shapes[1]).points;
    ASSERT_EQ(head.size(), 3u);
    EXPECT_NEAR(head[1].x, 6.45f, 1e-3);
    EXPECT_NEAR(head[1].y, 1.283f, 1e-3);
}

TEST(Icons, GearHasEightTeeth) {
    const auto gear = icon_shapes(icon::gear);
    // One shape for the body comes first, then the eight teeth, so the first tooth is at index 1.
    EXPECT_EQ(gear.size(), 9u);
    const auto& first = std::get<Line>(gear[1]);
    EXPECT_FLOAT_EQ(first.a.x, 5.5f);
    EXPECT_FLOAT_EQ(first.b.x, 7.5f);
}

TEST(Wake, NearestDeadline) {
    using clock = std::chrono::steady_clock;
    // Fixed time points keep the test independent of the real clock.
    const auto t0 = clock::time_point(std::chrono::seconds(100));
    const auto t1 = t0 + std::chrono::milliseconds(250);
    const auto t2 = t0 + std::chrono::seconds(30);
    EXPECT_EQ(app::toolkit::next_wake(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
    // The earliest time set wins wherever it stands among the arguments, and the empty ones are
    // passed over.
    EXPECT_EQ(app::toolkit::next_wake(t2, std::nullopt, t1), t1);
    EXPECT_EQ(app::toolkit::next_wake(t1, t0, t2), t0);
    EXPECT_EQ(app::toolkit::next_wake(std::nullopt, std::nullopt, t2), t2);
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    using app::toolkit::repair_utf8;
    EXPECT_EQ(repair_utf8("Bağlan"), "Bağlan");
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    EXPECT_EQ(repair_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(repair_utf8("\xC3"), "\xEF\xBF\xBD");                  // truncated
    EXPECT_EQ(repair_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");      // one maximal bad prefix
    // ED may not be followed by A0, so no byte here begins a valid sequence and each is replaced
    // by itself. In the case above, E2 82 is a proper start cut short and counts once.
    EXPECT_EQ(repair_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(repair_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    // The length is given because a string built from the bare literal would stop at the zero
    // byte.
    EXPECT_EQ(repair_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Fonts, BothFamiliesCoverWhatTheScreensWrite) {
    ui_harness::Harness h;  // builds the atlas
    const char* texts[] = {
        "Bağlantıyı kes", "Çağrı Şükrü Öğün İĞÜŞÖÇ ığüşöç", "Kimlik 9 haneli bir sayı olmalı.",
        "… · × – → ← ↑ ↓ ● “ ” ‘ ’ •", "0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", "é ß ä Â Î Û â î û",
    };
    for (auto family : {app::toolkit::FontFamily::Proportional, app::toolkit::FontFamily::Bold,
                        app::toolkit::FontFamily::Mono})
        for (const char* t : texts) EXPECT_TRUE(app::toolkit::covers(family, t)) << t;
    // Outside the baked ranges: shown as "?".
    EXPECT_FALSE(app::toolkit::covers(app::toolkit::FontFamily::Proportional, "✓"));
    EXPECT_NE(font(Family::Bold, 15).font, font(Family::Proportional, 15).font);
    // Size 11 is served by the font baked at 12, and 60 by the largest one baked.
    EXPECT_EQ(font(Family::Bold, 11).font->FontSize, 12);
    EXPECT_EQ(font(Family::Proportional, 60).font->FontSize, app::toolkit::baked_font_sizes().back());
    // ImGui takes the first font of the atlas as its default, so the normal text font has to be
    // added before the others.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], font(Family::Proportional, 15).font);
}

// Device and team IDs are drawn in a face of its own whose characters all take one width, so
// the digit groups of IDs line up under each other.
TEST(Fonts, TheMonospaceFamilyIsDejaVuSansMono) {
    ui_harness::Harness h;
    for (float size : {12.5f, 15.f}) {
        const auto mono = font(Family::Mono, size);
        ASSERT_NE(mono.font, nullptr);
        EXPECT_NE(mono.font, font(Family::Proportional, size).font);
        EXPECT_NE(mono.font, font(Family::Bold, size).font);
        EXPECT_NE(std::string(mono.font->GetDebugName()).find("dejavu-sans-mono"), std::string::npos);
        // The digit's advance is the measure for the rest, which include a blank, the Turkish
        // letters İ and ğ and the ellipsis.
        const float one = mono.font->FindGlyph('1')->AdvanceX;
        for (ImWchar c : {ImWchar('W'), ImWchar('i'), ImWchar(' '), ImWchar(0x130), ImWchar(0x11F), ImWchar(0x2026)})
            EXPECT_EQ(mono.font->FindGlyph(c)->AdvanceX, one) << static_cast<unsigned>(c);
        EXPECT_EQ(text_size(mono, "111 111 111").x, text_size(mono, "888 888 888").x);
        // Lato's letters are not all one width (its digits are), so the face really is another one.
        EXPECT_NE(text_size(font(Family::Proportional, size), "tm_iiii").x,
                  text_size(font(Family::Proportional, size), "tm_WWWW").x);
        EXPECT_EQ(text_size(mono, "tm_iiii").x, text_size(mono, "tm_WWWW").x);
    }
}

}  // namespace
