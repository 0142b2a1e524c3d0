#pragma once
// Standard-alphabet base64 in the two forms the protocols use:
// unpadded (byte strings of signalling and pairing; "=" refused) and padded (file data; "=" required).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;

std::string b64_encode_unpadded(std::span<const std::uint8_t> bytes);
std::string b64_encode_padded(std::span<const std::uint8_t> bytes);

// Strict unpadded decode: no "=", only alphabet characters, no non-zero leftover bits.
std::optional<Bytes> b64_decode_unpadded(std::string_view text);

// Why a padded decode failed, with the offending byte and offset where there is one.
struct B64InvalidSymbol { std::size_t offset; std::uint8_t byte; };
struct B64InvalidLength { std::size_t length; };
struct B64InvalidLastSymbol { std::size_t offset; std::uint8_t byte; };
struct B64InvalidPadding {};
using B64Error = std::variant<B64InvalidSymbol, B64InvalidLength, B64InvalidLastSymbol, B64InvalidPadding>;

// "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset {}.", "Invalid padding".
std::string b64_error_text(const B64Error& e);

struct B64Decoded {
    std::optional<Bytes> bytes;
    std::optional<B64Error> error;  // set exactly when bytes is empty
};

// Strict padded decode with canonical padding; reports the first fault found.
B64Decoded b64_decode_padded(std::string_view text);

}  // namespace base
