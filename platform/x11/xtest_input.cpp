#include "platform/x11/xtest_input.hpp"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace platform::x11 {
namespace {

constexpr std::size_t kMaxSpares = 4;

}  // namespace

base::Result<std::unique_ptr<XTestInput>> XTestInput::open(std::string_view display) {
    auto d = open_display(display);
    if (!d) return std::unexpected(d.error());
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(d->get(), &event_base, &error_base, &major, &minor))
        return base::fail("the X server {} has no XTEST extension", display);
    return std::unique_ptr<XTestInput>(new XTestInput(std::move(*d), std::string(display)));
}

XTestInput::~XTestInput() {
    if (connection_lost(d_.get())) return;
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
    // Only MappingNotify reaches this connection (it selects nothing); it means another client
    // changed the keymap.
    while (XPending(d_.get()) > 0) {
        XEvent ev;
        XNextEvent(d_.get(), &ev);
        if (ev.type == MappingNotify) keymap_valid_ = false;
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
    per_keycode_ = 0;
    min_keycode_ = min_kc;
    if (map) {
        per_keycode_ = per;
        const std::size_t n = static_cast<std::size_t>(max_kc - min_kc + 1) * static_cast<std::size_t>(per);
        keymap_.resize(n);
        for (std::size_t i = 0; i < n; ++i) keymap_[i] = static_cast<std::uint32_t>(map[i]);
        XFree(map);
    }
    keymap_valid_ = true;
    if (spares_.empty() && per_keycode_ > 0) {
        // Spare keycodes: the highest ones without any symbol, chosen once.
        const int count = static_cast<int>(keymap_.size()) / per_keycode_;
        for (int k = count - 1; k >= 0 && spares_.size() < kMaxSpares; --k) {
            const auto* row = &keymap_[static_cast<std::size_t>(k * per_keycode_)];
            if (std::all_of(row, row + per_keycode_, [](std::uint32_t s) { return s == NoSymbol; }))
                spares_.push_back({static_cast<std::uint8_t>(k + min_keycode_), 0, 0});
        }
    }
}

std::optional<KeyPlace> XTestInput::find(std::uint32_t keysym) {
    refresh_keymap();
    if (per_keycode_ == 0 || keysym == NoSymbol) return std::nullopt;
    const int count = static_cast<int>(keymap_.size()) / per_keycode_;
    for (int column = 0; column < std::min(per_keycode_, 2); ++column) {
        for (int k = 0; k < count; ++k) {
            if (keymap_[static_cast<std::size_t>(k * per_keycode_ + column)] == keysym)
                return KeyPlace{static_cast<std::uint8_t>(k + min_keycode_), column};
        }
    }
    return std::nullopt;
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
    Spare* pick = nullptr;
    for (auto& s : spares_) {
        if (std::find(busy.begin(), busy.end(), s.keycode) != busy.end()) continue;
        if (!pick || s.used < pick->used) pick = &s;
    }
    if (!pick) return std::nullopt;
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(d_.get(), pick->keycode, 2, syms, 1);
    XSync(d_.get(), False);
    pick->keysym = keysym;
    pick->used = tick_;
    // Our own change comes back as MappingNotify; the next lookup reads the keymap afresh.
    keymap_valid_ = false;
    return pick->keycode;
}

}  // namespace platform::x11
