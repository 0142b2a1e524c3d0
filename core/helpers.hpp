#pragma once
// Helpers the whole desktop program shares: configuration folder, log file, elevation.
#include <filesystem>
#include <string_view>

#include "base/clock.hpp"

namespace core {

// The per-user configuration folder, created when missing; read afresh from the environment on
// every call (start-up may set TAVRUNE_CONFIG_DIR). Never fails: an unusable folder is still returned.
std::filesystem::path config_dir();

// Clears the group and other bits of the configuration folder, of the files in it and of its
// folders with their files (records, keys, pictures of remote screens are the owner's only); a
// folder or file made wider by an older version or by hand is narrowed. Symbolic links inside are
// left alone. An empty or "." path is the working folder, not the program's, and is not touched.
void narrow_config_folder(const std::filesystem::path& folder);

// Appends "{unix seconds} [{target}] {message}\n" to tavrune.log in config_dir(), the control
// characters of target and message written as \n, \r, \t, \xHH (and \u00HH for U+0080 to U+009F),
// so that every call is one line. A file past 512 KiB is deleted first. Every failure is
// swallowed: logging never disturbs the caller.
void log_line(std::string_view target, std::string_view message);
void log_line(std::string_view target, std::string_view message, const base::Clock& clock);

// Whether the process runs elevated.
bool is_elevated();

// Joins with one "/" unless `first` is empty or already ends in a separator.
std::filesystem::path join_path(const std::filesystem::path& first, std::string_view second);

}  // namespace core
