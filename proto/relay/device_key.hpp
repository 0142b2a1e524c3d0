#pragma once
// Device IDs and the device's long-term Ed25519 key with its key file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/error.hpp"

namespace proto::relay {

// Nine ASCII digits, the first not "0". No trimming, no separators.
bool check_id(std::string_view text);

using Secret32 = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// A device's Ed25519 key: the 32-byte seed and its public key. The secret is wiped on destruction.
class DeviceKey {
public:
    DeviceKey(const DeviceKey& other);
    DeviceKey& operator=(const DeviceKey& other);
    ~DeviceKey();

    const Secret32& secret() const { return seed_; }
    const PublicKey& public_key() const { return public_; }
    // encode_key_b64 of the public key, as it travels in register / connect_request / ConnectAccepted.
    std::string public_key_b64() const;
    // Detached Ed25519 signature (RFC 8032) of `message`.
    Signature sign(std::span<const std::uint8_t> message) const;
    Signature sign(std::string_view message) const;

private:
    DeviceKey() = default;
    friend DeviceKey device_key_from_bytes(std::span<const std::uint8_t, 32> secret);

    Secret32 seed_{};
    PublicKey public_{};
    std::array<std::uint8_t, 64> expanded_{};  // libsodium's seed||public form used for signing
};

// Checks a detached Ed25519 signature made with DeviceKey::sign.
bool verify_signature(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

DeviceKey generate_device_key();
DeviceKey device_key_from_bytes(std::span<const std::uint8_t, 32> secret);

// What load_or_create_key found. `replaced`: a file existed but could not be read or did not hold a
// valid key, so a new key took its place. `stored`: the key now on disk is the returned one (false
// when a new key could not be written; it then lives for this run only).
struct LoadedKey {
    DeviceKey key;
    bool replaced = false;
    bool stored = true;
};

// A key file holds 43 characters and perhaps blanks around them; anything larger is no key file.
inline constexpr std::size_t kKeyFileLimit = 512;

// Loads the key file, or makes a new key and writes it (atomically, mode 0600). Never fails. Only a
// regular file of at most kKeyFileLimit bytes is read (a FIFO or a device never blocks the read);
// anything else counts as unreadable and is replaced.
LoadedKey load_or_create_key(const std::filesystem::path& path);

// Standard-alphabet base64 without padding (32 bytes give 43 characters).
std::string encode_key_b64(std::span<const std::uint8_t> bytes);
// Strict unpadded base64: "=" refused, only alphabet characters, no stray low bits.
base::Result<base::Bytes> decode_b64(std::string_view text);

}  // namespace proto::relay
