/*
 * Installs or removes the service through a ServiceManager. Installing updates an existing service
 * or creates a new one, then sets description and policy; app mode also writes the configuration
 * first and starts the service last. The manager calls share one connection and one opened
 * service, so connect comes first, then open_service or create_service, then the rest.
 */
#include "winsvc/install.hpp"

#include <cerrno>

#include "winsvc/config.hpp"
#include "winsvc/constants.hpp"
#include "winsvc/files.hpp"

namespace winsvc {
namespace {

// Together with the pause below this bounds the wait for a stop: 50 queries, 200 ms apart, about
// 10 seconds.
constexpr int kStopQueries = 50;
constexpr auto kStopQueryPause = std::chrono::milliseconds(200);

// Closes the manager's handles on every way out.
struct CloseOnExit {
    ServiceManager& scm;
    ~CloseOnExit() { scm.close(); }
};

// Runs before the manager is contacted, so a missing application file or an unwritable folder ends
// the install with the registered service untouched.
Status write_app_config(const std::filesystem::path& exe) {
    const auto app = exe.parent_path() / std::string(kAppFileName);
    std::error_code ec;
    if (!std::filesystem::exists(app, ec)) return fail("{} not found", app.string());
    const auto path = config_path();
    if (!path.has_parent_path()) return fail("config dir");
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error(ec.value()));
    auto form = config_written_form(app);
    if (!form) return std::unexpected(form.error());
    return write_file_atomic(path, *form, 0600);
}

}  // namespace

Result<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error(ec.value()));
    return p;
}

Status install_service(bool app_mode, const InstallDeps& deps) {
    if (app_mode) {
        auto exe = deps.current_exe();
        if (!exe) return std::unexpected(exe.error());
        if (auto r = write_app_config(*exe); !r) return r;
    }
    // Comes after write_app_config, so the folder and file it has just created are already there.
    deps.secure_config_dir();

    // Set up before connect, so the handles are closed after a failed connect as well.
    const CloseOnExit closer{deps.scm};
    if (auto r = deps.scm.connect(true); !r) return r;
    auto exe = deps.current_exe();
    if (!exe) return std::unexpected(exe.error());
    auto image = image_path_for(*exe);
    if (!image) return std::unexpected(image.error());
    const ServiceDefinition def{std::string(kServiceName), std::string(kDisplayName), *image};

    // Any failure to open counts as not installed and leads to create_service.
    if (deps.scm.open_service(kServiceName)) {
        (void)deps.scm.control_stop();
        for (int i = 0; i < kStopQueries; ++i) {
            auto state = deps.scm.query_state();
            // A failed query ends the wait like a stopped service does. When the queries run out,
            // the new configuration is written all the same.
            if (!state || *state == ServiceState::Stopped) break;
            deps.sleep(kStopQueryPause);
        }
        if (auto r = deps.scm.change_config(def); !r) return r;
    } else {
        if (auto r = deps.scm.create_service(def); !r) return r;
    }
    if (auto r = deps.scm.set_description(kDescription); !r) return r;
    deps.set_sas_policy();
    if (app_mode) {
        if (auto r = deps.scm.start(); !r) return r;
    }
    deps.out << fmt::format("installed {}; config {}\n", kServiceName, config_path().string());
    return {};
}

// Unlike install, a service that cannot be opened is an error here. The stop request's result is
// ignored and deletion follows without waiting for the stop.
Status uninstall_service(ServiceManager& scm, std::ostream& out) {
    const CloseOnExit closer{scm};
    if (auto r = scm.connect(false); !r) return r;
    if (auto r = scm.open_service(kServiceName); !r) return r;
    (void)scm.control_stop();
    if (auto r = scm.delete_service(); !r) return r;
    out << fmt::format("removed {}\n", kServiceName);
    return {};
}

}  // namespace winsvc
