// Injection into a private X server, observed by a test window and XQueryPointer.
#include <gtest/gtest.h>

#include "core/input/input.hpp"
#include "tests/support/test_support.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <unistd.h>

#include <thread>

namespace core::input {
namespace {

using namespace std::chrono_literals;
using core::extras::Button;
using core::extras::InputEvent;
using core::extras::Key;
using core::extras::Move;
using core::extras::Wheel;

// Injects events into a private X server and checks what a second client sees there: XTarget's
// focused window records keys and buttons, and XQueryPointer gives the position and held state.
// DesktopScope points the process-wide desktop source at that server by display name and clears it
// at the end of the test. The capture geometry is process-wide too, so the tests that check
// positions publish their own first. Injector and observer use separate connections, so results
// arrive with a delay and are awaited with a time limit.
class DesktopScope {
public:
    explicit DesktopScope(std::string name) { set(std::move(name)); }
    ~DesktopScope() { core::capture::set_input_desktop_source({}); }
    // The lambda keeps its own copy of the name, so the source outlives this call. Calling it
    // again switches the display in the middle of a test.
    void set(std::string name) {
        core::capture::set_input_desktop_source([name] { return std::optional<std::string>(name); });
    }
};

// Equality covers all three fields, so an expected key event must also match the modifier mask.
struct Seen {
    int type = 0;        // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned code = 0;   // keysym for keys, button number for buttons
    unsigned state = 0;  // modifier mask at the event
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets a failed comparison print readable events. The stream keeps its number base, hence the
// return to decimal after the code.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.type << ", 0x" << std::hex << s.code << std::dec << ", " << s.state << "}";
}

// A private server with a focused window over the whole screen that records what it gets.
class XTarget {
public:
    // On failure d_ stays null and ok() reports it; the other methods need a connection, so tests
    // assert ok() first.
    XTarget() : server_(640, 480) {
        if (!server_.ok()) return;
        d_ = XOpenDisplay(server_.display().c_str());
        if (!d_) return;
        XSetWindowAttributes a{};
        // Keeps any window manager out of the mapping. StructureNotifyMask below is what makes the
        // MapNotify arrive that the loop waits for.
        a.override_redirect = True;
        a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
        win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(d_, win_);
        XEvent ev;
        // The X server refuses focus to a window that isn't viewable yet, so the map has to be
        // confirmed first.
        do XNextEvent(d_, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
        // Waits until the server has handled the focus request; otherwise keys from the injector's
        // connection could arrive before this window has the focus.
        XSync(d_, False);
    }
    // The body runs before the members are destroyed, so the connection closes while the server
    // still exists.
    ~XTarget() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    const std::string& name() const { return server_.display(); }

    std::pair<int, int> pointer() const {
        Window r = 0, c = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    // The modifiers and buttons the server holds down at this moment. It takes nothing from the
    // event queue, so a later collect() still sees every event.
    unsigned mask() const {
        Window r = 0, c = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned m = 0;
        XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m);
        return m;
    }

    // Waits until the pointer is at (x, y); false after 5 s.
    bool pointer_reaches(int x, int y) const {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (pointer() == std::pair{x, y}) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Collects key and button events until `n` arrived or `quiet` passed without one.
    std::vector<Seen> collect(std::size_t n, std::chrono::milliseconds quiet = 1500ms) {
        std::vector<Seen> out;
        // Restarts with each recorded event, so `quiet` limits the gap between events and not the
        // whole wait.
        auto last = std::chrono::steady_clock::now();
        while (out.size() < n && std::chrono::steady_clock::now() - last < quiet) {
            // XNextEvent would block without limit on an empty queue; polling for 20 ms at a time
            // lets the loop notice that the quiet time is over.
            if (XPending(d_) == 0) {
                pollfd p{ConnectionNumber(d_), POLLIN, 0};
                poll(&p, 1, 20);
                continue;
            }
            XEvent ev;
            XNextEvent(d_, &ev);
            // A character missing from the keymap can arrive on a newly bound keycode. Without the
            // refresh it would be looked up in the old map. The notice neither counts towards `n`
            // nor restarts the quiet time.
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                continue;
            }
            if (ev.type == KeyPress || ev.type == KeyRelease) {
                char buf[8];
                KeySym sym = 0;
                // The lookup applies the event's modifiers, so the H key with Shift down is
                // recorded as 'H' and not 'h'.
                XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
                out.push_back({ev.type, static_cast<unsigned>(sym), ev.xkey.state});
                last = std::chrono::steady_clock::now();
            } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
                // The modifier mask is left out for buttons, so expected button events carry a
                // state of 0.
                out.push_back({ev.type, ev.xbutton.button, 0});
                last = std::chrono::steady_clock::now();
            }
        }
        return out;
    }

private:
    // Declared first so that it is built before the connection is opened and destroyed after it is
    // closed.
    testsupport::XvfbServer server_;
    Display* d_ = nullptr;
    Window win_ = 0;
};

// The keysyms pressed, without modifier keys.
std::vector<unsigned> pressed_chars(const std::vector<Seen>& seen) {
    // The keysyms from XK_Shift_L to XK_Hyper_R form one range that holds Shift, Control, the
    // locks, Meta, Alt, Super and Hyper, so one comparison at each end drops them.
    std::vector<unsigned> out;
    for (const auto& s : seen)
        if (s.type == KeyPress && !(s.code >= XK_Shift_L && s.code <= XK_Hyper_R)) out.push_back(s.code);
    return out;
}

void inject_all(InputInjector& inj, std::initializer_list<InputEvent> events) {
    for (const auto& e : events) inject_input(inj, e);
}

TEST(InjectX11, PointerMovesLandWhereTheGeometrySays) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    DesktopScope desk(x.name());
    // Half-size pictures of the whole screen.
    core::capture::publish_capture_geometry(core::capture::Monitor{0, 0, 640, 480, true}, 320, 240);
    // The name is that of the Ctrl+Alt+Delete event, which this test never triggers.
    InputInjector inj("/tavrune-test-unused");
    inject_input(inj, Move{100, 50});
    EXPECT_TRUE(x.pointer_reaches(200, 100)) << x.pointer().first << "," << x.pointer().second;
    // Limited to the picture first and scaled afterwards: column 319 times 2 is 638, so the
    // pointer stops one short of the screen's last column.
    inject_input(inj, Move{5000, -7});
    EXPECT_TRUE(x.pointer_reaches(638, 0)) << x.pointer().first << "," << x.pointer().second;
    // A monitor at an offset: the right half of the screen shown at full size.
    core::capture::publish_capture_geometry(core::capture::Monitor{320, 0, 320, 480, false}, 320, 480);
    // At full size only the monitor's offset counts: 320 + 10 = 330.
    inject_input(inj, Move{10, 470});
    EXPECT_TRUE(x.pointer_reaches(330, 470)) << x.pointer().first << "," << x.pointer().second;
}

TEST(InjectX11, ButtonsAndWheel) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    DesktopScope desk(x.name());
    InputInjector inj("/tavrune-test-unused");
    // Buttons 0 and 4 must vanish, although X itself uses 4 for the wheel. Wheel{2} turns into two
    // press and release pairs of button 5, Wheel{-1} into one pair of button 4, and Wheel{0} into
    // nothing.
    inject_all(inj, {Button{1, true}, Button{1, false}, Button{0, true}, Button{4, true}, Button{3, true},
                     Button{3, false}, Wheel{2}, Wheel{-1}, Wheel{0}});
    // Ten events are expected; asking for twelve lets surplus ones show up, and the quiet time
    // ends the wait.
    const auto seen = x.collect(12);
    const std::vector<Seen> want{
        {ButtonPress, 1, 0},   {ButtonRelease, 1, 0}, {ButtonPress, 3, 0},   {ButtonRelease, 3, 0},
        {ButtonPress, 5, 0},   {ButtonRelease, 5, 0}, {ButtonPress, 5, 0},   {ButtonRelease, 5, 0},
        {ButtonPress, 4, 0},   {ButtonRelease, 4, 0},
    };
    EXPECT_EQ(seen, want);
}

TEST(InjectX11, TypedTextArrivesAsCharacters) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    DesktopScope desk(x.name());
    InputInjector inj("/tavrune-test-unused");
    // What the viewer sends for "Hi!€é": Shift travels as its own key, text as characters.
    inject_all(inj, {Key{XK_Shift_L, true}, Key{'H', true}, Key{'H', false}, Key{XK_Shift_L, false},
                     Key{'i', true}, Key{'i', false}, Key{XK_Shift_L, true}, Key{'!', true}, Key{'!', false},
                     Key{XK_Shift_L, false}, Key{0x10020AC, true}, Key{0x10020AC, false}, Key{0xE9, true},
                     Key{0xE9, false}, Key{'a', true}, Key{'a', false}});
    // Sixteen key events go in. The higher limit leaves room for extra ones, so an additional
    // character would fail the comparison below.
    const auto seen = x.collect(20);
    EXPECT_EQ(pressed_chars(seen), (std::vector<unsigned>{'H', 'i', '!', 0x10020AC, 0xE9, 'a'}));
    for (const auto& s : seen) {
        // The letter follows a released Shift and must not inherit it, while 'H' has to arrive
        // with Shift still down.
        if (s.type == KeyPress && s.code == 'i') {
            EXPECT_EQ(s.state & ShiftMask, 0u);
        }
        if (s.type == KeyPress && s.code == 'H') {
            EXPECT_NE(s.state & ShiftMask, 0u);
        }
    }
}

TEST(InjectX11, CharactersWithCtrlHeldGoAsTheirKey) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    DesktopScope desk(x.name());
    InputInjector inj("/tavrune-test-unused");
    inject_all(inj, {Key{XK_Control_L, true}, Key{'c', true}, Key{'c', false}, Key{XK_Control_L, false}});
    const auto seen = x.collect(4);
    // Stops the test here on a wrong count, since the checks below index into the vector.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].type, KeyPress);
    EXPECT_EQ(seen[1].code, static_cast<unsigned>('c'));
    EXPECT_NE(seen[1].state & ControlMask, 0u);
    // The state is compared with itself, so only the type and the keysym decide.
    EXPECT_EQ(seen[2], (Seen{KeyRelease, 'c', seen[2].state}));
}

// A named semaphore that stands for the Ctrl+Alt+Delete event. It starts at 0 and nothing here
// waits on it, so its value is the number of times it was set.
class SasEvent {
public:
    // The process id keeps test processes running side by side apart. The unlink removes a
    // leftover of the same name, on which O_EXCL would fail.
    SasEvent() : name_("/tavrune-sas-test-" + std::to_string(::getpid())) {
        sem_unlink(name_.c_str());
        sem_ = sem_open(name_.c_str(), O_CREAT | O_EXCL, 0600, 0);
    }
    ~SasEvent() {
        // Closing only detaches this process; the name stays in the system until it is unlinked.
        if (sem_ != SEM_FAILED) sem_close(sem_);
        sem_unlink(name_.c_str());
    }
    bool ok() const { return sem_ != SEM_FAILED; }
    const std::string& name() const { return name_; }
    int value() const {
        // Stays -1 if the value can't be read, which no expected count matches.
        int v = -1;
        sem_getvalue(sem_, &v);
        return v;
    }

private:
    std::string name_;
    sem_t* sem_ = SEM_FAILED;
};

TEST(InjectX11, CtrlAltDeleteSetsTheEventOnceAndNoDeleteReachesTheDisplay) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    SasEvent sas;
    ASSERT_TRUE(sas.ok());
    DesktopScope desk(x.name());
    InputInjector inj(sas.name());
    inject_all(inj, {Key{XK_Control_L, true}, Key{XK_Alt_L, true}, Key{XK_Delete, true}, Key{XK_Delete, false},
                     Key{XK_Alt_L, false}, Key{XK_Control_L, false}});
    // Six events go in but only Ctrl and Alt come out, so this waits out the quiet time and would
    // also catch a Delete that got through.
    const auto seen = x.collect(6);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, KeyPress);
    EXPECT_EQ(seen[0].code, unsigned{XK_Control_L});
    EXPECT_EQ(seen[1].type, KeyPress);
    EXPECT_EQ(seen[1].code, unsigned{XK_Alt_L});
    EXPECT_EQ(seen[2].type, KeyRelease);
    EXPECT_EQ(seen[2].code, unsigned{XK_Alt_L});
    EXPECT_EQ(seen[3].type, KeyRelease);
    EXPECT_EQ(seen[3].code, unsigned{XK_Control_L});
    // One press sets the event once; the release of Delete must not set it again.
    EXPECT_EQ(sas.value(), 1);

    // Delete with Ctrl alone is an ordinary key.
    inject_all(inj, {Key{XK_Control_L, true}, Key{XK_Delete, true}, Key{XK_Delete, false}, Key{XK_Control_L, false}});
    const auto plain = x.collect(4);
    EXPECT_EQ(pressed_chars(plain), (std::vector<unsigned>{XK_Delete}));
    // The count from the first part is unchanged, so Ctrl with Delete went to the display and not
    // to the event.
    EXPECT_EQ(sas.value(), 1);
}

// No semaphore of this name is created. Delete must still be held back when there is no event to
// set, rather than fall through to the display as an ordinary key.
TEST(InjectX11, MissingEventIsSilent) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    DesktopScope desk(x.name());
    InputInjector inj("/tavrune-sas-test-missing-" + std::to_string(::getpid()));
    inject_all(inj, {Key{XK_Control_L, true}, Key{XK_Alt_L, true}, Key{XK_Delete, true}, Key{XK_Delete, false},
                     Key{XK_Alt_L, false}, Key{XK_Control_L, false}});
    const auto seen = x.collect(6);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_TRUE(pressed_chars(seen).empty());
}

TEST(InjectX11, DroppingTheInjectorReleasesWhatItHolds) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    DesktopScope desk(x.name());
    {
        InputInjector inj("/tavrune-test-unused");
        inject_all(inj, {Key{XK_Shift_L, true}, Key{'q', true}, Key{0x10020AC, true}, Button{1, true}});
        // Taking the four presses off the queue first leaves only releases for the second
        // collect().
        const auto seen = x.collect(4);
        ASSERT_EQ(seen.size(), 4u);
        // Checks the server's own state as well, so the releases that follow are known to start
        // from a held Shift and button.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while ((x.mask() & (ShiftMask | Button1Mask)) != (ShiftMask | Button1Mask) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(x.mask() & (ShiftMask | Button1Mask), unsigned{ShiftMask | Button1Mask});
    }
    // The injector went out of scope with the block above, so these releases come from its
    // destruction alone.
    const auto released = x.collect(4);
    int key_releases = 0;
    int button_releases = 0;
    for (const auto& s : released) {
        key_releases += s.type == KeyRelease;
        button_releases += s.type == ButtonRelease;
    }
    // Shift, 'q' and the euro character: the last needs its release too, although the US map has
    // no key for it.
    EXPECT_EQ(key_releases, 3);
    EXPECT_EQ(button_releases, 1);
    EXPECT_EQ(x.mask() & (ShiftMask | Button1Mask), 0u);
}

// While the host's user answers a question of their own, nothing of the viewer reaches the
// display: the hold releases what the viewer holds down, drops every event (Ctrl+Alt+Delete
// included) through each injector that shares it, and injection resumes when it ends.
TEST(InjectX11, HoldReleasesWhatIsHeldDropsEverythingAndEnds) {
    XTarget x;
    ASSERT_TRUE(x.ok());
    SasEvent sas;
    ASSERT_TRUE(sas.ok());
    DesktopScope desk(x.name());
    core::capture::publish_capture_geometry(core::capture::Monitor{0, 0, 640, 480, true}, 640, 480);
    InputInjector inj(sas.name());
    inject_all(inj, {Move{10, 10}, Key{XK_Shift_L, true}, Key{'q', true}, Button{1, true}});
    ASSERT_TRUE(x.pointer_reaches(10, 10));
    // Empties the queue of the three presses, so that the releases of the hold can be counted on
    // their own.
    ASSERT_EQ(x.collect(3).size(), 3u);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while ((x.mask() & (ShiftMask | Button1Mask)) != (ShiftMask | Button1Mask) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(x.mask() & (ShiftMask | Button1Mask), unsigned{ShiftMask | Button1Mask});

    // Returns true for the call that begins the hold. Shift, 'q' and button 1 are down at this
    // point, which gives the two key releases and one button release below.
    ASSERT_TRUE(start_input_hold(inj));
    const auto released = x.collect(3);
    int key_releases = 0, button_releases = 0;
    for (const auto& s : released) {
        key_releases += s.type == KeyRelease;
        button_releases += s.type == ButtonRelease;
    }
    EXPECT_EQ(key_releases, 2);
    EXPECT_EQ(button_releases, 1);
    EXPECT_EQ(x.mask() & (ShiftMask | Button1Mask), 0u);
    EXPECT_FALSE(start_input_hold(inj));  // on already

    InputInjector other("/tavrune-test-unused");  // the relay's, after a switch
    // Both injectors now point to the same hold, so the one begun through `inj` stops this one
    // too.
    other.hold = inj.hold;
    for (InputInjector* i : {&inj, &other}) {
        inject_all(*i, {Move{300, 200}, Key{'w', true}, Key{'w', false}, Button{1, true}, Button{1, false}, Wheel{2},
                        Key{XK_Control_L, true}, Key{XK_Alt_L, true}, Key{XK_Delete, true}});
    }
    // Asks for one event only: a single leaked key or click ends the wait and fails the check.
    EXPECT_TRUE(x.collect(1, 500ms).empty());
    // The window doesn't select motion events, so a leaked move would show only in the pointer
    // position.
    EXPECT_EQ(x.pointer(), (std::pair{10, 10}));
    EXPECT_EQ(sas.value(), 0);

    // Ends the hold for every injector that shares it. The Ctrl and Alt presses dropped meanwhile
    // must leave no trace, so 'e' arrives as a plain character.
    inj.hold->end();
    inject_all(inj, {Move{30, 40}, Key{'e', true}, Key{'e', false}});
    EXPECT_TRUE(x.pointer_reaches(30, 40));
    EXPECT_EQ(pressed_chars(x.collect(2)), (std::vector<unsigned>{'e'}));
}

TEST(InjectX11, DesktopIsRechosenAtMostEveryQuarterSecond) {
    XTarget a;
    XTarget b;
    ASSERT_TRUE(a.ok() && b.ok());
    // The second server's starting position is read rather than assumed, to prove later that the
    // pointer there hasn't moved.
    const auto b_start = b.pointer();
    // Time moves only through advance(), so the test can stand exactly on the limit without
    // sleeping.
    base::ManualClock clock;
    DesktopScope desk(a.name());
    core::capture::publish_capture_geometry(core::capture::Monitor{0, 0, 640, 480, true}, 640, 480);
    InputInjector inj("/tavrune-test-unused", clock);
    inject_input(inj, Move{10, 10});
    EXPECT_TRUE(a.pointer_reaches(10, 10));

    desk.set(b.name());
    clock.advance(250ms);  // still within the window: the old display goes on
    inject_input(inj, Move{20, 20});
    EXPECT_TRUE(a.pointer_reaches(20, 20));
    EXPECT_EQ(b.pointer(), b_start);

    // Now 251 ms since the desktop was chosen, just past the 250 ms limit, so the next event looks
    // at the source again and goes to the second server.
    clock.advance(1ms);
    inject_input(inj, Move{30, 30});
    EXPECT_TRUE(b.pointer_reaches(30, 30));
    // The first display keeps its last position, so the move went to one server and not to both.
    EXPECT_EQ(a.pointer(), (std::pair{20, 20}));
}

}  // namespace
}  // namespace core::input

namespace core::input {
namespace {

// Uses the bare server without an XTarget, whose own connection would break with it; by default
// Xlib ends the process on a lost connection.
TEST(InjectX11Gone, AServerThatGoesAwayIsNotFatal) {
    // Held by pointer so that the server can be stopped while the injector still has its
    // connection and held keys.
    auto server = std::make_unique<testsupport::XvfbServer>(320, 240);
    ASSERT_TRUE(server->ok());
    DesktopScope desk(server->display());
    {
        InputInjector inj("/tavrune-test-unused");
        inject_all(inj, {Move{5, 5}, Key{'a', true}, Button{1, true}});
        server.reset();
        inject_all(inj, {Move{6, 6}, Key{'a', false}, Key{0x10020AC, true}, Wheel{3}});
    }  // dropping it tries to release 'a', the euro key and the button on the dead connection
    // Getting here is the check itself: a fatal connection error would have ended the test process
    // earlier.
    SUCCEED();
}

}  // namespace
}  // namespace core::input
