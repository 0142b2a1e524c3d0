#pragma once
// Independent recomputation of the byte layouts with OpenSSL, so a layout fault cannot hide behind
// a round trip through our own code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reftest {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s);
Bytes from_hex(std::string_view hex);
std::string to_hex(const Bytes& b);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes be32(std::uint32_t v);
Bytes be64(std::uint64_t v);
Bytes le64(std::uint64_t v);

Bytes hmac_sha256(const Bytes& key, const Bytes& data);
Bytes sha256(const Bytes& data);
Bytes sha512(const Bytes& data);
// ChaCha20-Poly1305 (RFC 8439): ciphertext followed by the 16-byte tag.
Bytes chacha20_poly1305_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain);

}  // namespace reftest
