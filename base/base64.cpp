/*
 * Turns bytes into standard-alphabet base64 and back, in an unpadded and a padded form. Both
 * encoders share one libsodium call and differ only in the variant they pass. The decoders share a
 * reverse lookup table but then part: the unpadded one hands the text to libsodium and answers
 * only yes or no, while the padded one checks every rule itself so it can name the first fault.
 * Its bit unpacking runs last and relies on those checks having passed.
 */
#include "base/base64.hpp"

#include <array>

#include <fmt/format.h>
#include <sodium.h>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: a symbol's byte gives its value 0 to 63, anything else,
// "=" included, gives -1. Stopping at 64 keeps the array's closing NUL out of the table.
constexpr std::array<int, 256> make_table() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

std::string encode(std::span<const std::uint8_t> in, int variant) {
    // The length from libsodium counts a terminating NUL, so one padded byte asks for 5 characters
    // and ends as 4 after the resize; empty input asks for 1 and ends empty.
    std::string out(sodium_base64_encoded_len(in.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), in.data(), in.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Decodes symbols already checked to be in the alphabet; n % 4 != 1.
Bytes decode_symbols(std::string_view s) {
    Bytes out;
    out.reserve(s.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        // At most 12 bits are ever pending, so older bits may fall off the top of acc. "TWE" is
        // 19, 22, 4: 18 bits give the two bytes "Ma", and the last 2 bits are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The leftover low bits of the last symbol must be zero for a canonical encoding.
bool last_symbol_ok(std::string_view s) {
    if (s.empty()) return true;
    const int v = kTable[static_cast<unsigned char>(s.back())];
    // Two symbols hold 12 bits for one byte, leaving 4 spare; three hold 18 for two bytes, leaving
    // 2. "TQ" ends in 16 and passes, "TR" ends in 17 and fails.
    switch (s.size() % 4) {
        case 2: return (v & 0x0F) == 0;
        case 3: return (v & 0x03) == 0;
        default: return true;
    }
}

}  // namespace

std::string b64_encode_unpadded(std::span<const std::uint8_t> bytes) {
    return encode(bytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}
std::string b64_encode_padded(std::span<const std::uint8_t> bytes) {
    return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> b64_decode_unpadded(std::string_view text) {
    // libsodium's decoder reads bytes above 0x7F as "/", so the alphabet is checked here first.
    for (const char c : text) {
        if (kTable[static_cast<unsigned char>(c)] < 0) return std::nullopt;
    }
    // libsodium refuses "=" and non-zero leftover bits in this variant; b64_end must stay NULL or
    // it would stop quietly at the first bad character.
    Bytes out(text.size() * 3 / 4 + 1);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
        return std::nullopt;
    }
    // The buffer was an upper bound; two symbols get 2 bytes of room but decode to 1.
    out.resize(len);
    return out;
}

std::string b64_error_text(const B64Error& e) {
    struct Visitor {
        std::string operator()(const B64InvalidSymbol& x) const {
            return fmt::format("Invalid symbol {}, offset {}.", x.byte, x.offset);
        }
        std::string operator()(const B64InvalidLength& x) const {
            return fmt::format("Invalid input length: {}", x.length);
        }
        std::string operator()(const B64InvalidLastSymbol& x) const {
            return fmt::format("Invalid last symbol {}, offset {}.", x.byte, x.offset);
        }
        std::string operator()(const B64InvalidPadding&) const { return "Invalid padding"; }
    };
    return std::visit(Visitor{}, e);
}

B64Decoded b64_decode_padded(std::string_view text) {
    auto failed = [](B64Error e) { return B64Decoded{std::nullopt, e}; };
    // Data symbols first, then only "=" up to the end.
    std::size_t data_end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            data_end = i;
            break;
        }
        if (kTable[c] < 0) return failed(B64InvalidSymbol{i, c});
    }
    // Starts on the first "=", so a symbol after padding is reported where it stands: "TQ=x" gives
    // byte 120 at offset 3.
    for (std::size_t i = data_end; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') return failed(B64InvalidSymbol{i, c});
    }
    const std::string_view data = text.substr(0, data_end);
    const std::size_t pads = text.size() - data_end;
    // Tested before the padding, because no number of "=" can complete a lone symbol. The reported
    // length covers the whole text, padding included.
    if (data.size() % 4 == 1) return failed(B64InvalidLength{text.size()});
    // The outer remainder turns 4 into 0 for complete groups, empty text included; 2 leftover
    // symbols want 2 pads and 3 want 1.
    const std::size_t want_pads = (4 - data.size() % 4) % 4;
    if (pads != want_pads) return failed(B64InvalidPadding{});
    if (!last_symbol_ok(data)) {
        // Cannot wrap below zero: empty data has already passed last_symbol_ok.
        const std::size_t off = data.size() - 1;
        return failed(B64InvalidLastSymbol{off, static_cast<std::uint8_t>(data[off])});
    }
    return B64Decoded{decode_symbols(data), std::nullopt};
}

}  // namespace base
