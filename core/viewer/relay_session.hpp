#pragma once
// The viewer's fallback transport: the whole session inside the signalling connection as sealed
// relay frames, with the host's video reassembled here and decoded on a thread of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/net/signal_client.hpp"
#include "core/record/video_shared.hpp"
#include "core/record/video_sink.hpp"
#include "core/viewer/viewer_config.hpp"
#include "core/viewer/viewer_wait.hpp"
#include "proto/relay/pake.hpp"
#include "proto/relay/relay_frame.hpp"

namespace core::viewer {

inline constexpr std::size_t kMaxRelayUnitBytes = 16'777'216;  // 16 MiB; exactly this is kept
inline constexpr std::size_t kRelayUnitQueue = 4;

// Complete access units on their way to the decode thread. The session never waits on it: a full
// queue refuses the unit. The decode thread blocks in pop().
class RelayUnitQueue {
public:
    explicit RelayUnitQueue(std::size_t capacity = kRelayUnitQueue) : capacity_(capacity) {}
    // False when the queue is full, closed, or its consumer has ended.
    bool try_push(std::vector<std::uint8_t> unit);
    // The next unit; none once the queue is closed and empty.
    std::optional<std::vector<std::uint8_t>> pop();
    // No more units; pop() drains what is left and then gives none.
    void close();
    // The consumer is gone; later pushes are refused.
    void consumer_ended();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> units_;
    std::size_t capacity_;
    bool closed_ = false;
    bool consumer_gone_ = false;
};

// Decodes units until the queue is closed and drained, then drops the sink.
void decode_thread(core::record::VideoSink sink, std::shared_ptr<RelayUnitQueue> units);

// Reassembly of the host's access units from VideoPart / VideoLast pieces.
struct RelayVideo {
    std::vector<std::uint8_t> buffer;
    bool dropping = false;            // the unit being received is discarded up to its last piece
    bool awaiting_key_frame = false;  // complete units without IDR are discarded
    std::size_t max_unit = kMaxRelayUnitBytes;
};

// Frames were lost before this one (any kind): the partly assembled unit can no longer be whole.
// True when there was a gap.
bool relay_note_gap(RelayVideo& video, std::uint64_t gap);

// One VideoPart or VideoLast piece whose gap has been noted. `offer` hands a complete unit to the
// decoder and says whether it was taken. True when a key frame should be requested.
bool relay_video_piece(RelayVideo& video, const proto::relay::RelayFrame& frame, bool gap,
                       std::atomic<std::uint64_t>& video_bytes,
                       const std::function<bool(std::vector<std::uint8_t>)>& offer);

// Runs the relay session up to its end. Acts only on RelayData and Bye of `session_id`.
boost::asio::awaitable<ViewerResult<ViewerEnd>> viewer_relay_session(
    std::string session_id, proto::relay::SessionKey key, core::net::SignalConnection& signal,
    const ViewerConfig& config, const ViewerEventSender& events, ViewerCommandReceiver& commands,
    std::shared_ptr<core::record::VideoShared> video, core::record::SharedFrameCallback on_frame,
    const ViewerOptions& options);

}  // namespace core::viewer
