#pragma once
// The viewer's end of the video path: decodes H.264 access units, converts the pictures (or only
// what each changed) to RGBA, hands them to the frame callback and records the access units while
// a recording runs.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/record/decode/i420_view.hpp"
#include "core/record/picture_decoder.hpp"
#include "core/record/picture_update.hpp"
#include "core/record/video_shared.hpp"

namespace core::record {

// Called on the feeding thread with each decoded picture, in one of two forms: every picture
// whole (a function taking an RgbaFrame: tools and tests), or only what each changed against the
// one before (for_parts: the session window), where a picture that changed nothing comes as an
// update without patches. The parts form answers false when it could not keep what it was given:
// the next update is then whole.
class FrameCallback {
public:
    using Whole = std::function<void(RgbaFrame)>;
    using Parts = std::function<bool(PictureUpdate)>;

    FrameCallback() = default;
    template <class F>
        requires std::is_invocable_v<F&, RgbaFrame> && (!std::same_as<std::decay_t<F>, FrameCallback>)
    FrameCallback(F whole) : whole_(std::move(whole)) {}
    static FrameCallback for_parts(Parts parts) {
        FrameCallback c;
        c.parts_ = std::move(parts);
        return c;
    }

    explicit operator bool() const { return whole_ || parts_; }
    const Whole& whole() const { return whole_; }
    const Parts& parts() const { return parts_; }

private:
    Whole whole_;
    Parts parts_;
};
// Absent when nullptr.
using SharedFrameCallback = std::shared_ptr<const FrameCallback>;

class VideoSink {
public:
    // Decoding happens in a decoder process of the sink's own (DecoderProcess, with the shared
    // record's options); fails when it cannot be started or its decoder cannot be set up. The
    // clock times the recorded samples.
    static base::Result<VideoSink> create(std::shared_ptr<VideoShared> shared, SharedFrameCallback on_frame,
                                          const base::Clock& clock = base::system_clock());
    // The same over a given decoder.
    static VideoSink with_decoder(std::unique_ptr<PictureDecoder> decoder, std::shared_ptr<VideoShared> shared,
                                  SharedFrameCallback on_frame, const base::Clock& clock = base::system_clock());

    VideoSink(VideoSink&&) noexcept;
    VideoSink& operator=(VideoSink&&) noexcept;
    ~VideoSink();

    // One Annex-B access unit; every failure is absorbed. When the decoder is gone for good (its
    // process died or stalled), `decoder_stopped` is set and later units are only recorded. A
    // picture larger than what a host can send (1920 x 1080, and what the stream's profile and
    // level allow) is dropped like one of an impossible size.
    void push(std::span<const std::uint8_t> access_unit);

    const std::shared_ptr<VideoShared>& shared() const { return shared_; }

private:
    VideoSink(std::unique_ptr<PictureDecoder> decoder, std::shared_ptr<VideoShared> shared, SharedFrameCallback on_frame,
              const base::Clock& clock);

    // The pictures a host can send within what the stream's newest sequence parameter set allows;
    // none before one came.
    PictureBound bound_for_unit(std::span<const std::uint8_t> access_unit);
    // Hands a decoded picture to the callback in its form.
    void deliver(const DecodedPicture& decoded);

    std::unique_ptr<PictureDecoder> decoder_;
    std::shared_ptr<VideoShared> shared_;
    SharedFrameCallback on_frame_;
    const base::Clock* clock_;
    std::optional<PictureBound> stream_bound_;
    // The parts form: the next update goes whole (the first, or the callback could not keep one).
    bool whole_next_ = true;
};

// The RGBA pixels of one rectangle of a picture (its origin on even coordinates).
std::vector<std::uint8_t> convert_rect(const I420View& picture, const PixelRect& rect);

// The recording step for one access unit (runs after decoding, picture or not): starts the file at
// the first access unit with IDR, SPS and PPS, writes the previous sample once this one fixes its
// duration, and ends the recording by itself on a size change or a failed write.
void recording_step(VideoShared& shared, std::span<const std::uint8_t> access_unit, const base::Clock& clock);

}  // namespace core::record
