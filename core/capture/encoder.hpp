#pragma once
// H.264 encoding of I420 pictures with OpenH264, set up for screen content at a fixed bitrate.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "core/capture/i420.hpp"

class ISVCEncoder;

namespace core::capture {

// What make_encoder fixes for a bitrate and frame rate; the rest of the parameters are constant.
struct EncoderSettings {
    std::uint32_t kbps = 0;
    std::uint32_t fps = 0;
    int target_bitrate = 0;      // bit/s
    float max_frame_rate = 0;
    unsigned intra_period = 0;   // pictures
};

EncoderSettings encoder_settings(std::uint32_t kbps, std::uint32_t fps);

class H264Encoder {
public:
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;
    ~H264Encoder();  // Uninitialize, then destroy

    const EncoderSettings& settings() const { return settings_; }

    // One access unit: the NAL units of every layer, start codes included; empty when the rate
    // control skipped the picture. The library is initialised lazily at the first picture and
    // set up anew when the picture size changes (that picture is an IDR). `key_frame` asks for
    // an IDR picture.
    base::Result<std::vector<std::uint8_t>> encode(const I420Buffer& picture, bool key_frame);

private:
    friend base::Result<std::unique_ptr<H264Encoder>> make_encoder(std::uint32_t kbps, std::uint32_t fps);
    H264Encoder(ISVCEncoder* e, EncoderSettings s) : encoder_(e), settings_(s) {}
    base::Status prepare(std::uint32_t width, std::uint32_t height, bool& fresh);

    ISVCEncoder* encoder_;
    EncoderSettings settings_;
    bool initialised_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// Creates the encoder; it is initialised at its first picture.
base::Result<std::unique_ptr<H264Encoder>> make_encoder(std::uint32_t kbps, std::uint32_t fps);

}  // namespace core::capture
