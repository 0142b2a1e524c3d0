// Recording: which access units become samples, their timing, the file layout, and endings.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/record/video_sink.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"
#include "tests/record/mp4_boxes.hpp"
#include "tests/support/test_support.hpp"

// Handed to posix_spawn so that the child process inherits this process's environment.
extern char** environ;

namespace core::record {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testsupport::be32;
using testsupport::be64;
using testsupport::find_box;

Bytes read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The independent demuxer and decoder as a read-back check; exit status 0 means it played through.
int gst_read_back(const std::filesystem::path& file) {
    const std::string location = "location=" + file.string();
    // posix_spawn does not search PATH, hence the absolute program path. The array must end in
    // nullptr.
    const char* argv[] = {"/usr/bin/gst-launch-1.0", "-q", "filesrc", location.c_str(), "!", "qtdemux", "!",
                          "h264parse", "!", "openh264dec", "!", "fakesink", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status; -1 keeps a crash from passing as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Rebuilds an access unit without the NAL types in `drop`, giving each remaining unit a 4-byte
// start code. The types used in these tests are 5 (IDR slice), 7 (SPS) and 8 (PPS).
Bytes without_types(const Bytes& au, std::initializer_list<int> drop) {
    Bytes out;
    for (const auto& u : split_nal_units(au)) {
        if (std::find(drop.begin(), drop.end(), u.type()) != drop.end()) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    }
    return out;
}

// Returns the first match with its NAL header byte but no start code, or nothing if the type is
// absent.
Bytes nal_of_type(const Bytes& au, int type) {
    for (const auto& u : split_nal_units(au))
        if (u.type() == type) return Bytes(u.bytes.begin(), u.bytes.end());
    return {};
}

// A sink with its shared state and a clock that moves only when a test advances it, so sample
// times are exact. The sink is declared after the clock and shared state it is given, and is
// therefore destroyed before them.
struct Session {
    testsupport::TempDir dir;
    base::ManualClock clock;
    std::shared_ptr<VideoShared> shared = std::make_shared<VideoShared>();
    VideoSink sink = VideoSink::create(shared, nullptr, clock).value();
    std::filesystem::path path = dir / "rec.mp4";

    void start_recording() {
        std::lock_guard lock(shared->recorder_mutex);
        shared->recorder = make_recorder(RecordingFile::create(path).value(), path, clock.steady_now());
    }
    // Needs a recorder to be present, since *rec is read unchecked. The recorder is taken out
    // under the lock and finished after the lock is released, so the file work does not hold the
    // mutex.
    RecordingResult stop_recording() {
        std::optional<Recorder> rec;
        {
            std::lock_guard lock(shared->recorder_mutex);
            rec = std::move(shared->recorder);
            // A moved-from optional still counts as holding a value; without the reset
            // has_recorder() would stay true.
            shared->recorder.reset();
        }
        return finish_recording(std::move(*rec));
    }
    bool has_recorder() {
        std::lock_guard lock(shared->recorder_mutex);
        return shared->recorder.has_value();
    }
    // The result of a recording that the sink ended by itself, as opposed to one returned by
    // stop_recording(). It has a mutex of its own.
    std::optional<RecordingResult> parked() {
        std::lock_guard lock(shared->finished_mutex);
        return shared->finished_recording;
    }
};

// The sample tables as stored: stts holds (count, duration) runs, stss the 1-based numbers of key
// samples, stsc {first chunk, samples per chunk, description index}, and co64 file offsets of
// chunks. A nonzero stsz_common is the size of every sample, and stsz then stays empty.
struct StblTables {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
    std::vector<std::uint32_t> stss;
    std::vector<std::array<std::uint32_t, 3>> stsc;
    std::uint32_t stsz_common = 0;
    std::vector<std::uint32_t> stsz;
    std::vector<std::uint64_t> co64;
};

StblTables read_tables(const Bytes& file) {
    StblTables t;
    auto stbl = [&](const char* type) {
        auto b = find_box(file, {"moov", "trak", "mdia", "minf", "stbl", type});
        EXPECT_TRUE(b) << type;
        return b ? b->body : std::span<const std::uint8_t>{};
    };
    auto stts = stbl("stts");
    // Each table opens with 4 bytes of version and flags, then the entry count at 4 and the
    // entries from 8. Run 1 of stts therefore has its count at 16 and its duration at 20.
    for (std::uint32_t i = 0, n = be32(stts, 4); i < n; ++i) t.stts.emplace_back(be32(stts, 8 + 8 * i), be32(stts, 12 + 8 * i));
    auto stss = stbl("stss");
    for (std::uint32_t i = 0, n = be32(stss, 4); i < n; ++i) t.stss.push_back(be32(stss, 8 + 4 * i));
    auto stsc = stbl("stsc");
    for (std::uint32_t i = 0, n = be32(stsc, 4); i < n; ++i)
        t.stsc.push_back({be32(stsc, 8 + 12 * i), be32(stsc, 12 + 12 * i), be32(stsc, 16 + 12 * i)});
    auto stsz = stbl("stsz");
    t.stsz_common = be32(stsz, 4);
    // The entry count sits at 8 here, after the common size, and the per-sample list exists only
    // when that size is 0.
    if (t.stsz_common == 0)
        for (std::uint32_t i = 0, n = be32(stsz, 8); i < n; ++i) t.stsz.push_back(be32(stsz, 12 + 4 * i));
    auto co64 = stbl("co64");
    for (std::uint32_t i = 0, n = be32(co64, 4); i < n; ++i) t.co64.push_back(be64(co64, 8 + 8 * i));
    return t;
}

TEST(Recording, StartsAtKeyFrameWithParameterSetsTimesSamplesAndWritesTheLayout) {
    Session s;
    testsupport::H264TestEncoder enc(64, 48);
    int frame = 0;
    auto next = [&](bool idr = false) { return enc.encode(testsupport::pattern_picture(64, 48, frame++), idr); };

    s.sink.push(next());  // the stream's first key frame, before any recording
    s.sink.push(next());
    s.start_recording();
    s.sink.push(next());                                    // no key frame
    // It still decodes, because the decoder kept the SPS from the first unit, but a recording may
    // not begin with it.
    s.sink.push(without_types(next(true), {7}));           // key frame without its SPS
    // All four units were decoded, so their absence from the file is the recording step's choice
    // and not a decoding failure.
    ASSERT_EQ(s.shared->frames_decoded.load(), 4u);

    // These 10 ms appear in none of the expected durations: time counts from the first recorded
    // sample, not from start_recording().
    s.clock.advance(10ms);
    const Bytes key = next(true);
    // Braced initialisers are evaluated left to right, so the pictures are encoded in stream
    // order.
    const std::vector<Bytes> units = {key, next(), next(), next(), next()};
    // Each gap comes before its unit, which puts the arrivals at 0, 40, 40, 1540 and 1560 ms.
    const std::chrono::milliseconds gaps[] = {0ms, 40ms, 0ms, 1500ms, 20ms};
    for (std::size_t i = 0; i < units.size(); ++i) {
        s.clock.advance(gaps[i]);
        s.sink.push(units[i]);
    }
    const RecordingResult result = s.stop_recording();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, s.path);

    const Bytes file = read_bytes(s.path);
    const auto top = testsupport::boxes(file);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "mdat");
    EXPECT_EQ(top[2].type, "moov");
    EXPECT_EQ(top[2].offset + top[2].size, file.size());

    const Bytes ftyp = {0, 0, 0, 32, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                        'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), ftyp);
    EXPECT_EQ(top[1].offset, 32u);
    // The 16-byte start of mdat is its own header at 32 followed by an empty 8-byte `wide` box at
    // 40, so sample data begins at 48.
    EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 48), (Bytes{0, 0, 0, 8, 'w', 'i', 'd', 'e'}));

    std::vector<Bytes> samples;
    for (const auto& u : units) samples.push_back(build_sample(split_nal_units(u)));
    const StblTables t = read_tables(file);
    using Run = std::pair<std::uint32_t, std::uint32_t>;
    // A sample lasts until the next one arrives, so the durations are the gaps shifted by one. The
    // zero gap is raised to 1 ms without shortening the following 1500, and the last sample, which
    // has no successor, gets 33.
    EXPECT_EQ(t.stts, (std::vector<Run>{{1, 40}, {1, 1}, {1, 1500}, {1, 20}, {1, 33}}));
    EXPECT_EQ(t.stss, (std::vector<std::uint32_t>{1}));
    // The 1500 ms sample closes the first chunk after three samples; the other two share the
    // second.
    EXPECT_EQ(t.stsc, (std::vector<std::array<std::uint32_t, 3>>{{1, 3, 1}, {2, 2, 1}}));
    ASSERT_EQ(t.stsz.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(t.stsz[i], samples[i].size());
    const std::uint64_t first_chunk = samples[0].size() + samples[1].size() + samples[2].size();
    EXPECT_EQ(t.co64, (std::vector<std::uint64_t>{48, 48 + first_chunk}));
    // The size covers the 16 leading bytes as well as both chunks.
    EXPECT_EQ(top[1].size, 16 + first_chunk + samples[3].size() + samples[4].size());

    // Samples are the length-prefixed NAL units without parameter sets, at the chunk offsets.
    EXPECT_EQ(Bytes(file.begin() + 48, file.begin() + 48 + long(samples[0].size())), samples[0]);
    // Checked without build_sample(): the key sample is just the IDR slice plus a 4-byte length,
    // so the SPS and PPS are not in it.
    EXPECT_EQ(nal_of_type(key, 5).size() + 4, samples[0].size());

    const auto mvhd = find_box(file, {"moov", "mvhd"});
    ASSERT_TRUE(mvhd);
    EXPECT_EQ(be32(mvhd->body, 12), 1000u);
    // The sum of the stts durations, 1594 ms, at 1000 ticks a second.
    EXPECT_EQ(be32(mvhd->body, 16), 40u + 1 + 1500 + 20 + 33);
    const auto tkhd = find_box(file, {"moov", "trak", "tkhd"});
    ASSERT_TRUE(tkhd);
    EXPECT_EQ(be32(tkhd->body, 12), 1u);                // track ID
    EXPECT_EQ(be32(tkhd->body, 76), 64u << 16);         // width 16.16
    EXPECT_EQ(be32(tkhd->body, 80), 48u << 16);
    const auto mdhd = find_box(file, {"moov", "trak", "mdia", "mdhd"});
    ASSERT_TRUE(mdhd);
    EXPECT_EQ(be32(mdhd->body, 12), 1000u);
    // Three 5-bit letters counted from 0x60: u = 21, n = 14, d = 4, so 21 * 1024 + 14 * 32 + 4 =
    // 0x55C4.
    EXPECT_EQ(testsupport::be16(mdhd->body, 20), 0x55C4);  // "und"
    const auto hdlr = find_box(file, {"moov", "trak", "mdia", "hdlr"});
    ASSERT_TRUE(hdlr);
    EXPECT_EQ(std::string(hdlr->body.begin() + 8, hdlr->body.begin() + 12), "vide");
    // Without an edit list, playback starts directly at the first sample.
    EXPECT_FALSE(find_box(file, {"moov", "trak", "edts"}));

    const auto avc1 = find_box(file, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1"});
    ASSERT_TRUE(avc1);
    EXPECT_EQ(testsupport::be16(avc1->body, 6), 1);    // data reference index
    EXPECT_EQ(testsupport::be16(avc1->body, 24), 64);  // width
    EXPECT_EQ(testsupport::be16(avc1->body, 26), 48);
    EXPECT_EQ(be32(avc1->body, 28), 0x00480000u);
    EXPECT_EQ(testsupport::be16(avc1->body, 40), 1);   // frame count
    EXPECT_EQ(testsupport::be16(avc1->body, 74), 24);  // depth
    const auto avcc = find_box(file, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"});
    ASSERT_TRUE(avcc);
    const Bytes sps = nal_of_type(key, 7), pps = nal_of_type(key, 8);
    // Bytes 1 to 3 of the SPS are profile, compatibility flags and level, repeated in the header.
    // The low two bits of 0xFF mean 4-byte NAL lengths, matching the samples, and the low five
    // bits of 0xE1 mean one SPS. Lengths are 16 bits; the zero high byte holds because these sets
    // are under 256 bytes.
    Bytes expected = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0, std::uint8_t(sps.size())};
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), {1, 0, std::uint8_t(pps.size())});
    expected.insert(expected.end(), pps.begin(), pps.end());
    EXPECT_EQ(Bytes(avcc->body.begin(), avcc->body.end()), expected);

    EXPECT_EQ(gst_read_back(s.path), 0);
}

TEST(Recording, ParameterSetsAreLeftOutAndAUnitOfOnlyThemChangesNothing) {
    Session s;
    testsupport::H264TestEncoder enc(32, 32);
    int frame = 0;
    auto next = [&](bool idr = false) { return enc.encode(testsupport::pattern_picture(32, 32, frame++), idr); };
    s.sink.push(next());
    s.start_recording();
    s.sink.push(next(true));
    s.clock.advance(100ms);
    const Bytes key = next(true);
    // Arrives halfway between the two key frames. Had it become a sample or moved the clock of the
    // previous one, the 200 ms run expected below would be split.
    s.sink.push(without_types(key, {5}));  // SPS and PPS alone
    s.clock.advance(100ms);
    s.sink.push(key);  // repeated parameter sets with a key frame
    ASSERT_TRUE(s.stop_recording().has_value());

    const Bytes file = read_bytes(s.path);
    const StblTables t = read_tables(file);
    using Run = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(t.stts, (std::vector<Run>{{1, 200}, {1, 33}}));
    EXPECT_EQ(t.stss, (std::vector<std::uint32_t>{1, 2}));
    // Two samples of equal size may be stored as one common size with an empty list, so both forms
    // are accepted.
    ASSERT_EQ(t.stsz.size() + (t.stsz_common ? 2 : 0), 2u);
    const std::uint32_t second = t.stsz_common ? t.stsz_common : t.stsz[1];
    // The pushed unit carried an SPS and PPS, yet the sample holds only the slice and its length.
    EXPECT_EQ(second, nal_of_type(key, 5).size() + 4);
    EXPECT_EQ(gst_read_back(s.path), 0);
}

TEST(Recording, UnitsWithinOneMillisecondLastOneAndTheLastLasts33) {
    Session s;
    testsupport::H264TestEncoder enc(16, 16);
    // Recording starts before any picture exists. The first unit is still recorded, which requires
    // the sink to decode it and learn the size before the recording step looks at it.
    s.start_recording();
    for (int i = 0; i < 3; ++i) {
        s.sink.push(enc.encode(testsupport::flat_picture(16, 16, testsupport::kBlack)));
        s.clock.advance(999us);
    }
    ASSERT_TRUE(s.stop_recording().has_value());
    const StblTables t = read_tables(read_bytes(s.path));
    using Run = std::pair<std::uint32_t, std::uint32_t>;
    // Arrivals at 0, 999 and 1998 us are cut to whole milliseconds. The gaps are then 0 and 1; the
    // first is raised to 1, and the two equal durations merge into one run.
    EXPECT_EQ(t.stts, (std::vector<Run>{{2, 1}, {1, 33}}));  // times 0, 0, 1 ms
}

TEST(Recording, SizeChangeEndsTheRecordingWithTheUnitsBeforeIt) {
    Session s;
    testsupport::H264TestEncoder small(32, 32), large(48, 32);
    s.start_recording();
    s.sink.push(small.encode(testsupport::pattern_picture(32, 32, 0)));
    s.clock.advance(30ms);
    s.sink.push(small.encode(testsupport::pattern_picture(32, 32, 1)));
    s.clock.advance(30ms);
    // A new encoder's first unit is an IDR picture with its own SPS, so only the size keeps it out
    // of the running recording.
    s.sink.push(large.encode(testsupport::pattern_picture(48, 32, 2)));
    EXPECT_FALSE(s.has_recorder());
    const auto parked = s.parked();
    // Two layers are checked: that a result was parked at all, and that it is a path and not an
    // error.
    ASSERT_TRUE(parked && parked->has_value());
    EXPECT_EQ(**parked, s.path);

    // The sink does not start another recording by itself.
    s.sink.push(large.encode(testsupport::pattern_picture(48, 32, 3), true));
    EXPECT_FALSE(s.has_recorder());

    const Bytes file = read_bytes(s.path);
    const StblTables t = read_tables(file);
    using Run = std::pair<std::uint32_t, std::uint32_t>;
    // The second sample gets the closing 33 ms although 30 ms had passed, because the unit that
    // ended the recording does not time it.
    EXPECT_EQ(t.stts, (std::vector<Run>{{1, 30}, {1, 33}}));
    const auto tkhd = find_box(file, {"moov", "trak", "tkhd"});
    ASSERT_TRUE(tkhd);
    EXPECT_EQ(be32(tkhd->body, 76), 32u << 16);
    EXPECT_EQ(gst_read_back(s.path), 0);
}

TEST(Recording, StoppedBeforeAnyKeyFrameDeletesTheFile) {
    Session s;
    testsupport::H264TestEncoder enc(32, 32);
    s.sink.push(enc.encode(testsupport::pattern_picture(32, 32, 0)));
    s.start_recording();
    // Not a key frame: the encoder made its only IDR picture before the recording started.
    s.sink.push(enc.encode(testsupport::pattern_picture(32, 32, 1)));
    // The file is created as soon as recording starts, so its absence at the end proves a
    // deletion.
    ASSERT_TRUE(std::filesystem::exists(s.path));
    const RecordingResult r = s.stop_recording();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no video was recorded");
    EXPECT_FALSE(std::filesystem::exists(s.path));
}

TEST(Recording, NothingIsRecordedBeforeThePictureSizeIsKnown) {
    Session s;
    s.start_recording();
    // A well-formed key unit, but the decoder has not produced a picture in this session.
    const Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                      0, 0, 0, 1, 0x65, 0x88, 0x80};
    // Calls the step directly, bypassing the sink, so no decoder sets frame_size.
    recording_step(*s.shared, au, s.clock);
    EXPECT_FALSE(s.stop_recording().has_value());
}

// Hand-built units with a made-up picture size: only the recording step runs.
Bytes key_unit(std::size_t slice_bytes) {
    Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
    // The filler 0x11 cannot form a start code, so the slice stays one NAL unit of slice_bytes + 1
    // bytes.
    au.insert(au.end(), slice_bytes, 0x11);
    return au;
}

TEST(Recording, AFailedSampleWriteEndsTheRecordingAndReportsTheFailure) {
    testsupport::TempDir dir;
    base::ManualClock clock;
    VideoShared shared;
    // Set by hand in place of a decoder; with no known size the step would record nothing and no
    // write would be tried.
    shared.frame_size = pack_frame_size(64, 48);
    const auto path = dir / "lost.mp4";
    // The file is a full device: buffered writes fail as soon as they reach it.
    shared.recorder = make_recorder(RecordingFile::create("/dev/full").value(), path, clock.steady_now());
    // 3 MiB is far too much to sit in a file buffer, so the error shows while the sample is
    // written and not at the final flush.
    recording_step(shared, key_unit(3 << 20), clock);
    clock.advance(1200ms);
    recording_step(shared, key_unit(16), clock);  // the first sample completes a chunk
    // A write failure ends the recording as a size change does: the recorder is gone and the
    // result is parked.
    EXPECT_FALSE(shared.recorder.has_value());
    ASSERT_TRUE(shared.finished_recording.has_value());
    ASSERT_FALSE(shared.finished_recording->has_value());
    EXPECT_NE(shared.finished_recording->error().find("a sample could not be written"), std::string::npos)
        << shared.finished_recording->error();
    EXPECT_NE(shared.finished_recording->error().find("No space left on device"), std::string::npos);
}

TEST(Recording, AFailedFinalFlushIsReportedNotTheFile) {
    testsupport::TempDir dir;
    base::ManualClock clock;
    VideoShared shared;
    shared.frame_size = pack_frame_size(64, 48);
    shared.recorder = make_recorder(RecordingFile::create("/dev/full").value(), dir / "x.mp4", clock.steady_now());
    // So small a sample can stay in the buffer, which leaves the error to surface in
    // finish_recording().
    recording_step(shared, key_unit(100), clock);
    const RecordingResult r = finish_recording(std::move(*shared.recorder));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
}

TEST(RecordingParts, NalSplittingKeepsTrailingZerosOnlyInTheLastUnit) {
    // Zeros in front of a start code belong to neither unit, as in the third case, where five
    // zeros follow 65 01. After the last unit there is no start code to claim them, so they stay.
    // Bytes before the first start code are ignored, adjacent start codes give no empty unit, and
    // input without a start code gives no units.
    struct Case {
        Bytes au;
        std::vector<Bytes> units;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0}, {{0x67, 0xAA}, {0x68, 0xBB, 0, 0}}},
        {{0xFF, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41, 2}, {{0x65, 1}, {0x41, 2}}},
        {{0, 0, 1, 0x65, 1, 0, 0, 0, 0, 0, 1, 0x41}, {{0x65, 1}, {0x41}}},
        {{0, 0, 1, 0, 0, 1, 0x65}, {{0x65}}},
        {{0x65, 0x88}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> got;
        for (const auto& u : split_nal_units(c.au)) got.emplace_back(u.bytes.begin(), u.bytes.end());
        EXPECT_EQ(got, c.units);
    }
}

TEST(RecordingParts, SampleDropsParameterSetsAndDelimitersAndPrefixesLengths) {
    const Bytes au = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 4,
                      0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 0x88, 0x99};
    // Types 9, 7 and 8 are dropped; type 6 and the slice stay in order, each behind a 4-byte
    // big-endian length, here 2 and 3.
    EXPECT_EQ(build_sample(split_nal_units(au)), (Bytes{0, 0, 0, 2, 0x06, 5, 0, 0, 0, 3, 0x65, 0x88, 0x99}));
}

TEST(RecordingParts, MdatStartSwitchesToALargeSizeAtFourGiB) {
    EXPECT_EQ(mdat_start(16), (std::array<std::uint8_t, 16>{0, 0, 0, 16, 'm', 'd', 'a', 't', 0, 0, 0, 8, 'w', 'i', 'd', 'e'}));
    EXPECT_EQ(mdat_start(0xFFFFFFFFull),
              (std::array<std::uint8_t, 16>{0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't', 0, 0, 0, 8, 'w', 'i', 'd', 'e'}));
    // From 2^32 the 32-bit field holds 1 and the real size takes the 8 bytes of the `wide` box.
    // The start stays 16 bytes long either way, so chunk offsets remain valid when a file grows
    // past the limit.
    EXPECT_EQ(mdat_start(0x100000000ull),
              (std::array<std::uint8_t, 16>{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(RecordingParts, WriteSampleWithoutWriterFails) {
    testsupport::TempDir dir;
    Recorder rec = make_recorder(RecordingFile::create(dir / "a.mp4").value(), dir / "a.mp4", {});
    // make_recorder() alone starts no writer, so a sample offered at this point must come back as
    // an error.
    const auto s = write_sample(rec, 10, true, {1, 2, 3});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string(), "not started");
}

}  // namespace
}  // namespace core::record
