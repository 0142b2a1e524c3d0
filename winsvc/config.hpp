#pragma once
// service.json: the command the service keeps running, extra environment, RDP adoption.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsvc/error.hpp"

namespace winsvc {

struct Config {
    std::string cmdline;
    std::vector<std::pair<std::string, std::string>> env;
    bool adopt_rdp = false;
};

// Strict: any top-level key given twice or a missing "cmdline" makes the file invalid; unknown
// keys are skipped.
Result<Config> parse_config(std::string_view text);

// Quotes a word for /bin/sh: single quotes, an embedded quote as '\''.
std::string sh_quote(std::string_view word);

// The file that "install --app" writes for the desktop program at `app`.
Result<std::string> config_written_form(const std::filesystem::path& app);

// ProgramData (when set and not empty, else /var/lib), "Tavrune", "service.json".
std::filesystem::path config_path();

// Creates the configuration folder and gives it and its entries to root only. Failures are ignored.
void secure_config_dir();

// Sets the policy value that lets the service generate Ctrl+Alt+Del in the machine settings file
// (TAVRUNE_MACHINE_FILE, else /etc/tavrune/machine.json), keeping its other values.
Status set_sas_policy();

}  // namespace winsvc
