#include "core/net/h264_caps.hpp"

#include <fmt/format.h>

namespace core::net {

namespace {

std::string fmtp_fields() {
    return fmt::format("packetization-mode=(string){},profile-level-id=(string){}", kH264PacketizationMode,
                       kH264ProfileLevelId);
}

}  // namespace

std::string h264_rtp_caps(H264Role role) {
    return fmt::format(
        "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate={},{}{},"
        "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true",
        kH264PayloadType, kH264ClockRate, fmtp_fields(),
        role == H264Role::Offer ? ",level-asymmetry-allowed=(string)1" : "");
}

std::string h264_fmtp_caps() { return fmt::format("application/x-rtp,{}", fmtp_fields()); }

}  // namespace core::net
