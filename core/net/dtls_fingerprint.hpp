#pragma once
// The DTLS certificate check's pieces: the fingerprints a session description names and the
// fingerprint of the certificate the peer showed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::net {

// Every "a=fingerprint:sha-256 " value of an SDP text, upper-cased, in order.
std::vector<std::string> sha256_fingerprints(std::string_view sdp);
// SHA-256 of a DER certificate as "AB:CD:...".
std::string certificate_fingerprint(std::span<const std::uint8_t> der);
// SHA-256 fingerprint of the first certificate of a PEM text; nothing when it does not parse.
std::optional<std::string> pem_certificate_fingerprint(std::string_view pem);

}  // namespace core::net
