#pragma once
// The host's data-channel loop on the WebRTC path: waits for the viewer's data channel, feeds
// every text it delivers into the session's message handling, answers pings at once, and writes
// the session's outgoing texts onto the channel, holding file data back while the channel's send
// buffer is full.
#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/capture/session_shared.hpp"
#include "core/host/host_events.hpp"
#include "core/host/session_extras.hpp"
#include "core/host/session_shared.hpp"
#include "core/input/input.hpp"

namespace core::host {

// File data waits while at least this much is buffered on the channel.
inline constexpr std::uint64_t kFileSendBufferLimit = 1'048'576;
// How often a full send buffer is looked at again.
inline constexpr std::chrono::milliseconds kBufferRecheck{20};

// The session's hold on its loop: dropping (or reset()) the sender aborts the loop at its next
// wait; the loop then drops everything it owns.
using LoopAbortSender = core::async::Sender<std::monostate>;
using LoopAbortReceiver = core::async::Receiver<std::monostate>;
inline std::pair<LoopAbortSender, LoopAbortReceiver> make_loop_abort() { return core::async::make_channel<std::monostate>(); }

// Everything the loop owns.
struct SessionLoopArgs {
    SessionExtras extras;
    std::unique_ptr<DataChannelSource> data_channels;
    SharedDataChannelSlot data_channel_slot;
    TextReceiver session_outbox;
    TextReceiver file_outbox;
    core::input::InputInjector injector;
    core::capture::SharedFlag key_frame_wanted;
    HostEventSender events;
    EndReasonSender loop_end_reason;
    LoopAbortReceiver abort;
};

// Ends on the viewer's bye (Bye "user_ended" on loop_end_reason), when the channel closes (Text
// "data channel closed"), when no channel ever comes (nothing sent), or when aborted (nothing sent).
boost::asio::awaitable<void> host_session_loop(SessionLoopArgs args);

}  // namespace core::host
