// The chat's message list over long conversations: a bounded number of lines with a line that says
// the oldest are gone, each bubble measured once, and only the bubbles in view drawn, the newest at
// the bottom as lines stream in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <imgui.h>

#include "app/screens/session_window/chat_window.hpp"
#include "app/sessions/chat_layout.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

using app::ChatLine;
using app::ChatState;
using app::kChatLinesKept;
namespace ui = app::session_ui;

constexpr const char* kNotice = "Eski mesajlar kaldırıldı.";

std::string line_text(std::size_t i) { return "satır " + std::to_string(i); }

TEST(ChatBound, KeepsTheNewestLinesAndCountsTheDropped) {
    ChatState c;
    for (std::size_t i = 0; i < 10'000; ++i) {
        if (i % 3 == 0) {
            c.append(ChatLine{true, line_text(i)});
        } else {
            c.receive(line_text(i));
        }
    }
    ASSERT_EQ(c.lines.size(), kChatLinesKept);
    EXPECT_EQ(c.dropped, 10'000 - kChatLinesKept);
    EXPECT_EQ(c.lines.front().text, line_text(10'000 - kChatLinesKept));
    EXPECT_EQ(c.lines.back().text, line_text(9'999));
    EXPECT_TRUE(c.lines.back().mine) << "9999 is a multiple of 3";
    EXPECT_EQ(c.unread, 6'666u) << "every line received while closed counts, the dropped ones too";
}

// Each bubble is measured once per width; dropped lines take their sizes with them; a new width
// measures again.
TEST(ChatLayout, MeasuresEachLineOncePerWidth) {
    ChatState c;
    int measured = 0;
    const ui::MeasureBubble measure = [&](const ChatLine& l) {
        ++measured;
        return ui::BubbleSize{10, static_cast<float>(l.text.size())};
    };
    for (int i = 0; i < 5; ++i) c.append(ChatLine{false, std::string(10 + i, 'a')});
    ui::update_layout(c, 300, measure);
    ui::update_layout(c, 300, measure);
    EXPECT_EQ(measured, 5);
    EXPECT_EQ(ui::bubble_top(c.layout, 1), 10 + ui::kBubbleGap);
    EXPECT_EQ(ui::bubbles_height(c.layout), 10 + 11 + 12 + 13 + 14 + 4 * ui::kBubbleGap);

    // Past the bound: the oldest go, their sizes too, and only the new lines are measured.
    for (std::size_t i = 0; i < kChatLinesKept; ++i) c.append(ChatLine{false, "b"});
    ui::update_layout(c, 300, measure);
    EXPECT_EQ(measured, 5 + static_cast<int>(kChatLinesKept));
    EXPECT_EQ(c.layout.heights.size(), kChatLinesKept);
    EXPECT_EQ(ui::bubbles_height(c.layout), kChatLinesKept * (1 + ui::kBubbleGap) - ui::kBubbleGap);

    ui::update_layout(c, 280, measure);
    EXPECT_EQ(measured, 5 + 2 * static_cast<int>(kChatLinesKept));

    // Lines put in place of the measured ones (a chat started afresh) are measured afresh.
    c.lines = {ChatLine{true, "yeni"}};
    c.dropped = 0;
    ui::update_layout(c, 280, measure);
    ASSERT_EQ(c.layout.heights.size(), 1u);
    EXPECT_EQ(c.layout.heights[0], 4);
}

TEST(ChatLayout, VisibleBubblesAreThoseReachingIntoTheBand) {
    ChatState c;
    for (int i = 0; i < 4; ++i) c.append(ChatLine{false, "x"});
    // Bubbles 10 high, 6 apart: tops 0, 16, 32, 48; the list ends at 58.
    ui::update_layout(c, 100, [](const ChatLine&) { return ui::BubbleSize{10, 10}; });
    struct Case {
        double top, bottom;
        ui::VisibleBubbles want;
    };
    const Case cases[] = {
        {0, 58, {0, 4}},   {0, 10, {0, 1}},   {0, 16, {0, 1}},  {0, 16.5, {0, 2}}, {10, 16, {1, 1}},
        {9.5, 20, {0, 2}}, {40, 100, {2, 4}}, {58, 100, {4, 4}}, {-50, -1, {0, 0}}, {20, 20, {1, 2}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.top << ".." << k.bottom);
        EXPECT_EQ(ui::visible_bubbles(c.layout, k.top, k.bottom), k.want);
    }
    EXPECT_EQ(ui::visible_bubbles(ChatState{}.layout, 0, 100), (ui::VisibleBubbles{0, 0}));
}

// The window over a chat of 10,000 lines as the host's flood leaves it.
class LongChat : public testing::Test {
protected:
    void SetUp() override {
        chat.open = true;
        for (std::size_t i = 0; i < 10'000; ++i) {
            if (i % 4 == 0) {
                chat.append(ChatLine{true, line_text(i)});
            } else {
                chat.receive(line_text(i));
            }
        }
    }
    void draw_frames(int n) { h.frames(n, draw); }

    // The bubbles drawn in the last frame, in order.
    std::vector<app::theme::ItemRecord> bubbles() const {
        std::vector<app::theme::ItemRecord> out;
        for (const auto& item : h.items()) {
            if (item.label.starts_with("satır ")) out.push_back(item);
        }
        return out;
    }

    ui_harness::Harness h{ImVec2(1280, 700)};
    ChatState chat;
    ui_harness::Draw draw = [this](app::toolkit::Gui& gui) { (void)ui::chat_panel(chat, gui, "viewer_chat"); };
};

TEST_F(LongChat, DrawsOnlyTheNewestBubblesAtTheBottom) {
    draw_frames(4);
    const auto drawn = bubbles();
    ASSERT_FALSE(drawn.empty());
    EXPECT_LT(drawn.size(), 40u) << "only the bubbles in view, not the conversation";
    EXPECT_EQ(drawn.back().label, line_text(9'999)) << "kept to the bottom";
    // Consecutive lines, the newest last, each below the one before.
    const std::size_t first = 9'999 - (drawn.size() - 1);
    for (std::size_t k = 0; k < drawn.size(); ++k) {
        EXPECT_EQ(drawn[k].label, line_text(first + k));
        if (k > 0) {
            EXPECT_FLOAT_EQ(drawn[k].min.y, drawn[k - 1].max.y + ui::kBubbleGap);
        }
    }
    // Within the list: above the input box, inside the 300-point panel at the right, one's own at
    // its right edge and the other side's at its left.
    const auto input = h.find("Mesaj yazın");
    ASSERT_TRUE(input);
    const float panel_left = 1280 - 300, left = panel_left + 16, right = 1280 - 16;
    EXPECT_LE(drawn.back().max.y, input->min.y - 8);
    float mine_right = 0, theirs_left = 0;
    for (std::size_t k = 0; k < drawn.size(); ++k) {
        const bool mine = (first + k) % 4 == 0;
        EXPECT_GE(drawn[k].min.x, left);
        EXPECT_LE(drawn[k].max.x, right);
        EXPECT_LE(drawn[k].max.x - drawn[k].min.x, 0.82f * (right - left) + 0.5f);
        (mine ? mine_right : theirs_left) = mine ? drawn[k].max.x : drawn[k].min.x;
    }
    EXPECT_NEAR(theirs_left, left, 1);
    EXPECT_GT(mine_right, right - 20) << "one's own bubbles stand at the right";
    EXPECT_FALSE(h.find(kNotice)) << "the notice is at the top, out of view";
}

TEST_F(LongChat, TheTopSaysTheOldestLinesAreGone) {
    draw_frames(3);
    const auto last = bubbles().back();
    h.move_mouse(ImVec2((last.min.x + last.max.x) / 2, (last.min.y + last.max.y) / 2));
    h.wheel(1'000'000);
    draw_frames(3);
    const auto notice = h.find(kNotice);
    ASSERT_TRUE(notice) << "the first line of the list";
    const auto drawn = bubbles();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.front().label, line_text(10'000 - kChatLinesKept)) << "the oldest line kept follows it";
    EXPECT_GT(drawn.front().min.y, notice->max.y);
    EXPECT_LT(drawn.size(), 40u);
    // Scrolled up, new lines do not pull the list down.
    chat.receive("yeni satır");
    draw_frames(2);
    EXPECT_TRUE(h.find(kNotice));
    EXPECT_FALSE(h.find("yeni satır"));
}

// 300 lines a second at 60 frames a second: five new lines each frame, the list stays bounded and
// the newest line is drawn at the bottom in the frame after it came.
TEST_F(LongChat, AStreamOfLinesKeepsToTheBottom) {
    draw_frames(3);
    std::size_t next = 10'000;
    for (int frame = 0; frame < 120; ++frame) {
        for (int k = 0; k < 5; ++k) chat.receive(line_text(next++));
        draw_frames(2);
        ASSERT_EQ(chat.lines.size(), kChatLinesKept);
        const auto drawn = bubbles();
        ASSERT_FALSE(drawn.empty());
        ASSERT_EQ(drawn.back().label, line_text(next - 1)) << "frame " << frame;
        ASSERT_LT(drawn.size(), 40u);
    }
    EXPECT_EQ(chat.dropped, next - kChatLinesKept);
}

// A message sent in the window is kept within the bound too.
TEST_F(LongChat, ASentMessageIsTheNewestLine) {
    draw_frames(3);
    ASSERT_TRUE(h.type_into("Mesaj yazın", "  gönderildi  ", draw));
    h.press(app::toolkit::Key::Enter, draw);
    draw_frames(3);
    ASSERT_EQ(chat.lines.size(), kChatLinesKept);
    EXPECT_EQ(chat.lines.back(), (ChatLine{true, "gönderildi"}));
    EXPECT_EQ(chat.dropped, 10'000 - kChatLinesKept + 1);
    EXPECT_TRUE(h.find("gönderildi"));
}

}  // namespace
