/*
 * Decodes H.264 access units into pictures for the frame callback and copies the same units,
 * without re-encoding, into an MP4 recording while one runs. push() drives both halves in a fixed
 * order: it decodes, stores the picture's size in VideoShared, delivers the picture, then calls
 * recording_step(), which reads that size. A recording therefore waits until a first picture has
 * been decoded. Each sample is held back by one unit, because its duration is known only when the
 * next one arrives. The recorder is used under recorder_mutex and its result handed over under
 * finished_mutex.
 */
#include "core/record/video_sink.hpp"

#include <algorithm>
#include <limits>

#include "core/record/i420.hpp"
#include "core/record/recorder.hpp"

namespace core::record {
namespace {

// Sessions carry Baseline pictures only (profile-level-id 42e01f). A sequence parameter set of
// another profile is refused before the decoder sees it: the system's decoder crashes on some
// Main-profile streams when it reorders their pictures.
bool foreign_profile(std::span<const std::uint8_t> access_unit) {
    constexpr std::uint8_t kSps = 7;
    constexpr std::uint8_t kBaseline = 66;
    for (const auto& unit : split_nal_units(access_unit)) {
        // Byte 0 of a unit is its NAL header and byte 1 of a parameter set its profile, 0x42 = 66
        // for Baseline. A set too short to name a profile counts as foreign.
        if (unit.type() == kSps && (unit.bytes.size() < 2 || unit.bytes[1] != kBaseline)) return true;
    }
    return false;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
    // The result is unsigned, so a negative difference would turn into a huge time.
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

struct ParameterSets {
    // Both pointers lead into the vector given to find_parameter_sets and hold only while it lives
    // unchanged.
    const NalUnit* sps = nullptr;
    const NalUnit* pps = nullptr;
    bool idr = false;
};

ParameterSets find_parameter_sets(const std::vector<NalUnit>& units) {
    ParameterSets found;
    for (const auto& u : units) {
        if (u.type() == 5) found.idr = true;
        // The first set of each kind wins when a unit repeats them.
        if (u.type() == 7 && !found.sps) found.sps = &u;
        if (u.type() == 8 && !found.pps) found.pps = &u;
    }
    return found;
}

// Takes the recorder out, finishes it and parks the result for the session loop to report.
// `failure` is set when a sample was lost: then that, not the saved path, is the result.
void end_recording(VideoShared& shared, std::optional<std::string> failure) {
    // The caller holds recorder_mutex. Moving from an optional leaves it engaged, so without the
    // reset below the next unit would go to an emptied recorder.
    std::optional<Recorder> rec = std::move(shared.recorder);
    shared.recorder.reset();
    if (!rec) return;
    RecordingResult result = finish_recording(std::move(*rec));
    if (failure) result = std::unexpected("a sample could not be written: " + *failure);
    // Taken only after the file is finished, so a reader of the result does not wait on that work.
    std::lock_guard finished(shared.finished_mutex);
    shared.finished_recording = std::move(result);
}

// Starts the writer on the recorder's file; false when the recording must end.
bool start_writer(Recorder& rec, const ParameterSets& ps, std::uint64_t width, std::uint64_t height,
                  std::chrono::steady_clock::time_point now) {
    // The file is moved out below, so a recorder gets one attempt at starting; the caller ends the
    // recording when it fails. Both parameter sets must be present.
    if (!rec.file) return false;
    RecordingFile file = std::move(*rec.file);
    rec.file.reset();
    auto writer = Mp4Writer::start(std::move(file));
    if (!writer) return false;
    AvcTrackConfig track;
    track.width = static_cast<std::uint16_t>(width);
    track.height = static_cast<std::uint16_t>(height);
    // Copied, because the sets point into the current access unit's list, which is gone after this
    // step.
    track.sps.assign(ps.sps->bytes.begin(), ps.sps->bytes.end());
    track.pps.assign(ps.pps->bytes.begin(), ps.pps->bytes.end());
    if (!writer->add_video_track(std::move(track))) return false;
    rec.writer = std::move(*writer);
    rec.width = width;
    rec.height = height;
    rec.started = now;
    return true;
}

}  // namespace

void recording_step(VideoShared& shared, std::span<const std::uint8_t> access_unit, const base::Clock& clock) {
    std::lock_guard lock(shared.recorder_mutex);
    const std::uint64_t size = shared.frame_size.load();
    // A width of 0 means no picture has been decoded yet, so the track's size is unknown.
    if (!shared.recorder || frame_width(size) == 0) return;
    Recorder& rec = *shared.recorder;

    const std::vector<NalUnit> units = split_nal_units(access_unit);
    const ParameterSets ps = find_parameter_sets(units);

    if (!rec.writer) {
        // Not an end, only a wait: playback can begin only at an IDR picture, and the track needs
        // both sets. Four bytes cover the SPS header, profile, constraint flags and level.
        if (!ps.idr || !ps.sps || ps.sps->bytes.size() < 4 || !ps.pps) return;
        if (!start_writer(rec, ps, frame_width(size), frame_height(size), clock.steady_now())) {
            end_recording(shared, std::nullopt);
            return;
        }
    } else if (frame_width(size) != rec.width || frame_height(size) != rec.height) {
        // The track was declared with one size, so the recording stops before this unit is added.
        end_recording(shared, std::nullopt);
        return;
    }

    std::vector<std::uint8_t> sample = build_sample(units);
    // The pending sample stays, so its duration stretches to the next unit that gives a sample.
    if (sample.empty()) return;

    const std::uint64_t t = elapsed_ms(rec.started, clock.steady_now());
    if (rec.pending) {
        PendingSample prev = std::move(*rec.pending);
        rec.pending.reset();
        // At least 1 ms, so that no sample gets a zero duration: arrivals at 0, 33, 33 and 70 ms
        // give durations of 33, 1 and 37.
        const std::uint64_t gap = t > prev.time_ms ? t - prev.time_ms : 1;
        // Clamped before narrowing, since a plain cast would keep only the low 32 bits.
        const auto duration = static_cast<std::uint32_t>(std::min<std::uint64_t>(gap, std::numeric_limits<std::uint32_t>::max()));
        if (auto s = write_sample(rec, duration, prev.sync, std::move(prev.bytes)); !s) {
            end_recording(shared, s.error().to_string());
            return;
        }
    }
    rec.pending = PendingSample{t, ps.idr, std::move(sample)};
}

VideoSink::VideoSink(std::unique_ptr<PictureDecoder> decoder, std::shared_ptr<VideoShared> shared,
                     SharedFrameCallback on_frame, const base::Clock& clock)
    : decoder_(std::move(decoder)), shared_(std::move(shared)), on_frame_(std::move(on_frame)), clock_(&clock) {}

VideoSink::VideoSink(VideoSink&&) noexcept = default;
VideoSink& VideoSink::operator=(VideoSink&&) noexcept = default;
VideoSink::~VideoSink() = default;

base::Result<VideoSink> VideoSink::create(std::shared_ptr<VideoShared> shared, SharedFrameCallback on_frame,
                                          const base::Clock& clock) {
    // Reads the options from `shared` before the return below moves it away.
    auto decoder = DecoderProcess::start(shared->decoder);
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return VideoSink(std::move(*decoder), std::move(shared), std::move(on_frame), clock);
}

VideoSink VideoSink::with_decoder(std::unique_ptr<PictureDecoder> decoder, std::shared_ptr<VideoShared> shared,
                                  SharedFrameCallback on_frame, const base::Clock& clock) {
    return VideoSink(std::move(decoder), std::move(shared), std::move(on_frame), clock);
}

PictureBound VideoSink::bound_for_unit(std::span<const std::uint8_t> access_unit) {
    constexpr std::uint8_t kSps = 7;
    for (const auto& unit : split_nal_units(access_unit)) {
        // Kept across units, because later pictures rely on a set sent earlier; the last one in a
        // unit wins. push() has already refused units with a foreign profile, so they never change
        // the bound.
        if (unit.type() == kSps) stream_bound_ = sps_bound(unit.bytes);
    }
    return tighter(stream_bound_.value_or(PictureBound{}), host_picture_bound());
}

std::vector<std::uint8_t> convert_rect(const I420View& picture, const PixelRect& rect) {
    I420View part = picture;
    // The strides stay those of the whole picture, so each row of the part still steps correctly.
    // Chroma has half the resolution both ways: for x = 64, y = 32 luma starts at row 32, column
    // 64 and chroma at row 16, column 32.
    part.y += static_cast<std::ptrdiff_t>(rect.y) * picture.y_stride + rect.x;
    part.u += static_cast<std::ptrdiff_t>(rect.y / 2) * picture.uv_stride + rect.x / 2;
    part.v += static_cast<std::ptrdiff_t>(rect.y / 2) * picture.uv_stride + rect.x / 2;
    part.width = rect.width;
    part.height = rect.height;
    return convert_to_rgba(part);
}

void VideoSink::deliver(const DecodedPicture& decoded) {
    if (!on_frame_ || !*on_frame_) return;
    const I420View& pic = decoded.picture;
    if (on_frame_->whole()) {
        on_frame_->whole()(RgbaFrame{convert_to_rgba(pic), pic.width, pic.height});
        return;
    }
    PictureUpdate update;
    if (whole_next_) {
        update = whole_update(RgbaFrame{convert_to_rgba(pic), pic.width, pic.height});
    } else {
        update.width = pic.width;
        update.height = pic.height;
        for (const PixelRect& r : decoded.changed) {
            // An odd origin would fall inside a 2 x 2 pixel block that shares one chroma sample.
            if (r.empty() || r.x % 2 != 0 || r.y % 2 != 0 || r.right() > pic.width || r.bottom() > pic.height) {
                // Not a rectangle of this picture: the whole of it instead.
                update = whole_update(RgbaFrame{convert_to_rgba(pic), pic.width, pic.height});
                // The whole update has replaced the patches gathered so far, so the remaining
                // rectangles are not needed.
                break;
            }
            update.patches.push_back(PicturePatch{r, convert_rect(pic, r)});
        }
    }
    // A refusal leaves the receiver without this change, and patches build on the picture before
    // them, so the next update has to be whole.
    whole_next_ = !on_frame_->parts()(std::move(update));
}

void VideoSink::push(std::span<const std::uint8_t> access_unit) {
    // A refused unit skips the recording as well as the decoder.
    if (foreign_profile(access_unit)) return;
    if (decoder_) {
        auto picture = decoder_->decode(access_unit, bound_for_unit(access_unit));
        // Three outcomes: an error means the decoder is given up, an empty value means no picture
        // for this unit, otherwise there is one to show.
        if (!picture) {
            // The session ends on this; the units still go through the recording step below.
            decoder_.reset();
            note_decoder_failure(*shared_, true, picture.error().to_string());
        } else if (*picture) {
            const I420View& pic = (*picture)->picture;
            // Stored before the recording step, which compares it with the running track's size.
            shared_->frame_size.store(pack_frame_size(pic.width, pic.height));
            shared_->frames_decoded.fetch_add(1);
            deliver(**picture);
        }
    }
    recording_step(*shared_, access_unit, *clock_);
}

}  // namespace core::record
