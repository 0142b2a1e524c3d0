// Texts from outside of any length: a chat from the other side, a brand's name, the errors and
// names that servers and peers send. The window keeps what its places can show and draws it
// without overflowing a draw list (ImGui 1.86 indexes vertices with 16 bits).
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/screens/session_window/chat_window.hpp"
#include "app/startup.hpp"
#include "app/theme/theme.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "base/utf8.hpp"
#include "tests/app_pump/fixture.hpp"

namespace pump_test {
namespace {

namespace hev = core::host::event;
namespace ev = core::viewer::event;
namespace end = core::viewer::end;
using app::toolkit::char_count;

// `chars` characters of Turkish words: two-byte letters everywhere, so a cut in the wrong place
// would split one.
std::string turkish_text(std::size_t chars) {
    static const std::string word = "çığlık şüphe öğün ";  // 18 characters
    std::string out;
    std::size_t n = 0;
    while (n < chars) {
        std::size_t i = 0;
        while (i < word.size() && n < chars) {
            (void)base::next_utf8(word, i);
            ++n;
        }
        out.append(word, 0, i);
    }
    return out;
}

// Every draw list of the last frame can be indexed with 16 bits.
void expect_draw_lists_fit() {
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < data->CmdListsCount; ++i) {
        EXPECT_LT(data->CmdLists[i]->VtxBuffer.Size, 1 << 16) << "draw list " << data->CmdLists[i]->_OwnerName;
    }
}

// A line as the window keeps it: the start of what came, cut to 2,000 characters with "…".
void expect_capped_line(const std::string& kept, const std::string& received) {
    EXPECT_EQ(char_count(kept), app::toolkit::kChatLineChars);
    EXPECT_TRUE(base::valid_utf8(kept));
    ASSERT_TRUE(kept.ends_with("…"));
    EXPECT_TRUE(received.starts_with(kept.substr(0, kept.size() - std::string("…").size())));
}

using OutsideText = AppFixture;

TEST_F(OutsideText, HostWindowTakesAChatOfAnyLengthFromTheViewer) {
    for (const bool customer : {false, true}) {
        SCOPED_TRACE(customer ? "customer copy, 440 wide" : "normal copy");
        app::AppInit init;
        if (customer) init.brand = app::brand::Brand{};
        make_app(std::move(init));
        ImGui::GetIO().DisplaySize = customer ? ImVec2(440, 640) : ImVec2(1280, 760);
        for (const std::size_t chars : {30'000u, 1'000'000u}) {
            SCOPED_TRACE(chars);
            const std::string text = turkish_text(chars);
            host(hev::SessionStarted{"123456789"});
            host(hev::Chat{text});
            frames(3);
            ASSERT_EQ(app->host_chat.lines.size(), 1u);
            expect_capped_line(app->host_chat.lines[0].text, text);
            EXPECT_TRUE(app->host_chat.open);
            EXPECT_TRUE(harness.find("Sohbet")) << "the chat window is drawn";
            expect_draw_lists_fit();
        }
    }
    ImGui::GetIO().DisplaySize = ImVec2(1280, 760);
}

TEST_F(OutsideText, SessionWindowTakesAChatOfAnyLengthFromTheHost) {
    open("123456789");
    viewer(0, ev::Connected{});
    frames(2);
    app->focused_session = 0;
    app->sessions[0].chat.open = true;
    for (const std::size_t chars : {30'000u, 1'000'000u}) {
        SCOPED_TRACE(chars);
        const std::string text = turkish_text(chars);
        viewer(0, ev::Chat{text});
        frames(3);
        ASSERT_FALSE(app->sessions[0].chat.lines.empty());
        expect_capped_line(app->sessions[0].chat.lines.back().text, text);
        EXPECT_TRUE(harness.find("Sohbet"));
        expect_draw_lists_fit();
    }
}

// The drawing holds by itself, whatever the pump kept: lines put into the state directly.
TEST(LongTextDrawing, ChatWindowDrawsLinesOfAnyLength) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"words", turkish_text(1'000'000)},
        {"one word", std::string(1'000'000, 'i')},
        {"short lines", [] {
             std::string s;
             for (int i = 0; i < 50'000; ++i) s += "satır ğ\n";
             return s;
         }()},
    };
    for (const float width : {440.f, 1280.f}) {
        for (const auto& c : cases) {
            for (const bool mine : {false, true}) {
                SCOPED_TRACE(testing::Message() << width << " " << c.name << (mine ? " mine" : " theirs"));
                ui_harness::Harness h(ImVec2(width, 700));
                app::ChatState chat;
                chat.open = true;
                chat.lines = {app::ChatLine{!mine, "önce"}, app::ChatLine{mine, c.text}, app::ChatLine{!mine, "sonra"}};
                h.frames(3, [&](app::toolkit::Gui& gui) { (void)app::session_ui::chat_panel(chat, gui, "host_chat"); });
                expect_draw_lists_fit();
                EXPECT_TRUE(h.find("sonra")) << "the list is laid out to its end";
            }
        }
    }
}

// One text over the whole window at any font size and wrap: the draw list never runs out of
// 16-bit indices, and what is visible is drawn (the window holds vertices).
TEST(LongTextDrawing, DrawTextFitsOneDrawListAtAnySize) {
    const std::string narrow(200'000, 'i');
    std::string lines_text;
    for (int i = 0; i < 20'000; ++i) lines_text += "iiii iiii\n";
    const std::string& lines = lines_text;
    for (const float size : {6.f, 10.f, 15.f, 34.f}) {
        for (const float wrap : {0.f, 300.f, 1270.f}) {
            for (const std::string* text : {&narrow, &lines}) {
                SCOPED_TRACE(testing::Message() << "size " << size << " wrap " << wrap << " lines " << (text == &lines));
                ui_harness::Harness h(ImVec2(1280, 760));
                int drawn = 0;
                h.frames(2, [&](app::toolkit::Gui&) {
                    ImGui::SetNextWindowPos(ImVec2(0, 0));
                    ImGui::SetNextWindowSize(ImVec2(1280, 760));
                    ImGui::Begin("text", nullptr, ImGuiWindowFlags_NoDecoration);
                    ImDrawList* dl = ImGui::GetWindowDrawList();
                    const int before = dl->VtxBuffer.Size;
                    const app::theme::FontRef f = app::theme::font(app::theme::Family::Proportional, size);
                    // Centred on the window: lines above it, in it and below it.
                    const float height = f.font->CalcTextSizeA(f.size, FLT_MAX, wrap, text->data(),
                                                               text->data() + text->size()).y;
                    app::theme::draw_text(dl, f, ImVec2(4, 380 - height / 2), IM_COL32_BLACK, *text, wrap);
                    drawn = dl->VtxBuffer.Size - before;
                    ImGui::End();
                });
                expect_draw_lists_fit();
                EXPECT_GT(drawn, 0) << "the visible part is drawn";
                if (text == &lines && wrap == 0) {
                    // Eight glyphs of four vertices a line, for the lines that reach into the window.
                    const float visible_lines = 760 / size;
                    EXPECT_NEAR(drawn, 32 * visible_lines, 32 * 2.5f);
                }
            }
        }
    }
}

TEST_F(OutsideText, CustomerCopyStartsWithAHugeBrandName) {
    for (const std::size_t bytes : {200'000u, 100'000'000u}) {
        SCOPED_TRACE(bytes);
        std::string name;
        name.reserve(bytes);
        while (name.size() + 2 <= bytes) name += "Ç";
        app::brand::Brand brand;
        brand.message = name.substr(0, 200'000);
        brand.privacy = brand.message;
        brand.name = std::move(name);
        brand.team = "K7M2QX9P";

        const std::string title = app::window_spec(brand).title;
        EXPECT_EQ(char_count(title), app::toolkit::kNameChars + std::string(" - Tavrune Destek").size());
        EXPECT_TRUE(title.ends_with("… - Tavrune Destek"));
        EXPECT_TRUE(base::valid_utf8(title));

        app::AppInit init;
        init.brand = std::move(brand);
        make_app(std::move(init));
        ImGui::GetIO().DisplaySize = ImVec2(440, 640);
        frames(3);
        ASSERT_TRUE(app->customer);
        EXPECT_EQ(char_count(app->customer->brand.name), app::toolkit::kNameChars);
        EXPECT_LE(char_count(app->customer->brand.message), app::toolkit::kMessageChars);
        EXPECT_LE(char_count(app->customer->brand.privacy), app::toolkit::kLongTextChars);
        EXPECT_EQ(app->customer->brand.team, "K7M2QX9P") << "the team code is sent, not shown";
        EXPECT_TRUE(harness.find("Kapat")) << "the quick-support screen is drawn";
        expect_draw_lists_fit();
        // Queued for a team without a name of its own: the brand's name, as kept.
        host(hev::SupportQueued{""});
        frames(2);
        const auto* queued = std::get_if<app::support_state::Queued>(&app->customer->support);
        ASSERT_NE(queued, nullptr);
        EXPECT_EQ(queued->team_name, app->customer->brand.name);
    }
    ImGui::GetIO().DisplaySize = ImVec2(1280, 760);
}

// What the host task and a viewer task hand over from servers and peers, cut on arrival.
TEST_F(OutsideText, ServerAndPeerTextsAreCutOnArrival) {
    const std::string huge = turkish_text(50'000);
    app::AppInit init;
    init.brand = app::brand::Brand{};
    make_app(std::move(init));

    host(hev::ServerError{huge});
    host(hev::SignalError{huge});
    host(hev::IncomingRequest{"123456789", huge, 30});
    logic();
    ASSERT_TRUE(app->notice);
    EXPECT_EQ(char_count(*app->notice), app::toolkit::kMessageChars);
    const auto* error = std::get_if<app::server_state::Error>(&app->server_state);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(char_count(error->text), app::toolkit::kMessageChars);
    ASSERT_TRUE(app->pending_request && app->pending_request->claimed_by);
    EXPECT_EQ(char_count(*app->pending_request->claimed_by), app::toolkit::kNameChars);
    app->pending_request.reset();

    host(hev::SupportFailed{huge});
    logic();
    const auto* failed = std::get_if<app::support_state::Failed>(&app->customer->support);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(char_count(failed->message), app::toolkit::kMessageChars);
    host(hev::SupportQueued{huge});
    logic();
    const auto* queued = std::get_if<app::support_state::Queued>(&app->customer->support);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(char_count(queued->team_name), app::toolkit::kNameChars);
    host(hev::SupportClaimed{huge});
    logic();
    const auto* claimed = std::get_if<app::support_state::Claimed>(&app->customer->support);
    ASSERT_NE(claimed, nullptr);
    EXPECT_EQ(char_count(claimed->technician), app::toolkit::kNameChars);

    host(hev::SessionStarted{"123456789"});
    host(hev::FileSent{huge, false});
    logic();
    ASSERT_TRUE(app->status_line);
    EXPECT_LE(char_count(app->status_line->text), app::toolkit::kMessageChars + 20);
    frames(2);
    expect_draw_lists_fit();

    make_app({});
    open("123456789");
    viewer(0, ev::Connected{});
    viewer(0, ev::FileDone{huge, 7, false});
    viewer(0, ev::RecordFinished{std::unexpected(huge), false});
    logic();
    ASSERT_FALSE(app->sessions[0].transfers.empty());
    const auto* row_failed = std::get_if<app::transfer_state::Failed>(&app->sessions[0].transfers.back().state);
    ASSERT_NE(row_failed, nullptr);
    EXPECT_EQ(char_count(row_failed->message), app::toolkit::kMessageChars);
    ASSERT_TRUE(app->sessions[0].notice);
    EXPECT_EQ(char_count(app->sessions[0].notice->text), app::toolkit::kMessageChars);
    viewer(0, ev::Ended{end::Failed{huge}});
    logic();
    ASSERT_TRUE(app->connect_error);
    EXPECT_EQ(char_count(*app->connect_error), app::toolkit::kMessageChars);
}

TEST(CapChars, CountsCharactersAndNeverSplitsOne) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string kept;
    };
    const Case cases[] = {
        {"", 5, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "ab…"},
        {"çğüşö", 5, "çğüşö"},
        {"çğüşöı", 5, "çğüş…"},
        {"a😀b😀c", 4, "a😀b…"},        // four-byte characters count one each
        {"ab\xFF\xFE" "cd", 4, "ab\xFF…"},  // a stray byte counts one and is cut as one
        {"a\xE2\x82", 3, "a\xE2\x82"},      // a broken sequence: each byte a character
        {"a\xE2\x82", 2, "a…"},
        {"abc", 0, ""},
        {"abc", 1, "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::toolkit::cap_chars(c.text, c.max), c.kept) << c.text << " / " << c.max;
    }
}

}  // namespace
}  // namespace pump_test
