/*
 * Puts received packets into sequence order, builds H.264 access units from them and passes each
 * finished unit to a handler, which start() makes out of a video sink. push() queues a packet,
 * drain() releases it once its number is next, consume() adds its payload to the unit in progress,
 * and the marker bit completes that unit. Giving up on a missing number discards the unit in
 * progress, and units are then withheld until one carries an IDR picture.
 */
#include "core/net/track_reader.hpp"

#include <utility>

namespace core::net {

std::optional<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> b) {
    if (b.size() < 12 || (b[0] >> 6) != 2) return std::nullopt;
    // The low four bits count 4-byte CSRC entries: a first byte of 0x82 gives 12 + 8 = 20.
    std::size_t header = 12 + 4 * static_cast<std::size_t>(b[0] & 0x0F);
    if (header > b.size()) return std::nullopt;
    if (b[0] & 0x10) {
        if (header + 4 > b.size()) return std::nullopt;
        // The length counts 32-bit words after the extension's own four bytes, so a value of 2
        // adds 4 + 8 = 12.
        const std::size_t words = (static_cast<std::size_t>(b[header + 2]) << 8) | b[header + 3];
        header += 4 + 4 * words;
        if (header > b.size()) return std::nullopt;
    }
    std::size_t end = b.size();
    if (b[0] & 0x20) {
        const std::size_t pad = b[b.size() - 1];
        // The padding count includes its own byte, so zero is malformed, and a larger count than
        // the bytes after the header would cut into the header.
        if (pad == 0 || pad > end - header) return std::nullopt;
        end -= pad;
    }
    RtpPacket p;
    p.marker = (b[1] & 0x80) != 0;
    p.sequence = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(header), b.begin() + static_cast<std::ptrdiff_t>(end));
    return p;
}

base::Result<TrackReader> TrackReader::start(std::shared_ptr<record::VideoShared> shared,
                                             record::SharedFrameCallback on_frame, const base::Clock& clock) {
    auto sink = record::VideoSink::create(shared, std::move(on_frame), clock);
    if (!sink) return std::unexpected(std::move(sink.error()));
    // The handler owns the sink, so clearing handler_ in end() destroys it too.
    AccessUnitHandler handler = [s = std::move(*sink)](std::span<const std::uint8_t> au) mutable { s.push(au); };
    return TrackReader(std::move(shared), std::move(handler), clock);
}

TrackReader::TrackReader(std::shared_ptr<record::VideoShared> shared, AccessUnitHandler handler,
                         const base::Clock& clock)
    : shared_(std::move(shared)), handler_(std::move(handler)), clock_(&clock) {}

void TrackReader::push_bytes(std::span<const std::uint8_t> bytes) {
    if (auto p = parse_rtp_packet(bytes)) push(std::move(*p));
}

void TrackReader::push(RtpPacket packet) {
    if (!handler_) return;
    std::int64_t ext = packet.sequence;
    if (highest_seq_) {
        // The signed 16-bit difference picks the shorter way round the wrap: after 65535, packet 0
        // gives step 1 and becomes 65536; a late 65535 then gives -1 and lands on 65535 again.
        const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(packet.sequence - (*highest_seq_ & 0xFFFF)));
        ext = *highest_seq_ + step;
        if (ext > *highest_seq_) highest_seq_ = ext;
    } else {
        highest_seq_ = ext;
    }
    if (!next_seq_) {
        next_seq_ = ext;
    } else if (ext < *next_seq_) {
        return;  // late: consumed or skipped already
    }
    queue_.insert_or_assign(ext, std::move(packet));
    drain();
}

void TrackReader::drain() {
    while (!queue_.empty() && handler_) {
        auto first = queue_.begin();
        if (first->first == *next_seq_) {
            RtpPacket packet = std::move(first->second);
            queue_.erase(first);
            consume(packet);
            ++*next_seq_;
            gap_since_.reset();
            continue;
        }
        const auto now = clock_->steady_now();
        if (!gap_since_) gap_since_ = now;
        // Checked only when a packet is pushed, as no timer runs. With 10 due and 12 queued, a
        // push after more than 150 ms, or a 257th queued packet, moves on to 12; 10 and 11 are
        // late from then on.
        if (now - *gap_since_ > kReorderWait || queue_.size() > kMaxQueuedPackets) {
            next_seq_ = first->first;
            gap_since_.reset();
            reset_assembly();
            continue;
        }
        break;
    }
}

void TrackReader::consume(const RtpPacket& packet) {
    // The 12 stands for the fixed header; CSRCs, extension and padding are not counted.
    shared_->video_bytes.fetch_add(packet.payload.size() + 12);
    depacketize_h264(packet.payload, fragments_, access_unit_);
    // A fragment series that never ends would otherwise grow without bound; its NAL unit could not
    // fit an access unit anyway.
    if (access_unit_.size() > kMaxAccessUnitBytes || (fragments_ && fragments_->size() > kMaxAccessUnitBytes))
        reset_assembly();
    if (packet.marker) complete_access_unit();
}

void TrackReader::complete_access_unit() {
    std::vector<std::uint8_t> unit = std::exchange(access_unit_, {});
    // The first unit to end after a gap may lack its beginning, so it is dropped even if it holds
    // an IDR picture.
    if (gap_) {
        gap_ = false;
        waiting_for_idr_ = true;
        shared_->idr_wanted.store(true);
        return;
    }
    if (waiting_for_idr_ && !has_idr_nal(unit)) {
        shared_->idr_wanted.store(true);
        return;
    }
    waiting_for_idr_ = false;
    handler_(unit);
}

void TrackReader::reset_assembly() {
    access_unit_.clear();
    access_unit_.shrink_to_fit();
    fragments_.reset();
    gap_ = true;
}

void TrackReader::end() {
    queue_.clear();
    access_unit_ = {};
    fragments_.reset();
    handler_ = nullptr;
}

void run_track_reader(TrackSource& source, std::shared_ptr<record::VideoShared> shared,
                      record::SharedFrameCallback on_frame, const base::Clock& clock) {
    auto reader = TrackReader::start(std::move(shared), std::move(on_frame), clock);
    if (!reader) return;
    for (;;) {
        const bool more = std::visit(
            [&](auto&& item) {
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, RtpPacket>) {
                    reader->push(std::move(item));
                    return true;
                } else if constexpr (std::is_same_v<T, TrackNotice>) {
                    return true;
                } else {
                    // A new alternative in TrackItem fails to compile here until it has a branch
                    // of its own.
                    static_assert(std::is_same_v<T, TrackEnd>);
                    return false;
                }
            },
            source.next());
        if (!more) break;
    }
    reader->end();
}

}  // namespace core::net
