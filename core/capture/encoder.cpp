/*
 * Turns I420 pictures into H.264 access units through one OpenH264 encoder object. make_encoder
 * derives the settings and hands the library handle to an H264Encoder, which owns it until
 * destruction. An encode call first goes through prepare, which compares the picture's size with
 * the stored one and then initialises the library, changes its size or does nothing; after that
 * the planes are fed in and the resulting NAL units copied out. The handle, the set-up flag and
 * the stored size carry over between calls without a lock, so calls on one object must not
 * overlap.
 */
#include "core/capture/encoder.hpp"

#include <algorithm>
#include <cstring>

#include <wels/codec_api.h>

namespace core::capture {
namespace {

// Expects p to hold the library's defaults already, since fields not named here keep them. Size,
// frame rate and bitrate are entered both for the whole stream and for spatial layer 0, the only
// layer, so the two sets have to agree.
void fill_params(SEncParamExt& p, const EncoderSettings& s, std::uint32_t w, std::uint32_t h) {
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(w);
    p.iPicHeight = static_cast<int>(h);
    p.iTargetBitrate = s.target_bitrate;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = s.max_frame_rate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(w);
    layer.iVideoHeight = static_cast<int>(h);
    layer.fFrameRate = s.max_frame_rate;
    layer.iSpatialBitrate = s.target_bitrate;
    layer.iMaxSpatialBitrate = s.target_bitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = s.intra_period;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = true;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 0;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
}

}  // namespace

EncoderSettings encoder_settings(std::uint32_t kbps, std::uint32_t fps) {
    EncoderSettings s;
    s.kbps = kbps;
    s.fps = fps;
    // The product is formed in 64 bits and capped at the largest int: 2000 kbit/s gives 2,000,000,
    // while 2,147,484 kbit/s would give 2,147,484,000 and is cut to 2,147,483,647.
    s.target_bitrate = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, 0x7FFFFFFF));
    s.max_frame_rate = static_cast<float>(fps);
    // Counted in pictures: at 30 fps this is 60, two seconds when pictures arrive at the full
    // rate.
    s.intra_period = 2 * fps;
    return s;
}

base::Result<std::unique_ptr<H264Encoder>> make_encoder(std::uint32_t kbps, std::uint32_t fps) {
    ISVCEncoder* e = nullptr;
    if (WelsCreateSVCEncoder(&e) != 0 || !e) return base::fail("cannot create the H.264 encoder");
    // The constructor is private and only this friend may call it, which rules out
    // std::make_unique.
    return std::unique_ptr<H264Encoder>(new H264Encoder(e, encoder_settings(kbps, fps)));
}

H264Encoder::~H264Encoder() {
    if (!encoder_) return;
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
}

base::Status H264Encoder::prepare(std::uint32_t width, std::uint32_t height, bool& fresh) {
    fresh = false;
    if (initialised_ && width == width_ && height == height_) return base::ok();
    // Comparing the longer and shorter side makes the limit independent of orientation: 2160x3840
    // passes, 3000x3000 fails on its shorter side. A refused size leaves the encoder and the
    // stored size as they were.
    const auto longer = std::max(width, height);
    const auto shorter = std::min(width, height);
    if (longer > 3840 || shorter > 2160)
        return base::fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    if (int rc = encoder_->GetDefaultParams(&p); rc != 0) return base::fail("GetDefaultParams failed ({})", rc);
    fill_params(p, settings_, width, height);
    if (!initialised_) {
        if (int rc = encoder_->InitializeExt(&p); rc != 0) return base::fail("encoder initialisation failed ({})", rc);
        initialised_ = true;
        int trace = 0;
        if (int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
            return base::fail("encoder trace level failed ({})", rc);
        int format = videoFormatI420;
        if (int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
            return base::fail("encoder data format failed ({})", rc);
    } else {
        if (int rc = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0)
            return base::fail("encoder size change failed ({})", rc);
        if (int rc = encoder_->ForceIntraFrame(true); rc != 0)
            return base::fail("encoder key frame request failed ({})", rc);
    }
    // Stored only after every library call has succeeded, so a failed set-up is attempted again at
    // the next picture instead of being taken for done.
    width_ = width;
    height_ = height;
    fresh = true;
    return base::ok();
}

base::Result<std::vector<std::uint8_t>> H264Encoder::encode(const I420Buffer& picture, bool key_frame) {
    bool fresh = false;
    if (auto st = prepare(picture.width, picture.height, fresh); !st) return std::unexpected(st.error());
    // A freshly set-up encoder starts with an IDR anyway. Before its initialisation the library
    // refuses ForceIntraFrame, so the request is made only on a running encoder.
    if (key_frame && !fresh) encoder_->ForceIntraFrame(true);

    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(picture.width);
    pic.iPicHeight = static_cast<int>(picture.height);
    // I420Buffer packs its planes without row padding, so the strides are the plain widths, with
    // half the width for U and V.
    pic.iStride[0] = static_cast<int>(picture.width);
    pic.iStride[1] = static_cast<int>(picture.width / 2);
    pic.iStride[2] = static_cast<int>(picture.width / 2);
    pic.iStride[3] = 0;
    pic.pData[0] = const_cast<unsigned char*>(picture.y());
    pic.pData[1] = const_cast<unsigned char*>(picture.u());
    pic.pData[2] = const_cast<unsigned char*>(picture.v());
    pic.uiTimeStamp = 0;

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (int rc = encoder_->EncodeFrame(&pic, &info); rc != 0) return base::fail("EncodeFrame failed ({})", rc);

    std::vector<std::uint8_t> unit;
    const int layers = std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    for (int i = 0; i < layers; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        std::size_t bytes = 0;
        // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the size
        // of the whole layer. The bytes belong to the encoder and are copied before the next
        // picture can overwrite them.
        for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    return unit;
}

}  // namespace core::capture
