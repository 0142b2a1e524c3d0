#pragma once
// Start-up of the desktop program: the one-shot options, the mode (normal, quick support, branded),
// the customer copy's own configuration folder, the team's brand fetched by the code in the
// executable's name, the single-instance rule and the window.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/brand/brand.hpp"
#include "base/utf8.hpp"

namespace app {

// The number of Unicode scalar values of valid UTF-8 text; none when the bytes are not UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::string_view text);

// The text without Unicode white space at either end (a broken sequence stops the trim).
using base::trim_white_space;

// True when any argument equals "--service" (the service started this copy).
struct ServiceMode {
    bool on = false;
    friend bool operator==(const ServiceMode&, const ServiceMode&) = default;
};
ServiceMode service_mode(const std::vector<std::string>& args);

// Whom the copy acts for on the desktop. One the service started with root's rights acts for the
// owner of the profile it was handed (TAVRUNE_USER_PROFILE) through a helper started as that user,
// or for nobody when it was handed none (the lock screen); then it gives up the rights to change
// identity. A copy the user started acts as itself. Only while no other thread runs.
void settle_desktop_user(bool service);

// Makes TAVRUNE_CONFIG_DIR name `dir` for the rest of the process. Only while no other thread runs.
void export_config_dir_env(const std::filesystem::path& dir);

// The team code at the end of an executable's file stem ("Tavrune-Destek-K7M2QX9P",
// "tavrune destek K7M2QX9P (2)"); none when the last piece is not 8 symbols of the code alphabet.
std::optional<std::string> exe_team_code(std::string_view stem);

// The running executable's file stem, lossily converted; empty when the path is unreadable.
std::string executable_stem();

enum class Mode { Normal, QuickSupport, Branded };

// Normal, or quick support when the stem (lower-cased) holds "destek" or "quick" or an argument is
// "--quick". The appended brand is looked at by the caller first.
Mode name_mode(std::string_view stem, const std::vector<std::string>& args);

// The one-shot options. The exit code when one of them ran (0 done, 1 failed, 2 bad argument),
// none when the command line holds neither.
std::optional<int> run_one_shot_options(const std::vector<std::string>& args);

// The customer copy's folder: APPDATA, else HOME/.config, else ".", joined with "TavruneDestek".
std::filesystem::path customer_config_dir();

// The portal for brand fetches: TAVRUNE_PORTAL when not empty, else the machine value "portal";
// the built-in default when the chosen text is refused by check_accounts_url.
std::string brand_portal();

// The built-in addresses, settings of the build.
std::string default_portal();
std::string default_server();

// The team's brand: fetched from `portal` (written to `cache` on success), else read from `cache`,
// else a brand holding only the team code. Runs its own single-threaded runtime on this thread and
// destroys it before returning.
brand::Brand fetch_team_brand(const std::string& portal, const std::string& team_code,
                              const std::filesystem::path& cache);

// What the window is opened with.
struct WindowSpec {
    std::string title;
    float width = 0, height = 0;
    float min_width = 0, min_height = 0;
    friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};
WindowSpec window_spec(const std::optional<brand::Brand>& brand);

// The program: returns the process's exit code.
int run_main(int argc, char** argv);

}  // namespace app
