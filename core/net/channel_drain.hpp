#pragma once
// Closing a peer connection drops what its data channels still hold, so a last message (a bye)
// would often never arrive and the other side would see the connection lost instead.
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace core::net {

// Bounds of the wait: polls every 10 ms while `buffered` reads more than 0, at most 25 times,
// then leaves the transport kDrainGrace to put the last bytes on the wire.
inline constexpr std::chrono::milliseconds kDrainPoll{10};
inline constexpr int kDrainPolls = 25;
inline constexpr std::chrono::milliseconds kDrainGrace{50};

boost::asio::awaitable<void> let_channel_drain(std::function<std::uint64_t()> buffered);

}  // namespace core::net
