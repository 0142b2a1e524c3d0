// Letters typed into the remote picture, as the viewer sends them (Latin-1 as themselves, every
// other letter as its Unicode keysym, capitals under Shift), injected into a private X server with
// the Turkish or the US keyboard map and read back by a window of another client, the way a program
// of the customer reads them: each key press looked up in the keymap when it is read. The reader
// reads as the keys come, or only once the last one went out, as a busy program does; the machine
// is quiet, or busy beside it.
#include <gtest/gtest.h>

#include "core/input/input.hpp"
#include "platform/process.hpp"
#include "tests/support/busy_load.hpp"
#include "tests/support/test_support.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"

namespace core::input {
namespace {

using namespace std::chrono_literals;
using core::extras::Key;

class DesktopScope {
public:
    explicit DesktopScope(std::string name) {
        core::capture::set_input_desktop_source([name] { return std::optional<std::string>(name); });
    }
    ~DesktopScope() { core::capture::set_input_desktop_source({}); }
};

bool set_keymap(const std::string& display, const std::string& layout) {
    const auto run = platform::run_program("/usr/bin/setxkbmap", {"-display", display, layout});
    return run.has_value() && run->exit_code == 0;
}

// How the reader looks keys up. Through the keyboard extension, as most programs' Xlib does; or
// through the core keymap alone, which Xlib reads whole again after every MappingNotify. Xlib's
// extension path loses a map change whose notice comes while it still fetches the one before
// (it clears what it noted meanwhile), so a letter bound on a spare keycode right after another
// may read as nothing there for good: a fault of that path that no keycode choice avoids. Spare
// keycodes are read through the core keymap here.
enum class Lookup { Extension, Core };

// A focused window over the whole screen of another client: each key press is looked up when it is
// read, with the keymap as the client knows it (refreshed on every MappingNotify it reads).
class Reader {
public:
    Reader(const std::string& display, Lookup lookup) {
        // A setting of the process, read when a display opens: the injector's own stays as it is.
        if (lookup == Lookup::Core) XkbIgnoreExtension(True);
        d_ = XOpenDisplay(display.c_str());
        XkbIgnoreExtension(False);
        if (!d_) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | StructureNotifyMask;
        const Window win = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                                         CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(d_, win);
        XEvent ev;
        do XNextEvent(d_, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(d_, win, RevertToParent, CurrentTime);
        XSync(d_, False);
    }
    ~Reader() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    // The characters of the key presses read until `n` came, or until nothing came for a while.
    std::u32string read(std::size_t n) {
        std::u32string out;
        auto last = std::chrono::steady_clock::now();
        while (out.size() < n && std::chrono::steady_clock::now() - last < 3s) {
            if (XPending(d_) == 0) {
                pollfd p{ConnectionNumber(d_), POLLIN, 0};
                poll(&p, 1, 20);
                continue;
            }
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                continue;
            }
            if (ev.type != KeyPress) continue;
            char buf[16];
            KeySym sym = NoSymbol;
            XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
            if (IsModifierKey(sym)) continue;
            const std::uint32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
            out.push_back(c != 0 ? static_cast<char32_t>(c) : U'\uFFFD');
            last = std::chrono::steady_clock::now();
        }
        return out;
    }

private:
    Display* d_ = nullptr;
};

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        if (const auto c = base::next_utf8(s, i)) out.push_back(*c);
    }
    return out;
}

std::string utf8(const std::u32string& s) {
    std::string out;
    for (const char32_t c : s) base::append_utf8(out, c);
    return out;
}

// 2,000 letters of Turkish words and ASCII, mixed case.
std::u32string mixed_letters() {
    const std::vector<std::string> words = {"ığdır", "Işık",  "İstanbul", "ŞİŞLİ", "çöğüş", "Kalıcı", "yazıcı",
                                            "ağaç",  "Türkçe", "ÇIĞ",     "Şişe",  "hello", "WORLD",  "Iğdır"};
    std::u32string out;
    for (std::size_t i = 0; out.size() < 2000; ++i) {
        out += code_points(words[(i * 5) % words.size()]);
        out += U' ';
    }
    out.resize(2000);
    return out;
}

bool is_capital(char32_t c) {
    return (c >= U'A' && c <= U'Z') || c == U'İ' || c == U'Ş' || c == U'Ğ' || c == U'Ç' || c == U'Ö' || c == U'Ü';
}

// What the viewer sends for the text: Shift around each run of capitals, each letter as a press and
// a release of its keysym.
std::vector<Key> viewer_keys(const std::u32string& text) {
    std::vector<Key> out;
    bool shift = false;
    for (const char32_t c : text) {
        if (is_capital(c) != shift) {
            shift = !shift;
            out.push_back(Key{XK_Shift_L, shift});
        }
        const std::uint32_t sym = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) ? c : 0x1000000 + c;
        out.push_back(Key{sym, true});
        out.push_back(Key{sym, false});
    }
    if (shift) out.push_back(Key{XK_Shift_L, false});
    return out;
}

enum class Reading { AsTheyCome, AfterTheLast };
enum class Machine { Idle, Busy };

struct LettersCase {
    const char* name;
    const char* layout;
    Lookup lookup;
    Reading reading;
    Machine machine;
};

// Where the letters read differ from those typed; empty when they are the same.
std::string mismatch(const std::u32string& text, const std::u32string& got) {
    if (got.size() != text.size())
        return "read " + std::to_string(got.size()) + " of " + std::to_string(text.size()) + ": " + utf8(got.substr(0, 200));
    std::size_t wrong = 0;
    std::string first;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (got[i] == text[i]) continue;
        if (wrong++ == 0) first = "at " + std::to_string(i) + ": " + utf8(got.substr(i, 1)) + " for " + utf8(text.substr(i, 1));
    }
    if (wrong == 0) return {};
    return std::to_string(wrong) + " wrong, the first " + first + "\ntyped: " + utf8(text.substr(0, 120)) +
           "\nread:  " + utf8(got.substr(0, 120));
}
void PrintTo(const LettersCase& c, std::ostream* os) { *os << c.name; }

class Letters : public testing::TestWithParam<LettersCase> {};

TEST_P(Letters, EveryLetterArrivesAsTyped) {
    const LettersCase& c = GetParam();
    testsupport::XvfbServer server(640, 480);
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(set_keymap(server.display(), c.layout));
    Reader reader(server.display(), c.lookup);
    ASSERT_TRUE(reader.ok());
    std::unique_ptr<testsupport::BusyLoad> load;
    if (c.machine == Machine::Busy) load = std::make_unique<testsupport::BusyLoad>(3 * testsupport::cores_of_test(2));

    const std::u32string text = mixed_letters();
    DesktopScope desk(server.display());
    InputInjector inj("/tavrune-test-unused");
    std::u32string got;
    std::thread live;
    if (c.reading == Reading::AsTheyCome) live = std::thread([&] { got = reader.read(text.size()); });
    for (const Key& k : viewer_keys(text)) inject_input(inj, k);
    if (live.joinable()) live.join();
    else got = reader.read(text.size());
    load.reset();

    EXPECT_EQ(mismatch(text, got), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keymaps, Letters,
    testing::Values(
        // The Turkish map holds every letter: no keycode is bound, whoever reads.
        LettersCase{"tr_as_they_come_idle", "tr", Lookup::Extension, Reading::AsTheyCome, Machine::Idle},
        LettersCase{"tr_after_the_last_idle", "tr", Lookup::Extension, Reading::AfterTheLast, Machine::Idle},
        LettersCase{"tr_as_they_come_busy", "tr", Lookup::Extension, Reading::AsTheyCome, Machine::Busy},
        LettersCase{"tr_after_the_last_busy", "tr", Lookup::Extension, Reading::AfterTheLast, Machine::Busy},
        // The US map lacks the Turkish letters: each gets a spare keycode of its own, kept.
        LettersCase{"us_as_they_come_idle", "us", Lookup::Core, Reading::AsTheyCome, Machine::Idle},
        LettersCase{"us_after_the_last_idle", "us", Lookup::Core, Reading::AfterTheLast, Machine::Idle},
        LettersCase{"us_as_they_come_busy", "us", Lookup::Core, Reading::AsTheyCome, Machine::Busy},
        LettersCase{"us_after_the_last_busy", "us", Lookup::Core, Reading::AfterTheLast, Machine::Busy},
        LettersCase{"us_after_the_last_extension_idle", "us", Lookup::Extension, Reading::AfterTheLast, Machine::Idle}),
    [](const auto& info) { return std::string(info.param.name); });

// The customer switches the keyboard map from US to Turkish while the session runs: the letters
// typed after the switch are found in the new map, none goes to a key the switch took away.
TEST(KeymapSwitch, AKeymapSwitchedDuringTheSessionIsFollowed) {
    testsupport::XvfbServer server(640, 480);
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(set_keymap(server.display(), "us"));
    Reader reader(server.display(), Lookup::Core);
    ASSERT_TRUE(reader.ok());
    DesktopScope desk(server.display());
    InputInjector inj("/tavrune-test-unused");
    const std::u32string text = mixed_letters().substr(0, 400);
    for (const char* layout : {"us", "tr", "us"}) {
        ASSERT_TRUE(set_keymap(server.display(), layout));
        for (const Key& k : viewer_keys(text)) inject_input(inj, k);
        EXPECT_EQ(mismatch(text, reader.read(text.size())), "") << "on the " << layout << " map";
    }
}

}  // namespace
}  // namespace core::input
