#pragma once
// The host session carried inside the signalling connection once the viewer has given up on
// WebRTC: every session text and the video travel as sealed relay frames in relay_data messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/capture/session_shared.hpp"
#include "core/host/media_seam.hpp"
#include "core/host/media_session.hpp"
#include "proto/relay/relay_frame.hpp"

namespace core::host {

// Video goes in pieces of at most this many bytes.
inline constexpr std::size_t kRelayVideoPiece = 32'768;
// Longer session texts do not go over the relay (file data is not held to this).
inline constexpr std::size_t kRelayMaxText = 30'720;

// One piece of an access unit: VideoPart while more follow, VideoLast for the last.
struct VideoPiece {
    proto::relay::RelayFrameKind kind = proto::relay::RelayFrameKind::VideoLast;
    std::span<const std::uint8_t> bytes;
};
// An empty unit gives no piece.
std::vector<VideoPiece> cut_video_pieces(std::span<const std::uint8_t> unit);

// The newest-unit-wins rule: what piled up is skipped, and after a skip only a unit with an IDR
// picture goes out (every unit held back asks for a key frame).
struct RelayVideoGate {
    bool awaiting_key_frame = false;
    std::uint64_t dropped = 0;

    // `unit` was just taken from `units`; gives the unit to send, or none.
    std::optional<core::capture::VideoUnit> admit(core::capture::VideoUnit unit, core::capture::VideoUnitReceiver& units,
                                                  std::atomic<bool>& key_frame_wanted);
};

// `receive` opens the viewer's frames (already past its Hello). Reports its own SessionStarted and
// SessionEnded; returns an error only when its Hello cannot be sent.
boost::asio::awaitable<MediaSessionResult> host_relay_session(proto::relay::RelayCipher receive, MediaSessionArgs& args,
                                                              bool unattended, const MediaOptions& options);

}  // namespace core::host
