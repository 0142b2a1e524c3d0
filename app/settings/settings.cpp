#include "base/utf8.hpp"
#include "app/settings/settings.hpp"

#include <cstdint>
#include <span>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/small_file.hpp"
#include "core/helpers.hpp"
#include "core/json/strict_json.hpp"
#include "platform/protect.hpp"

namespace app {
namespace {

namespace json = core::json;

constexpr std::size_t kMaxDepth = 127;
constexpr std::string_view kProtectedScheme = "dpapi";
constexpr std::string_view kPlainScheme = "plain";


std::optional<std::string> utf8_text(const std::vector<std::uint8_t>& bytes) {
    if (!base::valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Scheme and decoded bytes of a stored value; none when it has no ":" or the rest is not padded base64.
struct StoredSecret {
    std::string_view scheme;
    std::vector<std::uint8_t> bytes;
};
std::optional<StoredSecret> split_stored(std::string_view stored) {
    const auto colon = stored.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto decoded = base::b64_decode_padded(stored.substr(colon + 1));
    if (!decoded.bytes) return std::nullopt;
    return StoredSecret{stored.substr(0, colon), std::move(*decoded.bytes)};
}

std::optional<std::string> protect_text(std::string_view password, const std::filesystem::path& key_file) {
    auto blob = platform::protect(bytes_of(password), key_file);
    if (!blob) return std::nullopt;
    return std::string(kProtectedScheme) + ":" + base::b64_encode_padded(*blob);
}

// An older "plain:" value is protected before it is written again; a failed protection keeps it.
void protect_plain_value(Settings& settings, const std::filesystem::path& key_file) {
    if (!settings.unattended) return;
    const auto stored = split_stored(*settings.unattended);
    if (!stored || stored->scheme != kPlainScheme) return;
    const auto password = utf8_text(stored->bytes);
    if (!password) return;
    if (auto wrapped = protect_text(*password, key_file)) settings.unattended = std::move(*wrapped);
}

// The loaded defaults stand in for a file that did not read, and a save would replace it: what the
// user stored there (the permanent password among it) is moved aside first, never destroyed. A
// folder in the way is left: the save cannot replace it and fails by itself.
base::Status keep_unreadable_file(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();
    auto text = read_settings_text(file);
    if (text && (!*text || parse_settings(**text))) return base::ok();
    auto aside = base::move_aside_unreadable(file, base::system_clock().unix_seconds());
    if (!aside) {
        core::log_line("app", fmt::format("{} could not be read and could not be moved aside; the settings are not "
                                          "saved: {}", file.string(), aside.error().to_string()));
        return base::with_context(base::Status(std::unexpected(std::move(aside.error()))),
                                  "keep the unreadable settings file");
    }
    core::log_line("app", fmt::format("{} could not be read; it is kept as {}", file.string(), aside->string()));
    return base::ok();
}

}  // namespace

base::Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& file) {
    return base::read_small_file(file, kSettingsFileLimit);
}

std::filesystem::path settings_path() { return core::config_dir() / "config.json"; }

SettingsPlace default_settings_place() {
    const auto folder = core::config_dir();
    return SettingsPlace{folder / "config.json", platform::secret_key_path(folder)};
}

std::optional<Settings> parse_settings(std::string_view text) {
    auto root = json::parse(text, kMaxDepth);
    if (!root) return std::nullopt;
    auto fields = json::ObjectFields::pick(*root, {"server", "recent", "unattended"});
    if (!fields) return std::nullopt;
    Settings s;
    auto server = fields->optional_text("server");
    auto unattended = fields->optional_text("unattended");
    if (!server || !unattended) return std::nullopt;
    s.server = std::move(*server);
    s.unattended = std::move(*unattended);
    if (fields->get("recent")) {
        auto recent = fields->text_list("recent");
        if (!recent) return std::nullopt;
        s.recent = std::move(*recent);
    }
    return s;
}

std::string settings_text(const Settings& settings) {
    std::string out = "{";
    bool first = true;
    auto key = [&](std::string_view k) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        json::write_string(out, k);
        out += ": ";
    };
    if (settings.server) {
        key("server");
        json::write_string(out, *settings.server);
    }
    key("recent");
    if (settings.recent.empty()) {
        out += "[]";
    } else {
        out += "[";
        for (std::size_t i = 0; i < settings.recent.size(); ++i) {
            out += i == 0 ? "\n    " : ",\n    ";
            json::write_string(out, settings.recent[i]);
        }
        out += "\n  ]";
    }
    if (settings.unattended) {
        key("unattended");
        json::write_string(out, *settings.unattended);
    }
    out += "\n}";
    return out;
}

Settings Settings::load() { return load(settings_path()); }

Settings Settings::load(const std::filesystem::path& file) {
    auto text = read_settings_text(file);
    if (!text || !*text) return Settings{};
    return parse_settings(**text).value_or(Settings{});
}

base::Status Settings::save() { return save(default_settings_place()); }

base::Status Settings::save(const SettingsPlace& place) {
    if (auto kept = keep_unreadable_file(place.file); !kept) return kept;
    protect_plain_value(*this, place.key_file);
    return base::write_file_atomic(place.file, settings_text(*this), 0600);
}

bool wrap_secret(Settings& settings, const std::optional<std::string>& password) {
    return wrap_secret(settings, password, default_settings_place());
}

bool wrap_secret(Settings& settings, const std::optional<std::string>& password, const SettingsPlace& place) {
    const std::optional<std::string> before = settings.unattended;
    bool stored = true;
    if (!password) {
        settings.unattended.reset();
    } else if (auto wrapped = protect_text(*password, place.key_file)) {
        settings.unattended = std::move(*wrapped);
    } else {
        // Never kept readable, and an older password must not stay in force on disk either.
        settings.unattended.reset();
        stored = false;
    }
    // The requested state counts as stored only once the file holds it.
    const bool saved = settings.save(place).has_value();
    // A removal that did not reach the file has not happened: the file still holds the password
    // and opens the device with it after a restart, so the settings keep it too.
    if (!password && !saved) settings.unattended = before;
    return stored && saved;
}

std::optional<std::string> unwrap_secret(const Settings& settings) {
    return unwrap_secret(settings, default_settings_place().key_file);
}

std::optional<std::string> unwrap_secret(const Settings& settings, const std::filesystem::path& key_file) {
    if (!settings.unattended) return std::nullopt;
    const auto stored = split_stored(*settings.unattended);
    if (!stored) return std::nullopt;
    if (stored->scheme == kPlainScheme) return utf8_text(stored->bytes);
    if (stored->scheme == kProtectedScheme) {
        auto plain = platform::unprotect(stored->bytes, key_file);
        if (!plain) return std::nullopt;
        return utf8_text(*plain);
    }
    return std::nullopt;
}

}  // namespace app
