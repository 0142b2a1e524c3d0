#pragma once
// The files of one service under the manager's root, shared by the manager and the dispatcher.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>
#include <sys/un.h>

#include "winsvc/error.hpp"
#include "winsvc/scm.hpp"

namespace winsvc::scmstore {

inline constexpr const char* kDefinitionFile = "definition.json";
inline constexpr const char* kStatusFile = "status.json";
inline constexpr const char* kControlSocket = "control.sock";
inline constexpr const char* kDeleteMarker = "delete-pending";

struct StatusRecord {
    ServiceState state = ServiceState::Stopped;
    pid_t pid = 0;
    std::uint64_t start_time = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
};

std::string state_name(ServiceState s);
Status write_status(const std::filesystem::path& service_dir, const StatusRecord& r);
std::optional<StatusRecord> read_status(const std::filesystem::path& service_dir);

// Removes a service marked for deletion once it no longer runs.
void remove_service_files(const std::filesystem::path& service_dir);

// The address of the control socket at `path`; ENAMETOOLONG when the path does not fit.
Result<sockaddr_un> control_address(const std::string& path);

}  // namespace winsvc::scmstore
