#pragma once
// OpenH264 with the video sink's settings, decoding on the calling thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "core/record/decode/i420_view.hpp"

class ISVCDecoder;

namespace core::record {

class H264Decoder {
public:
    // Fails with the library's return code when the decoder cannot be created or set up.
    static base::Result<H264Decoder> create();

    H264Decoder(H264Decoder&&) noexcept;
    H264Decoder& operator=(H264Decoder&&) noexcept;
    ~H264Decoder();

    // The picture of one Annex-B access unit (a flush included when the decoder holds one back),
    // or none: no picture, a unit that does not decode, or a size outside 1 to 8,192 either way.
    // The planes stay valid until the next call.
    std::optional<I420View> decode(std::span<const std::uint8_t> access_unit);

private:
    struct Deleter {
        void operator()(ISVCDecoder* d) const;
    };
    explicit H264Decoder(std::unique_ptr<ISVCDecoder, Deleter> decoder);
    std::unique_ptr<ISVCDecoder, Deleter> decoder_;
};

}  // namespace core::record
