// The multi-line field whose lines wrap: the shown copy's soft breaks, edits taken back into the
// text, and the field in a window: the text stays exactly what was typed or pasted.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/theme/soft_wrap.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

namespace theme = app::theme;
using app::toolkit::Key;
using theme::DeleteKey;
using theme::FieldCaret;

// Checks soft wrapping from the plain functions up to a live ImGui field. Wrapping makes a shown
// copy of a text with extra line breaks, and an edit of that copy is carried back into the text,
// which must never gain those breaks. The function tests give every character a width of 1, so a
// line width reads as a number of characters and results can be counted by hand. The field tests
// use real fonts through a fixture whose draw lambda binds the text, while the harness sends keys
// and clipboard contents.
float unit_width(char32_t) { return 1.f; }

// The width counts characters here, while positions in the results are byte offsets: "çok " is 4
// wide but 5 bytes long.
theme::SoftWrapped wrap(std::string_view text, float width) { return theme::soft_wrap(text, width, unit_width); }

// At width 6 "hello " just fits and the w would be the seventh character, so the break goes after
// the blank. Each case also takes the soft breaks out again and must get its input back, broken
// bytes included.
TEST(SoftWrap, BreaksAfterTheLastBlankThatFits) {
    struct Case {
        std::string text;
        float width;
        std::string shown;
    };
    const Case cases[] = {
        {"", 5, ""},
        {"abc", 5, "abc"},
        {"hello world", 6, "hello \nworld"},
        {"hello world", 5, "hello \nworld"},  // the blank past the edge stays on its line
        {"hello world", 11, "hello world"},
        {"abcdefgh", 3, "abc\ndef\ngh"},       // a word longer than a line
        {"a\nbcdef", 3, "a\nbcd\nef"},         // the text's own break stays, and counts
        {"ab  cd", 3, "ab  \ncd"},
        {"bir iki üç dört", 7, "bir iki \nüç dört"},
        {"çok güzel", 4, "çok \ngüze\nl"},
        {"abc", 0, "abc"},                     // no width: nothing is broken
        {"abc", -3, "abc"},
        {"abc", std::numeric_limits<float>::quiet_NaN(), "abc"},
        {"a\xff\xfe" "bcd", 2, "a\xff\n\xfe" "b\ncd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' at " << c.width);
        const theme::SoftWrapped w = wrap(c.text, c.width);
        EXPECT_EQ(w.shown, c.shown);
        EXPECT_EQ(theme::text_of(w), c.text);
        // The breaks hold byte offsets into the copy, each of which must point at a line break.
        // The bound is asserted first because the next line indexes with it.
        for (const std::size_t b : w.breaks) {
            ASSERT_LT(b, w.shown.size());
            EXPECT_EQ(w.shown[b], '\n');
        }
    }
}

// Any text comes back whole, and every place of the copy is a place of the text and back.
TEST(SoftWrap, TextAndPlacesComeBackWhole) {
    // The fixed seed gives the same 300 texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The mix has two-byte letters, a byte that is not valid UTF-8, the text's own line breaks,
    // and a word of 17 letters, longer than the widest line of 11 below.
    const std::string pieces[] = {"a", "ğ", " ", "\n", "kelime", "  ", "İ", "\t", "\xff", "uzunbirkelimedaha"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
        const float width = static_cast<float>(rng() % 12);
        const theme::SoftWrapped w = wrap(text, width);
        ASSERT_EQ(theme::text_of(w), text);
        for (std::size_t pos = 0; pos <= text.size(); ++pos) {
            // A place at a soft break can be shown twice, at the end of the upper line or at the
            // start of the next. In "hello \nworld" both 6 and 7 stand for place 6 of the text, so
            // either choice has to map back to the same place.
            for (const bool line_end : {false, true}) {
                const std::size_t shown = theme::shown_position(w, pos, line_end);
                ASSERT_LE(shown, w.shown.size());
                ASSERT_EQ(theme::text_position(w, shown), pos);
            }
        }
    }
}

// Each edit is given as the whole copy after it, with the caret's offsets in that copy. The change
// is worked out against the copy before the edit.
TEST(SoftWrap, EditsOfTheCopyAreEditsOfTheText) {
    const theme::SoftWrapped hello = wrap("hello world", 6);  // "hello \nworld"
    struct Case {
        const char* name;
        std::string after;
        FieldCaret caret;
        // The key decides what a vanished soft break means. For the same copy "hello world" with
        // the caret at 6, Backspace removes the blank before the break, Delete removes the w after
        // it, and no key leaves the text alone.
        DeleteKey key;
        std::string text;
        std::size_t cursor;
        // Set when the caret stays at the end of the upper line. After an x typed there, place 7
        // is also the start of "world", and without this the caret would jump down a line.
        bool line_end = false;
    };
    // Expected cursors are places in the text, so soft breaks before them are not counted: 13 in
    // "hello \nworldx" becomes 12, but the pasted break in the seventh case does count and 17
    // becomes 16.
    const Case cases[] = {
        {"typed at the end", "hello \nworldx", {13, 13, 13}, DeleteKey::None, "hello worldx", 12},
        {"typed in the first line", "hellXo \nworld", {5, 5, 5}, DeleteKey::None, "hellXo world", 5},
        {"typed at the first line's end", "hello x\nworld", {7, 7, 7}, DeleteKey::None, "hello xworld", 7, true},
        {"backspace at the second line's start", "hello world", {6, 6, 6}, DeleteKey::Backward, "helloworld", 5},
        {"delete at the first line's end", "hello world", {6, 6, 6}, DeleteKey::Forward, "hello orld", 6},
        {"a break gone without a key", "hello world", {6, 6, 6}, DeleteKey::None, "hello world", 6},
        {"a pasted line break is the text's", "hello \nworld\nyeni", {17, 17, 17}, DeleteKey::None,
         "hello world\nyeni", 16},
        {"Enter before the soft break", "hello \n\nworld", {7, 7, 7}, DeleteKey::None, "hello \nworld", 7, true},
        {"pasted lines at a line's start", "hello \nz\nworld", {9, 9, 9}, DeleteKey::None, "hello z\nworld", 8},
        {"a selection over the break replaced", "hellZorld", {5, 5, 5}, DeleteKey::None, "hellZorld", 5},
        {"everything deleted", "", {0, 0, 0}, DeleteKey::Backward, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const theme::ShownEdit e = theme::text_after_edit(hello, c.after, c.caret, c.key);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.caret.cursor, c.cursor);
        EXPECT_EQ(e.cursor_at_line_end, c.line_end);
    }
    // Whole characters go, never a byte of one.
    const theme::SoftWrapped turkish = wrap("çok güzel", 4);  // "çok \ngüze\nl"
    // The copy's first break sits at byte 5, after the two-byte ç, two letters and the blank.
    // Backspace took only that break out of the copy, so the blank goes from the text and the
    // cursor ends at 4.
    const theme::ShownEdit back = theme::text_after_edit(turkish, "çok güze\nl", {5, 5, 5}, DeleteKey::Backward);
    EXPECT_EQ(back.text, "çokgüzel");
    EXPECT_EQ(back.caret.cursor, 4u);
    const theme::ShownEdit fwd = theme::text_after_edit(turkish, "çok \ngüzel", {11, 11, 11}, DeleteKey::Forward);
    EXPECT_EQ(fwd.text, "çok güze") << "the last letter after the second break";
}

// The field in a window 240 points wide.
class WrappedField : public testing::Test {
protected:
    void frames(int n = 1) { h.frames(n, draw); }
    // Ctrl down, the key pressed and released, Ctrl up.
    void chord(Key k) {
        // Each change of a key gets its own frame, so the field sees Ctrl held before the letter
        // arrives and released after it.
        h.key(Key::LeftCtrl, true, {.ctrl = true});
        frames(1);
        h.press(k, draw, {.ctrl = true});
        h.key(Key::LeftCtrl, false, {});
        frames(1);
    }
    // The field's shown copy while it is being edited.
    std::string shown() const {
        // ImGui keeps one such state per context, not one per field, so this is the text of the
        // field edited last. Its buffer is null until a field has been edited, which gives an
        // empty string.
        const ImGuiInputTextState& st = GImGui->InputTextState;
        return st.TextA.Data != nullptr ? std::string(st.TextA.Data) : std::string();
    }
    float widest_line(const std::string& s) const {
        float widest = 0;
        std::size_t from = 0;
        // Equality is allowed so that an empty last line is measured too. With no break left, the
        // end becomes the size and the next start lies past it, which ends the loop.
        while (from <= s.size()) {
            const std::size_t to = std::min(s.find('\n', from), s.size());
            widest = std::max(widest, ImGui::CalcTextSize(s.data() + from, s.data() + to).x);
            from = to + 1;
        }
        return widest;
    }

    // Declared first, so the ImGui context is destroyed after the other members.
    ui_harness::Harness h{ImVec2(600, 400)};
    std::string note;
    std::size_t max_chars = 500;
    theme::Response last;
    // Reads the members anew in every frame, so a test can change the limit or the note between
    // frames.
    ui_harness::Draw draw = [this](app::toolkit::Gui&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(264, 300));
        ImGui::Begin("form", nullptr, ImGuiWindowFlags_NoDecoration);
        last = theme::wrapped_text_input("note", note, {.hint = "Not", .padding = ImVec2(8, 6)}, max_chars);
        theme::button("Başka");
        ImGui::End();
    };
};

TEST_F(WrappedField, TypedTextWrapsAndStaysAsTyped) {
    frames(2);
    const std::string typed = "Yazıcı çalışmıyor; İnternet bağlantısı da gidip geliyor, öğleden beri böyle.";
    ASSERT_TRUE(h.type_into("note", typed, draw));
    frames(1);
    EXPECT_EQ(note, typed);
    const std::string s = shown();
    EXPECT_NE(s.find('\n'), std::string::npos) << "the copy has soft breaks: " << s;
    const auto field = h.find("note");
    ASSERT_TRUE(field);
    // The 16 is the field's padding of 8 on both sides.
    EXPECT_LE(widest_line(s), field->max.x - field->min.x - 16) << s;

    // Out of the field and back: the text is as typed, the copy laid out again.
    ASSERT_TRUE(h.click("Başka", draw));
    EXPECT_EQ(note, typed);
    ASSERT_TRUE(h.click("note", draw));
    // The click may put the caret anywhere, so Ctrl+End moves it to the end of the text before
    // typing.
    chord(Key::End);
    h.type(" Tamam.", draw);
    EXPECT_EQ(note, typed + " Tamam.");
    EXPECT_EQ(note.find('\n'), std::string::npos);
}

// Undo never makes a text the person did not have: steps kept from before the lines were laid out
// again would land on other characters.
TEST_F(WrappedField, UndoGivesOnlyTextsThatWere) {
    frames(2);
    ASSERT_TRUE(h.type_into("note", "Yazıcı çalışmıyor; İnternet bağlantısı da gidip geliyor, öğleden beri.", draw));
    std::set<std::string> had{note};
    // Types one character at a time and records the note after each, so every state that undo may
    // return to is in the set.
    const auto type_each = [&](std::string_view s) {
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = 1;
            while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
            // Bytes of the form 10xxxxxx continue a character, so the two bytes of Ö are sent
            // together and not as two broken pieces.
            h.type(s.substr(i, n), draw);
            had.insert(note);
            i += n;
        }
    };
    chord(Key::End);
    type_each(" Sonra");
    chord(Key::Home);
    type_each("ÖNEMLİ: ");  // every line below moves
    // Twenty undos are more than the 14 characters typed one by one, so the loop also covers undo
    // once those steps are used up.
    for (int i = 0; i < 20; ++i) {
        chord(Key::Z);
        EXPECT_TRUE(had.contains(note)) << note;
    }
}

TEST_F(WrappedField, BackspaceAtAWrappedLineDeletesTheCharacterBeforeIt) {
    frames(2);
    ASSERT_TRUE(h.type_into("note", "birinci satır ikinci satır üçüncü satır dördüncü satır beşinci satır", draw));
    const std::string s = shown();
    // The typed text has no line break of its own, so the first one in the copy is a soft one.
    const std::size_t soft = s.find('\n');
    ASSERT_NE(soft, std::string::npos) << s;
    // The caret to the start of the second line: Ctrl+Home, then Down.
    chord(Key::Home);
    h.press(Key::ArrowDown, draw);
    h.press(Key::Home, draw);
    const std::string before = note;
    h.press(Key::Backspace, draw);
    // The blank at the first line's end is gone, not just the soft break.
    const std::size_t at = s.substr(0, soft).size() - 1;
    // Nothing is inserted before the first soft break, so an offset up to there is the same in the
    // copy and in the note.
    ASSERT_EQ(before[at], ' ');
    EXPECT_EQ(note, before.substr(0, at) + before.substr(at + 1));
}

TEST_F(WrappedField, PastedLinesAndCopiesAreTheText) {
    frames(2);
    h.gui().clipboard = "ilk satır çok uzun bir satır, kendiliğinden bölünür\nikinci satır";
    ASSERT_TRUE(h.click("note", draw));
    chord(Key::V);
    EXPECT_EQ(note, h.gui().clipboard);
    // The first break in the copy is not the one before "ikinci", so a soft one must come earlier.
    EXPECT_NE(shown().find("\n"), shown().find("\nikinci")) << "the long line is wrapped: " << shown();
    chord(Key::A);
    chord(Key::C);
    ASSERT_FALSE(h.gui().clipboard_writes.empty());
    EXPECT_EQ(h.gui().clipboard_writes.back(), note) << "no soft break in what is copied";
    chord(Key::X);
    // Compared with the literal because the cut has emptied the note by now.
    EXPECT_EQ(h.gui().clipboard_writes.back(), "ilk satır çok uzun bir satır, kendiliğinden bölünür\nikinci satır");
    EXPECT_EQ(note, "");
}

TEST_F(WrappedField, EscapeKeepsTheTextAndTheLimitHolds) {
    max_chars = 20;
    frames(2);
    ASSERT_TRUE(h.type_into("note", "çok uzun bir not, yirmi karakteri geçer", draw));
    // The limit counts characters, not bytes: these are 20 characters in 21 bytes, as ç takes two.
    EXPECT_EQ(note, "çok uzun bir not, yi");
    // ImGui's own text fields go back to their earlier text on Escape; this field must keep what
    // was typed.
    h.press(Key::Escape, draw);
    EXPECT_EQ(note, "çok uzun bir not, yi");
    frames(1);
    EXPECT_FALSE(last.active) << "Escape leaves the field";
    EXPECT_EQ(note, "çok uzun bir not, yi");
}

}  // namespace
