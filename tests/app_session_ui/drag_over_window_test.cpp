// Drags over a real window of the toolkit on a private X display, from a drag source of the
// test's own (the source side of the drag-and-drop protocol, XDND, on a connection of its own):
// the session view's hint while files are over it, gone on leave, on drop and when the source
// goes away without a leave; the dropped files sent in order; each message answered once, by the
// window as before.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "app/toolkit/native.hpp"
#include "tests/app_session_ui/view_window.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef None
#undef Status

#ifndef TAVRUNE_SESSION_SHOTS_DIR
#define TAVRUNE_SESSION_SHOTS_DIR "session-shots"
#endif

namespace view_window {
namespace {

using steady = std::chrono::steady_clock;
constexpr auto wait_limit = std::chrono::seconds(10);
constexpr const char* window_title = "drag over test";
constexpr int win_w = 800, win_h = 600;
// The fitted 1280 x 720 picture spans the window's width, rows 75 to 525; this pixel lies in it,
// away from the hint's text.
constexpr int probe_x = 100, probe_y = 150;

// What a frame shows: the test picture (grey 90) as it is, or shaded by black at alpha 150 (to
// 37) with white text across its middle.
enum class Look { Plain, Hint, Other };

Look look_of(const app::toolkit::Screenshot& s) {
    if (s.width < win_w || s.height < win_h) return Look::Other;
    auto px = [&](int x, int y) { return &s.rgba[(static_cast<std::size_t>(y) * s.width + x) * 4]; };
    auto near = [](const std::uint8_t* p, int v) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(p[i] - v) > 3) return false;
        return true;
    };
    int white = 0;
    for (int y = win_h / 2 - 20; y < win_h / 2 + 20; ++y)
        for (int x = win_w / 4; x < win_w * 3 / 4; ++x)
            if (px(x, y)[0] > 230 && px(x, y)[1] > 230 && px(x, y)[2] > 230) ++white;
    const std::uint8_t* p = px(probe_x, probe_y);
    if (near(p, 90)) return white == 0 ? Look::Plain : Look::Other;
    if (near(p, 37)) return white > 50 ? Look::Hint : Look::Other;
    return Look::Other;
}

const char* name_of(Look l) {
    switch (l) {
    case Look::Plain: return "plain";
    case Look::Hint: return "hint";
    case Look::Other: return "other";
    }
    return "?";
}

// What the window's frames showed, for the source's thread to wait on.
class Frames {
public:
    // From the frame's logic: the input it was given.
    void given(const std::vector<app::toolkit::Event>& events) {
        std::lock_guard lock(m_);
        pending_ = Input{};
        pending_.any = !events.empty();
        for (const auto& e : events)
            if (const auto* m = std::get_if<app::toolkit::PointerMoved>(&e)) pending_.moves.push_back(m->pos);
    }
    // After the frame was shown: its pixels.
    void shown(app::toolkit::Screenshot s) {
        {
            std::lock_guard lock(m_);
            looks_.push_back(look_of(s));
            inputs_.push_back(std::exchange(pending_, Input{}));
            last_ = std::move(s);
        }
        cv_.notify_all();
    }
    // The window's loop went to sleep.
    void sleeping() {
        {
            std::lock_guard lock(m_);
            asleep_after_ = looks_.size();
        }
        cv_.notify_all();
    }
    // Until the window has settled after the drag's move to (x, y): a frame took that move, and
    // the window went to sleep after it with nothing more to draw.
    bool wait_settled_after_move(int x, int y) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, wait_limit, [&] {
            for (std::size_t i = inputs_.size(); i-- > 0;)
                for (const ImVec2 p : inputs_[i].moves)
                    if (p.x == static_cast<float>(x) && p.y == static_cast<float>(y))
                        return asleep_after_ == looks_.size() && looks_.size() > i;
            return false;
        });
    }
    int count() {
        std::lock_guard lock(m_);
        return static_cast<int>(looks_.size());
    }
    // Until a frame after the first `after` shows `want` as the newest.
    bool wait_look(Look want, int after) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, wait_limit, [&] {
            return static_cast<int>(looks_.size()) > after && looks_.back() == want;
        });
    }
    // Until `n` frames were drawn.
    bool wait_count(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, wait_limit, [&] { return static_cast<int>(looks_.size()) >= n; });
    }
    // How the frames from index `from` on looked.
    std::vector<Look> since(int from) {
        std::lock_guard lock(m_);
        return {looks_.begin() + std::min<std::ptrdiff_t>(from, static_cast<std::ptrdiff_t>(looks_.size())),
                looks_.end()};
    }
    Look newest() {
        std::lock_guard lock(m_);
        return looks_.empty() ? Look::Other : looks_.back();
    }
    app::toolkit::Screenshot last() {
        std::lock_guard lock(m_);
        return last_;
    }

private:
    struct Input {
        bool any = false;
        std::vector<ImVec2> moves;
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Look> looks_;
    std::vector<Input> inputs_;
    Input pending_;
    app::toolkit::Screenshot last_;
    std::size_t asleep_after_ = SIZE_MAX;  // frames shown when the loop last went to sleep
};

// The source side of XDND (version 5) on a connection of its own: a window that owns the drag
// selection, the messages to the target, and the files handed out as text/uri-list when the drop
// asks for them. One thread uses it at a time.
class DragSource {
public:
    explicit DragSource(const std::string& display) {
        XInitThreads();
        d_ = XOpenDisplay(display.c_str());
        if (d_ == nullptr) return;
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
        aware_ = atom("XdndAware");
        enter_ = atom("XdndEnter");
        position_ = atom("XdndPosition");
        status_ = atom("XdndStatus");
        leave_ = atom("XdndLeave");
        drop_ = atom("XdndDrop");
        finished_msg_ = atom("XdndFinished");
        selection_ = atom("XdndSelection");
        type_list_ = atom("XdndTypeList");
        copy_ = atom("XdndActionCopy");
        uri_list_ = atom("text/uri-list");
        XSetSelectionOwner(d_, selection_, window_, CurrentTime);
        XSync(d_, False);
    }
    ~DragSource() { vanish(); }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;
    bool ok() const { return d_ != nullptr; }

    // The toolkit's window, once it is mapped: the top-level window of that name that takes drags.
    Window find_target(const char* title) {
        Window found = 0;
        testsupport::eventually(
            [&] {
                found = mapped_window(title);
                return found != 0;
            },
            wait_limit);
        return found;
    }

    void enter(Window target, const std::vector<std::string>& types) {
        std::vector<Atom> atoms;
        for (const auto& t : types) atoms.push_back(atom(t.c_str()));
        XEvent e = message(target, enter_);
        const bool list = atoms.size() > 3;
        e.xclient.data.l[1] = (5L << 24) | (list ? 1 : 0);
        if (list) {
            XChangeProperty(d_, window_, type_list_, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        } else {
            for (std::size_t i = 0; i < atoms.size(); ++i) e.xclient.data.l[2 + i] = static_cast<long>(atoms[i]);
        }
        send(target, e);
    }

    // Moves to (x, y) in the target window; whether its status accepted the drop, none when no
    // status came.
    std::optional<bool> position(Window target, int x, int y) {
        const int before = statuses_;
        send(target, position_message(target, x, y));
        if (!pump_until([&] { return statuses_ > before; })) return std::nullopt;
        return accepted_;
    }

    // Moves to (x, y) and goes away at once: the server takes both in that order, before the
    // target could answer the move.
    void move_and_vanish(Window target, int x, int y) {
        XEvent e = position_message(target, x, y);
        XSendEvent(d_, target, False, NoEventMask, &e);
        XDestroyWindow(d_, window_);
        vanish();
    }
    void leave(Window target) { send(target, message(target, leave_)); }

    // Drops, hands out `uris` for the selection, and waits for the target's finish.
    bool drop(Window target, std::string uris) {
        uris_ = std::move(uris);
        XEvent e = message(target, drop_);
        e.xclient.data.l[2] = CurrentTime;
        const int before = finished_;
        send(target, e);
        return pump_until([&] { return finished_ > before; });
    }

    // Ends without a leave: the connection closes, and the server destroys the source's window.
    void vanish() {
        if (d_ == nullptr) return;
        XCloseDisplay(d_);
        d_ = nullptr;
    }

    // Takes in what the server has sent so far.
    void sync() {
        XSync(d_, False);
        drain();
    }
    int statuses() const { return statuses_; }
    int finished() const { return finished_; }
    int served() const { return served_; }

private:
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    Window mapped_window(const char* title) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n) == 0) return 0;
        Window found = 0;
        for (unsigned i = 0; i < n && found == 0; ++i) {
            char* name = nullptr;
            const bool named = XFetchName(d_, children[i], &name) != 0 && name != nullptr &&
                               std::strcmp(name, title) == 0;
            if (name != nullptr) XFree(name);
            XWindowAttributes a{};
            if (!named || XGetWindowAttributes(d_, children[i], &a) == 0 || a.map_state != IsViewable) continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, rest = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, children[i], aware_, 0, 1, False, XA_ATOM, &type, &format, &items, &rest,
                                   &data) == Success &&
                items == 1)
                found = children[i];
            if (data != nullptr) XFree(data);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    XEvent message(Window target, Atom type) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.display = d_;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(window_);
        return e;
    }

    // A move to (x, y) of the target window, in the root window's coordinates as the protocol has them.
    XEvent position_message(Window target, int x, int y) {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(d_, target, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
        XEvent e = message(target, position_);
        e.xclient.data.l[2] = (static_cast<long>(rx) << 16) | (ry & 0xffff);
        e.xclient.data.l[3] = CurrentTime;
        e.xclient.data.l[4] = static_cast<long>(copy_);
        return e;
    }

    void send(Window target, XEvent e) {
        XSendEvent(d_, target, False, NoEventMask, &e);
        XFlush(d_);
    }

    void handle(XEvent& ev) {
        if (ev.type == ClientMessage && ev.xclient.window == window_) {
            if (ev.xclient.message_type == status_) {
                ++statuses_;
                accepted_ = (ev.xclient.data.l[1] & 1) != 0;
            } else if (ev.xclient.message_type == finished_msg_) {
                ++finished_;
            }
        } else if (ev.type == SelectionRequest) {
            const XSelectionRequestEvent& r = ev.xselectionrequest;
            XEvent n{};
            n.xselection.type = SelectionNotify;
            n.xselection.display = d_;
            n.xselection.requestor = r.requestor;
            n.xselection.selection = r.selection;
            n.xselection.target = r.target;
            n.xselection.time = r.time;
            n.xselection.property = 0;
            if (r.selection == selection_ && r.target == uri_list_ && r.property != 0) {
                XChangeProperty(d_, r.requestor, r.property, uri_list_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
                n.xselection.property = r.property;
                ++served_;
            }
            XSendEvent(d_, r.requestor, False, NoEventMask, &n);
            XFlush(d_);
        }
    }

    void drain() {
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            handle(ev);
        }
    }

    template <class Pred>
    bool pump_until(Pred pred) {
        const auto end = steady::now() + wait_limit;
        for (;;) {
            drain();
            if (pred()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
            if (left <= 0) return false;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

    ::Display* d_ = nullptr;
    Window window_ = 0;
    Atom aware_ = 0, enter_ = 0, position_ = 0, status_ = 0, leave_ = 0, drop_ = 0, finished_msg_ = 0;
    Atom selection_ = 0, type_list_ = 0, copy_ = 0, uri_list_ = 0;
    std::string uris_;
    int statuses_ = 0;
    bool accepted_ = false;
    int finished_ = 0;
    int served_ = 0;
};

using Body = std::function<void(DragSource&, Window, Frames&)>;

class DragOver : public testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "no Xvfb";
        std::filesystem::create_directories(TAVRUNE_SESSION_SHOTS_DIR);
    }

    // The session view in a window that draws only when it asks to, as the program's idle window;
    // `body` runs on a thread of its own against it once the window shows. The run ends once the
    // body has and `files` SendFile commands came (the view sends them in the frame that takes
    // the drop, and the window reads them in the next).
    void run(const Body& body, std::size_t files = 0) {
        DragSource source(display.name());
        ASSERT_TRUE(source.ok());
        Frames frames;
        app::toolkit::WindowOptions o;
        o.title = window_title;
        o.app_name = "tavrune-drag-over-test";
        o.width = win_w;
        o.height = win_h;
        o.frame_drawn = [&](app::toolkit::DrawnFrame) { frames.shown(app::toolkit::window_pixels()); };
        o.sleeping = [&] { frames.sleeping(); };
        std::thread script;
        std::atomic<bool> finished{false};
        const auto result = run_view(
            o,
            [&](app::toolkit::Gui& gui, ViewState& s) {
                frames.given(gui.events());
                if (s.frame == 0) {
                    s.idle = true;
                    script = std::thread([&, repaint = gui.repaint()] {
                        const Window target = source.find_target(window_title);
                        if (target == 0) {
                            ADD_FAILURE() << "the window did not show";
                        } else if (!frames.wait_count(1)) {
                            ADD_FAILURE() << "the window drew no frame";
                        } else {
                            body(source, target, frames);
                        }
                        finished = true;
                        (*repaint)();
                    });
                }
                if (!finished) return;
                s.idle = false;
                if (s.sent_files.size() < files) return;
                sent = s.sent_files;
                s.done = true;
            },
            std::chrono::seconds(90));
        if (script.joinable()) script.join();
        EXPECT_TRUE(result);
    }

    Display display{1280, 720};
    std::vector<std::filesystem::path> sent;
};

// Moves over the window; the hint is there in the frame after the first move.
void expect_hint_after_position(DragSource& source, Window target, Frames& frames) {
    const int before = frames.count();
    EXPECT_EQ(source.position(target, 400, 300), std::optional<bool>(true)) << "the window accepts files";
    EXPECT_TRUE(frames.wait_look(Look::Hint, before)) << "no hint while files are dragged; last frame "
                                                      << name_of(frames.newest());
}

struct DragCase {
    const char* name;
    std::vector<std::string> types;  // more than three go in the source's type list
    bool files;
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class DragOverCases : public DragOver, public testing::WithParamInterface<DragCase> {};

TEST_P(DragOverCases, HintOnlyWhileFilesAreOverTheWindowGoneOnLeave) {
    const DragCase& c = GetParam();
    run([&](DragSource& source, Window target, Frames& frames) {
        const int start = frames.count();
        source.enter(target, c.types);
        if (c.files) {
            expect_hint_after_position(source, target, frames);
            EXPECT_TRUE(write_png(std::filesystem::path(TAVRUNE_SESSION_SHOTS_DIR) / (std::string("drag-over-") + c.name + ".png"),
                                  frames.last()));
            // A second move keeps it; the leave takes it away at once, with nothing else to draw for.
            EXPECT_EQ(source.position(target, 420, 310), std::optional<bool>(true));
            EXPECT_TRUE(frames.wait_settled_after_move(420, 310));
            EXPECT_EQ(frames.newest(), Look::Hint);
            const int before_leave = frames.count();
            source.leave(target);
            EXPECT_TRUE(frames.wait_look(Look::Plain, before_leave))
                << "the hint stays after the leave; last frame " << name_of(frames.newest());
            source.sync();
            EXPECT_EQ(source.statuses(), 2) << "each move answered once";
            return;
        }
        EXPECT_EQ(source.position(target, 400, 300), std::optional<bool>(false)) << "the window refuses the drop";
        // The frames that took the move were drawn after the window read the message.
        EXPECT_TRUE(frames.wait_settled_after_move(400, 300));
        for (const Look l : frames.since(start)) EXPECT_NE(l, Look::Hint) << "a hint for a drag of text";
        EXPECT_EQ(frames.newest(), Look::Plain);
        source.sync();
        EXPECT_EQ(source.statuses(), 1) << "the move answered once";
        source.leave(target);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Drags, DragOverCases,
    testing::Values(DragCase{"files", {"text/uri-list", "text/plain"}, true},
                    DragCase{"files-in-type-list",
                             {"x-special/gnome-copied-files", "UTF8_STRING", "text/plain", "text/uri-list"}, true},
                    DragCase{"text", {"UTF8_STRING", "text/plain"}, false},
                    DragCase{"text-in-type-list", {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"}, false}),
    [](const testing::TestParamInfo<DragCase>& i) {
        std::string n = i.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

TEST_F(DragOver, DropSendsTheFilesInOrderAndTakesTheHintAway) {
    run([&](DragSource& source, Window target, Frames& frames) {
        source.enter(target, {"text/uri-list"});
        expect_hint_after_position(source, target, frames);
        const int before = frames.count();
        EXPECT_TRUE(source.drop(target, "file:///tmp/teklif%202026.pdf\r\nfile:///tmp/rapor.xlsx\r\n"))
            << "the window finished the drop";
        EXPECT_TRUE(frames.wait_look(Look::Plain, before)) << "the hint stays after the drop; last frame "
                                                           << name_of(frames.newest());
        source.sync();
        EXPECT_EQ(source.served(), 1) << "the files were asked for once";
        EXPECT_EQ(source.finished(), 1) << "the drop finished once";
        EXPECT_EQ(source.statuses(), 1);
    }, 2);
    EXPECT_EQ(sent, (std::vector<std::filesystem::path>{"/tmp/teklif 2026.pdf", "/tmp/rapor.xlsx"}));
}

TEST_F(DragOver, SourceThatGoesAwayWithoutALeaveTakesTheHintAway) {
    run([&](DragSource& source, Window target, Frames& frames) {
        source.enter(target, {"text/plain", "text/uri-list"});
        expect_hint_after_position(source, target, frames);
        EXPECT_TRUE(frames.wait_settled_after_move(400, 300));
        const int before = frames.count();
        source.vanish();
        EXPECT_TRUE(frames.wait_look(Look::Plain, before))
            << "the hint stays after its source went away; last frame " << name_of(frames.newest());
    });
    EXPECT_TRUE(sent.empty());
}

// A source that crashes mid-drag leaves its last move unanswered: the window's answer goes to a
// window that is gone, which must not end the program.
TEST_F(DragOver, SourceGoneBeforeTheWindowAnswersItsMoveLeavesTheWindowRunning) {
    run([&](DragSource& source, Window target, Frames& frames) {
        source.enter(target, {"text/uri-list"});
        source.move_and_vanish(target, 400, 300);
        EXPECT_TRUE(frames.wait_settled_after_move(400, 300)) << "the window stopped drawing";
        EXPECT_EQ(frames.newest(), Look::Plain) << "a hint for a source that is gone";
    });
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace view_window
