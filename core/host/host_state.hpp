#pragma once
// The host main task's start record and working state, and the helpers that change the displayed
// password. Used by the host task and by the media sessions it runs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "core/host/host_events.hpp"
#include "hostcore/lib/password_gate.hpp"

namespace core::host {

// What the shell passes to run_host; copied into the task, read-only.
struct HostConfig {
    std::string server;                             // the signalling server address
    std::filesystem::path key_path;                 // host.key in the configuration folder
    std::optional<std::string> permanent_password;  // the stored unattended-access password
};

// The task's waits. The defaults are the program's; tests shorten them.
struct HostTimings {
    std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(3);
    // Restarted by every unrelated message or command while waiting for the viewer's confirmation.
    std::chrono::steady_clock::duration confirm_wait = std::chrono::seconds(8);
    // Fixed from the moment the question is asked.
    std::chrono::steady_clock::duration consent_deadline = std::chrono::seconds(30);
    // "now" for the password gate (expiry, back-off, lockouts).
    const base::Clock* clock = &base::system_clock();
};

// What the GUI is told the user has for answering (always 30, whatever the wait above).
inline constexpr std::uint64_t kConsentTimeoutSecs = 30;

// The working state, kept across reconnections; lent to each media session.
struct HostState {
    std::string password;  // the access password the GUI shows
    hostcore::PasswordGate gate;
    std::optional<std::string> claimed_by;  // the technician who claimed our support request
    const base::Clock* clock = &base::system_clock();  // the gate's "now"

    hostcore::Instant now() const { return clock->steady_now(); }
    // Whether the gate's password is set and permanent.
    bool password_is_permanent() const { return gate.password.has_value() && gate.permanent; }
};

// A state with the gate's parameters and a first one-time password (no event for it).
HostState make_host_state(const base::Clock& clock = base::system_clock());

// Posts the event (dropped silently when the GUI is gone), then asks for a repaint either way.
void send_host_event(const HostEventSender& events, HostEvent event);

// With a text: it becomes the permanent password (PasswordFixed true). Without: a new one-time
// password (Password, then PasswordFixed false).
void set_password(HostState& state, const std::optional<std::string>& text, const HostEventSender& events);

// A new one-time password (announced with Password), unless the current one is permanent.
void renew_password(HostState& state, const HostEventSender& events);

}  // namespace core::host
