// Shortening a text to its place with "…": every input ends, keeps within its width and keeps
// whole characters; with the program's fonts too.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/theme/theme.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "base/utf8.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

using app::toolkit::FitCut;
using app::toolkit::fit_width;

// Every character 1 wide, "…" too; 'W' 3 wide, so widths are not counts.
float unit(char32_t c) { return c == U'W' ? 3.f : 1.f; }

float width(std::string_view s) {
    float w = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = base::next_utf8(s, i);
        w += unit(c ? *c : U'\uFFFD');
    }
    return w;
}

TEST(FitWidth, EveryInputEndsWithinItsRoom) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string text;
        float room;
        std::string end, middle;  // what each cut gives
    };
    const std::string huge(1'000'000, 'a');
    const Case cases[] = {
        {"", 0, "", ""},
        {"", -5, "", ""},  // an empty text with no room: the one that looped
        {"", nan, "", ""},
        {"", 10, "", ""},
        {"a", 1, "a", "a"},
        {"a", 0.5f, "", ""},  // not even the mark fits
        {"a", 0, "", ""},
        {"a", -1, "", ""},
        {"a", nan, "", ""},
        {"ab", 1, "…", "…"},
        {"abcdef", 6, "abcdef", "abcdef"},
        {"abcdef", 5, "abcd…", "ab…ef"},
        {"abcdef", 4, "abc…", "ab…f"},
        {"abcdef", 2, "a…", "a…"},
        {"abcdef", inf, "abcdef", "abcdef"},
        {"abcdef", -inf, "", ""},
        {"aWb", 4, "a…", "a…b"},         // the wide letter does not fit beside the mark
        {"şüğİı", 3, "şü…", "ş…ı"},      // two-byte letters stay whole
        {"日本語テキスト", 4, "日本語…", "日本…ト"},
        {"a😀b", 2, "a…", "a…"},          // a four-byte character stays whole
        {"ab\xff\xfe" "cd", 4, "ab\xff…", "ab…d"},  // broken bytes count one each, kept as they are
        {"sa\xc3", 2, "s…", "s…"},
        {"bir\niki\tüç", 11, "bir iki üç", "bir iki üç"},  // one line: breaks show as blanks
        {"bir\niki\r\nüç", 5, "bir…", "bi…üç"},  // no blank before the mark
        {"ab cd ef", 4, "ab…", "ab…f"},
        {"ab cd ef", 5, "ab c…", "ab…ef"},
        {"fatura-2026.pdf", 9, "fatura-2…", "fatu….pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' in " << c.room);
        const std::string end = fit_width(c.text, c.room, FitCut::End, unit);
        const std::string middle = fit_width(c.text, c.room, FitCut::Middle, unit);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(middle, c.middle);
        for (const std::string* s : {&end, &middle}) {
            if (!s->empty()) {
                EXPECT_LE(width(*s), c.room);
            }
        }
    }
    // Huge texts: the most that fits, in time that grows with the text, not with its square.
    for (const float room : {0.f, 1.f, 2.f, 999'999.f, 1'000'000.f, 5e6f}) {
        SCOPED_TRACE(room);
        for (const FitCut cut : {FitCut::End, FitCut::Middle}) {
            const std::string s = fit_width(huge, room, cut, unit);
            const std::size_t kept = room >= 1'000'000 ? 1'000'000 : room >= 1 ? static_cast<std::size_t>(room) - 1 : 0;
            EXPECT_EQ(app::toolkit::char_count(s), room >= 1'000'000 ? kept : room >= 1 ? kept + 1 : 0);
        }
    }
}

// A measure that calls some characters nothing, less than nothing or not a number does not make the
// search go back and forth: the result still ends and fits.
TEST(FitWidth, OddAdvancesCountAsNothing) {
    const auto odd = [](char32_t c) -> float {
        if (c == U'z') return -4.f;
        if (c == U'q') return std::numeric_limits<float>::quiet_NaN();
        return 1.f;
    };
    EXPECT_EQ(fit_width("azqb", 2, FitCut::End, odd), "azqb");
    EXPECT_EQ(fit_width("azqbc", 2, FitCut::End, odd), "azq…");
    EXPECT_EQ(fit_width("zzzz", -1, FitCut::Middle, odd), "") << "nothing fits a negative room";
    EXPECT_EQ(fit_width("zzzz", 0, FitCut::Middle, odd), "zzzz");
}

// With the program's fonts: what draw_text lays out keeps within the room.
TEST(FitWidth, ThemeFontsKeepWithinTheRoom) {
    ui_harness::Harness h;
    namespace theme = app::theme;
    const std::string texts[] = {"", "Merkez Bilişim Hizmetleri ve Danışmanlık A.Ş.", "İĞÜŞÖÇ ığüşöç",
                                 std::string(10'000, 'W'), "kısa"};
    for (const auto family : {theme::Family::Proportional, theme::bold_family()}) {
        for (const float size : {12.f, 15.f, 20.f}) {
            const theme::FontRef f = theme::font(family, size);
            for (const auto& text : texts) {
                for (const float room : {-10.f, 0.f, 5.f, 60.f, 200.f, 5000.f}) {
                    SCOPED_TRACE(testing::Message() << text.substr(0, 20) << " " << size << " " << room);
                    for (const std::string& s : {theme::fit_end(f, text, room), theme::fit_middle(f, text, room)}) {
                        if (s == text) {
                            EXPECT_LE(theme::text_size(f, s).x, std::max(room, 0.f) + 0.01f);
                            continue;
                        }
                        if (s.empty()) continue;
                        EXPECT_NE(s.find("…"), std::string::npos);
                        EXPECT_LE(theme::text_size(f, s).x, room + 0.01f);
                    }
                }
            }
        }
    }
    const theme::FontRef f = theme::font(theme::bold_family(), 20);
    const std::string name = "Merkez Bilişim Hizmetleri";
    const std::string cut = theme::fit_end(f, name, theme::text_size(f, "Merkez Bil").x);
    EXPECT_TRUE(cut.starts_with("Merkez")) << cut;
    EXPECT_TRUE(cut.ends_with("…")) << cut;
}

}  // namespace
