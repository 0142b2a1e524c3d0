#pragma once
// The service side of the manager: the dispatcher on the process's main thread, the handler
// registration and the status reports of the service thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "winsvc/error.hpp"
#include "winsvc/scm.hpp"

namespace winsvc {

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kControlPreshutdown = 15;

inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

struct ServiceStatusReport {
    ServiceState state = ServiceState::Stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
};

using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, void* event_data)>;

class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    virtual Status register_handler(std::string_view name, ControlHandler handler) = 0;
    virtual Status set_status(const ServiceStatusReport& report) = 0;
};

using ServiceMain = std::function<void(std::vector<std::string> args, ServiceHost& host)>;

// Runs `main` on a thread of its own and serves controls on the calling thread until `main`
// returns. Fails at once when the process was not started by the service manager.
Status start_service_dispatcher(std::string_view name, const ServiceMain& main);

}  // namespace winsvc
