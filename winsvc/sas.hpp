#pragma once
// The Ctrl+Alt+Del listener: waits on the named event that the host sets and asks the system for
// the secure attention sequence.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "winsvc/constants.hpp"

namespace winsvc {

class SasSender {
public:
    virtual ~SasSender() = default;
    // One Ctrl+Alt+Del, as a service (not a user application); the outcome is not observed.
    virtual void send_sas() = 0;
};

// Finds the system's sender; null when this system has none.
using SasSenderLoader = std::function<std::unique_ptr<SasSender>()>;

struct SasListenerOptions {
    std::string event_name{kSasEventName};
    std::filesystem::path log_path{std::string(kSasLogPath)};
    SasSenderLoader load_sender;
    // Only tests stop the listener: they set this and post the event once more.
    std::shared_ptr<std::atomic<bool>> stop;
};

// Appends the message and a line feed; the folder is not created; every failure is ignored.
void append_sas_log(const std::filesystem::path& log_path, std::string_view message);

// Returns only when the event or the sender cannot be had (or when a test stops it).
void sas_listener(const SasListenerOptions& options);
void sas_thread_main(SasListenerOptions options);

}  // namespace winsvc
