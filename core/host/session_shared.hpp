#pragma once
// The objects one host media session shares between its parts (besides the capture pieces of
// core/capture): the outgoing text queues, the next file id, the loop's end reason, the slot that
// hands the data channel to the session's end, and the waits and command handling that the WebRTC
// and the relay session have in common.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/async/channel.hpp"
#include "core/extras/files.hpp"
#include "core/host/host_events.hpp"
#include "core/input/input_hold.hpp"
#include "core/net/signal_client.hpp"
#include "core/net/webrtc_peer.hpp"

namespace core::host {

// --- text queues towards the viewer ---

using TextSender = core::async::Sender<std::string>;
using TextReceiver = core::async::Receiver<std::string>;

inline constexpr std::size_t kFileOutboxCapacity = core::extras::kFileQueueCapacity;  // 16

// `session_outbox`: every session message for the viewer (unbounded).
inline std::pair<TextSender, TextReceiver> make_session_outbox() { return core::async::make_channel<std::string>(); }
// `file_outbox`: the texts of running file transfers (bounded, send_file waits for room).
inline std::pair<TextSender, TextReceiver> make_file_outbox() {
    return core::async::make_bounded_channel<std::string>(kFileOutboxCapacity);
}

// The next file id of a session: 1, 2, 3, ...
struct FileIds {
    std::uint32_t next = 1;
    std::uint32_t take() { return next++; }
};

// `loop_end_reason`: why the data-channel loop ended.
using EndReasonSender = core::async::Sender<SessionEndReason>;
using EndReasonReceiver = core::async::Receiver<SessionEndReason>;
inline std::pair<EndReasonSender, EndReasonReceiver> make_loop_end_reason() {
    return core::async::make_channel<SessionEndReason>();
}

// --- the data channel as the session uses it ---

// What the data-channel loop and the session's end need of the viewer's data channel.
class SessionDataChannel {
public:
    virtual ~SessionDataChannel() = default;
    // Bytes queued for sending; 0 when it cannot be read.
    virtual std::uint64_t buffered_amount() const = 0;
    // Open, Message..., Close; the stream ends (closed receiver) after Close.
    virtual core::async::Receiver<core::net::DataChannelEvent>& events() = 0;
    // Sends one text message; completes once it is queued.
    virtual boost::asio::awaitable<base::Status> send_text(std::string text) = 0;
};
using DataChannelPtr = std::shared_ptr<SessionDataChannel>;

// Gives the first data channel the viewer opens; nullptr when none will come any more.
class DataChannelSource {
public:
    virtual ~DataChannelSource() = default;
    virtual boost::asio::awaitable<DataChannelPtr> first() = 0;
};

// `data_channel_slot`: written once by the loop, read once by the session at its end.
class DataChannelSlot {
public:
    void store(DataChannelPtr channel) {
        std::lock_guard lock(m_);
        channel_ = std::move(channel);
    }
    DataChannelPtr get() const {
        std::lock_guard lock(m_);
        return channel_;
    }

private:
    mutable std::mutex m_;
    DataChannelPtr channel_;
};
using SharedDataChannelSlot = std::shared_ptr<DataChannelSlot>;

// --- what both streaming sessions do alike ---

// The callbacks of send_file that post FileProgress {name, sent, total} and, on failure, FileSent
// {"{name}: {error}", false}.
core::extras::FileSendEvents host_file_events(const HostEventSender& events);

// What a streaming session does after a command.
enum class CommandOutcome { Continue, End, Shutdown };

// The streaming phase's command table: chat, file, record consent and stop go out through the
// queues (a file through a send_file task spawned on `ex`); the record consent, the user's answer,
// also ends the input hold; EndSession ends, Shutdown ends and asks the host task to stop; the rest
// is dropped.
CommandOutcome handle_session_command(HostCommand command, const TextSender& outbox, const TextSender& file_outbox,
                                      FileIds& file_ids, const HostEventSender& events,
                                      const boost::asio::any_io_executor& ex, core::input::InputHold& input_hold);

// consent_decision deny "busy" for another viewer's request; a failure to send is ignored.
boost::asio::awaitable<void> refuse_busy(const core::net::SignalSink& sink, std::string session_id);

// The WebRTC session's watch over its peer connection. Failed, closed and the end of the state
// reports lose the connection at once; "disconnected" loses it once more than the limit has passed
// since the last such report without "connected" in between.
struct ConnectionWatch {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> disconnected_since;

    // A state report (none: the reports ended); false when the connection is lost.
    bool on_state(std::optional<core::net::PeerState> state, Clock::time_point now);
    // The tick's look; true when the connection is lost.
    bool lost_at(Clock::time_point now, Clock::duration limit) const;
};

// While connecting: a report that ends the attempt (failed, closed, or the end of the reports).
bool ends_connecting(std::optional<core::net::PeerState> state);

// The whole seconds since `start`.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace core::host
