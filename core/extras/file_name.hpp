#pragma once
// Names of received files: what a peer announces is read as a Windows path and made safe to
// create in the received-files folder; and the numbered names used when a name is taken.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::extras {

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The announced name reduced to one safe file name (never empty, at most 120 characters).
std::string sanitize_file_name(std::string_view name);

// "{stem} ({n}){ext}", split at the last "." of `name` ("notes" -> "notes (2)").
std::string numbered_file_name(std::string_view name, unsigned n);

// The last component of a local path as text ("foo/" -> "foo"), or none for "/", "" and "..".
std::optional<std::string> last_path_component(const std::filesystem::path& path);

}  // namespace core::extras
