/*
 * Builds synthetic I420 pictures and compresses them one at a time into H.264 access units with
 * OpenH264. The picture functions only fill planes; the constructor sets up an encoder for one
 * fixed size, and encode() lends it the caller's planes, runs one frame and joins the resulting
 * NAL units. The encoder carries reference pictures from call to call, so units must be decoded in
 * the order they were encoded.
 */
#include "tests/record/encoder/h264_test_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {

I420Picture flat_picture(int width, int height, Yuv color) {
    I420Picture p;
    p.width = width;
    p.height = height;
    // Chroma sides round up so that an odd last column or row still has a sample: width 5 gives cw
    // 3.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    p.y.assign(static_cast<std::size_t>(width) * height, color.y);
    p.u.assign(static_cast<std::size_t>(cw) * ch, color.u);
    p.v.assign(static_cast<std::size_t>(cw) * ch, color.v);
    return p;
}

I420Picture pattern_picture(int width, int height, int frame) {
    I420Picture p = flat_picture(width, height, kBlack);
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // The checkerboard of 32-pixel cells moves 4 pixels left per frame, so a cell changes
            // places with its neighbour after 8 frames. Gradient cells stay within 16 to 143,
            // clear of the block value 200.
            const bool block = ((c + frame * 4) / 32 + r / 32) % 2 == 0;
            p.y[static_cast<std::size_t>(r) * width + c] = static_cast<std::uint8_t>(block ? 200 : 16 + (c + r + frame) % 128);
        }
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            p.u[static_cast<std::size_t>(r) * cw + c] = static_cast<std::uint8_t>(64 + (c + frame) % 128);
            p.v[static_cast<std::size_t>(r) * cw + c] = static_cast<std::uint8_t>(64 + (r * 2 + frame) % 128);
        }
    return p;
}

void H264TestEncoder::Deleter::operator()(ISVCEncoder* e) const {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
}

H264TestEncoder::H264TestEncoder(int width, int height, int bitrate, int max_qp) : width_(width), height_(height) {
    ISVCEncoder* raw = nullptr;
    if (WelsCreateSVCEncoder(&raw) != 0 || !raw) throw std::runtime_error("cannot create the H.264 encoder");
    // Owned from here on, so a later throw in this constructor still releases the encoder through
    // Deleter.
    encoder_.reset(raw);
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt param;
    encoder_->GetDefaultParams(&param);
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = bitrate;
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_QUALITY_MODE;
    param.fMaxFrameRate = 30;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
    // No periodic key frames: after the first picture, callers decide with force_idr where IDR
    // pictures fall.
    param.uiIntraPeriod = 0;
    // Skipping would let rate control drop pictures, and the tests count on one unit per picture.
    param.bEnableFrameSkip = false;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.iMultipleThreadIdc = 1;
    param.iEntropyCodingModeFlag = 0;
    // Keeps the minimum from passing the maximum: max_qp 24 gives 4 to 24, max_qp 2 gives 2 to 2.
    param.iMinQp = std::min(4, max_qp);
    param.iMaxQp = max_qp;
    auto& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = 30;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (encoder_->InitializeExt(&param) != 0) throw std::runtime_error("cannot initialise the H.264 encoder");
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
}

H264TestEncoder::~H264TestEncoder() = default;

std::vector<std::uint8_t> H264TestEncoder::encode(const I420Picture& pic, bool force_idr) {
    if (pic.width != width_ || pic.height != height_) throw std::runtime_error("picture size differs from the encoder's");
    if (force_idr) encoder_->ForceIntraFrame(true);
    SSourcePicture src;
    std::memset(&src, 0, sizeof src);
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = pic.width;
    src.iPicHeight = pic.height;
    src.iStride[0] = pic.width;
    // Must round as flat_picture() does, or chroma rows would be read from the wrong place.
    src.iStride[1] = src.iStride[2] = (pic.width + 1) / 2;
    src.pData[0] = const_cast<unsigned char*>(pic.y.data());
    src.pData[1] = const_cast<unsigned char*>(pic.u.data());
    src.pData[2] = const_cast<unsigned char*>(pic.v.data());
    src.uiTimeStamp = timestamp_ms_;
    timestamp_ms_ += 33;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (encoder_->EncodeFrame(&src, &info) != cmResultSuccess) throw std::runtime_error("encoding failed");
    std::vector<std::uint8_t> out;
    if (info.eFrameType == videoFrameTypeSkip) return out;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        int size = 0;
        // The layer's NAL units lie back to back in pBsBuf with their start codes counted, so
        // lengths 15, 8 and 300 mean one copy of 323 bytes.
        for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

}  // namespace testsupport
