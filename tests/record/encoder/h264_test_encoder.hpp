#pragma once
// Encodes synthetic pictures with OpenH264 so tests and benchmarks have real H.264 access units.
#include <cstdint>
#include <memory>
#include <vector>

class ISVCEncoder;

namespace testsupport {

struct Yuv {
    std::uint8_t y, u, v;
};
inline constexpr Yuv kBlack{16, 128, 128};
inline constexpr Yuv kWhite{235, 128, 128};

struct I420Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;  // tightly packed planes, chroma at (w+1)/2 x (h+1)/2
};

I420Picture flat_picture(int width, int height, Yuv color);
// Moving gradients and blocks, different for every `frame`.
I420Picture pattern_picture(int width, int height, int frame);

class H264TestEncoder {
public:
    // max_qp bounds the quantiser; 10 keeps flat black and white exact.
    H264TestEncoder(int width, int height, int bitrate = 4'000'000, int max_qp = 24);
    ~H264TestEncoder();
    H264TestEncoder(const H264TestEncoder&) = delete;
    H264TestEncoder& operator=(const H264TestEncoder&) = delete;

    // One Annex-B access unit (4-byte start codes); the first one and forced ones are IDR pictures
    // with their SPS and PPS in front.
    std::vector<std::uint8_t> encode(const I420Picture& pic, bool force_idr = false);

private:
    struct Deleter {
        void operator()(ISVCEncoder* e) const;
    };
    std::unique_ptr<ISVCEncoder, Deleter> encoder_;
    int width_;
    int height_;
    long long timestamp_ms_ = 0;
};

}  // namespace testsupport
