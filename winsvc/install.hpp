/*
 * Declares the two commands and what they depend on. Clock, executable path and system changes
 * come in as functions, so install_service can run against substitutes.
 */
#pragma once
// The commands "install" and "uninstall".
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>

#include "winsvc/error.hpp"
#include "winsvc/scm.hpp"

namespace winsvc {

// Holds references, so the manager and the stream must outlive it.
struct InstallDeps {
    ServiceManager& scm;
    std::function<Result<std::filesystem::path>()> current_exe;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> secure_config_dir;
    std::function<void()> set_sas_policy;
    std::ostream& out;
};

// The running executable's full path (/proc/self/exe).
Result<std::filesystem::path> current_exe_path();

// app_mode also writes the configuration and starts the service.
Status install_service(bool app_mode, const InstallDeps& deps);
Status uninstall_service(ServiceManager& scm, std::ostream& out);

}  // namespace winsvc
