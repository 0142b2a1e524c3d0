#pragma once
// The per-session record of a viewer's video path, shared by the track reader, the video sink,
// the session loops and the recording operations.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/record/picture_decoder.hpp"
#include "core/record/recorder.hpp"

namespace core::record {

// How a session ends when its decoder died or stalled.
inline constexpr const char* kDecoderStopped = "video decoder stopped";
// How a session ends when its decoder could not be started (its program missing or broken).
inline constexpr const char* kDecoderUnavailable = "decoder unavailable";

struct VideoShared {
    std::atomic<std::uint64_t> frames_decoded{0};
    std::atomic<std::uint64_t> video_bytes{0};
    std::atomic<std::uint64_t> frame_size{0};  // width << 32 | height of the last valid picture
    std::atomic<std::uint64_t> rtt_us{0};

    // The sink holds recorder_mutex for its whole recording step; when it ends a recording itself
    // it takes finished_mutex while still holding recorder_mutex (that order, never the reverse).
    std::mutex recorder_mutex;
    std::optional<Recorder> recorder;
    std::mutex finished_mutex;
    std::optional<RecordingResult> finished_recording;

    std::atomic<bool> idr_wanted{false};
    // The sink's decoder died or stalled; the session loop ends the session on it.
    std::atomic<bool> decoder_stopped{false};
    // The session's decoder could not be started; the session loop ends the session on it.
    std::atomic<bool> decoder_unavailable{false};
    // What failed, for the log line the session ends with: written before either flag is set.
    std::mutex decoder_mutex;
    std::string decoder_failure;
    // The user asked to record and the host has not answered yet: only then does a consent start
    // a recording.
    std::atomic<bool> record_requested{false};
    // Which decoder program the session's sinks start (set before the first sink).
    DecoderProcessOptions decoder;
};

// Keeps why the decoder cannot serve, then raises the flag (`stopped`, else `unavailable`).
inline void note_decoder_failure(VideoShared& shared, bool stopped, std::string why) {
    {
        std::lock_guard lock(shared.decoder_mutex);
        if (shared.decoder_failure.empty()) shared.decoder_failure = std::move(why);
    }
    (stopped ? shared.decoder_stopped : shared.decoder_unavailable).store(true);
}

// A new sink's decoder serves: what an earlier one of the session (the WebRTC track's) noted no
// longer holds.
inline void clear_decoder_failure(VideoShared& shared) {
    std::lock_guard lock(shared.decoder_mutex);
    shared.decoder_failure.clear();
    shared.decoder_stopped.store(false);
    shared.decoder_unavailable.store(false);
}

inline std::string decoder_failure_text(VideoShared& shared) {
    std::lock_guard lock(shared.decoder_mutex);
    return shared.decoder_failure;
}

inline std::uint64_t pack_frame_size(std::uint64_t width, std::uint64_t height) { return (width << 32) | height; }
inline std::uint64_t frame_width(std::uint64_t packed) { return packed >> 32; }
inline std::uint64_t frame_height(std::uint64_t packed) { return packed & 0xFFFFFFFFu; }

}  // namespace core::record
