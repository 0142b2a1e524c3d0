/*
 * Parses the service configuration, builds the text of a new one, finds and restricts its folder,
 * and separately edits one value in the machine settings. An environment variable can move either
 * file. Errors are returned to the caller, except in secure_config_dir, which drops them.
 */
#include "winsvc/config.hpp"

#include <cstdlib>
#include <set>

#include "winsvc/constants.hpp"
#include "winsvc/files.hpp"
#include "winsvc/json.hpp"

namespace winsvc {
namespace {

// A variable that is set but empty counts as unset.
std::string env_nonempty(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
    return std::string(fallback);
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("invalid type: expected struct Config");
    Config cfg;
    bool have_cmdline = false;
    std::set<std::string> seen;
    for (const auto& m : doc->members) {
        // Checked before the key is looked at, so an unknown key given twice is an error too.
        if (!seen.insert(m.key).second) return fail("duplicate field `{}`", m.key);
        if (m.key == "cmdline") {
            if (!m.value.is_string()) return fail("invalid type for `cmdline`: expected a string");
            cfg.cmdline = m.value.text;
            have_cmdline = true;
        } else if (m.key == "env") {
            if (!m.value.is_object()) return fail("invalid type for `env`: expected a map");
            cfg.env.clear();
            for (const auto& e : m.value.members) {
                if (!e.value.is_string()) return fail("invalid type for `env` entry `{}`: expected a string", e.key);
                // Pairs keep the order of the file; a repeated name is not checked for here.
                cfg.env.emplace_back(e.key, e.value.text);
            }
        } else if (m.key == "adopt_rdp") {
            if (m.value.kind != JsonValue::Kind::Bool) return fail("invalid type for `adopt_rdp`: expected a boolean");
            cfg.adopt_rdp = m.value.boolean;
        }
    }
    // Only presence counts: an empty string is accepted.
    if (!have_cmdline) return fail("missing field `cmdline`");
    return cfg;
}

std::string sh_quote(std::string_view word) {
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

Result<std::string> config_written_form(const std::filesystem::path& app) {
    const std::string path = app.string();
    if (!valid_utf8(path)) return fail("{} is not valid UTF-8", path);
    // Quoted twice, for the shell first and then for JSON, since the command is a shell line
    // stored as a JSON string. For /opt/a the decoded value is '/opt/a' --service.
    return "{\n  \"adopt_rdp\": true,\n  \"cmdline\": " + json_quote(sh_quote(path) + " --service") + "\n}";
}

std::filesystem::path config_path() {
    return std::filesystem::path(env_nonempty("ProgramData", kProgramDataDefault)) / "Tavrune" / "service.json";
}

void secure_config_dir() {
    const auto dir = config_path().parent_path();
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    (void)restrict_to_root(dir);
}

// Reads the whole store, changes one value and writes everything back in one atomic replacement. A
// file that does not exist starts as an empty object.
Status set_sas_policy() {
    const std::filesystem::path path = env_nonempty("TAVRUNE_MACHINE_FILE", kMachineFileDefault);
    JsonValue store = json_object({});
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        auto text = read_file(path);
        if (!text) return std::unexpected(text.error());
        auto doc = parse_json(*text);
        // Never overwrite a store we cannot read: its other values would be lost.
        if (!doc || !doc->is_object()) return fail("machine settings {} are unreadable", path.string());
        store = std::move(*doc);
    }
    bool replaced = false;
    for (auto& m : store.members) {
        // Goes through all members, so a repeated key is changed in each place. The value is the
        // string "1", not a number.
        if (m.key == kSasPolicyValue) {
            m.value = json_string("1");
            replaced = true;
        }
    }
    if (!replaced) store.members.push_back(JsonMember{std::string(kSasPolicyValue), json_string("1")});
    // An error here is not checked; a missing folder then makes the write below fail.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    return write_file_atomic(path, json_write(store) + "\n", 0644);
}

}  // namespace winsvc
