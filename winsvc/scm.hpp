#pragma once
// The service manager as the installer sees it, and its Linux form: service definitions and
// status under a root folder, a control socket per running service.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winsvc/error.hpp"

namespace winsvc {

enum class ServiceState { Stopped, StartPending, StopPending, Running };

// Own process, automatic start, normal error control, LocalSystem: fixed for our one service.
struct ServiceDefinition {
    std::string name;
    std::string display_name;
    std::string image_path;  // program (quoted when it holds blanks) and its arguments
};

// One manager connection holding at most one open service; every error is already shaped as
// "IO error in winapi call" with the system error.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual Status connect(bool create_access) = 0;
    virtual Status open_service(std::string_view name) = 0;
    virtual Status create_service(const ServiceDefinition& def) = 0;
    virtual Status change_config(const ServiceDefinition& def) = 0;
    virtual Status set_description(std::string_view text) = 0;
    virtual Status control_stop() = 0;
    virtual Result<ServiceState> query_state() = 0;
    virtual Status start() = 0;
    virtual Status delete_service() = 0;
    // Closes the service and manager handles.
    virtual void close() = 0;
};

// TAVRUNE_SCM_ROOT when set and not empty, else the built-in folder.
std::filesystem::path scm_root();
std::unique_ptr<ServiceManager> make_file_service_manager(std::filesystem::path root);

// "<exe> run", the path in double quotes when it holds blanks. Fails for a path holding a double
// quote or a control character, which the command line could not carry unambiguously.
Result<std::string> image_path_for(const std::filesystem::path& exe);
// The arguments of an image path: a leading double-quoted program, then blank-separated words.
std::vector<std::string> split_image_path(std::string_view image);

}  // namespace winsvc
