#pragma once
// One connection request, from the gate's check to the host's own key confirmation.
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/host/host_events.hpp"
#include "core/host/host_state.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/device_key.hpp"
#include "proto/relay/pake.hpp"

namespace core::host {

// The request handling unwinds with this after Shutdown; the task then ends without reporting it.
struct ShutdownReq {
    static constexpr const char* kText = "shutdown requested";
    static constexpr const char* kDebugName = "ShutdownReq";
    friend bool operator==(const ShutdownReq&, const ShutdownReq&) = default;
};

// Nothing more to do for this request (refused, denied, withdrawn, timed out).
struct RequestOver {};
// The viewer is admitted: the media session follows.
struct RequestAdmitted {
    std::string session_id;
    std::string viewer_id;
    proto::relay::SessionKey session_key{};
};
using RequestError = std::variant<ShutdownReq, core::net::SignalError>;
using RequestOutcome = std::expected<std::variant<RequestOver, RequestAdmitted>, RequestError>;

// What a request works with; all borrowed from the task.
struct RequestContext {
    HostState& state;
    const HostEventSender& events;
    HostCommandReceiver& commands;
    core::net::SignalConnection& conn;
    const proto::relay::DeviceKey& key;
    const HostTimings& timings;
};

boost::asio::awaitable<RequestOutcome> handle_request(RequestContext ctx, core::net::server::IncomingRequest req);

}  // namespace core::host
