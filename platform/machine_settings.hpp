#pragma once
// Stand-in for the machine registry key SOFTWARE\Tavrune: a JSON object of string values in one
// file, default /etc/tavrune/machine.json, TAVRUNE_MACHINE_FILE naming another.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform {

std::filesystem::path machine_settings_path();

// The value's text when the store holds `name` as a string; nothing when the store, the value or a
// string form of it is missing (a value of another type reads as missing, like a non-text registry value).
std::optional<std::string> read_machine_string(std::string_view name);

// Sets one string value, keeping the others; creates the file and its folder when missing.
base::Status write_machine_string(std::string_view name, std::string_view value);

}  // namespace platform
