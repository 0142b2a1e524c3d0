#pragma once
// The objects one host media session shares with its capture thread: the quality settings,
// the stop and key-frame flags and the bounded queue of encoded access units.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/async/channel.hpp"

namespace core::capture {

// Bitrate (kbit/s), frame rate and monitor index of one session; written by the session's
// message handling, read by the capture thread at every iteration. No lock.
struct SessionSettings {
    std::atomic<std::uint32_t> kbps{2000};
    std::atomic<std::uint32_t> fps{30};
    std::atomic<std::uint32_t> monitor{0};
};

using SharedSettings = std::shared_ptr<SessionSettings>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedSettings make_session_settings() { return std::make_shared<SessionSettings>(); }
inline SharedFlag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// One encoded picture: every NAL unit of every layer with its start code. Never empty.
using VideoUnit = std::vector<std::uint8_t>;
using VideoUnitSender = core::async::Sender<VideoUnit>;
using VideoUnitReceiver = core::async::Receiver<VideoUnit>;

inline constexpr std::size_t kVideoUnitsCapacity = 8;

// `video_units`: the capture thread offers units with try_send and never waits.
inline std::pair<VideoUnitSender, VideoUnitReceiver> make_video_units() {
    return core::async::make_bounded_channel<VideoUnit>(kVideoUnitsCapacity);
}

}  // namespace core::capture
