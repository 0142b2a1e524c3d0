#pragma once
// Test-side look at encoded access units: NAL types, and decoding with OpenH264.
#include <wels/codec_api.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace captest {

// NAL unit types in an Annex-B stream (after 3- or 4-byte start codes).
inline std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
    std::vector<int> out;
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            out.push_back(au[i + 3] & 0x1F);
            i += 3;
        }
    }
    return out;
}

inline bool is_idr(const std::vector<std::uint8_t>& au) {
    for (int t : nal_types(au))
        if (t == 5) return true;
    return false;
}

class Decoder {
public:
    Decoder() {
        WelsCreateDecoder(&d_);
        SDecodingParam p;
        std::memset(&p, 0, sizeof p);
        p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        d_->Initialize(&p);
    }
    ~Decoder() {
        d_->Uninitialize();
        WelsDestroyDecoder(d_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The decoded picture's size, or none when the unit did not decode to a picture; the Y
    // plane's first byte goes to `first_luma`.
    std::optional<std::pair<int, int>> decode(const std::vector<std::uint8_t>& au, int* first_luma = nullptr) {
        unsigned char* planes[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof info);
        const auto rc = d_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
        if (rc != 0 || info.iBufferStatus != 1) return std::nullopt;
        if (first_luma) *first_luma = planes[0][0];
        return std::pair{info.UsrData.sSystemBuffer.iWidth, info.UsrData.sSystemBuffer.iHeight};
    }

private:
    ISVCDecoder* d_ = nullptr;
};

}  // namespace captest
