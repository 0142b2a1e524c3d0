#pragma once
// Turns the RTP packets of one inbound H.264 track into whole Annex-B access units, in order,
// and hands them to a video sink. Runs on the thread that delivers the packets (the media stack's
// streaming thread) and decodes inline there.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/net/h264_nal.hpp"
#include "core/record/video_sink.hpp"

namespace core::net {

// The fields of an RTP packet the reader looks at.
struct RtpPacket {
    std::uint16_t sequence = 0;
    bool marker = false;
    std::vector<std::uint8_t> payload;
};

// Parses an RTP packet as it travels (fixed header, CSRCs, header extension, padding).
// Anything that is not a version-2 RTP packet gives nothing.
std::optional<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> bytes);

// What a track source yields: a packet, some other notification of the track, or its end.
struct TrackNotice {};
struct TrackEnd {};
using TrackItem = std::variant<RtpPacket, TrackNotice, TrackEnd>;

// A pull-style source of track items; next() may block until the next item arrives.
class TrackSource {
public:
    virtual ~TrackSource() = default;
    virtual TrackItem next() = 0;
};

// Receives each finished access unit; the bytes are only valid during the call.
using AccessUnitHandler = std::move_only_function<void(std::span<const std::uint8_t>)>;

inline constexpr std::size_t kMaxAccessUnitBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kReorderWait{150};
inline constexpr std::size_t kMaxQueuedPackets = 256;

class TrackReader {
public:
    // A reader feeding its own VideoSink; fails when the sink cannot be created.
    static base::Result<TrackReader> start(std::shared_ptr<record::VideoShared> shared,
                                           record::SharedFrameCallback on_frame,
                                           const base::Clock& clock = base::system_clock());

    // A reader handing units to `handler` instead of a sink.
    TrackReader(std::shared_ptr<record::VideoShared> shared, AccessUnitHandler handler,
                const base::Clock& clock = base::system_clock());

    TrackReader(TrackReader&&) noexcept = default;
    TrackReader& operator=(TrackReader&&) noexcept = default;

    // One packet, in arrival order.
    void push(RtpPacket packet);
    // Raw packet bytes; what is not RTP is ignored.
    void push_bytes(std::span<const std::uint8_t> bytes);
    // The track ended: queued packets, the unit in progress and the sink are dropped; later
    // packets are ignored.
    void end();

    bool ended() const { return !handler_; }

private:
    void drain();
    void consume(const RtpPacket& packet);
    void reset_assembly();
    void complete_access_unit();

    std::shared_ptr<record::VideoShared> shared_;
    AccessUnitHandler handler_;
    const base::Clock* clock_;

    std::vector<std::uint8_t> access_unit_;
    FragmentBuffer fragments_;
    bool gap_ = false;
    bool waiting_for_idr_ = true;
    // Extended sequence numbers are 64-bit and signed, so a late packet from before a wrap near
    // the start lands below the first number instead of near 2^32.
    std::optional<std::int64_t> next_seq_;
    std::optional<std::int64_t> highest_seq_;
    std::map<std::int64_t, RtpPacket> queue_;
    std::optional<std::chrono::steady_clock::time_point> gap_since_;
};

// The reader's task over a pull-style source: starts the reader (ends at once, silently, when the
// sink cannot be created) and runs until the track ends.
void run_track_reader(TrackSource& source, std::shared_ptr<record::VideoShared> shared,
                      record::SharedFrameCallback on_frame, const base::Clock& clock = base::system_clock());

}  // namespace core::net
