// Encoded video packetised into RTP, shuffled and fed to a reader with a real video sink.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/net/track_reader.hpp"
#include "core/record/recorder.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"

namespace core::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 6184 mode 1 as a sender would do it: parameter sets in one STAP-A, large NAL units in FU-A
// fragments of at most `mtu` payload bytes, the rest as single NAL units; marker on the last.
std::vector<RtpPacket> packetize(const Bytes& au, std::uint16_t& seq, std::size_t mtu = 300) {
    // The caller's `seq` runs on from unit to unit. With the default `mtu` of 300, a 700-byte NAL
    // unit leaves as three FU-A payloads and one of 300 bytes or less as it is.
    std::vector<Bytes> payloads;
    Bytes stap;
    for (const auto& nal : record::split_nal_units(au)) {
        const Bytes n(nal.bytes.begin(), nal.bytes.end());
        if (nal.type() == 7 || nal.type() == 8) {
            // The aggregate's header takes its NRI bits from the first parameter set: 0x67 gives
            // 0x60 | 24 = 0x78.
            if (stap.empty()) stap.push_back(static_cast<std::uint8_t>((n[0] & 0x60) | 24));
            // Each NAL unit in a STAP-A is preceded by its size in two bytes, high byte first.
            stap.push_back(static_cast<std::uint8_t>(n.size() >> 8));
            stap.push_back(static_cast<std::uint8_t>(n.size()));
            stap.insert(stap.end(), n.begin(), n.end());
            continue;
        }
        // Parameter sets must go out before the slice that needs them. The exchange leaves `stap`
        // empty, so later sets in the same unit open a new aggregate.
        if (!stap.empty()) payloads.push_back(std::exchange(stap, {}));
        if (n.size() <= mtu) {
            payloads.push_back(n);
            continue;
        }
        // Starts at 1 because the NAL header byte is not sent as data: its bits travel in the two
        // bytes in front of each fragment. Those two count against `mtu`, so 700 bytes split as
        // 298 + 298 + 103.
        for (std::size_t at = 1; at < n.size(); at += mtu - 2) {
            const std::size_t len = std::min(mtu - 2, n.size() - at);
            // The indicator keeps the top three bits of the NAL header, and the second byte holds
            // start (0x80), end (0x40) and the type. For 0x65 that gives 0x7C, then 0x85, 0x05 and
            // 0x45 for first, middle and last.
            Bytes fu = {static_cast<std::uint8_t>((n[0] & 0xE0) | 28),
                        static_cast<std::uint8_t>((at == 1 ? 0x80 : 0) | (at + len == n.size() ? 0x40 : 0) | (n[0] & 0x1F))};
            fu.insert(fu.end(), n.begin() + long(at), n.begin() + long(at + len));
            payloads.push_back(std::move(fu));
        }
    }
    // Parameter sets with no other NAL unit behind them still have to be sent.
    if (!stap.empty()) payloads.push_back(std::move(stap));
    std::vector<RtpPacket> out;
    for (std::size_t i = 0; i < payloads.size(); ++i) out.push_back({seq++, i + 1 == payloads.size(), payloads[i]});
    return out;
}

// Held by shared_ptr, so the callback and the test look at the same list.
struct Frames {
    std::vector<record::RgbaFrame> got;
};

TEST(TrackReaderEndToEnd, ShuffledDuplicatedPacketsDecodeToEveryPicture) {
    auto shared = std::make_shared<record::VideoShared>();
    auto frames = std::make_shared<Frames>();
    auto reader = TrackReader::start(shared, std::make_shared<const record::FrameCallback>([frames](record::RgbaFrame f) {
                                         frames->got.push_back(std::move(f));
                                     }))
                      .value();
    testsupport::H264TestEncoder enc(160, 96, 4'000'000, 10);
    std::uint16_t seq = 65500;  // crosses the wrap
    std::vector<RtpPacket> all;
    // Odd pictures are plain white and even ones patterned, which lets the check on picture 1
    // below notice a wrong order as well as wrong pixels.
    for (int i = 0; i < 8; ++i) {
        const Bytes au = enc.encode(i % 2 ? testsupport::flat_picture(160, 96, testsupport::kWhite)
                                          : testsupport::pattern_picture(160, 96, i));
        auto pk = packetize(au, seq);
        all.insert(all.end(), pk.begin(), pk.end());
    }
    // The low five bits of a payload's first byte are its type, for single NAL units, aggregates
    // and fragments alike.
    auto count_type = [&](int type) {
        return std::count_if(all.begin(), all.end(), [&](const RtpPacket& p) { return (p.payload[0] & 0x1F) == type; });
    };
    ASSERT_GT(count_type(28), 10);  // FU-A fragments
    ASSERT_GE(count_type(24), 1);   // parameter sets of the key frames
    // Swap neighbours pairwise after the first packet (which fixes where the track starts) and
    // repeat every fifth packet.
    std::vector<RtpPacket> wire = {all[0]};
    // `i` takes odd values, so the order is 0, 2, 1, 4, 3, 6, 5, 5, 8, 7 and the repeats fall on
    // 5, 15, 25. With an even number of packets the last one has no neighbour and goes alone.
    for (std::size_t i = 1; i < all.size(); i += 2) {
        if (i + 1 < all.size()) wire.push_back(all[i + 1]);
        wire.push_back(all[i]);
        if (i % 5 == 0) wire.push_back(all[i]);
    }
    // Each packet is written out as raw RTP, so header parsing is exercised too: version 2, marker
    // above payload type 102, the sequence number high byte first, timestamp 0 and SSRC 1.
    for (auto& p : wire) reader.push_bytes([&] {
        Bytes raw = {0x80, static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | 102), static_cast<std::uint8_t>(p.sequence >> 8),
                     static_cast<std::uint8_t>(p.sequence), 0, 0, 0, 0, 0, 0, 0, 1};
        raw.insert(raw.end(), p.payload.begin(), p.payload.end());
        return raw;
    }());
    EXPECT_EQ(shared->frames_decoded.load(), 8u);
    ASSERT_EQ(frames->got.size(), 8u);
    for (const auto& f : frames->got) {
        EXPECT_EQ(f.width, 160u);
        EXPECT_EQ(f.height, 96u);
    }
    const auto& white = frames->got[1].pixels;
    EXPECT_TRUE(std::all_of(white.begin(), white.end(), [](std::uint8_t b) { return b == 255; }));
    // A swap that is soon filled in must not count as a loss and ask for a key frame.
    EXPECT_FALSE(shared->idr_wanted.load());
    std::uint64_t bytes = 0;
    // Summed over `all`, not `wire`: repeated packets must not be counted. The 12 is the fixed RTP
    // header.
    for (const auto& p : all) bytes += p.payload.size() + 12;
    EXPECT_EQ(shared->video_bytes.load(), bytes);
}

// Packets, with nullopt for some other notification of the track; then the end.
class QueueSource : public TrackSource {
public:
    std::vector<std::optional<RtpPacket>> items;
    // Index at which the track ends. Items may lie beyond it, to show that they are not read.
    std::size_t end_at = 0;
    std::size_t read = 0;
    // At the end `read` stays where it is, so its final value tells how many items were taken.
    TrackItem next() override {
        if (read >= end_at) return TrackEnd{};
        const auto& item = items[read++];
        if (!item) return TrackNotice{};
        return *item;
    }
};

TEST(TrackReaderEndToEnd, TaskRunsUntilTheTrackEndsAndIgnoresOtherItems) {
    auto shared = std::make_shared<record::VideoShared>();
    testsupport::H264TestEncoder enc(32, 32);
    std::uint16_t seq = 1;
    QueueSource source;
    for (int i = 0; i < 3; ++i) {
        source.items.emplace_back(std::nullopt);
        for (auto& p : packetize(enc.encode(testsupport::pattern_picture(32, 32, i)), seq)) source.items.emplace_back(p);
    }
    // Fixed before the fourth picture is added, so reading on would show in both the frame count
    // and `read`.
    source.end_at = source.items.size();
    for (auto& p : packetize(enc.encode(testsupport::pattern_picture(32, 32, 9)), seq)) source.items.emplace_back(p);
    run_track_reader(source, shared, nullptr);
    EXPECT_EQ(shared->frames_decoded.load(), 3u);
    EXPECT_EQ(source.read, source.end_at);  // nothing read after the end
}

}  // namespace
}  // namespace core::net
