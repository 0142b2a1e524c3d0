/*
 * Carries the program from its command line to the window's loop. run_main first lets a one-shot
 * option run and end the process; otherwise it settles the brand, the configuration folder, the
 * desktop user and the single instance, in that order, and then opens the window. The steps talk
 * to each other partly through environment variables: TAVRUNE_CONFIG_DIR and TAVRUNE_SERVER are
 * set here for code that looks them up later. That is why they are set early, while the process
 * still has one thread.
 */
#include "base/utf8.hpp"
#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/instance.hpp"
#include "app/settings/settings.hpp"
#include "app/toolkit/native.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "base/small_file.hpp"
#include "core/account/account_client.hpp"
#include "core/helpers.hpp"
#include "platform/desktop_user.hpp"
#include "platform/machine_settings.hpp"
#include "platform/process.hpp"

#ifndef TAVRUNE_DEFAULT_PORTAL
#define TAVRUNE_DEFAULT_PORTAL "https://portal.tavrune.com"
#endif
#ifndef TAVRUNE_DEFAULT_SERVER
#define TAVRUNE_DEFAULT_SERVER "wss://signal.tavrune.com"
#endif

namespace app {
namespace {

constexpr std::string_view kTeamAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// A cached brand past this is not read: its trailer form holds at most 2 MiB of text.
constexpr std::size_t kBrandFileLimit = 4u << 20;

// The text with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    // The loop has no step of its own: next_utf8 must move i forward for a broken sequence too, or
    // the loop would not end.
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (auto cp = base::next_utf8(s, i)) {
            out.append(s.substr(start, i - start));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

bool has_arg(const std::vector<std::string>& args, std::string_view name) {
    for (const auto& a : args) {
        if (a == name) return true;
    }
    return false;
}

// Index of the first argument equal to `name`.
std::optional<std::size_t> find_arg(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) return i;
    }
    return std::nullopt;
}

std::string value_after(const std::vector<std::string>& args, std::size_t i) {
    return i + 1 < args.size() ? args[i + 1] : std::string();
}

int set_server(const std::vector<std::string>& args, std::size_t at) {
    const std::string value = value_after(args, at);
    if (!value.starts_with("wss://") && !value.starts_with("ws://")) return 2;
    std::vector<std::pair<std::string, std::string>> pairs{{"server", value}};
    // A --ca-file with nothing after it is passed over, and only the server is written.
    if (auto ca = find_arg(args, "--ca-file"); ca && *ca + 1 < args.size()) pairs.emplace_back("ca_file", args[*ca + 1]);
    for (const auto& [name, v] : pairs) {
        // Stops at the first value that cannot be written; the server comes before the certificate
        // file.
        if (!platform::write_machine_string(name, v)) return 1;
    }
    return 0;
}

int set_unattended(const std::vector<std::string>& args, std::size_t at) {
    // Has to come before Settings::load and wrap_secret below, which find config.json through the
    // configuration folder.
    if (has_arg(args, "--machine")) {
        if (auto root = base::env_var("SystemRoot")) {
            export_config_dir_env(std::filesystem::path(*root) / "System32" / "config" / "systemprofile" / "AppData" /
                                  "Roaming" / "TavruneRemote");
        }
    }
    const std::string value = value_after(args, at);
    // Counts characters, not bytes: "ğğğğ" is 8 bytes long but only 4 characters, so it is
    // refused. Text that is not UTF-8 has no count and is refused as well.
    const auto count = utf8_scalar_count(value);
    if (!count || *count < 8) return 2;
    // The permanent-password dialog refuses such a value and viewers trim what they type.
    if (trim_white_space(value).size() != value.size()) return 2;
    Settings settings = Settings::load();
    if (!wrap_secret(settings, value)) return 1;
    // Reads the file again instead of trusting the value in memory: 0 is returned only when the
    // stored form can be opened and gives back the same password.
    const auto back = unwrap_secret(Settings::load());
    return back && *back == value ? 0 : 1;
}

// Whom the copy acts for on the desktop when the service started it with root's rights.
std::shared_ptr<platform::DesktopUser> service_desktop_user() {
    constexpr std::string_view kNobody = "no user is signed in at this desktop";
    const auto profile = base::env_nonempty("TAVRUNE_USER_PROFILE");
    // No profile, an unknown owner and a helper that does not start all end in no_desktop_user.
    // The copy then acts for nobody, never for the desktop with root's rights.
    if (!profile) {
        core::log_line("app", fmt::format("{}: no program is shown there and no file is read for anyone", kNobody));
        return platform::no_desktop_user(std::string(kNobody));
    }
    auto who = platform::identity_of_profile(*profile);
    if (!who) {
        const std::string why = fmt::format("the desktop's user is not known ({})", who.error().to_string());
        core::log_line("app", why);
        return platform::no_desktop_user(why);
    }
    // When the profile's owner is the user this process already runs as, no second process is
    // needed.
    if (who->uid == ::geteuid()) return platform::this_process_user();
    auto helper = platform::start_desktop_helper(*who);
    if (!helper) {
        const std::string why = fmt::format("no helper runs as the desktop's user ({})", helper.error().to_string());
        core::log_line("app", why);
        return platform::no_desktop_user(why);
    }
    core::log_line("app", fmt::format("programs on the desktop run as uid {}{}", who->uid,
                                      who->name.empty() ? std::string() : " (" + who->name + ")"));
    return *helper;
}

}  // namespace

void settle_desktop_user(bool service) {
    // Set before the early return, so the platform's desktop messages reach the log in a user's
    // own copy too.
    platform::set_desktop_log([](std::string_view line) { core::log_line("app", line); });
    // A copy the user started is that user.
    if (!service || ::geteuid() != 0) return;
    // The helper is started while this argument is evaluated, so the line must stay ahead of the
    // drop: becoming another user needs the rights given up there.
    platform::set_desktop_user(service_desktop_user());
    // Starting the helper was the only use of these rights.
    if (auto dropped = platform::drop_identity_rights(); !dropped) {
        core::log_line("app", fmt::format("the rights to change identity stay: {}", dropped.error().to_string()));
    }
}

std::optional<std::size_t> utf8_scalar_count(std::string_view text) {
    std::size_t n = 0;
    // n grows by one for each decoded character while next_utf8 moves i by that character's length
    // in bytes.
    for (std::size_t i = 0; i < text.size(); ++n) {
        if (!base::next_utf8(text, i)) return std::nullopt;
    }
    return n;
}

ServiceMode service_mode(const std::vector<std::string>& args) { return {has_arg(args, "--service")}; }

// The final 1 replaces a value already present. A caller that wants to respect one, as run_main
// does, has to test for it first.
void export_config_dir_env(const std::filesystem::path& dir) { ::setenv("TAVRUNE_CONFIG_DIR", dir.c_str(), 1); }

std::optional<std::string> exe_team_code(std::string_view stem) {
    const std::string text_owned = lossy_utf8(stem);
    std::string_view text = trim_white_space(text_owned);
    // Strips the number a browser or file manager adds to a second copy. For "tavrune destek
    // K7M2QX9P (2)" the part inside is "2", all digits, so the text becomes "tavrune destek
    // K7M2QX9P". Other text inside the brackets leaves the stem whole. The search takes the first
    // opening bracket, so an earlier bracketed word also keeps the suffix in place.
    if (text.ends_with(')')) {
        const std::string_view before = text.substr(0, text.size() - 1);
        if (const auto open = before.find('('); open != std::string_view::npos) {
            const std::string_view inside = before.substr(open + 1);
            if (inside.find_first_not_of("0123456789") == std::string_view::npos) text = trim_white_space(before.substr(0, open));
        }
    }
    // The piece after the last separator is the candidate, here "K7M2QX9P". A stem without a
    // separator is tried whole, so a file named only by its code works.
    const auto cut = text.find_last_of("-_ ");
    const std::string_view piece = cut == std::string_view::npos ? text : text.substr(cut + 1);
    if (piece.size() != 8) return std::nullopt;
    for (const char c : piece) {
        if (kTeamAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    }
    return std::string(piece);
}

std::string executable_stem() {
    const auto exe = platform::executable_path();
    if (!exe) return {};
    return lossy_utf8(exe->stem().native());
}

Mode name_mode(std::string_view stem, const std::vector<std::string>& args) {
    std::string lower = lossy_utf8(stem);
    // Lowering A to Z is enough, as both words searched for are plain ASCII; other bytes stay as
    // they are.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool named = lower.find("destek") != std::string::npos || lower.find("quick") != std::string::npos;
    // Branded is never returned from here, because run_main looks for the appended brand before it
    // asks for the name's mode.
    return named || has_arg(args, "--quick") ? Mode::QuickSupport : Mode::Normal;
}

std::optional<int> run_one_shot_options(const std::vector<std::string>& args) {
    // When both options are given, only --set-server runs.
    if (auto at = find_arg(args, "--set-server")) return set_server(args, *at);
    if (auto at = find_arg(args, "--set-unattended")) return set_unattended(args, *at);
    return std::nullopt;
}

std::filesystem::path customer_config_dir() {
    std::filesystem::path base;
    if (auto a = base::env_var("APPDATA")) {
        base = *a;
    } else if (auto h = base::env_var("HOME")) {
        base = core::join_path(*h, ".config");
    } else {
        base = ".";
    }
    return core::join_path(base, "TavruneDestek");
}

std::string default_portal() { return TAVRUNE_DEFAULT_PORTAL; }
std::string default_server() { return TAVRUNE_DEFAULT_SERVER; }

std::string brand_portal() {
    std::optional<std::string> chosen = base::env_nonempty("TAVRUNE_PORTAL");
    if (!chosen) chosen = platform::read_machine_string("portal");
    if (chosen) {
        // A refused text goes straight to the default: a bad TAVRUNE_PORTAL does not fall back to
        // the machine value.
        if (auto ok = core::account::check_accounts_url(*chosen)) return *ok;
    }
    return default_portal();
}

brand::Brand fetch_team_brand(const std::string& portal, const std::string& team_code,
                              const std::filesystem::path& cache) {
    std::optional<nlohmann::json> reply;
    try {
        boost::asio::io_context ctx(1);
        auto done = boost::asio::co_spawn(ctx, core::account::fetch_brand(portal, team_code), boost::asio::use_future);
        // Runs the request on this thread and returns once it has finished, so done.get() does not
        // wait. An exception thrown in the coroutine comes out of get() and lands in the catch
        // below.
        ctx.run();
        if (auto r = done.get()) reply = std::move(*r);
    } catch (const std::exception&) {
        // No runtime, or the request broke: the cache below serves.
    }
    if (reply) {
        // Only a reply that parses as this team's brand is cached, so a broken one cannot replace
        // a good copy. The results of creating the folder and writing the file are ignored, since
        // the fetched brand is usable without a cache.
        if (auto b = brand::parse_brand(*reply, team_code)) {
            std::error_code ec;
            std::filesystem::create_directories(cache.parent_path(), ec);
            (void)base::write_file_atomic(cache, reply->dump(), 0600);
            return *b;
        }
    }
    // The first test covers a failed read, the second a missing file. The cached text is parsed
    // against the same team code as a fresh reply.
    if (auto text = base::read_small_file(cache, kBrandFileLimit); text && *text) {
        if (auto b = brand::parse_brand_text(**text, team_code)) return *b;
    }
    brand::Brand only_team;
    only_team.team = team_code;
    return only_team;
}

WindowSpec window_spec(const std::optional<brand::Brand>& brand) {
    // No brand means the normal program with its wide window. Quick support without a fetched
    // brand still carries an empty Brand, so it gets the narrow window and the plain "Tavrune
    // Destek" title.
    if (!brand) return {"Tavrune Remote", 1280, 760, 1060, 640};
    // The name is the brand's own text: a title bar shows a line of it, and the X server refuses a
    // property larger than its request limit.
    const std::string name = toolkit::cap_chars(brand->name, toolkit::kNameChars);
    const std::string title = name.empty() ? std::string("Tavrune Destek") : name + " - Tavrune Destek";
    return {title, 440, 640, 400, 560};
}

int run_main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // Comes first, so setting an option neither opens a window nor takes the instance's place.
    if (auto code = run_one_shot_options(args)) return *code;

    std::optional<brand::Brand> brand = brand::read_brand_trailer();
    const std::string stem = executable_stem();
    const bool quick = !brand && name_mode(stem, args) == Mode::QuickSupport;
    // An empty brand marks quick support for the code below, even when the name holds no team
    // code.
    if (quick) brand = brand::Brand{};
    if (brand) {
        // A folder chosen from outside wins. This must precede the core::config_dir() calls for
        // the brand cache and the instance place.
        if (!base::env_var("TAVRUNE_CONFIG_DIR")) export_config_dir_env(customer_config_dir());
        if (quick) {
            if (auto code = exe_team_code(stem)) {
                brand = fetch_team_brand(brand_portal(), *code, core::join_path(core::config_dir(), "brand.json"));
            }
        }
        // Only the main thread exists here (the fetch's runtime is gone), so the environment may change.
        if (!brand->server.empty() && !base::env_var("TAVRUNE_SERVER")) ::setenv("TAVRUNE_SERVER", brand->server.c_str(), 1);
    }

    const ServiceMode service = service_mode(args);
    // Placed before the window starts, because settle_desktop_user needs a process with a single
    // thread.
    settle_desktop_user(service.on);
    const InstancePlace place = instance_place(current_instance_key(), core::config_dir(), platform::executable_path());
    // Its lock stays held in this frame until the window's loop ends.
    InstanceStart instance = take_instance_port(place, service.on, core::is_elevated());
    // Having no instance to run here is a normal end, so the exit code is 0.
    if (!instance) return 0;

    const WindowSpec spec = window_spec(brand);
    toolkit::WindowOptions options;
    options.title = spec.title;
    options.app_name = spec.title;
    options.width = spec.width;
    options.height = spec.height;
    options.min_width = spec.min_width;
    options.min_height = spec.min_height;
    // Test mode: a pause after every frame makes the window as slow as a starved machine's, so
    // that each poll finds many events.
    if (base::env_var("TAVRUNE_UI_TEST")) {
        if (const auto pause = base::env_var("TAVRUNE_UI_TEST_FRAME_PAUSE_MS")) {
            // atoi gives 0 for text that is not a number, so such a value sets no pause; neither
            // does one above ten seconds.
            const int ms = std::atoi(pause->c_str());
            if (ms > 0 && ms <= 10'000) options.frame_pause = std::chrono::milliseconds(ms);
        }
    }
    // The creator is called once; what it hands over is moved out of this shared record.
    auto init = std::make_shared<AppInit>();
    // window_spec has already read the brand, so it can be moved away here. Only the listener
    // leaves `instance`, which stays alive in this frame.
    init->brand = std::move(brand);
    init->listener = std::move(instance.listener);
    init->service_mode = service.on;
    const auto status = toolkit::run_native(options, [init](toolkit::Gui& gui) -> std::unique_ptr<toolkit::Application> {
        return App::create(std::move(*init), gui);
    });
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().to_string().c_str());
        return 1;
    }
    return 0;
}

}  // namespace app
