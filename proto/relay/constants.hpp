#pragma once
// Fixed byte strings and group points of the pairing protocol. Host and viewer must agree on every
// value here byte for byte; changing one breaks pairing with every older build.
#include <array>
#include <cstdint>
#include <string_view>

namespace proto::relay {

// Transcript MAC input: prefix, label, separator, role word, then length-prefixed items.
inline constexpr std::string_view kTranscriptPrefix = "tavrune-v1:";
inline constexpr std::string_view kSeparator = "|";
inline constexpr std::string_view kRelayKeyLabel = "relay-key";
inline constexpr std::string_view kConfirmLabel = "confirm";
inline constexpr std::string_view kSdpLabel = "sdp";
inline constexpr std::string_view kHostRoleWord = "host";
inline constexpr std::string_view kViewerRoleWord = "viewer";

static_assert(kTranscriptPrefix.size() == 11 && kSeparator.size() == 1 && kRelayKeyLabel.size() == 9 &&
              kConfirmLabel.size() == 7 && kSdpLabel.size() == 3 && kHostRoleWord.size() == 4 &&
              kViewerRoleWord.size() == 6);

// SPAKE2 blinding points over edwards25519 (compressed): M for side A (viewer), N for side B (host).
inline constexpr std::array<std::uint8_t, 32> kSpakeM = {
    0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
    0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
inline constexpr std::array<std::uint8_t, 32> kSpakeN = {
    0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
    0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

// Side bytes that lead every SPAKE2 message.
inline constexpr std::uint8_t kSideA = 'A';
inline constexpr std::uint8_t kSideB = 'B';

// The DTLS fingerprint attribute both sides require in the peer's SDP.
inline constexpr std::string_view kSha256FingerprintAttr = "a=fingerprint:sha-256 ";

}  // namespace proto::relay
