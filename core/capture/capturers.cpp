// The two X11 capturers: XShm first, XGetImage as the fallback.
#include <atomic>

#include <fmt/format.h>

#include "base/env.hpp"
#include "core/capture/capture.hpp"
#include "core/helpers.hpp"
#include "platform/x11/cursor.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/screen_image.hpp"

namespace core::capture {
namespace {

using platform::x11::DisplayPtr;

// Gives the same order as list_monitors, which is what lets a stored index be compared later:
// MonitorCheck looks its index up in a list sorted the same way.
std::vector<Monitor> sorted(const std::vector<platform::x11::MonitorRect>& rects) {
    std::vector<Monitor> out;
    for (const auto& m : rects) out.push_back({m.x, m.y, m.w, m.h, m.primary});
    sort_monitors(out);
    return out;
}

std::vector<Monitor> monitors_on(_XDisplay* d) { return sorted(platform::x11::query_monitors(d)); }

// A mode change leaves the capturer grabbing the old rectangle: a screen that grew shows only its
// old corner. As a duplication loses its access on a mode change, the grab fails once the monitor
// of the capturer's index is another rectangle, and the owner opens one for what is there now.
class MonitorCheck {
public:
    MonitorCheck(std::unique_ptr<platform::x11::ScreenWatch> watch, std::uint32_t index, const Monitor& m)
        : watch_(std::move(watch)), index_(index), monitor_(m) {}

    // Fails when the rectangle at the stored index differs from the one the capturer was opened
    // for. Going from 1920x1080+0+0 to 2560x1440+0+0 fails, and so does a move without a resize.
    // Only position and size count, so a monitor that merely becomes primary while keeping its
    // index and rectangle passes.
    base::Status check() {
        // The monitors are queried again only after the watch reports a change, which spares the
        // usual picture that work.
        if (!watch_ || !watch_->changed()) return base::ok();
        // An index past the end yields the first monitor. With index 1 and the second monitor
        // unplugged, the comparison is therefore against monitor 0, and the differing rectangle
        // makes the grab fail.
        const auto now = choose_monitor(sorted(watch_->monitors()), index_);
        if (!now) return base::fail("no monitor found");
        if (now->x == monitor_.x && now->y == monitor_.y && now->w == monitor_.w && now->h == monitor_.h)
            return base::ok();
        return base::fail("monitor changed from {}x{}+{}+{} to {}x{}+{}+{}", monitor_.w, monitor_.h, monitor_.x,
                          monitor_.y, now->w, now->h, now->x, now->y);
    }
    std::uint32_t index() const { return index_; }

private:
    std::unique_ptr<platform::x11::ScreenWatch> watch_;  // none without RandR: nothing changes then
    std::uint32_t index_;
    Monitor monitor_;
};

// Opened before the monitors are read, so that no change after the reading goes unnoticed.
std::unique_ptr<platform::x11::ScreenWatch> watch_screen(const std::string& desktop) {
    // Failing to open the watch is not an error: the null result makes every MonitorCheck built on
    // it pass.
    auto w = platform::x11::ScreenWatch::open(desktop);
    return w ? std::move(*w) : nullptr;
}

// The cursor part both capturers share: shapes cached by serial, the pointer read every picture.
class CursorPainter {
public:
    // Without a cursor source the painter stays empty and draw() does nothing, so capture goes on
    // with no cursor in the picture.
    explicit CursorPainter(_XDisplay* d) {
        if (auto src = platform::x11::CursorSource::open(d)) source_ = std::move(*src);
    }

    // Every failure here just leaves the cursor out of this picture; the grab still succeeds. It
    // must run after scaling, because the position is computed in output pixels and the shape is
    // blended at its own size.
    void draw(std::vector<std::uint8_t>& frame, const Monitor& m, std::uint64_t out_w, std::uint64_t out_h) {
        if (!source_) return;
        const CursorImage* image = nullptr;
        // The cheap path: a serial already cached avoids fetching the pixels. An unreadable serial
        // counts as a miss and falls through to the fetch.
        if (auto serial = source_->current_serial()) image = cache_.find(*serial);
        if (!image) {
            auto shape = source_->fetch_shape();
            if (!shape) return;
            // Looked up again under the serial that came with the shape, since the cursor may have
            // changed after current_serial() or that call may have failed. This keeps one serial
            // from being added twice.
            image = cache_.find(shape->serial);
            if (!image)
                image = &cache_.add(shape->serial, CursorImage{shape->xhot, shape->yhot, shape->w, shape->h,
                                                               std::move(shape->argb)});
        }
        const auto pos = source_->pointer();
        if (!pos) return;
        // On a 3840x2160 monitor at 0,0 shown as 1920x1080, a pointer at (2000,1000) maps to
        // (1000,500); with a hotspot of (4,4) the shape's corner lands at (996,496).
        const auto origin = cursor_origin(m, out_w, out_h, pos->x, pos->y, image->xhot, image->yhot);
        if (!origin) return;
        blend_cursor(frame, out_w, out_h, origin->first, origin->second, *image);
    }

private:
    std::unique_ptr<platform::x11::CursorSource> source_;
    CursorCache cache_;
};

void fill_frame(std::vector<std::uint8_t>& frame, const platform::x11::PixelView& v, std::uint64_t out_w,
                std::uint64_t out_h) {
    // scale_frame writes through a bare pointer, so the buffer must have its full size first:
    // 1920x1080 needs 8,294,400 bytes. The caller may pass an empty vector, as the capture thread
    // does after a size change.
    frame.resize(out_w * out_h * 4);
    scale_frame(v.data, v.stride, static_cast<std::uint64_t>(v.w), static_cast<std::uint64_t>(v.h), frame.data(),
                out_w, out_h);
}

class ShmCapturer final : public Capturer {
public:
    // Takes the display and the check by reference and moves from them only once the grabber
    // exists. After a failure open_capturer still owns both and hands them to the XGetImage
    // capturer.
    static base::Result<std::unique_ptr<Capturer>> open(DisplayPtr& d, std::string desktop, const Monitor& m,
                                                        MonitorCheck& check) {
        auto grabber = platform::x11::ShmGrabber::open(d.get(), m.w, m.h);
        if (!grabber) return std::unexpected(grabber.error());
        const auto [ow, oh] = fit_output_size(m.w, m.h);
        // Published only after the grabber opened, so a failed attempt leaves the recorded
        // geometry alone.
        publish_capture_geometry(m, ow, oh);
        return std::unique_ptr<Capturer>(
            new ShmCapturer(std::move(d), std::move(*grabber), std::move(desktop), m, ow, oh, std::move(check)));
    }

    std::pair<std::uint64_t, std::uint64_t> size() const override { return {out_w_, out_h_}; }
    std::string_view name() const override { return "xshm"; }

    base::Status grab(std::vector<std::uint8_t>& frame) override {
        // No desktop name means keep grabbing the current display. A different name fails the
        // grab, and the owner then reopens through open_capturer, which tries XShm on the new
        // display.
        if (auto now = attach_input_desktop(); now && *now != desktop_)
            return base::fail("input desktop changed to {}", *now);
        if (auto st = check_.check(); !st) return st;
        // The grabber got its width and height at open, so only the corner is passed; another
        // monitor size needs a new capturer.
        auto view = grabber_->grab(monitor_.x, monitor_.y);
        if (!view) return std::unexpected(view.error());
        // The frame is first touched here, after the last possible failure. A failed grab thus
        // leaves the previous picture intact, which the capture thread resends to keep the
        // viewer's image alive.
        fill_frame(frame, *view, out_w_, out_h_);
        cursor_.draw(frame, monitor_, out_w_, out_h_);
        return base::ok();
    }

private:
    ShmCapturer(DisplayPtr d, std::unique_ptr<platform::x11::ShmGrabber> g, std::string desktop, Monitor m,
                std::uint64_t ow, std::uint64_t oh, MonitorCheck check)
        : display_(std::move(d)), cursor_(display_.get()), grabber_(std::move(g)), desktop_(std::move(desktop)),
          monitor_(m), out_w_(ow), out_h_(oh), check_(std::move(check)) {}

    DisplayPtr display_;  // first: destroyed after the pieces that use it
    CursorPainter cursor_;
    std::unique_ptr<platform::x11::ShmGrabber> grabber_;
    std::string desktop_;
    Monitor monitor_;
    std::uint64_t out_w_;
    std::uint64_t out_h_;
    MonitorCheck check_;
};

class PlainCapturer final : public Capturer {
public:
    static base::Result<std::unique_ptr<PlainCapturer>> open(DisplayPtr d, std::string desktop, const Monitor& m,
                                                             MonitorCheck check) {
        const auto [ow, oh] = fit_output_size(m.w, m.h);
        publish_capture_geometry(m, ow, oh);
        return std::unique_ptr<PlainCapturer>(
            new PlainCapturer(std::move(d), std::move(desktop), m, ow, oh, std::move(check)));
    }

    std::pair<std::uint64_t, std::uint64_t> size() const override { return {out_w_, out_h_}; }
    std::string_view name() const override { return "xgetimage"; }

    base::Status grab(std::vector<std::uint8_t>& frame) override {
        if (auto now = attach_input_desktop(); now && *now != state_->desktop) {
            // Follow the session to its new display; the old one stays when that fails.
            auto d = platform::x11::open_display(*now);
            if (!d) return std::unexpected(d.error());
            // Builds a complete second capturer and takes over its parts, so nothing of this one
            // changes until the new display has opened. The index carries over, while the watch is
            // a new one on the new display.
            auto fresh = open(std::move(*d), *now, monitor_, MonitorCheck(watch_screen(*now), check_.index(), monitor_));
            if (!fresh) return std::unexpected(fresh.error());
            const auto old_w = out_w_;
            const auto old_h = out_h_;
            // Replacing the whole State destroys the old grabber and cursor before the display
            // they use, and drops cursor shapes cached under the old display's serials.
            state_ = std::move((*fresh)->state_);
            out_w_ = (*fresh)->out_w_;
            out_h_ = (*fresh)->out_h_;
            // The check has to move along with the state, or it would go on watching the old
            // display.
            check_ = std::move((*fresh)->check_);
            if (out_w_ != old_w || out_h_ != old_h)
                return base::fail("screen size changed from {}x{} to {}x{}", old_w, old_h, out_w_, out_h_);
        }
        if (auto st = check_.check(); !st) return st;
        auto view = state_->grabber.grab(monitor_.x, monitor_.y, monitor_.w, monitor_.h);
        if (!view) return std::unexpected(view.error());
        fill_frame(frame, *view, out_w_, out_h_);
        state_->cursor.draw(frame, monitor_, out_w_, out_h_);
        return base::ok();
    }

private:
    // Everything tied to one display connection, replaced whole on a desktop change.
    struct State {
        // The cursor and grabber are built from the member, not the parameter, which has already
        // been moved from; this relies on display being declared before them.
        explicit State(DisplayPtr d, std::string name)
            : display(std::move(d)), cursor(display.get()), grabber(display.get()), desktop(std::move(name)) {}
        DisplayPtr display;  // first: destroyed after what uses it
        CursorPainter cursor;
        platform::x11::PlainGrabber grabber;
        std::string desktop;
    };

    PlainCapturer(DisplayPtr d, std::string desktop, Monitor m, std::uint64_t ow, std::uint64_t oh, MonitorCheck check)
        : state_(std::make_unique<State>(std::move(d), std::move(desktop))), monitor_(m), out_w_(ow), out_h_(oh),
          check_(std::move(check)) {}

    std::unique_ptr<State> state_;
    Monitor monitor_;
    std::uint64_t out_w_;
    std::uint64_t out_h_;
    MonitorCheck check_;
};

// Shared by the whole process and atomic, because capturers are opened both by whoever starts a
// session and by the capture threads themselves.
std::atomic<bool>& shm_failure_logged() {
    static std::atomic<bool> b{false};
    return b;
}

}  // namespace

// An empty list stands for no display, a display that would not open, or no monitors; callers
// cannot tell these apart.
std::vector<Monitor> list_monitors() {
    const auto desktop = attach_input_desktop();
    if (!desktop) return {};
    auto d = platform::x11::open_display(*desktop);
    if (!d) return {};
    return monitors_on(d->get());
}

// The owner also calls this to recover from a failed grab, so each call looks up the desktop and
// the monitors afresh and keeps nothing from the last capturer.
base::Result<std::unique_ptr<Capturer>> open_capturer(std::uint32_t index) {
    const auto desktop = attach_input_desktop();
    if (!desktop) return base::fail("no monitor found");
    auto d = platform::x11::open_display(*desktop);
    if (!d) return base::fail("no monitor found");
    auto watch = watch_screen(*desktop);
    const auto monitor = choose_monitor(monitors_on(d->get()), index);
    // Reached only with an empty monitor list, as an index that is too large has already been
    // turned into the first monitor.
    if (!monitor) return base::fail("no monitor found");
    MonitorCheck check(std::move(watch), index, *monitor);
    if (wants_plain_capture(base::env_var("TAVRUNE_CAPTURE"))) {
        auto c = PlainCapturer::open(std::move(*d), *desktop, *monitor, std::move(check));
        if (!c) return std::unexpected(c.error());
        return std::unique_ptr<Capturer>(std::move(*c));
    }
    auto shm = ShmCapturer::open(*d, *desktop, *monitor, check);
    if (shm) return shm;
    // exchange returns the earlier value, so the first failure alone is logged, however often
    // capturers are reopened.
    if (!shm_failure_logged().exchange(true))
        core::log_line("capture", fmt::format("XShm unavailable, using XGetImage: {}", shm.error().to_string()));
    auto c = PlainCapturer::open(std::move(*d), *desktop, *monitor, std::move(check));
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<Capturer>(std::move(*c));
}

}  // namespace core::capture
