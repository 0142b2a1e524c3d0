// The native window under a private X display: size, commands, close, textures, clipboard, input
// order and modifiers by XTest, and the idle loop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"
#include "app/toolkit/native.hpp"
#include "tests/app_toolkit/window_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using app::toolkit::Gui;
using app::toolkit::WindowCommand;
using clock_type = std::chrono::steady_clock;
using window_test::run_script;

// One name serves as title and app_name, and the tests pass it to the fixture's helpers as the X11
// class. The width of 1280 differs from the 1600 of the test display, which lets a test tell
// windowed from full screen by size.
app::toolkit::WindowOptions options_for(const std::string& name) {
    app::toolkit::WindowOptions o;
    o.title = name;
    o.app_name = name;
    o.width = 1280;
    o.height = 760;
    o.min_width = 1060;
    o.min_height = 640;
    return o;
}

// Waits inside the script: true once `cond` held, false on its own 5-second limit.
struct Waiter {
    // Tests restart this at each stage, so the limit is per stage, while run_script's 10 seconds
    // cover the whole script. An expired Waiter ends the script normally; the checks after it then
    // show how far it got.
    clock_type::time_point since = clock_type::now();
    void restart() { since = clock_type::now(); }
    bool expired() const { return clock_type::now() - since > window_test::scaled(5000ms); }
};

// Checks the size from inside, by ImGui's display size, and the minimum size from outside, by the
// hints another X client reads.
TEST(Window, SizeMinimumSizeAndClass) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    ImVec2 size;
    std::pair<int, int> min{-1, -1};
    int frames = 0;
    ASSERT_TRUE(run_script(options_for("TavruneSizeTest"), [&](Gui&) {
        size = ImGui::GetIO().DisplaySize;
        // Lets the window live for a few frames before its hints are looked up by class; the size
        // kept is that of the fifth frame.
        if (++frames < 5) return true;
        min = window_test::min_size_hint(display.name(), "TavruneSizeTest");
        return false;
    }));
    EXPECT_EQ(size.x, 1280);
    EXPECT_EQ(size.y, 760);
    EXPECT_EQ(min, std::make_pair(1060, 640));
}

// A chain of stages: each one waits until the window reports the state asked for, and only then
// sends the next command. Window managers answer later, so a command and its check cannot share a
// frame.
TEST(Window, MinimiseRestoreFocusAndFullScreen) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    int stage = 0;
    Waiter wait;
    std::vector<std::string> seen;
    ImVec2 full, back;
    ASSERT_TRUE(run_script(options_for("TavruneCommandTest"), [&](Gui& gui) {
        // Records the state reached, moves on and gives the next stage a fresh time limit.
        auto next = [&](const char* what) {
            seen.push_back(what);
            ++stage;
            wait.restart();
        };
        if (wait.expired()) return false;
        switch (stage) {
        case 0:
            // Repeated on every frame until the focus arrives, as an early request may come before
            // the window can take it.
            if (!gui.focused()) gui.command(WindowCommand::FrontAndFocus);
            if (gui.focused()) {
                gui.command(WindowCommand::Minimise);
                next("focused");
            }
            return true;
        case 1:
            if (gui.minimised()) {
                gui.command(WindowCommand::Restore);
                next("minimised");
            }
            return true;
        case 2:
            if (!gui.minimised()) {
                gui.command(WindowCommand::FrontAndFocus);
                next("restored");
            }
            return true;
        case 3:
            if (gui.focused()) {
                gui.command(WindowCommand::FullScreenOn);
                next("focused again");
            }
            return true;
        case 4:
            // Waits for the flag and the width together, so the size kept below is that of a
            // full-screen frame and not of one during the change.
            if (gui.full_screen() && ImGui::GetIO().DisplaySize.x == 1600) {
                full = ImGui::GetIO().DisplaySize;
                gui.command(WindowCommand::FullScreenOff);
                next("full screen");
            }
            return true;
        case 5:
            if (!gui.full_screen() && ImGui::GetIO().DisplaySize.x == 1280) {
                back = ImGui::GetIO().DisplaySize;
                next("windowed");
            }
            return true;
        default:
            return false;
        }
    }));
    // On a time-out the list is shorter, and its last entry names the last state that was reached.
    EXPECT_EQ(seen, (std::vector<std::string>{"focused", "minimised", "restored", "focused again", "full screen",
                                              "windowed"}));
    EXPECT_EQ(full.y, 1000);
    EXPECT_EQ(back.y, 760);
}

// A full-screen window stays on the screen, and its frames on it, while a window of another
// client has the keyboard focus (the file dialog the session bar opens over the session).
TEST(Window, FullScreenStaysWhileAnotherWindowHasTheFocus) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    // Asked for at (1200, 800), away from the point (100, 100) whose pixel is read later.
    window_test::ForeignWindow dialog(display.name(), 1200, 800, 200, 120);
    ASSERT_TRUE(dialog.ok());
    int stage = 0;
    Waiter wait;
    int frames_behind = 0;
    bool iconified = false;
    long pixel = -1;
    const auto red = app::theme::rgb(220, 30, 30);
    ASSERT_TRUE(run_script(
        options_for("TavruneDialogTest"),
        [&](Gui& gui) {
            if (wait.expired()) return false;
            switch (stage) {
            case 0:
                if (!gui.focused()) gui.command(WindowCommand::FrontAndFocus);
                if (gui.focused()) {
                    gui.command(WindowCommand::FullScreenOn);
                    ++stage;
                    wait.restart();
                }
                return true;
            case 1:
                if (gui.full_screen() && ImGui::GetIO().DisplaySize.x == 1600) {
                    // Called once, as the stage moves on at once; it sleeps for 100 ms inside this
                    // step, and the loop stands still meanwhile.
                    dialog.take_focus();
                    ++stage;
                    wait.restart();
                }
                return true;
            case 2:
                // The loss of focus is the proof that the other window has it; frames are counted
                // from here on.
                if (!gui.focused()) {
                    ++stage;
                    wait.restart();
                }
                return true;
            default:
                // Sticky: one frame in which the window is minimised or not full screen is enough
                // to fail, even if it comes back later.
                iconified = iconified || gui.minimised() || !gui.full_screen();
                // By the 25th frame, at about 20 ms each, roughly half a second has passed without
                // the focus. Five more frames follow to watch the state a little longer.
                if (++frames_behind == 25) pixel = window_test::root_pixel(display.name(), 100, 100);
                return frames_behind < 30;
            }
        },
        [&](Gui&) {
            // Fills the whole window with one known colour, so a single pixel tells whether it is
            // still what the screen shows.
            ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, red.u32());
        }));
    EXPECT_EQ(stage, 3) << "the other window never took the focus";
    EXPECT_FALSE(iconified);
    // The red of the fill in hexadecimal: 220 is 0xdc and 30 is 0x1e.
    EXPECT_EQ(pixel, 0xdc1e1e) << "the screen shows something else than the full-screen window";
}

// The close request comes from another X connection. The script cancels it and must then get five
// more frames, with the request reported in one frame only.
TEST(Window, CancelledCloseKeepsTheLoopRunning) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    int requests = 0, frames_after = 0, frames = 0;
    bool sent = false;
    ASSERT_TRUE(run_script(options_for("TavruneCloseTest"), [&](Gui& gui) {
        ++frames;
        if (gui.close_requested()) {
            ++requests;
            gui.command(WindowCommand::CancelClose);
            return true;
        }
        // Tried again on each frame until the window is found by its class; after that no second
        // request is sent, so requests can be compared with 1.
        if (!sent && frames > 3) sent = window_test::request_close(display.name(), "TavruneCloseTest");
        if (requests > 0 && ++frames_after >= 5) return false;
        return true;
    }));
    EXPECT_TRUE(sent);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(frames_after, 5);
}

// Uses an application of its own instead of run_script, because a ScriptApp closes the window by
// command. Here no code sends Close, so the loop's normal end must come from the window manager's
// message.
TEST(Window, UncancelledCloseEndsTheLoopAfterOnExit) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    struct App : app::toolkit::Application {
        std::string display;
        int frames = 0;
        // Points to a variable of the test, so the result can be read after run_native has
        // returned, whatever became of the application.
        bool* exited = nullptr;
        void logic(Gui& gui) override {
            if (++frames == 3) window_test::request_close(display, "TavruneCloseEnd");
            gui.request_repaint_after(20ms);
        }
        void ui(Gui&) override {}
        void on_exit() override { *exited = true; }
        bool persist_interface() const override { return false; }
    };
    bool exited = false;
    const auto st = app::toolkit::run_native(options_for("TavruneCloseEnd"), [&](Gui&) {
        auto a = std::make_unique<App>();
        a->display = display.name();
        a->exited = &exited;
        return a;
    });
    ASSERT_TRUE(st) << st.error().to_string();
    EXPECT_TRUE(exited);
}

// One step per frame: load, update at the same size, update at another size, then free. Errors are
// collected and checked after the loop.
TEST(Window, TexturesLoadUpdateAndFreeWithoutGlErrors) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    std::vector<std::string> errors;
    int frames = 0;
    std::optional<app::toolkit::Texture> tex;
    // The step returns bool, and gtest's ASSERT macros need a function returning void, so failures
    // are noted as text.
    auto note = [&](const base::Status& st) {
        if (!st) errors.push_back(st.error().to_string());
    };
    ASSERT_TRUE(run_script(
        options_for("TavruneTextureTest"),
        [&](Gui& gui) {
            ++frames;
            if (frames == 1) {
                std::vector<std::uint8_t> px(64 * 32 * 4, 128);
                auto t = gui.load_texture("thumb-123456789", 64, 32, px, app::toolkit::TextureFilter::Linear);
                if (!t) errors.push_back(t.error().to_string());
                else tex = std::move(*t);
                // The size asks for 64 * 32 * 4 = 8192 bytes; 10 bytes must be refused with an
                // error.
                auto bad = gui.load_texture("bad", 64, 32, std::vector<std::uint8_t>(10), app::toolkit::TextureFilter::Nearest);
                if (bad) errors.push_back("a texture of the wrong length was accepted");
            } else if (frames == 2 && tex) {
                note(gui.update_texture(*tex, 64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 9)));
            } else if (frames == 3 && tex) {
                // A new size for the same texture: 320 * 180 * 4 = 230400 bytes in place of 8192.
                note(gui.update_texture(*tex, 320, 180, std::vector<std::uint8_t>(320 * 180 * 4, 7)));
            } else if (frames == 5) {
                tex.reset();  // freed before the next frame
            }
            // Frames go on after the texture is freed at frame 5, so the loop also has to draw
            // without it.
            return frames < 8;
        },
        [&](Gui&) {
            app::theme::central_panel("t", {}, [&] {
                if (tex && *tex) ImGui::Image(tex->id(), ImVec2(64, 32));
            });
        }));
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Covers both directions: another program reads what the window put on the clipboard, then the
// window reads what another program put there.
TEST(Window, ClipboardIsReadBackByOtherPrograms) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    const std::string text = "Bağlantı · İĞÜŞÖÇ ✓";
    std::future<std::string> read_back;
    std::future<std::string> writer;
    std::string repaired, imgui_sees;
    int stage = 0;
    Waiter wait;
    ASSERT_TRUE(run_script(options_for("TavruneClipboardTest"), [&](Gui& gui) {
        if (wait.expired()) return false;
        switch (stage) {
        case 0:
            gui.set_clipboard_text(text);
            // Must run on another thread. Under X the owner of the clipboard hands out the text
            // itself, so this loop has to keep running to answer xclip.
            read_back = std::async(std::launch::async, [] {
                return window_test::run_program({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", 4000);
            });
            ++stage;
            return true;
        case 1:
            if (read_back.wait_for(0s) != std::future_status::ready) return true;
            // Another program takes the clipboard with bytes that are not UTF-8.
            writer = std::async(std::launch::async, [] {
                // With -l 2 xclip leaves after serving two requests; the last stage reads the
                // foreign text twice, once through gui and once through ImGui.
                return window_test::run_program({"/usr/bin/xclip", "-i", "-selection", "clipboard", "-l", "2"},
                                                "ok\xff\xfe!", 4000);
            });
            ++stage;
            wait.restart();
            return true;
        case 2: {
            const std::string now = gui.clipboard_text();
            // Still the window's own text: xclip has not taken the clipboard yet, so look again on
            // the next frame.
            if (now == text) return true;
            repaired = now;
            imgui_sees = ImGui::GetClipboardText();
            return false;
        }
        }
        return false;
    }));
    EXPECT_EQ(read_back.get(), text);
    // Each of the two invalid bytes becomes one U+FFFD, which is EF BF BD in UTF-8; the valid
    // characters around them stay.
    EXPECT_EQ(repaired, "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
    EXPECT_EQ(imgui_sees, repaired);
    // The future is empty when the script ended before the second stage, and waiting on an empty
    // future is not allowed.
    if (writer.valid()) writer.wait();
}

// Sends Ctrl+S and a wheel notch from another thread while the loop collects events, then compares
// the order and the modifiers of each.
TEST(Window, XTestInputArrivesInOrderWithModifiersAfterEachEvent) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    std::vector<app::toolkit::Event> got;
    std::future<void> typing;
    int stage = 0;
    Waiter wait;
    // Copies the display name, so the sending thread does not touch the TestDisplay.
    auto send = [name = display.name()] { window_test::send_ctrl_s_and_wheel_up(name); };
    ASSERT_TRUE(run_script(options_for("TavruneInputTest"), [&](Gui& gui) {
        if (wait.expired()) return false;
        if (stage == 0) {
            // XTest keys go to whichever window has the focus, so sending waits until this one has
            // it.
            gui.command(WindowCommand::FrontAndFocus);
            if (gui.focused()) {
                typing = std::async(std::launch::async, send);
                ++stage;
            }
            return true;
        }
        // The sender also moves the pointer; keeping only keys and wheel leaves those events out
        // of the count.
        for (const auto& e : gui.events())
            if (std::holds_alternative<app::toolkit::KeyEvent>(e) || std::holds_alternative<app::toolkit::WheelEvent>(e))
                got.push_back(e);
        // A finished sender is not enough, as its last events may still be on their way; the wheel
        // event is sent last and marks the end.
        return !(typing.valid() && typing.wait_for(0s) == std::future_status::ready &&
                 !got.empty() && std::holds_alternative<app::toolkit::WheelEvent>(got.back()));
    }));
    using app::toolkit::Key;
    using app::toolkit::KeyEvent;
    // Stops the test on a wrong count, because the lines below index got[0] to got[4].
    ASSERT_EQ(got.size(), 5u);
    const app::toolkit::Modifiers ctrl{.ctrl = true}, none{};
    // Modifiers are those in force after the event: pressing Ctrl already carries ctrl, and
    // releasing it carries none.
    EXPECT_EQ(std::get<KeyEvent>(got[0]), (KeyEvent{Key::LeftCtrl, true, false, ctrl}));
    EXPECT_EQ(std::get<KeyEvent>(got[1]), (KeyEvent{Key::S, true, false, ctrl}));
    EXPECT_EQ(std::get<KeyEvent>(got[2]), (KeyEvent{Key::S, false, false, ctrl}));
    EXPECT_EQ(std::get<KeyEvent>(got[3]), (KeyEvent{Key::LeftCtrl, false, false, none}));
    const auto& wheel = std::get<app::toolkit::WheelEvent>(got[4]);
    EXPECT_EQ(wheel.delta.y, 1.f);
    EXPECT_EQ(wheel.unit, app::toolkit::WheelUnit::Line);
}

// Interface memory: a damaged or missing imgui.ini starts with ImGui's defaults and is written
// again at the end.
TEST(Window, DamagedOrMissingInterfaceMemoryGivesDefaults) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    // Unlike the other applications run in these tests, this one does not override
    // persist_interface(), as the file written at the end is what is checked.
    struct App : app::toolkit::Application {
        int frames = 0;
        void logic(Gui& gui) override {
            if (++frames > 4) gui.command(WindowCommand::Close);
            gui.request_repaint_after(20ms);
        }
        void ui(Gui&) override {
            // FirstUseEver applies only when no saved settings exist for the window, so finding
            // 100,120 in the file shows that the position came from here.
            ImGui::SetNextWindowPos(ImVec2(100, 120), ImGuiCond_FirstUseEver);
            ImGui::Begin("Notlar");
            ImGui::End();
        }
    };
    testsupport::TempDir dir;
    for (const std::string& content : {std::string("\xff\xfe[Window][Notlar]\nPos=abc,\x01\n[[[[\n", 22), std::string()}) {
        const auto path = dir / "imgui.ini";
        // The first round leaves a freshly written file at this path; without the removal the
        // second round would not start with a missing one.
        std::filesystem::remove(path);
        if (!content.empty()) testsupport::write_text(path, content);
        auto options = options_for("TavruneIniTest");
        options.ini_path = path;
        const auto st = app::toolkit::run_native(options, [&](Gui&) { return std::make_unique<App>(); });
        ASSERT_TRUE(st) << st.error().to_string();
        const std::string written = testsupport::read_text(path);
        EXPECT_NE(written.find("[Window][Notlar]\nPos=100,120"), std::string::npos) << written;
    }
}

// An idle loop draws nothing; a Repaint from another thread wakes it.
TEST(Window, IdleLoopDrawsNoFramesUntilARepaintFromAnotherThread) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    // Lives in the test and not in the application, so the numbers can be read after the loop. The
    // counters are atomic because the loop and the waker thread both use them.
    struct Counts {
        std::atomic<int> frames{0};
        std::atomic<int> idle{-1}, after{-1};
        std::atomic<bool> woken{false};
        bool frame_after_wake = false;
    } counts;
    struct App : app::toolkit::Application {
        Counts* c = nullptr;
        std::thread waker;
        clock_type::time_point start = clock_type::now();
        void logic(Gui& gui) override {
            // Starts the waker on the first call of logic(). What is counted as frames in this
            // test is calls of logic().
            if (++c->frames == 1) {
                waker = std::thread([c = c, repaint = gui.repaint()] {
                    // Until the start-up frames are over (slow on a loaded machine).
                    // A frame in progress (the first one compiles shaders) looks idle for a while:
                    // ask for two quiet spells in a row.
                    for (int i = 0, quiet = 0; i < 40 && quiet < 2; ++i) {
                        const int before = c->frames.load();
                        std::this_thread::sleep_for(window_test::scaled(700ms));
                        // Any new frame sets quiet back to 0. At most 40 rounds of 700 ms make 28
                        // seconds, which stays under the 30-second limit below; both are scaled
                        // alike.
                        quiet = c->frames.load() == before ? quiet + 1 : 0;
                    }
                    c->idle = c->frames.load();
                    std::this_thread::sleep_for(1500ms);
                    c->after = c->frames.load();
                    // Set before the repaint: in the other order the woken frame could still read
                    // false and the loop would go idle again.
                    c->woken = true;
                    (*repaint)();
                });
            }
            if (c->woken) {
                c->frame_after_wake = true;
                gui.command(WindowCommand::Close);
            }
            if (clock_type::now() - start > window_test::scaled(30000ms)) gui.command(WindowCommand::Close);
        }
        void ui(Gui&) override {}
        bool persist_interface() const override { return false; }
        ~App() override {
            // Destroying a std::thread that is still joinable ends the process. The thread is not
            // joinable if logic() never ran.
            if (waker.joinable()) waker.join();
        }
    };
    const auto st = app::toolkit::run_native(options_for("TavruneIdleTest"), [&](Gui&) {
        auto a = std::make_unique<App>();
        a->c = &counts;
        return a;
    });
    ASSERT_TRUE(st) << st.error().to_string();
    // The start value is -1, so this also proves that the waker got as far as measuring.
    EXPECT_GT(counts.idle.load(), 0);
    EXPECT_EQ(counts.idle.load(), counts.after.load());  // 1.5 s without a frame
    EXPECT_TRUE(counts.frame_after_wake);
}

// Wakes by logic_wake() run logic() without a frame unless logic says it needs one; a plain
// repaint() still draws.
TEST(Window, LogicWakeDrawsAFrameOnlyWhenLogicNeedsOne) {
    window_test::TestDisplay display(false);
    ASSERT_TRUE(display.ok());
    struct Counts {
        // Two separate counts: logic() raises one and ui() the other, so a wake that draws nothing
        // shows up as a difference between them.
        std::atomic<int> logic{0}, frames{0};
        std::atomic<bool> want_frame{false}, finished{false};
        // Plain integers are enough: the waker writes them, ~App joins it, and the test reads them
        // after run_native.
        int logic_quiet = -1, frames_quiet = -1;  // after five logic wakes
        int frames_needed = -1;                     // after one that needs a frame
        int frames_repaint = -1;                    // after a plain repaint
    } c;
    struct App : app::toolkit::Application {
        Counts* c = nullptr;
        std::thread waker;
        clock_type::time_point start = clock_type::now();
        void logic(Gui& gui) override {
            if (++c->logic == 1) {
                waker = std::thread([c = c, wake = gui.logic_wake(), repaint = gui.repaint()] {
                    // The start-up frames first (slow on a loaded machine): two quiet spells.
                    for (int i = 0, quiet = 0; i < 40 && quiet < 2; ++i) {
                        const int before = c->frames.load();
                        std::this_thread::sleep_for(window_test::scaled(700ms));
                        quiet = c->frames.load() == before ? quiet + 1 : 0;
                    }
                    // Start values taken once the loop is quiet; every later figure is a
                    // difference from these, so start-up frames do not count.
                    const int logic0 = c->logic.load(), frames0 = c->frames.load();
                    for (int i = 0; i < 5; ++i) {
                        (*wake)();
                        // The pause lets the loop handle each wake before the next one comes, as
                        // five separate calls of logic() are expected.
                        std::this_thread::sleep_for(window_test::scaled(150ms));
                    }
                    c->logic_quiet = c->logic.load() - logic0;
                    c->frames_quiet = c->frames.load() - frames0;
                    // Set before the wake, so the logic() call it causes already sees the flag and
                    // asks for a frame.
                    c->want_frame = true;
                    (*wake)();
                    std::this_thread::sleep_for(window_test::scaled(300ms));
                    c->frames_needed = c->frames.load() - frames0;
                    // Cleared before the repaint, so the next frame is due to repaint() alone and
                    // not to need_frame().
                    c->want_frame = false;
                    (*repaint)();
                    std::this_thread::sleep_for(window_test::scaled(300ms));
                    c->frames_repaint = c->frames.load() - frames0;
                    // Tells logic() to close; the repaint after it is needed to wake the idle
                    // loop. The frame it may draw comes after frames_repaint was taken.
                    c->finished = true;
                    (*repaint)();
                });
            }
            if (c->want_frame) gui.need_frame();
            // The time limit closes the window even if the waker has not finished; ~App still
            // waits for that thread.
            if (c->finished || clock_type::now() - start > window_test::scaled(30000ms)) gui.command(WindowCommand::Close);
        }
        void ui(Gui&) override { ++c->frames; }
        bool persist_interface() const override { return false; }
        ~App() override {
            if (waker.joinable()) waker.join();
        }
    };
    const auto st = app::toolkit::run_native(options_for("TavruneLogicWakeTest"), [&](Gui&) {
        auto a = std::make_unique<App>();
        a->c = &c;
        return a;
    });
    ASSERT_TRUE(st) << st.error().to_string();
    // Five wakes, five calls of logic() and no frame. The frame counts add up from the same start:
    // 1 after the wake that needs a frame, 2 after the plain repaint.
    EXPECT_EQ(c.logic_quiet, 5);
    EXPECT_EQ(c.frames_quiet, 0);
    EXPECT_EQ(c.frames_needed, 1);
    EXPECT_EQ(c.frames_repaint, 2);
}

}  // namespace
