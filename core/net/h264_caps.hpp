#pragma once
// The system's one media codec, written once: every caps string the peer connection hands the
// media stack is built from these values.
#include <cstdint>
#include <string>
#include <string_view>

namespace core::net {

inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::uint32_t kH264ClockRate = 90'000;
// Constrained Baseline, level 3.1: what the host's encoder writes and the viewer's decoder takes.
inline constexpr std::string_view kH264ProfileLevelId = "42e01f";
// RFC 6184 non-interleaved mode: single NAL units and FU-A fragments.
inline constexpr int kH264PacketizationMode = 1;

// Which description a transceiver's caps go into.
enum class H264Role { Offer, Answer };

// The RTP caps of the codec for a transceiver's codec preferences. The feedback entries make the
// stack negotiate NACK (with retransmission) and PLI on both sides. The viewer's offer names
// level-asymmetry-allowed=1. The host's answer takes it from the offer: the stack reads such an
// offer into a bare profile and writes that back as level-asymmetry-allowed=1, so the answer's
// caps leave it out (named there as well, the answer's fmtp line said it twice).
std::string h264_rtp_caps(H264Role role);

// The format parameters joined into the host's packetiser output, so that its own profile from
// the SPS does not contradict the negotiated fmtp line.
std::string h264_fmtp_caps();

}  // namespace core::net
