#pragma once
// H.264 byte-stream helpers: IDR detection on Annex-B bytes and RTP payload depacketisation
// (packetisation mode 1: single NAL units, STAP-A, FU-A) into Annex-B.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace core::net {

inline constexpr std::uint8_t kAnnexBStartCode[4] = {0, 0, 0, 1};

// Whether an Annex-B byte stream holds an IDR slice (a NAL unit of type 5 after 00 00 01).
bool has_idr_nal(std::span<const std::uint8_t> bytes);

// Fragments of an FU-A NAL unit collected so far; absent between NAL units.
using FragmentBuffer = std::optional<std::vector<std::uint8_t>>;

// Appends the Annex-B bytes of one RTP payload to `out`. Returns false for a malformed payload,
// which then adds nothing (a STAP-A loses the units it already produced). FU-A fragments gather in
// `fragments` until one carries the end bit.
bool depacketize_h264(std::span<const std::uint8_t> payload, FragmentBuffer& fragments, std::vector<std::uint8_t>& out);

}  // namespace core::net
