/*
 * Turns a 32-byte secret into an Ed25519 signing key, signs and checks messages with it, and keeps
 * it in a file as unpadded base64 text. Loading reads the file, trims surrounding white space,
 * decodes the text and rebuilds the key pair from the seed; when any of that yields no key, a
 * random one is made and written in its place. Generated and loaded keys both pass through
 * device_key_from_bytes, so the pair is derived in one place. Temporary buffers that held a usable
 * secret are zeroed after use.
 */
#include "proto/relay/device_key.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <system_error>

#include <sodium.h>

#include "base/atomic_file.hpp"
#include "base/small_file.hpp"
#include "proto/relay/sodium.hpp"

namespace proto::relay {
namespace {

// Unicode White_Space code points; the key text itself is ASCII.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the UTF-8 sequence at the start of `s`; 0 length when it is not a well-formed one.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
    if (s.empty()) return {0, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || s.size() < n) return {0, 0};
    // The lead byte gives its low bits and each continuation byte six more: E2 80 83 starts as 2,
    // becomes 0x80, then 0x2003, an em space.
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, n};
}

std::string_view trim(std::string_view s) {
    while (true) {
        const auto [c, n] = decode_utf8(s);
        if (n == 0 || !is_white_space(c)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto [c, n] = decode_utf8(s.substr(start));
        // The sequence must end exactly at the end of the text; a stray byte decodes to length 0
        // and stops the trimming.
        if (n != s.size() - start || !is_white_space(c)) break;
        s.remove_suffix(n);
    }
    return s;
}

// The key held by the file, if it holds exactly one valid key text.
std::optional<DeviceKey> key_from_text(std::string_view text) {
    // Base64 is ASCII, so a strict decode also refuses anything that is not valid UTF-8.
    auto bytes = decode_b64(trim(text));
    // The fixed-size span below requires exactly 32 bytes, which is 43 characters of unpadded
    // base64.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    auto key = device_key_from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

}  // namespace

// Accepts 100000000 to 999999999: nine ASCII digits, no leading zero.
bool check_id(std::string_view text) {
    if (text.size() != 9 || text.front() == '0') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DeviceKey::DeviceKey(const DeviceKey& other) = default;
DeviceKey& DeviceKey::operator=(const DeviceKey& other) = default;

// Every copy holds its own secret, so each wipes its own on destruction.
DeviceKey::~DeviceKey() {
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(expanded_.data(), expanded_.size());
}

std::string DeviceKey::public_key_b64() const { return encode_key_b64(public_); }

Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
    Signature sig{};
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
    return sig;
}

Signature DeviceKey::sign(std::string_view message) const {
    return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

bool verify_signature(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    ensure_sodium();
    // libsodium takes the signature as a bare pointer and reads 64 bytes, so the length has to be
    // checked first.
    if (signature.size() != crypto_sign_ed25519_BYTES) return false;
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               public_key.data()) == 0;
}

DeviceKey generate_device_key() {
    ensure_sodium();
    Secret32 seed{};
    randombytes_buf(seed.data(), seed.size());
    auto key = device_key_from_bytes(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

DeviceKey device_key_from_bytes(std::span<const std::uint8_t, 32> secret) {
    ensure_sodium();
    DeviceKey key;
    std::copy(secret.begin(), secret.end(), key.seed_.begin());
    // The seed alone determines both halves of the pair, which is why only the seed needs storing.
    crypto_sign_ed25519_seed_keypair(key.public_.data(), key.expanded_.data(), key.seed_.data());
    return key;
}

LoadedKey load_or_create_key(const std::filesystem::path& path) {
    std::error_code ec;
    // Taken before the write below creates the file. symlink_status does not follow links, so a
    // dangling link counts as existing.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (auto text = base::read_small_file(path, kKeyFileLimit); text && *text) {
        auto key = key_from_text(**text);
        sodium_memzero((*text)->data(), (*text)->size());
        if (key) return LoadedKey{*key, false, true};
    }
    LoadedKey out{generate_device_key(), existed, false};
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::string text = encode_key_b64(out.key.secret());
    // Mode 0600 keeps the secret to the file's owner. When the write fails the new key is still
    // returned, with `stored` false.
    out.stored = base::write_file_atomic(path, text, 0600).has_value();
    sodium_memzero(text.data(), text.size());
    return out;
}

std::string encode_key_b64(std::span<const std::uint8_t> bytes) { return base::b64_encode_unpadded(bytes); }

base::Result<base::Bytes> decode_b64(std::string_view text) {
    auto bytes = base::b64_decode_unpadded(text);
    if (!bytes) return base::fail("not base64 without padding");
    return std::move(*bytes);
}

}  // namespace proto::relay
