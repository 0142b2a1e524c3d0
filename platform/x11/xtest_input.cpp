#include "platform/x11/xtest_input.hpp"

#include <algorithm>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>

namespace platform::x11 {
namespace {

// More than the letters of any text typed at once; the usual maps leave about twenty keycodes empty.
constexpr std::size_t kMaxSpares = 64;

bool all_of_row(const std::uint32_t* row, int per, std::uint32_t keysym) {
    return std::all_of(row, row + per, [&](std::uint32_t s) { return s == NoSymbol || s == keysym; });
}

}  // namespace

std::uint32_t XTestInput::character_of(std::uint32_t keysym) {
    // Below 0xFE00 lie the character sets (Latin-1 and the older national ones); above, dead and
    // function keys, the keypad and the modifiers, which type no character of their own here.
    const bool legacy = keysym >= 0x20 && keysym < 0xFE00;
    const bool unicode = keysym >= 0x1000020 && keysym <= 0x110FFFF;
    if (!legacy && !unicode) return 0;
    return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
}

base::Result<std::unique_ptr<XTestInput>> XTestInput::open(std::string_view display) {
    auto d = open_display(display);
    if (!d) return std::unexpected(d.error());
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(d->get(), &event_base, &error_base, &major, &minor))
        return base::fail("the X server {} has no XTEST extension", display);
    // A map loaded by the keyboard extension (setxkbmap) tells only those who ask for its notices;
    // Xlib would keep them to itself.
    int xkb_opcode = 0;
    int xkb_event = 0;
    int xkb_error = 0;
    int xkb_major = XkbMajorVersion;
    int xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(d->get(), &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
        const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(d->get(), XkbUseCoreKbd, mask, mask);
    }
    return std::unique_ptr<XTestInput>(new XTestInput(std::move(*d), std::string(display)));
}

XTestInput::~XTestInput() {
    if (connection_lost(d_.get())) return;
    // Only what is still ours: a keymap loaded meanwhile may have given a spare to a key.
    refresh_keymap();
    for (const auto& s : spares_) {
        if (s.keysym == 0) continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d_.get(), s.keycode, 2, none, 1);
    }
    XSync(d_.get(), False);
}

void XTestInput::motion(std::int32_t x, std::int32_t y) {
    XTestFakeMotionEvent(d_.get(), -1, x, y, CurrentTime);
    XFlush(d_.get());
}

void XTestInput::button(unsigned button, bool down) {
    XTestFakeButtonEvent(d_.get(), button, down ? True : False, CurrentTime);
    XFlush(d_.get());
}

void XTestInput::key(std::uint8_t keycode, bool down) {
    XTestFakeKeyEvent(d_.get(), keycode, down ? True : False, CurrentTime);
    XFlush(d_.get());
}

base::Result<RootSize> XTestInput::desktop() {
    if (connection_lost(d_.get())) return base::fail("X connection lost");
    return root_size(d_.get());
}

XTestInput::Modifiers XTestInput::modifiers() {
    auto p = query_pointer(d_.get());
    if (!p) return {};
    return {(p->mask & ShiftMask) != 0, (p->mask & LockMask) != 0};
}

void XTestInput::drain_events() {
    // This connection selects nothing: what reaches it tells that the keymap changed (MappingNotify,
    // or the keyboard extension's own notices of a new map), by another client or by us.
    while (XPending(d_.get()) > 0) {
        XEvent ev;
        XNextEvent(d_.get(), &ev);
        keymap_valid_ = false;
    }
}

void XTestInput::refresh_keymap() {
    drain_events();
    if (keymap_valid_) return;
    int min_kc = 0;
    int max_kc = 0;
    XDisplayKeycodes(d_.get(), &min_kc, &max_kc);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_.get(), static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    keymap_.clear();
    chars_.clear();
    per_keycode_ = 0;
    min_keycode_ = min_kc;
    if (map) {
        per_keycode_ = per;
        const std::size_t n = static_cast<std::size_t>(max_kc - min_kc + 1) * static_cast<std::size_t>(per);
        keymap_.resize(n);
        chars_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            keymap_[i] = static_cast<std::uint32_t>(map[i]);
            chars_[i] = character_of(keymap_[i]);
        }
        XFree(map);
    }
    keymap_valid_ = true;
    follow_spares();
}

// The spares as the keymap now has them: one it gave to a key is no longer ours, one it emptied
// is free again, and every keycode it leaves empty is one.
void XTestInput::follow_spares() {
    if (per_keycode_ == 0) {
        spares_.clear();
        return;
    }
    const int count = static_cast<int>(keymap_.size()) / per_keycode_;
    auto row = [&](int index) { return &keymap_[static_cast<std::size_t>(index * per_keycode_)]; };
    std::erase_if(spares_, [&](Spare& s) {
        const int index = s.keycode - min_keycode_;
        if (index < 0 || index >= count) return true;
        const std::uint32_t* r = row(index);
        if (all_of_row(r, per_keycode_, NoSymbol)) {
            s.keysym = 0;
            return false;
        }
        return s.keysym == 0 || r[0] != s.keysym || !all_of_row(r, per_keycode_, s.keysym);
    });
    // The highest first; the lowest keycode is left alone (some readers take it for none).
    for (int index = count - 1; index >= 1 && spares_.size() < kMaxSpares; --index) {
        const auto keycode = static_cast<std::uint8_t>(index + min_keycode_);
        if (!all_of_row(row(index), per_keycode_, NoSymbol)) continue;
        if (std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == keycode; })) continue;
        spares_.push_back({keycode, 0, 0});
    }
}

std::optional<KeyPlace> XTestInput::find(std::uint32_t keysym, std::optional<int> column) {
    refresh_keymap();
    if (per_keycode_ == 0 || keysym == NoSymbol) return std::nullopt;
    const std::uint32_t c = character_of(keysym);
    const int count = static_cast<int>(keymap_.size()) / per_keycode_;
    const int first = column.value_or(0);
    const int last = column ? *column : std::min(per_keycode_, 2) - 1;
    for (int col = first; col <= last && col < per_keycode_; ++col) {
        for (int k = 0; k < count; ++k) {
            const auto i = static_cast<std::size_t>(k * per_keycode_ + col);
            if (keymap_[i] == keysym || (c != 0 && chars_[i] == c))
                return KeyPlace{static_cast<std::uint8_t>(k + min_keycode_), col};
        }
    }
    return std::nullopt;
}

bool XTestInput::bound_on_server(std::uint8_t keycode, std::uint32_t keysym) {
    // A round trip: the change before it has been made when the answer comes.
    int per = 0;
    KeySym* m = XGetKeyboardMapping(d_.get(), keycode, 1, &per);
    if (!m) return false;
    const bool ok = per >= 1 && m[0] == keysym && (per < 2 || m[1] == keysym);
    XFree(m);
    return ok;
}

std::optional<std::uint8_t> XTestInput::bind_spare(std::uint32_t keysym, std::span<const std::uint8_t> busy) {
    refresh_keymap();
    ++tick_;
    for (auto& s : spares_) {
        if (s.keysym == keysym) {
            s.used = tick_;
            return s.keycode;
        }
    }
    // A spare that another client took meanwhile fails the check and leaves the list; the next one
    // is tried.
    for (std::size_t attempt = 0; attempt <= spares_.size(); ++attempt) {
        Spare* pick = nullptr;
        for (auto& s : spares_) {
            if (std::find(busy.begin(), busy.end(), s.keycode) != busy.end()) continue;
            // Free ones first, then the one whose letter was typed longest ago: a reader that is
            // behind may still look up the letters typed last.
            if (!pick || std::pair(s.keysym != 0, s.used) < std::pair(pick->keysym != 0, pick->used)) pick = &s;
        }
        if (!pick) return std::nullopt;
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(d_.get(), pick->keycode, 2, syms, 1);
        const bool bound = bound_on_server(pick->keycode, keysym);
        // Our own change comes back as MappingNotify; the next lookup reads the keymap afresh.
        keymap_valid_ = false;
        if (bound) {
            pick->keysym = keysym;
            pick->used = tick_;
            return pick->keycode;
        }
        pick->keysym = 1;  // neither free nor ours: the fresh keymap decides
        refresh_keymap();
    }
    return std::nullopt;
}

}  // namespace platform::x11
