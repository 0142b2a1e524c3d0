#pragma once
// Stand-in for the token-elevation query: elevated means running as root.
#include <optional>

namespace platform {

bool process_is_elevated();

// Tests answer for the OS (CI runs as root); nullopt restores the real query.
void set_elevation_override(std::optional<bool> answer);

}  // namespace platform
