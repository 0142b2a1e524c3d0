/*
 * Builds the application state and starts its background work. The constructor settles the
 * configuration folder, settings and server address first, because the account client, the updater
 * and the host task are all given that address. For the host it creates a pair of channels, keeps
 * the command sender and event receiver in App and hands the opposite ends to the task. Work is
 * launched through the Starters table, where an empty entry means that task is not started.
 */
#include "app/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "app/account/account_tasks.hpp"
#include "app/instance.hpp"
#include "app/startup.hpp"
#include "app/theme/theme.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "app/updater/updater.hpp"
#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/env.hpp"
#include "core/account/account_client.hpp"
#include "core/helpers.hpp"
#include "core/host/host_task.hpp"
#include "core/viewer/viewer_session.hpp"
#include "platform/machine_settings.hpp"
#include "platform/protect.hpp"

namespace app {
namespace {

// Ends the process at once, without unwinding, so no destructors run; meant for failures the
// program cannot start without.
[[noreturn]] void abort_with(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// config.json's "server" when the file reads, parses and the key holds a string; read on its own,
// apart from Settings, so a file Settings refuses as a whole can still name the server.
std::optional<std::string> config_server(const std::filesystem::path& file) {
    auto text = read_settings_text(file);
    // Both the outer result and the text inside it must be present before **text may be read.
    if (!text || !*text) return std::nullopt;
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line turns into none.
    const auto json = nlohmann::json::parse(**text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto it = json.find("server");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An environment value that is valid text (an empty value counts).
std::optional<std::string> env_text(const char* name) {
    auto v = base::env_var(name);
    // Text that fails the check is treated like an unset variable, so server_address_rule goes on
    // to its next source.
    if (v && !utf8_scalar_count(*v)) return std::nullopt;
    return v;
}

void start_listener_thread(InstanceListener listener, std::shared_ptr<std::atomic<bool>> flag,
                           core::async::Repaint repaint) {
    try {
        // Nobody joins the thread. It owns its arguments, and its share of the flag keeps that
        // alive even after App is gone.
        std::thread(single_instance_listener, std::move(listener), std::move(flag), std::move(repaint)).detach();
    } catch (const std::system_error&) {
        abort_with("the single-instance listener thread cannot be started");
    }
}

// No logo, one that cannot be decoded and a texture that cannot be made all give none, so a bad
// image does not stop the start.
std::optional<toolkit::Texture> brand_logo(toolkit::Gui& gui, const brand::Brand& brand) {
    if (brand.logo_png.empty()) return std::nullopt;
    const auto image = brand::decode_brand_logo(brand);
    if (!image) return std::nullopt;
    auto tex = gui.load_texture("brand-logo", static_cast<int>(image->width), static_cast<int>(image->height),
                                image->rgba, toolkit::TextureFilter::Linear);
    if (!tex) return std::nullopt;
    return std::move(*tex);
}

}  // namespace

ReceivedFile received_file(std::filesystem::path path, SteadyTime at) {
    ReceivedFile f;
    // The name is taken before path is moved from on the next line.
    f.name = path.filename().string();
    f.path = std::move(path);
    f.at = at;
    return f;
}

// Each coroutine is spawned detached, so nothing is returned to the caller; the tasks report
// through the channels or the status cell moved into them.
Starters default_starters() {
    Starters s;
    s.run_host = [](boost::asio::any_io_executor ex, core::host::HostConfig config, core::host::HostEventSender events,
                    core::host::HostCommandReceiver commands) {
        boost::asio::co_spawn(ex, core::host::run_host(std::move(config), std::move(events), std::move(commands)),
                              boost::asio::detached);
    };
    s.start_viewer_session = [](boost::asio::any_io_executor ex, ViewerTask task) {
        boost::asio::co_spawn(ex,
                              core::viewer::run_viewer(std::move(task.config), std::move(task.events),
                                                       std::move(task.commands), std::move(task.frame)),
                              boost::asio::detached);
    };
    s.restore_login_task = [](account_ui::AccountUi& ui) { account_ui::spawn_restore_login(ui); };
    s.run_update_check = [](boost::asio::any_io_executor ex, std::string server, core::update::SharedUpdateStatus cell) {
        boost::asio::co_spawn(ex, core::update::run_update_check(std::move(server), std::move(cell)),
                              boost::asio::detached);
    };
    return s;
}

// The first source that yields a value wins, and the test is for presence, not content: an empty
// "server" string in config.json ends the search too. With TAVRUNE_SERVER unset, SIGNAL "a" and
// config.json "b", the result is "a".
std::string server_address_rule(const std::filesystem::path& config_file) {
    if (auto v = env_text("TAVRUNE_SERVER")) return *v;
    if (auto v = env_text("SIGNAL")) return *v;
    if (auto v = config_server(config_file)) return *v;
    if (auto v = platform::read_machine_string("server")) return *v;
    return default_server();
}

// Shortens the texts in place, so the full ones are lost in the brand passed in.
void bound_shown_brand_texts(brand::Brand& brand) {
    brand.name = toolkit::cap_chars(brand.name, toolkit::kNameChars);
    brand.message = toolkit::cap_chars(brand.message, toolkit::kMessageChars);
    brand.privacy = toolkit::cap_chars(brand.privacy, toolkit::kLongTextChars);
}

Rgba8 accent_of(const brand::Brand& brand) {
    const auto c = brand::brand_accent(brand.color);
    return Rgba8{c.r, c.g, c.b, 255};
}

// App keeps only a pointer to the clock, which must therefore outlive it. The order of the steps
// below matters, since later ones use fields set by earlier ones.
App::App(AppInit init, toolkit::Gui& gui, const base::Clock& clock_, Starters starters_)
    : clock(&clock_), starters(std::move(starters_)) {
    // Fonts are in the toolkit's atlas already; the look needs a context (none in table tests).
    if (ImGui::GetCurrentContext() != nullptr) theme::apply_style();

    // The flag exists before the listener thread starts, because the thread and App share it.
    raise_flag = std::make_shared<std::atomic<bool>>(false);
    if (init.listener) start_listener_thread(std::move(*init.listener), raise_flag, gui.repaint());

    try {
        runtime = std::make_unique<core::async::Runtime>(2);
    } catch (const std::exception&) {
        // The runtime is dereferenced just below and carries the tasks, so there is no way to
        // continue without it.
        abort_with("the asynchronous runtime cannot be built");
    }
    const boost::asio::any_io_executor rt = runtime->context().get_executor();

    const std::filesystem::path folder = core::config_dir();
    // The folder is narrowed before the settings are loaded and before the session and key paths
    // in it are handed out.
    core::narrow_config_folder(folder);
    // A key write killed half-way left its temporary beside the key.
    platform::remove_key_leftovers(platform::secret_key_path(folder));
    settings = Settings::load();
    server_url = server_address_rule(settings_path());

    const core::async::Repaint repaint = gui.repaint();
    auto [account_tx, account_rx] = core::async::make_ui_channel<account_ui::AccountEvent>(repaint);
    account_ui.rt = rt;
    account_ui.tx = std::move(account_tx);
    account_ui.rx = std::move(account_rx);
    core::account::AccountClient::Options client_options;
    client_options.timeout = std::chrono::seconds(15);
    account_ui.client = std::make_shared<core::account::AccountClient>(server_url, core::join_path(folder, "session.json"),
                                                                        client_options);
    // The login restore receives account_ui itself, so its executor, both channel ends and the
    // client have to be in place by now.
    if (starters.restore_login_task) starters.restore_login_task(account_ui);

    // The status cell is made even when no update check starts, so update_status is set in every
    // mode.
    update_status = core::update::make_update_status();
    service_mode = init.service_mode;
    if (updater::should_start_updater(service_mode, platform::read_machine_string("updates")) &&
        starters.run_update_check) {
        starters.run_update_check(runtime->executor(), server_url, update_status);
    }

    auto [host_events, host_events_rx] = core::host::make_host_event_channel(repaint);
    auto [host_commands, host_commands_rx] = core::host::make_host_command_channel();
    core::host::HostConfig host_config;
    host_config.server = server_url;
    host_config.key_path = core::join_path(folder, "host.key");
    // Customer copies never offer the stored permanent password.
    if (!init.brand) host_config.permanent_password = unwrap_secret(settings);
    host_tx = std::move(host_commands);
    host_rx = std::move(host_events_rx);
    // Without a starter, the task's channel ends are still local here and are destroyed when the
    // constructor returns.
    if (starters.run_host) {
        starters.run_host(runtime->executor(), std::move(host_config), std::move(host_events), std::move(host_commands_rx));
    }

    if (init.brand) {
        CustomerUi c;
        // The accent and the logo are read from init.brand, so both come before the move that
        // empties it. The texts are cut afterwards, on the copy App keeps.
        c.accent = accent_of(*init.brand);
        c.logo = brand_logo(gui, *init.brand);
        c.brand = std::move(*init.brand);
        bound_shown_brand_texts(c.brand);
        customer = std::move(c);
    }

    history = load_history(folder, *clock);
    // The history, refresh and queue timers all count from construction, so none starts from the
    // clock's zero point.
    history_sync_at = now();
    audit = host_ui::load_audit_log(folder, *clock);
    refresh_at = now();
    queue_poll_at = now();
    minimise_pending = service_mode;
}

// Only this path adds the history writer. An App constructed directly has none, and its
// save_history writes the file on the calling thread.
std::unique_ptr<App> App::create(AppInit init, toolkit::Gui& gui, const base::Clock& clock, Starters starters) {
    auto app = std::make_unique<App>(std::move(init), gui, clock, std::move(starters));
    app->history_writer = std::make_unique<HistoryWriter>(history_path().parent_path());
    return app;
}

void App::save_history() {
    if (history_writer) {
        history_writer->write(history);
    } else {
        (void)write_history(history);
    }
}

// Fields are destroyed in reverse order of declaration: history_writer goes first, and the runtime
// only after the sessions, the host channel ends and account_ui. Moving fields in app.hpp changes
// this order.
App::~App() = default;

}  // namespace app
