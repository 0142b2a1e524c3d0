/*
 * Builds the host's start state and changes its access password, keeping the displayed copy in
 * step with the gate and announcing later changes to the GUI.
 */
#include "core/host/host_state.hpp"

#include <chrono>

namespace core::host {

HostState make_host_state(const base::Clock& clock) {
    HostState state;
    // Only the address is kept, so the clock must outlive the state; it is set before now() reads
    // it below.
    state.clock = &clock;
    auto& g = state.gate;
    g.ttl = std::chrono::seconds(600);
    g.peer_base = std::chrono::seconds(2);
    g.peer_max = std::chrono::seconds(900);
    g.global_base = std::chrono::seconds(2);
    g.length = 10;
    g.max_attempts = 5;
    state.password = g.generate_password(state.now());
    return state;
}

void send_host_event(const HostEventSender& events, HostEvent event) {
    // UiSender drops the value for a gone receiver and repaints in every case.
    events.send(std::move(event));
}

void set_password(HostState& state, const std::optional<std::string>& text, const HostEventSender& events) {
    if (text) {
        state.gate.set_permanent_password(*text, state.now());
        state.password = *text;
        send_host_event(events, event::PasswordFixed{true});
        return;
    }
    state.password = state.gate.generate_password(state.now());
    send_host_event(events, event::Password{state.password});
    send_host_event(events, event::PasswordFixed{false});
}

void renew_password(HostState& state, const HostEventSender& events) {
    // The host task calls this after each media session without looking at the kind of password,
    // so a permanent one is kept here.
    if (state.password_is_permanent()) return;
    state.password = state.gate.generate_password(state.now());
    send_host_event(events, event::Password{state.password});
}

}  // namespace core::host
