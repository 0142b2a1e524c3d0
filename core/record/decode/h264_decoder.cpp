/*
 * Sets up an OpenH264 decoder and turns access units into views of its picture planes. create()
 * configures the library and hands the decoder to a unique_ptr, whose deleter shuts it down.
 * decode() then feeds it one unit at a time and flushes out a picture that the library holds back.
 * No pixels are copied, so a view must be used before the next call.
 */
#include "core/record/decode/h264_decoder.hpp"

#include <wels/codec_api.h>

#include <cstring>
#include <limits>
#include <utility>

namespace core::record {
namespace {

// The lower limit is tested first, so a negative size never reaches the unsigned cast.
bool valid_plane_side(int v) { return v >= 1 && static_cast<std::uint32_t>(v) <= kMaxPictureSide; }

}  // namespace

void H264Decoder::Deleter::operator()(ISVCDecoder* d) const {
    d->Uninitialize();
    WelsDestroyDecoder(d);
}

H264Decoder::H264Decoder(std::unique_ptr<ISVCDecoder, Deleter> decoder) : decoder_(std::move(decoder)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

base::Result<H264Decoder> H264Decoder::create() {
    ISVCDecoder* raw = nullptr;
    if (const long rc = WelsCreateDecoder(&raw); rc != 0 || raw == nullptr)
        return base::fail("cannot create the H.264 decoder (code {})", rc);
    SDecodingParam param;
    std::memset(&param, 0, sizeof param);
    // With concealment off, a damaged unit is not patched up from earlier pictures.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (const long rc = raw->Initialize(&param); rc != 0) {
        // Destroyed directly, because the deleter would first uninitialise a decoder that never
        // initialised.
        WelsDestroyDecoder(raw);
        return base::fail("cannot initialise the H.264 decoder (code {})", rc);
    }
    std::unique_ptr<ISVCDecoder, Deleter> decoder(raw);
    int trace = 0;
    int threads = 0;
    int error_con = ERROR_CON_DISABLE;
    const std::pair<DECODER_OPTION, int*> options[] = {{DECODER_OPTION_TRACE_LEVEL, &trace},
                                                       {DECODER_OPTION_NUM_OF_THREADS, &threads},
                                                       {DECODER_OPTION_ERROR_CON_IDC, &error_con}};
    // The unique_ptr owns the decoder by now, so a failure here needs no cleanup.
    for (const auto& [option, value] : options)
        if (const long rc = decoder->SetOption(option, value); rc != 0)
            return base::fail("cannot set up the H.264 decoder (code {})", rc);
    return H264Decoder(std::move(decoder));
}

std::optional<I420View> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
    // The library takes the length as an int, which a larger size would overflow.
    if (access_unit.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE rc =
        decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
    bool picture = rc == 0 && info.iBufferStatus == 1;
    // A successful call without a picture may mean that one is held back. It is flushed only if
    // the library counts a remaining frame; after an error no flush is tried.
    if (rc == 0 && info.iBufferStatus == 0) {
        int remaining = 0;
        if (decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining) == 0 && remaining > 0) {
            std::memset(&info, 0, sizeof info);
            planes[0] = planes[1] = planes[2] = nullptr;
            picture = decoder_->FlushFrame(planes, &info) == 0 && info.iBufferStatus == 1;
        }
    }
    const auto& buf = info.UsrData.sSystemBuffer;
    if (!picture || !planes[0] || !planes[1] || !planes[2] || !valid_plane_side(buf.iWidth) ||
        !valid_plane_side(buf.iHeight))
        return std::nullopt;
    // Both chroma planes share the second stride.
    return I420View{planes[0], planes[1], planes[2], buf.iStride[0], buf.iStride[1],
                    static_cast<std::uint32_t>(buf.iWidth), static_cast<std::uint32_t>(buf.iHeight)};
}

}  // namespace core::record
