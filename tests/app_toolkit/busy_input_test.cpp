// A window on a busy machine draws few frames, and its next poll finds everything the hands did in
// the meantime: here the whole sequence (a click, the typing after it, Tab, Enter, the pointer
// moved away) is sent by XTest from inside a frame, so that it arrives in one go, every time. Each
// key and click must still reach what it was meant for, in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"
#include "app/toolkit/native.hpp"
#include "tests/app_toolkit/window_fixture.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using app::toolkit::Gui;
using app::toolkit::WindowCommand;

constexpr const char* kClass = "TavruneBusyInputTest";

// XTest events sent at once, then synced: the window's next poll gets them all.
class Burst {
public:
    explicit Burst(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Burst() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void move(int x, int y) { XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, 0); }
    void button(bool down) { XTestFakeButtonEvent(d_, 1, down ? True : False, 0); }
    void click(int x, int y) {
        move(x, y);
        button(true);
        button(false);
    }
    void key(KeySym sym, bool down) { XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, 0); }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    // ASCII as hands type it on the US map: Shift for the upper level.
    void type(const std::string& text) {
        for (const char c : text) {
            const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(c));
            const KeyCode code = XKeysymToKeycode(d_, sym);
            const bool shifted = XkbKeycodeToKeysym(d_, code, 0, 0) != sym;
            if (shifted) key(XK_Shift_L, true);
            XTestFakeKeyEvent(d_, code, True, 0);
            XTestFakeKeyEvent(d_, code, False, 0);
            if (shifted) key(XK_Shift_L, false);
        }
    }
    void send() { XSync(d_, False); }

private:
    ::Display* d_;
};

struct Rect {
    ImVec2 min, max;
    ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

app::toolkit::WindowOptions options() {
    app::toolkit::WindowOptions o;
    o.title = o.app_name = kClass;
    o.width = 900;
    o.height = 600;
    return o;
}

// A sign-in dialog as the program has one: opened by a button, laid out unseen in its first
// frame, its first field asking for the focus until a field has it; Enter in the last field sends.
struct SignIn {
    bool open = false;
    bool focus = false;
    std::string email, password;
    std::optional<std::pair<std::string, std::string>> sent;
    std::optional<Rect> button;

    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 600));
        ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorPos(ImVec2(300, 400));
        const auto r = app::theme::button("Giriş yap");
        button = Rect{r.min, r.max};
        if (r.clicked) open = focus = true;
        ImGui::End();
        if (!open) return;
        ImGui::SetNextWindowPos(ImVec2(450, 200), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
        const bool ask = focus && ImGui::GetActiveID() == 0;
        const auto e = app::theme::text_input("email", email, {.width = 300, .focus = ask});
        const auto p = app::theme::text_input("password", password, {.password = true, .width = 300});
        if (e.active || p.active) focus = false;
        if (p.submitted) sent = std::pair{email, password};
        ImGui::End();
    }
};

// Clicked, typed at once, Tab, typed, Enter; meanwhile the pointer went to the window's corner, as
// a hand moves on: the dialog opens, and the e-mail and password are what was typed.
TEST(BusyInput, AClickAndTheTypingAfterItInOneGoReachTheDialog) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    SignIn form;
    int stage = 0;
    ASSERT_TRUE(window_test::run_script(
        options(),
        [&](Gui& gui) {
            if (stage == 0) {
                gui.command(WindowCommand::FrontAndFocus);
                const auto origin = window_test::window_origin(display.name(), kClass);
                if (!gui.focused() || !form.button || !origin) return true;
                Burst b(display.name());
                if (!b.ok()) return false;
                const ImVec2 at = form.button->centre();
                b.click(origin->first + static_cast<int>(at.x), origin->second + static_cast<int>(at.y));
                b.move(origin->first + 5, origin->second + 5);
                b.type("tech@example.com");
                b.tap(XK_Tab);
                b.type("Parola12");
                b.tap(XK_Return);
                b.send();
                ++stage;
                return true;
            }
            return !form.sent.has_value();
        },
        [&](Gui&) { form.draw(); }));
    ASSERT_TRUE(form.sent.has_value());
    EXPECT_EQ(form.sent->first, "tech@example.com");
    EXPECT_EQ(form.sent->second, "Parola12");
}

// A Shift pressed between two clicks stays between them in the frames' event lists, which the
// session window forwards to the host as they come.
TEST(BusyInput, KeysAndClicksKeepOneOrder) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    int stage = 0;
    std::vector<std::string> seen;
    const std::vector<std::string> expected = {"press", "release", "shift down", "press", "release", "shift up"};
    ASSERT_TRUE(window_test::run_script(
        options(),
        [&](Gui& gui) {
            if (stage == 0) {
                gui.command(WindowCommand::FrontAndFocus);
                const auto origin = window_test::window_origin(display.name(), kClass);
                if (!gui.focused() || !origin) return true;
                Burst b(display.name());
                if (!b.ok()) return false;
                const int x = origin->first + 450, y = origin->second + 300;
                b.click(x, y);
                b.key(XK_Shift_L, true);
                b.click(x + 10, y);
                b.key(XK_Shift_L, false);
                b.send();
                ++stage;
                return true;
            }
            return seen.size() < expected.size();
        },
        [&](Gui& gui) {
            for (const auto& e : gui.events()) {
                if (const auto* b = std::get_if<app::toolkit::PointerButtonEvent>(&e)) seen.push_back(b->pressed ? "press" : "release");
                if (const auto* k = std::get_if<app::toolkit::KeyEvent>(&e); k && k->key == app::toolkit::Key::LeftShift)
                    seen.push_back(k->pressed ? "shift down" : "shift up");
            }
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(900, 600));
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::InvisibleButton("##picture", ImVec2(900, 600));
            ImGui::End();
        }));
    EXPECT_EQ(seen, expected);
}

// 2,000 characters of mixed case in one go reach the field whole, and Shift costs no frame: the
// whole burst lands within a few frames, however long each of them takes.
TEST(BusyInput, AMixedCaseBurstLandsWholeInAFewFrames) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    std::string text;
    for (int i = 0; text.size() < 2000; ++i) text += (i % 3 == 0) ? "Ab" : (i % 3 == 1) ? "cD" : "eF.g";
    text.resize(2000);
    std::string field;
    int stage = 0, frames_after = 0;
    ASSERT_TRUE(window_test::run_script(
        options(),
        [&](Gui& gui) {
            if (stage == 0) {
                gui.command(WindowCommand::FrontAndFocus);
                if (!gui.focused() || ImGui::GetActiveID() == 0) return true;
                Burst b(display.name());
                if (!b.ok()) return false;
                b.type(text);
                b.send();
                ++stage;
                return true;
            }
            return field.size() < text.size();
        },
        [&](Gui&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(900, 600));
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
            app::theme::text_input("field", field, {.focus = ImGui::GetActiveID() == 0, .flags = 0});
            if (stage > 0 && !field.empty()) ++frames_after;
            ImGui::End();
        }));
    EXPECT_EQ(field, text);
    EXPECT_LE(frames_after, 3) << "frames from the first character to the last";
}

// The program moves the focus by itself (the sign-in's two-factor step opens its code field) while
// the code is being typed: the characters that come before the field has the focus wait for it.
TEST(BusyInput, CharactersTypedWhileTheProgramMovesTheFocusWaitForTheField) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    int stage = 0, quiet_frames = 0;
    bool open = false, focus = false;
    std::string code;
    ASSERT_TRUE(window_test::run_script(
        options(),
        [&](Gui& gui) {
            if (stage == 0) {
                gui.command(WindowCommand::FrontAndFocus);
                // Once the window's own focus and crossing events are through.
                quiet_frames = gui.events().empty() ? quiet_frames + 1 : 0;
                if (!gui.focused() || quiet_frames < 3) return true;
                Burst b(display.name());
                if (!b.ok()) return false;
                b.type("123456");
                b.send();
                ++stage;
                return true;
            }
            // The keys reach this frame, the step's first: laid out unseen, its field asks for
            // the focus, which lands in the next one.
            if (stage == 1) {
                open = focus = true;
                ++stage;
            }
            return code.size() < 6;
        },
        [&](Gui&) {
            if (!open) return;
            ImGui::SetNextWindowPos(ImVec2(450, 300), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
            ImGui::Begin("two-factor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
            const auto r = app::theme::text_input("code", code, {.width = 200, .focus = focus && ImGui::GetActiveID() == 0});
            if (r.active) focus = false;
            ImGui::End();
        }));
    EXPECT_EQ(code, "123456");
}

// A double click on a remote screen (the session's picture) in one go. When nothing of ours moves
// with a click there, the frame takes it whole, so the host gets its two presses as close as they
// were made; a field that holds the keyboard, or a window over the picture, keeps the settling rule
// for the click that changes it.
enum class PictureState { Free, FieldHasTheKeyboard, MenuOverIt };

struct DoubleClickCase {
    const char* name;
    PictureState state;
    std::vector<std::size_t> buttons_per_frame;
};
void PrintTo(const DoubleClickCase& c, std::ostream* os) { *os << c.name; }

class RemotePicture : public testing::TestWithParam<DoubleClickCase> {};

TEST_P(RemotePicture, ADoubleClickInOneGoIsTakenAsTheInterfaceAllows) {
    const DoubleClickCase& c = GetParam();
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    int stage = 0;
    std::string note;
    bool field_active = false;
    std::vector<std::size_t> per_frame;
    std::size_t buttons = 0;
    ASSERT_TRUE(window_test::run_script(
        options(),
        [&](Gui& gui) {
            if (stage == 0) {
                gui.command(WindowCommand::FrontAndFocus);
                const auto origin = window_test::window_origin(display.name(), kClass);
                const bool ready = c.state != PictureState::FieldHasTheKeyboard || field_active;
                if (!gui.focused() || !origin || !ready) return true;
                Burst b(display.name());
                if (!b.ok()) return false;
                b.click(origin->first + 450, origin->second + 400);
                b.click(origin->first + 450, origin->second + 400);
                b.send();
                ++stage;
                return true;
            }
            return buttons < 4;
        },
        [&](Gui& gui) {
            std::size_t n = 0;
            for (const auto& e : gui.events()) n += std::holds_alternative<app::toolkit::PointerButtonEvent>(e);
            if (n > 0) per_frame.push_back(n);
            buttons += n;
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(900, 600));
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
            const bool ask = c.state == PictureState::FieldHasTheKeyboard && stage == 0 && !field_active;
            const bool active = app::theme::text_input("note", note, {.width = 300, .focus = ask}).active;
            if (stage == 0) field_active = active;
            ImGui::SetCursorScreenPos(ImVec2(0, 200));
            ImGui::InvisibleButton("##picture", ImVec2(900, 400));
            gui.remote_input_area(ImVec2(0, 200), ImVec2(900, 600));
            ImGui::End();
            if (c.state == PictureState::MenuOverIt) {
                ImGui::SetNextWindowPos(ImVec2(400, 350));
                ImGui::SetNextWindowSize(ImVec2(200, 100));
                ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
                ImGui::TextUnformatted("Ekrana sığdır");
                ImGui::End();
            }
        }));
    EXPECT_EQ(per_frame, c.buttons_per_frame);
}

INSTANTIATE_TEST_SUITE_P(
    BusyInput, RemotePicture,
    testing::Values(DoubleClickCase{"free", PictureState::Free, {4}},
                    // The first press takes the keyboard from the field; from then on the picture is free.
                    DoubleClickCase{"field_has_the_keyboard", PictureState::FieldHasTheKeyboard, {1, 3}},
                    DoubleClickCase{"menu_over_it", PictureState::MenuOverIt, {1, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another client's window over the program's (a file picker opened from the session bar): while the
// pointer is on it, nothing of the program under it is hovered, so no tooltip is drawn there; when
// it is gone, the pointer is where the crossing says, not where it last moved in the program.
TEST(PointerOverAnotherWindow, NothingUnderItIsHoveredAndNoTooltipStays) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    int stage = 0;
    bool hovered = false, gone_seen = false;
    std::optional<std::pair<int, int>> origin;
    std::unique_ptr<window_test::ForeignWindow> picker;
    int frames_since = 0;
    std::vector<bool> hovered_while_covered;
    ASSERT_TRUE(window_test::run_script(
        options(),
        [&](Gui& gui) {
            switch (stage) {
            case 0: {
                gui.command(WindowCommand::FrontAndFocus);
                origin = window_test::window_origin(display.name(), kClass);
                if (!gui.focused() || !origin) return true;
                Burst b(display.name());
                b.move(origin->first + 117, origin->second + 117);  // over the icon
                b.send();
                ++stage;
                return true;
            }
            case 1:
                if (!hovered) return true;
                // The picker opens over the icon and the pointer moves on it; the program keeps
                // the keyboard.
                picker = std::make_unique<window_test::ForeignWindow>(display.name(), origin->first + 60,
                                                                      origin->second + 60, 200, 150, false);
                {
                    Burst b(display.name());
                    b.move(origin->first + 118, origin->second + 118);
                    b.send();
                }
                ++stage;
                return true;
            case 2:
                if (gone_seen && ++frames_since > 3) ++stage;
                return true;
            default:
                return false;
            }
        },
        [&](Gui& gui) {
            for (const auto& e : gui.events())
                if (std::holds_alternative<app::toolkit::PointerGone>(e) && stage == 2) gone_seen = true;
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(900, 600));
            ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::SetCursorScreenPos(ImVec2(100, 100));
            hovered = app::theme::icon_button(app::theme::icon::upload, "Dosya gönder").hovered;
            if (gone_seen) hovered_while_covered.push_back(hovered);
            ImGui::End();
        }));
    ASSERT_TRUE(gone_seen) << "the pointer never left the program's window";
    for (std::size_t i = 0; i < hovered_while_covered.size(); ++i)
        EXPECT_FALSE(hovered_while_covered[i]) << "the icon under the other window was hovered in frame " << i;
}

}  // namespace
