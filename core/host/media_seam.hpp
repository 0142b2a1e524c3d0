#pragma once
// The seam between the host main task and the media session it runs for each admitted viewer.
// run_host awaits the session inside itself (one at a time) and lends it everything below for the
// duration of the call; while it runs, every signalling message and command is the session's.
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/host/host_events.hpp"
#include "core/host/host_state.hpp"
#include "core/input/input_hold.hpp"
#include "core/net/session_failure.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/pake.hpp"

namespace core::host {

// What a media session gets. The references stay valid until the session returns.
struct MediaSessionArgs {
    std::string session_id;
    std::string viewer_id;
    proto::relay::SessionKey session_key{};
    HostState& state;  // read the gate's permanent flag; the gate itself stays the task's
    const HostEventSender& events;
    HostCommandReceiver& commands;
    core::net::SignalSink& sink;
    core::net::SignalStream& stream;
    // Called with the error's text when a read of `stream` fails and the session goes on without
    // it: the host task then registers again beside the session. May be empty.
    std::function<void(std::string)> signalling_lost = {};
    // The viewer's input is held while the host's user answers the recording question; one for the
    // whole session, so that it survives the switch from WebRTC to the relay.
    core::input::SharedInputHold input_hold = std::make_shared<core::input::InputHold>();
};

// Success: the session is over. `shutdown_requested`: Shutdown came (or the command channel
// closed) during the session, so the host task must end.
struct MediaSessionDone {
    bool shutdown_requested = false;
};

// A failed session: a signalling error Closed makes the host reconnect.
using MediaSessionResult = std::expected<MediaSessionDone, core::net::SessionFailure>;
using MediaSession = std::function<boost::asio::awaitable<MediaSessionResult>(MediaSessionArgs)>;

// The session the program runs (the WebRTC media session with its relay fallback).
MediaSession default_media_session();

}  // namespace core::host
