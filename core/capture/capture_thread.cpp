#include "core/capture/capture_thread.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/capture/encoder.hpp"
#include "core/capture/i420.hpp"
#include "core/helpers.hpp"

namespace core::capture {
namespace {

std::atomic<std::size_t>& running_threads() {
    static std::atomic<std::size_t> n{0};
    return n;
}

using Clock = std::chrono::steady_clock;

// The encoder takes no picture narrower or lower than this; a monitor can be smaller (a virtual
// display of a remote-desktop session).
constexpr std::uint64_t kEncoderMinSide = 16;

// What goes to the encoder for a picture of w x h: at least the encoder's smallest side each way.
// The picture sits at its top left on black; a pointer beyond it lands on the monitor's edge.
std::pair<std::uint64_t, std::uint64_t> encoded_size(std::uint64_t w, std::uint64_t h) {
    return {std::max(w, kEncoderMinSide), std::max(h, kEncoderMinSide)};
}

// Copies the w x h BGRA picture to the top left of `out`, a black picture of ow x oh.
void pad_picture(const std::vector<std::uint8_t>& bgra, std::uint64_t w, std::uint64_t h, std::vector<std::uint8_t>& out,
                 std::uint64_t ow, std::uint64_t oh) {
    out.assign(ow * oh * 4, 0);
    for (std::uint64_t row = 0; row < h && row < oh; ++row) {
        std::copy_n(bgra.begin() + static_cast<std::ptrdiff_t>(row * w * 4), std::min(w, ow) * 4,
                    out.begin() + static_cast<std::ptrdiff_t>(row * ow * 4));
    }
}

void fill_defaults(CaptureHooks& h) {
    if (!h.open) h.open = open_capturer;
    if (!h.log_line) h.log_line = [](std::string_view m) { core::log_line("capture", m); };
    if (!h.now) h.now = [] { return Clock::now(); };
    if (!h.sleep) h.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
}

// The working state of one run of the thread.
class CaptureLoop {
public:
    CaptureLoop(std::unique_ptr<Capturer> capturer, VideoUnitSender units, SharedFlag stop, SharedFlag key_wanted,
                SharedSettings settings, LogSink events, CaptureHooks hooks)
        : capturer_(std::move(capturer)), units_(std::move(units)), stop_(std::move(stop)),
          key_wanted_(std::move(key_wanted)), settings_(std::move(settings)), events_(std::move(events)),
          hooks_(std::move(hooks)) {}

    void run() {
        std::tie(w_, h_) = capturer_->size();
        hooks_.log_line(fmt::format("using {} at {}x{}", capturer_->name(), w_, h_));
        kbps_ = settings_->kbps.load();
        fps_ = settings_->fps.load();
        monitor_ = settings_->monitor.load();
        if (!replace_encoder()) return;
        make_i420();
        bgra_.assign(w_ * h_ * 4, 0);
        deadline_ = hooks_.now();
        keep_alive_ = deadline_;
        last_name_ = std::string(capturer_->name());
        while (iterate()) {
        }
    }

private:
    // One picture; false ends the thread.
    bool iterate() {
        if (stop_->load()) return false;
        if (!apply_quality()) return false;
        if (!apply_monitor()) return false;
        if (capturer_->name() != last_name_) {
            last_name_ = std::string(capturer_->name());
            hooks_.log_line(fmt::format("switched to {} at {}x{}", last_name_, w_, h_));
        }
        if (auto st = capturer_->grab(bgra_); !st) return on_grab_failure(st.error());
        if (failing_) hooks_.log_line("grab recovered");
        if (!encode_and_send()) return false;
        pace();
        failing_ = false;
        force_key_ = false;
        return true;
    }

    bool apply_quality() {
        const auto kbps = settings_->kbps.load();
        const auto fps = settings_->fps.load();
        if (kbps == kbps_ && fps == fps_) return true;
        kbps_ = kbps;
        fps_ = fps;
        force_key_ = true;
        return replace_encoder();
    }

    bool apply_monitor() {
        const auto index = settings_->monitor.load();
        if (index == monitor_) return true;
        auto c = hooks_.open(index);
        if (!c) return true;  // kept; tried again next time since the indexes still differ
        if (!adopt(std::move(*c), false)) return false;
        monitor_ = index;
        return true;
    }

    // Takes a new capturer; a new size brings a new encoder and picture buffers.
    bool adopt(std::unique_ptr<Capturer> c, bool empty_bgra) {
        capturer_ = std::move(c);
        const auto [w, h] = capturer_->size();
        force_key_ = true;
        if (w == w_ && h == h_) return true;
        w_ = w;
        h_ = h;
        make_i420();
        if (empty_bgra) bgra_.clear();
        return replace_encoder();
    }

    bool on_grab_failure(const base::Error& e) {
        if (!failing_) hooks_.log_line(fmt::format("grab failed: {}", e.to_string()));
        hooks_.sleep(std::chrono::milliseconds(300));
        if (auto c = hooks_.open(monitor_)) {
            if (!adopt(std::move(*c), true)) return false;
        }
        deadline_ = hooks_.now();
        failing_ = true;
        const auto now = hooks_.now();
        if (bgra_.size() == w_ * h_ * 4 && now - keep_alive_ >= std::chrono::seconds(1)) {
            // Keep the viewer's picture alive with the last good image as a key frame.
            keep_alive_ = now;
            force_key_ = true;
            if (!encode_and_send()) return false;
            force_key_ = false;
        }
        return true;
    }

    void make_i420() {
        const auto [ew, eh] = encoded_size(w_, h_);
        i420_ = I420Buffer(static_cast<std::uint32_t>(ew), static_cast<std::uint32_t>(eh));
    }

    bool encode_and_send() {
        if (i420_.width == w_ && i420_.height == h_) {
            bgra_to_i420(bgra_.data(), i420_);
        } else {
            pad_picture(bgra_, w_, h_, padded_, i420_.width, i420_.height);
            bgra_to_i420(padded_.data(), i420_);
        }
        bool key = force_key_;
        if (!key) key = key_wanted_->exchange(false) || dropped_;
        auto unit = encoder_->encode(i420_, key);
        if (!unit) {
            events_(fmt::format("capture: {}", unit.error().to_string()));
            return false;
        }
        if (unit->empty()) {
            dropped_ = false;
            return true;
        }
        switch (units_.try_send(std::move(*unit))) {
            case core::async::TrySend::accepted:
                dropped_ = false;
                return true;
            case core::async::TrySend::full:
                dropped_ = true;
                return true;
            case core::async::TrySend::closed:
                return false;
        }
        return false;
    }

    void pace() {
        deadline_ += frame_interval(fps_);
        const auto now = hooks_.now();
        if (deadline_ > now) {
            hooks_.sleep(std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now));
        } else {
            deadline_ = now;  // late pictures are not caught up
        }
    }

    bool replace_encoder() {
        encoder_.reset();
        auto e = make_encoder(kbps_, fps_);
        if (!e) {
            events_(fmt::format("capture: {}", e.error().to_string()));
            return false;
        }
        encoder_ = std::move(*e);
        return true;
    }

    std::unique_ptr<Capturer> capturer_;
    VideoUnitSender units_;
    SharedFlag stop_;
    SharedFlag key_wanted_;
    SharedSettings settings_;
    LogSink events_;
    CaptureHooks hooks_;

    std::uint64_t w_ = 0;
    std::uint64_t h_ = 0;
    std::uint32_t kbps_ = 0;
    std::uint32_t fps_ = 0;
    std::uint32_t monitor_ = 0;
    std::unique_ptr<H264Encoder> encoder_;
    I420Buffer i420_;
    std::vector<std::uint8_t> bgra_;
    std::vector<std::uint8_t> padded_;  // a picture smaller than the encoder takes, made larger
    Clock::time_point deadline_;
    Clock::time_point keep_alive_;
    bool force_key_ = true;
    bool failing_ = false;
    bool dropped_ = false;
    std::string last_name_;
};

}  // namespace

std::chrono::microseconds frame_interval(std::uint32_t fps) {
    if (fps < 2) return std::chrono::seconds(1);
    return std::chrono::microseconds(1'000'000 / fps);
}

void capture_thread(std::unique_ptr<Capturer> capturer, VideoUnitSender video_units, SharedFlag capture_stop,
                    SharedFlag key_frame_wanted, SharedSettings settings, LogSink events, CaptureHooks hooks) {
    fill_defaults(hooks);
    CaptureLoop loop(std::move(capturer), std::move(video_units), std::move(capture_stop), std::move(key_frame_wanted),
                     std::move(settings), std::move(events), std::move(hooks));
    loop.run();
}

void start_capture_thread(const LogSink& events, VideoUnitSender video_units, SharedFlag capture_stop,
                          SharedFlag key_frame_wanted, SharedSettings settings) {
    auto capturer = open_capturer(0);
    if (!capturer) {
        events(fmt::format("capture unavailable: {}", capturer.error().to_string()));
        return;  // video_units goes with this frame, so the session sees it closed
    }
    ++running_threads();
    try {
        std::thread([c = std::move(*capturer), tx = std::move(video_units), stop = std::move(capture_stop),
                     key = std::move(key_frame_wanted), s = std::move(settings), ev = events]() mutable {
            capture_thread(std::move(c), std::move(tx), std::move(stop), std::move(key), std::move(s), std::move(ev));
            --running_threads();
        }).detach();
    } catch (const std::system_error&) {
        // The closure, and with it the sender, is gone: the session sees video_units closed.
        --running_threads();
    }
}

std::size_t capture_threads_running() { return running_threads().load(); }

}  // namespace core::capture
