#include "platform/machine_settings.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/env.hpp"

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

std::optional<Json> load_store(const std::filesystem::path& path) {
    auto text = base::read_file(path);
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

}  // namespace

std::filesystem::path machine_settings_path() {
    if (auto p = base::env_nonempty("TAVRUNE_MACHINE_FILE")) return *p;
    return "/etc/tavrune/machine.json";
}

std::optional<std::string> read_machine_string(std::string_view name) {
    const auto store = load_store(machine_settings_path());
    if (!store) return std::nullopt;
    const auto it = store->find(std::string(name));
    if (it == store->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

base::Status write_machine_string(std::string_view name, std::string_view value) {
    const auto path = machine_settings_path();
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return base::fail("create {}: {}", path.parent_path().string(), ec.message());
    }
    if (std::filesystem::exists(path, ec) && !load_store(path)) {
        // Never overwrite a store we cannot read: its other values would be lost.
        return base::fail("machine settings {} are unreadable", path.string());
    }
    Json store = load_store(path).value_or(Json::object());
    store[std::string(name)] = std::string(value);
    std::string text;
    try {
        text = store.dump(2) + "\n";
    } catch (const Json::type_error&) {
        // The store holds text only: a name or value that is not UTF-8 (say from the command
        // line) is refused instead of ending the program.
        return base::fail("machine value is not valid UTF-8 text");
    }
    return base::with_context(base::write_file_atomic(path, text, 0644), "write machine settings");
}

}  // namespace platform
