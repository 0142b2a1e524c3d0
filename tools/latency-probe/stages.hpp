#pragma once
// The host's and viewer's video stages measured one by one in this process, over the same screen
// content: how long content waits for its grab, the grab, the BGRA-to-I420 conversion, the
// encoder, and the decoder with its RGBA conversion; what key frames weigh and how many pictures
// the rate control skipped. Explains where the end-to-end latency of a session goes.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tools::latency_probe {

struct Spread {
    std::optional<double> median;
    std::optional<double> p95;
    std::optional<double> max;
};

struct StageFigures {
    std::uint64_t pictures = 0;      // grabbed and handed to the encoder
    Spread wait_ms;                  // content drawn -> grab done, for pictures with new content, over all phases
    Spread grab_ms;
    Spread convert_ms;
    Spread encode_ms;                // all units
    Spread key_encode_ms;            // key frames only
    Spread decode_ms;                // decode and RGBA conversion
    std::uint64_t key_frames = 0;
    double key_frame_kbytes = 0;     // mean size of a key frame
    double other_kbytes = 0;         // mean size of the other non-empty units
    std::uint64_t skipped = 0;       // empty units: the rate control dropped the picture
    double kbit_per_s = 0;
};

// Runs the capture loop's stages on `display` at `fps` for `seconds` (after `warmup` seconds),
// with the session's encoder settings (`kbps`, `fps`).
base::Result<StageFigures> measure_stages(const std::string& display, double warmup, double seconds,
                                          std::uint32_t kbps = 2000, std::uint32_t fps = 30);

}  // namespace tools::latency_probe
