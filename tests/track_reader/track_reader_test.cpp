// Reordering, loss handling and key-frame recovery of the inbound track reader.
#include <gtest/gtest.h>

#include "core/net/track_reader.hpp"

namespace core::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

RtpPacket pkt(std::uint16_t seq, bool marker, Bytes payload) { return RtpPacket{seq, marker, std::move(payload)}; }

// Type 5 (0x65) and type 1 (0x41). Three bytes long, because the depacketiser refuses two-byte NAL
// units other than an AUD.
const Bytes kIdr = {0x65, 0x88, 0x01};
const Bytes kSlice = {0x41, 0x9A, 0x02};

// The expected form of a unit: each NAL unit behind a four-byte start code, as the depacketiser
// writes it.
Bytes annexb(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The order of the members matters: `reader` is built from the three above it and is destroyed
// before them. Time stands still unless a test advances `clock`, so waits are exact and take no
// real time.
struct Harness {
    base::ManualClock clock;
    std::shared_ptr<record::VideoShared> shared = std::make_shared<record::VideoShared>();
    std::shared_ptr<std::vector<Bytes>> units = std::make_shared<std::vector<Bytes>>();
    // The sink copies the bytes out of the span, so a test can compare units after the call has
    // returned.
    TrackReader reader{shared, [u = units](std::span<const std::uint8_t> au) { u->emplace_back(au.begin(), au.end()); },
                       clock};

    // A delivered key frame first, as most cases assume.
    std::uint16_t start_with_key_frame(std::uint16_t seq) {
        // One packet with the marker set is a complete unit. As the first packet it also fixes
        // where the sequence starts.
        reader.push(pkt(seq, true, kIdr));
        EXPECT_EQ(units->size(), 1u);
        // Emptied and reset so that a test counts only what follows its key frame.
        units->clear();
        shared->idr_wanted = false;
        // The cast keeps the next number in 16 bits: 65535 gives 0.
        return static_cast<std::uint16_t>(seq + 1);
    }
};

TEST(TrackReader, ReordersPacketsOfOneUnit) {
    Harness h;
    h.start_with_key_frame(0);
    h.reader.push(pkt(1, false, {0x41, 1, 1}));
    // The marker arrives before packet 2. It must not end the unit while a hole is open in front
    // of it.
    h.reader.push(pkt(3, true, {0x41, 3, 3}));
    EXPECT_TRUE(h.units->empty());
    h.reader.push(pkt(2, false, {0x41, 2, 2}));
    ASSERT_EQ(h.units->size(), 1u);
    EXPECT_EQ(h.units->front(), annexb({{0x41, 1, 1}, {0x41, 2, 2}, {0x41, 3, 3}}));
    // A hole that gets filled is not a loss, so no key frame is asked for.
    EXPECT_FALSE(h.shared->idr_wanted.load());
}

TEST(TrackReader, UnitsBeforeTheFirstKeyFrameAreWithheld) {
    Harness h;
    h.reader.push(pkt(10, true, kSlice));
    // The exchange reads the request and clears it, so the next check proves that the second slice
    // asked anew.
    EXPECT_TRUE(h.shared->idr_wanted.exchange(false));
    h.reader.push(pkt(11, true, kSlice));
    EXPECT_TRUE(h.shared->idr_wanted.exchange(false));
    EXPECT_TRUE(h.units->empty());
    // SPS, PPS and IDR slice in one unit.
    h.reader.push(pkt(12, false, {0x78, 0, 3, 0x67, 0x42, 0x1F, 0, 2, 0x68, 0xCE}));
    h.reader.push(pkt(13, true, kIdr));
    h.reader.push(pkt(14, true, kSlice));
    ASSERT_EQ(h.units->size(), 2u);
    EXPECT_EQ((*h.units)[0], annexb({{0x67, 0x42, 0x1F}, {0x68, 0xCE}, kIdr}));
    EXPECT_EQ((*h.units)[1], annexb({kSlice}));
    EXPECT_FALSE(h.shared->idr_wanted.load());
}

TEST(TrackReader, AHoleIsSkippedWhenAPacketArrivesMoreThan150msLater) {
    Harness h;
    h.start_with_key_frame(0);
    h.reader.push(pkt(1, false, {0x41, 1, 1}));
    // 2 is lost.
    h.reader.push(pkt(3, true, {0x41, 3, 3}));
    // The wait must be longer than 150 ms, so a packet at exactly 150 does not cause the skip,
    // while the one at 200 does.
    h.clock.advance(150ms);
    h.reader.push(pkt(4, true, kSlice));  // exactly 150 ms: still waiting
    EXPECT_TRUE(h.units->empty());
    h.clock.advance(50ms);
    h.reader.push(pkt(5, true, kSlice));  // now the skip: 3 completes the dropped unit
    EXPECT_TRUE(h.units->empty());
    EXPECT_TRUE(h.shared->idr_wanted.exchange(false));
    // Units 4 and 5 have no IDR: withheld, each asking again.
    h.reader.push(pkt(6, true, kSlice));
    // The flag was cleared above, so packet 6 itself must have set it again.
    EXPECT_TRUE(h.shared->idr_wanted.exchange(false));
    EXPECT_TRUE(h.units->empty());
    h.reader.push(pkt(7, true, kIdr));
    // Of packets 1 to 7 only the last reaches the sink: 1 and 3 belong to the damaged unit, and 4
    // to 6 hold no IDR.
    ASSERT_EQ(h.units->size(), 1u);
    EXPECT_EQ(h.units->front(), annexb({kIdr}));
}

// The clock does not move here, so only the number of queued packets can cause the skip.
TEST(TrackReader, MoreThan256QueuedPacketsSkipAtOnce) {
    Harness h;
    std::uint16_t seq = h.start_with_key_frame(100);
    // 101 is not sent. The loop queues 102 to 357, which is exactly 256 and still allowed.
    const std::uint16_t lost = seq++;
    for (int i = 0; i < 256; ++i) h.reader.push(pkt(seq++, true, kIdr));
    EXPECT_TRUE(h.units->empty());
    h.reader.push(pkt(seq++, true, kIdr));  // the 257th
    // The first unit after the skip is dropped; the rest (all key frames) are delivered.
    EXPECT_EQ(h.units->size(), 256u);
    EXPECT_TRUE(h.shared->idr_wanted.load());
    (void)lost;
}

TEST(TrackReader, NothingHappensWithoutANewPacket) {
    Harness h;
    h.start_with_key_frame(0);
    h.reader.push(pkt(2, true, kIdr));
    // The age of a hole is looked at only when a packet is pushed; advancing the clock does
    // nothing by itself.
    h.clock.advance(10s);
    EXPECT_TRUE(h.units->empty());
    EXPECT_FALSE(h.shared->idr_wanted.load());
    // Packet 1 fills the hole, so 1 and 2 are both delivered, even though 10 s is far past the
    // limit.
    h.reader.push(pkt(1, true, kSlice));  // the hole fills late but before any skip
    EXPECT_EQ(h.units->size(), 2u);
}

TEST(TrackReader, SequenceNumbersContinueAcrossTheWrap) {
    Harness h;
    h.start_with_key_frame(65533);
    h.reader.push(pkt(65534, false, {0x41, 1, 0}));
    h.reader.push(pkt(65535, false, {0x41, 2, 0}));
    h.reader.push(pkt(0, false, {0x41, 3, 0}));
    h.reader.push(pkt(1, true, {0x41, 4, 0}));
    // The unit spans 65534, 65535, 0 and 1, so it is complete only if 0 is taken as the number
    // after 65535.
    ASSERT_EQ(h.units->size(), 1u);
    EXPECT_FALSE(h.shared->idr_wanted.load());
}

TEST(TrackReader, DuplicatesLateOnesDroppedQueuedOnesReplaced) {
    Harness h;
    h.start_with_key_frame(0);
    h.reader.push(pkt(1, true, kSlice));
    const auto bytes = h.shared->video_bytes.load();
    h.reader.push(pkt(1, true, kSlice));  // consumed already: late
    // A late duplicate is dropped before it is counted.
    EXPECT_EQ(h.shared->video_bytes.load(), bytes);
    EXPECT_EQ(h.units->size(), 1u);

    h.reader.push(pkt(3, true, {0x41, 0xAA, 0xAA}));
    // Both copies wait because 2 is missing. The later one wins, and once 2 arrives the units are
    // 1, 2 and the 0xBB version of 3.
    h.reader.push(pkt(3, true, {0x41, 0xBB, 0xBB}));  // still queued: replaces
    h.reader.push(pkt(2, true, kSlice));
    ASSERT_EQ(h.units->size(), 3u);
    EXPECT_EQ((*h.units)[2], annexb({{0x41, 0xBB, 0xBB}}));
}

TEST(TrackReader, CountsPayloadPlusTwelvePerConsumedPacket) {
    Harness h;
    h.reader.push(pkt(0, false, kIdr));
    h.reader.push(pkt(2, true, {0x41, 1, 2, 3, 4}));  // queued, not consumed yet
    EXPECT_EQ(h.shared->video_bytes.load(), 3u + 12u);
    h.reader.push(pkt(1, false, {0x41, 7, 7}));
    // Packet 1 releases the queued 2 as well: 15 + 15 + 17 = 47 bytes.
    EXPECT_EQ(h.shared->video_bytes.load(), 3u + 12 + 3 + 12 + 5 + 12);
}

TEST(TrackReader, LostMiddleFuAFragmentReachesNoSink) {
    Harness h;
    h.start_with_key_frame(0);
    h.reader.push(pkt(1, false, {0x7C, 0x81, 1, 1}));  // FU-A start of a type-1 NAL
    // 2 (middle) lost.
    h.reader.push(pkt(3, true, {0x7C, 0x41, 3, 3}));    // end
    h.clock.advance(151ms);
    // This packet both triggers the skip and recovers from it: the marker on 3 closes the damaged
    // unit, so 4 begins a new one and is delivered. The request for a key frame is made all the
    // same.
    h.reader.push(pkt(4, true, kIdr));
    EXPECT_TRUE(h.shared->idr_wanted.load());
    // The NAL finished from the remaining fragment landed in the dropped unit; only 4 arrives.
    ASSERT_EQ(h.units->size(), 1u);
    EXPECT_EQ((*h.units)[0], annexb({kIdr}));
}

TEST(TrackReader, MalformedStapAAddsNothingButItsMarkerCounts) {
    Harness h;
    h.start_with_key_frame(0);
    h.reader.push(pkt(1, false, {0x41, 1, 1}));
    // The second size says 9 but one byte is left, so the whole aggregate is refused, its intact
    // first NAL unit included. The marker still ends the unit, which then holds packet 1 alone.
    h.reader.push(pkt(2, true, {0x78, 0, 3, 0x67, 0x42, 0x1F, 0, 9, 0x68}));
    ASSERT_EQ(h.units->size(), 1u);
    EXPECT_EQ(h.units->front(), annexb({{0x41, 1, 1}}));
}

TEST(TrackReader, OversizedUnitIsDiscardedAndRequestsAKeyFrame) {
    Harness h;
    std::uint16_t seq = h.start_with_key_frame(0);
    Bytes big(60000, 0x11);
    big[0] = 0x41;
    std::size_t total = 0;
    // Stops with the first packet that takes the unit over the limit. Each one adds its 60000
    // bytes and a four-byte start code.
    while (total <= kMaxAccessUnitBytes) {
        h.reader.push(pkt(seq++, false, big));
        total += big.size() + 4;
    }
    // The marker ends the oversized unit, and this slice is dropped along with it.
    h.reader.push(pkt(seq++, true, kSlice));
    EXPECT_TRUE(h.units->empty());
    EXPECT_TRUE(h.shared->idr_wanted.exchange(false));
    // Delivery does not resume with the next unit: a slice without an IDR is withheld and asks
    // again, and only the key frame after it gets through.
    h.reader.push(pkt(seq++, true, kSlice));
    EXPECT_TRUE(h.shared->idr_wanted.load());
    h.reader.push(pkt(seq++, true, kIdr));
    EXPECT_EQ(h.units->size(), 1u);
}

TEST(TrackReader, EndlessFuASeriesIsCutOff) {
    Harness h;
    std::uint16_t seq = h.start_with_key_frame(0);
    Bytes frag(60000, 0x22);
    frag[0] = 0x7C;
    frag[1] = 0x01;  // never an end bit
    // Each fragment adds 59998 bytes, its length without indicator and header. Nothing is finished
    // meanwhile, so the limit has to hold for bytes still waiting in the fragment buffer too. The
    // loop goes on for one fragment's length past it.
    for (std::size_t total = 0; total <= kMaxAccessUnitBytes + frag.size(); total += frag.size() - 2)
        h.reader.push(pkt(seq++, false, frag));
    // The fragments were dropped with the unit; later input decodes normally again.
    h.reader.push(pkt(seq++, true, kSlice));
    h.reader.push(pkt(seq++, true, kIdr));
    ASSERT_EQ(h.units->size(), 1u);
    EXPECT_EQ(h.units->front(), annexb({kIdr}));
}

TEST(TrackReader, LatePacketFromBeforeTheWrapNearTheStartDoesNotStallTheReader) {
    Harness h;
    h.start_with_key_frame(3);
    // Packet 4 is expected next, and 65533 lies 7 before it across the wrap. It must count as
    // late, not as far ahead. Being a key frame with a marker, it would add a unit if it were
    // taken.
    h.reader.push(pkt(65533, true, kIdr));  // from before the first packet
    // Far enough that a number pinned near the top would have made the reader skip.
    for (std::uint16_t s = 4; s < 40000; ++s) h.reader.push(pkt(s, true, kSlice));
    // 4 to 39999 is 39996 units, one for each packet and none for the old one.
    EXPECT_EQ(h.units->size(), 39996u);
    EXPECT_FALSE(h.shared->idr_wanted.load());
}

TEST(TrackReader, EndDropsEverythingAndIgnoresLaterPackets) {
    Harness h;
    h.start_with_key_frame(0);
    h.reader.push(pkt(1, false, kSlice));
    h.reader.end();
    EXPECT_TRUE(h.reader.ended());
    // Without the end this marker would complete the unit begun by packet 1.
    h.reader.push(pkt(2, true, kSlice));
    EXPECT_TRUE(h.units->empty());
}

TEST(ParseRtp, ReadsSequenceMarkerAndPayloadPastCsrcsExtensionAndPadding) {
    // V=2, P=1, X=1, CC=1; M=1, PT=102; seq 0x1234.
    const Bytes packet = {0xB1, 0xE6, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 2,  // fixed header
                          0, 0, 0, 3,                                       // CSRC
                          0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0,               // extension, one word
                          0x41, 0x9A, 0x02,                                 // payload
                          0, 0, 3};                                         // padding
    // The payload starts at 12 + 4 + 8 = 24: fixed header, one CSRC, then the extension's
    // four-byte header and one word. The last byte says 3 bytes of padding, itself included, so 24
    // to 26 of the 30 bytes remain.
    const auto p = parse_rtp_packet(packet);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence, 0x1234);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->payload, (Bytes{0x41, 0x9A, 0x02}));

    // No optional parts: the payload begins right behind the 12 bytes, and 0x66 is type 102
    // without the marker.
    const Bytes plain = {0x80, 0x66, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0x65};
    const auto q = parse_rtp_packet(plain);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->sequence, 0xFFFE);
    EXPECT_FALSE(q->marker);
    EXPECT_EQ(q->payload, (Bytes{0x65}));
}

TEST(ParseRtp, RejectsWhatIsNotRtp) {
    // Each row breaks one length or field: 11 bytes instead of 12, two CSRCs (8 bytes) with 4
    // present, an extension of two words with one present. A padding count of 0 is impossible,
    // since the count includes its own byte.
    const Bytes cases[] = {
        {},
        {0x80, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0},                    // short
        {0x40, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x41},           // version 1
        {0x82, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},     // CSRCs past the end
        {0x90, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2, 0, 0, 0, 0},  // extension past the end
        {0xA0, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 5},        // padding longer than the payload
        {0xA0, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0},        // padding count 0
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_rtp_packet(c)) << ::testing::PrintToString(c);
}

}  // namespace
}  // namespace core::net
