#pragma once
// The per-user settings file config.json: signalling server, recent device IDs and the stored
// permanent (unattended-access) host password, which is kept only in protected form.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace app {

// A config.json past this counts as unreadable; the file holds a few short texts.
inline constexpr std::size_t kSettingsFileLimit = 1u << 20;

// The bytes of a settings file: none when it is missing; a failure when it is not a regular file,
// is larger than kSettingsFileLimit or cannot be read (never blocking on a FIFO or a device).
base::Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file);

// config.json in the configuration folder.
std::filesystem::path settings_path();

// Where one settings value lives: its file and the data-protection key file of its user.
struct SettingsPlace {
    std::filesystem::path file;
    std::filesystem::path key_file;
};
// settings_path() and the key file beside the configuration folder.
SettingsPlace default_settings_place();

struct Settings {
    std::optional<std::string> server;
    std::vector<std::string> recent;      // newest first
    std::optional<std::string> unattended;  // "dpapi:<base64>" (or an older "plain:<base64>")

    // Reads config.json; any failure (missing, unreadable, invalid JSON, a wrong type, a key
    // twice, trailing text) gives the defaults as a whole.
    static Settings load();
    static Settings load(const std::filesystem::path& file);

    // Writes the pretty form whole (atomic replace, mode 0600). A file in the way that does not read
    // as settings (a folder excepted, which no save replaces) is first moved aside as
    // "config.json.unreadable-{secs}" and logged; when that fails nothing is written and the save
    // fails. A "plain:" password is protected
    // as "dpapi:" first, in memory too (left as it is when protection fails). Callers that do not
    // care about the result may ignore it: the in-memory value stays either way.
    base::Status save();
    base::Status save(const SettingsPlace& place);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings as config.json holds them; none when the text is not a valid settings file.
std::optional<Settings> parse_settings(std::string_view text);
// The pretty form: two-space indent, "server" (when present), "recent" ([] when empty),
// "unattended" (when present), no final line break.
std::string settings_text(const Settings& settings);

// Stores the password protected (or removes it with none) and saves. True only when the requested
// state was protected and written; on a protection failure the stored password is removed. A
// removal that cannot be written leaves the stored password in `settings` as the file holds it.
bool wrap_secret(Settings& settings, const std::optional<std::string>& password);
bool wrap_secret(Settings& settings, const std::optional<std::string>& password, const SettingsPlace& place);

// The stored password, or none (absent, unknown scheme, bad base64, not openable, not UTF-8).
std::optional<std::string> unwrap_secret(const Settings& settings);
std::optional<std::string> unwrap_secret(const Settings& settings, const std::filesystem::path& key_file);

}  // namespace app
