#pragma once
// Sends one sealed relay frame through the signalling connection.
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/net/signal_client.hpp"
#include "proto/relay/relay_frame.hpp"

namespace core::relay {

// Seals kind and payload with `cipher` (its next_seq moves on) and sends them as relay_data.
// A failed send still uses up the sequence number: the peer then sees a gap.
boost::asio::awaitable<core::net::SignalResult<void>> send_relay_frame(const core::net::SignalSink& sink,
                                                                       proto::relay::RelayCipher& cipher,
                                                                       std::string session_id,
                                                                       proto::relay::RelayFrameKind kind,
                                                                       std::span<const std::uint8_t> payload);

}  // namespace core::relay
