#pragma once
// Stand-in for the per-user data protection of the stored host password: libsodium secretbox under
// a 32-byte key file of the user ("tavrune-secret.key", mode 0600). The key file sits in the
// configuration folder's parent, so the normal and the customer folder of one user share it; a
// blob protected under one key file (one user account) does not open under another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace platform {

inline constexpr char kSecretKeyFileName[] = "tavrune-secret.key";
inline constexpr std::size_t kSecretKeySize = 32;

// The key file that serves a configuration folder: "tavrune-secret.key" in the folder's parent
// (~/.config/tavrune-secret.key for ~/.config/tavrune-remote).
std::filesystem::path secret_key_path(const std::filesystem::path& config_folder);

// Removes what a key write that was cut short (its process killed) left beside `key_file`: the
// temporaries ".{key name}.new.{pid}.{random}" of processes that no longer run. Those of a
// running process may still become the key and are left alone. Called at the program's start.
void remove_key_leftovers(const std::filesystem::path& key_file);

// Seals `plain` under the key in `key_file`, creating the key (O_EXCL, 0600) when it is missing;
// when another process creates it first, that key is used. The blob is nonce then sealed box.
// Fails when the key cannot be read or made, or is not exactly 32 bytes.
base::Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain,
                                                 const std::filesystem::path& key_file);

// Opens a blob made by `protect` with the same key file. Never creates a key: a missing, short or
// unreadable key, a short or altered blob give none.
std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob,
                                                    const std::filesystem::path& key_file);

}  // namespace platform
