#pragma once
// The host main task: keeps this PC registered with the signalling server, answers connection
// requests (password gate, SPAKE2, key confirmation, the user's consent), runs one media session at
// a time for an admitted viewer, and serves the GUI's password, claim-code and support commands.
// It reconnects after every failure of the connection and ends only on Shutdown (or when the GUI's
// command sender is gone).
#include <boost/asio/awaitable.hpp>

#include "core/host/host_events.hpp"
#include "core/host/host_state.hpp"
#include "core/host/media_seam.hpp"

namespace core::host {

// What the program leaves at its defaults and tests replace.
struct HostRunOptions {
    HostTimings timings;
    MediaSession media_session = default_media_session();
};

// Spawn once on the multi-threaded runtime; finishes after Shutdown without a further event.
boost::asio::awaitable<void> run_host(HostConfig config, HostEventSender events, HostCommandReceiver commands,
                                      HostRunOptions options = {});

}  // namespace core::host
