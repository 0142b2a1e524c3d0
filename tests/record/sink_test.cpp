// Decoding real OpenH264 streams: sizes, colours, counting and what bad input does.
#include <gtest/gtest.h>

#include <random>

#include "core/record/video_sink.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"

namespace core::record {
namespace {

using testsupport::H264TestEncoder;

// The callback and the test each hold a shared pointer to this, so frames can be appended through
// one and read through the other.
struct Collected {
    std::vector<RgbaFrame> frames;
};

// Member order matters: shared and got must be declared before sink, because members are
// initialised in declaration order and the sink's initialiser reads both.
struct SinkUnderTest {
    std::shared_ptr<VideoShared> shared = std::make_shared<VideoShared>();
    std::shared_ptr<Collected> got = std::make_shared<Collected>();
    VideoSink sink;

    // With false the sink gets a null callback instead of a collecting one, so got stays empty.
    // Calling value() on a failed create ends the test here instead of leaving a half-built
    // fixture.
    explicit SinkUnderTest(bool with_callback = true)
        : sink(VideoSink::create(shared, with_callback ? std::make_shared<const FrameCallback>([g = got](RgbaFrame f) {
                                                             // The lambda holds its own copy of the got pointer,
                                                             // so the list it appends to lives as long as the
                                                             // callback does.
                                                             g->frames.push_back(std::move(f));
                                                         })
                                                       : nullptr)
                   .value()) {}
};

void expect_every_pixel(const RgbaFrame& f, std::array<std::uint8_t, 4> rgba) {
    // The size check comes first because the loop reads four bytes at a time up to the end of
    // pixels. A failed assertion here returns only from this helper, and the calling test carries
    // on.
    ASSERT_EQ(f.pixels.size(), std::size_t(f.width) * f.height * 4);
    for (std::size_t i = 0; i < f.pixels.size(); i += 4)
        ASSERT_EQ((std::array<std::uint8_t, 4>{f.pixels[i], f.pixels[i + 1], f.pixels[i + 2], f.pixels[i + 3]}), rgba)
            << "pixel " << i / 4 << " of " << f.width << "x" << f.height;
}

TEST(VideoSink, BlackAndWhitePicturesDecodeToExactColoursAtTheirSizes) {
    // H.264 codes blocks of 16 x 16, so 40 x 24 and 1920 x 1080 rely on cropping: 1080 rows are
    // coded as 68 block rows, 1088 lines, and the last 8 must not show up in the frame.
    struct Case {
        int w, h;
    } sizes[] = {{16, 16}, {64, 48}, {40, 24}, {1920, 1080}};
    for (const auto& s : sizes) {
        SinkUnderTest t;
        H264TestEncoder enc(s.w, s.h, 8'000'000, 10);
        t.sink.push(enc.encode(testsupport::flat_picture(s.w, s.h, testsupport::kBlack)));
        t.sink.push(enc.encode(testsupport::flat_picture(s.w, s.h, testsupport::kWhite), true));
        // This has to be an assertion that stops the test, since frames[0] and frames[1] are
        // indexed below.
        ASSERT_EQ(t.got->frames.size(), 2u) << s.w << "x" << s.h;
        EXPECT_EQ(t.shared->frames_decoded.load(), 2u);
        // Width sits in the upper 32 bits and height in the lower: 64 x 48 gives (64 << 32) | 48.
        // The cast comes before the shift because shifting a 32-bit int by 32 is undefined.
        EXPECT_EQ(t.shared->frame_size.load(), (std::uint64_t(s.w) << 32) | std::uint64_t(s.h));
        for (const auto& f : t.got->frames) {
            EXPECT_EQ(f.width, std::uint32_t(s.w));
            EXPECT_EQ(f.height, std::uint32_t(s.h));
        }
        expect_every_pixel(t.got->frames[0], {0, 0, 0, 255});
        expect_every_pixel(t.got->frames[1], {255, 255, 255, 255});
    }
}

TEST(VideoSink, EveryPictureOfAStreamIsCountedAndDelivered) {
    SinkUnderTest t;
    H264TestEncoder enc(96, 64);
    for (int i = 0; i < 12; ++i) t.sink.push(enc.encode(testsupport::pattern_picture(96, 64, i)));
    EXPECT_EQ(t.shared->frames_decoded.load(), 12u);
    ASSERT_EQ(t.got->frames.size(), 12u);
    // A checkerboard in the luma: the pictures are not flat.
    const auto& f = t.got->frames.back();
    // Compares the first pixel with pixel 40 of the top row, bytes 160 to 163. The picture is 96
    // wide, so both lie in the same row.
    EXPECT_NE(std::vector<std::uint8_t>(f.pixels.begin(), f.pixels.begin() + 4),
              std::vector<std::uint8_t>(f.pixels.begin() + 4 * 40, f.pixels.begin() + 4 * 41));
}

TEST(VideoSink, WithoutCallbackPicturesAreStillCounted) {
    SinkUnderTest t(false);
    H264TestEncoder enc(32, 32);
    t.sink.push(enc.encode(testsupport::flat_picture(32, 32, testsupport::kWhite)));
    EXPECT_EQ(t.shared->frames_decoded.load(), 1u);
    EXPECT_EQ(t.shared->frame_size.load(), (32ull << 32) | 32u);
}

TEST(VideoSink, GarbageAndEmptyUnitsGiveNoPicture) {
    SinkUnderTest t;
    // The fixed seed makes the junk the same on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::vector<std::uint8_t> junk(4000);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    t.sink.push(junk);
    t.sink.push({});
    // A slice can only be decoded against parameter sets, and this sink has been given none.
    const std::vector<std::uint8_t> slice_without_sps = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    t.sink.push(slice_without_sps);
    EXPECT_EQ(t.shared->frames_decoded.load(), 0u);
    EXPECT_EQ(t.shared->frame_size.load(), 0u);
    EXPECT_TRUE(t.got->frames.empty());

    // The decoder still works afterwards.
    H264TestEncoder enc(16, 16);
    // This goes to the same sink that took the bad units, not a fresh one, and the count of 1
    // relies on none of them having been counted.
    t.sink.push(enc.encode(testsupport::flat_picture(16, 16, testsupport::kBlack)));
    EXPECT_EQ(t.shared->frames_decoded.load(), 1u);
}

// Found by fuzzing: a Baseline stream that switches to a Main-profile parameter set made the
// system's decoder crash while it reordered pictures. Units of another profile never reach it.
TEST(VideoSink, ParameterSetsOfAnotherProfileAreRefused) {
    const std::string hex = "000000016742c0158c8dff7f0000211a800000000168ce3c800000000165b80004000009fffff82b8a000209fffff82b8a000204de2200020b3104de2200020b310100010300000001674dc0158c8d44a403c2211a800000000168ce3c800000000165b80004000009fffff82a8a000204de2200020b310100010355edb6db621622151525104097b6db6d989d61001fff0000000161e0004000be409eb827c50001077c500010d62f58ffffff0000000161e00080013e";
    std::vector<std::uint8_t> input;
    // Two hex digits make one byte, so the index moves by two; the i + 1 bound keeps a pair from
    // running past the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) input.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    SinkUnderTest t;
    // As the fuzz target cuts its input: units end at FF FF FF.
    std::size_t begin = 0;
    // The step is taken in the body: three bytes past a separator, otherwise one. Writing i + 2 <
    // size, not i < size - 2, avoids unsigned wrap-around on inputs shorter than two bytes.
    for (std::size_t i = 0; i + 2 < input.size();) {
        if (input[i] == 0xFF && input[i + 1] == 0xFF && input[i + 2] == 0xFF) {
            // The separator itself is left out of the unit, and begin moves to the byte after it.
            t.sink.push(std::span(input).subspan(begin, i - begin));
            begin = i = i + 3;
        } else {
            ++i;
        }
    }
    // The rest after the last separator is a unit too. If a separator ended the input, begin
    // equals the size and this is an empty span, which is still valid.
    t.sink.push(std::span(input).subspan(begin));

    H264TestEncoder enc(16, 16);
    // How many pictures the stream above yields is left open, so the check is on the increase and
    // not on a total.
    const auto before = t.shared->frames_decoded.load();
    t.sink.push(enc.encode(testsupport::flat_picture(16, 16, testsupport::kBlack)));
    EXPECT_EQ(t.shared->frames_decoded.load(), before + 1) << "Baseline pictures still decode";
}

// A host fits its screen into 1920 x 1080: the widest and the tallest pictures it can send are shown,
// one pixel row or column of blocks more is not.
TEST(VideoSink, TheWidestAndTallestPicturesAHostSendsAreShown) {
    struct Case {
        int w, h;
        bool shown;
    } cases[] = {{1920, 16, true}, {16, 1080, true}, {1936, 16, false}, {16, 1096, false}, {8192, 16, false}};
    // In blocks of 16, 1920 is 120 columns and 1936 is 121; 1080 needs 68 rows and 1096 needs 69.
    // Each limit is tried with the other side small, so width and height are tested separately.
    for (const auto& c : cases) {
        SinkUnderTest t;
        H264TestEncoder enc(c.w, c.h, 8'000'000, 10);
        t.sink.push(enc.encode(testsupport::flat_picture(c.w, c.h, testsupport::kWhite)));
        ASSERT_EQ(t.shared->frames_decoded.load(), c.shown ? 1u : 0u) << c.w << "x" << c.h;
        ASSERT_EQ(t.got->frames.size(), c.shown ? 1u : 0u);
        // A refused picture leaves no frame to index, so the size and pixel checks apply only to
        // shown ones.
        if (!c.shown) continue;
        EXPECT_EQ(t.shared->frame_size.load(), (std::uint64_t(c.w) << 32) | std::uint64_t(c.h));
        expect_every_pixel(t.got->frames[0], {255, 255, 255, 255});
    }
}

TEST(VideoSink, PicturesBeyond8192EitherWayAreNeitherShownNorCounted) {
    // 8,194 is the first size above the limit the encoder keeps (it crops odd sizes).
    struct Case {
        int w, h;
    } cases[] = {{8194, 16}, {16, 8194}};
    for (const auto& c : cases) {
        SinkUnderTest t;
        H264TestEncoder ok(16, 16);
        // A good picture first gives the sink known values, so the checks below can tell that the
        // refused one changed neither the count nor the stored size of 16 x 16.
        t.sink.push(ok.encode(testsupport::flat_picture(16, 16, testsupport::kBlack)));
        H264TestEncoder big(c.w, c.h, 8'000'000, 10);
        t.sink.push(big.encode(testsupport::flat_picture(c.w, c.h, testsupport::kWhite)));
        EXPECT_EQ(t.shared->frames_decoded.load(), 1u) << c.w << "x" << c.h;
        EXPECT_EQ(t.shared->frame_size.load(), (16ull << 32) | 16u);
        EXPECT_EQ(t.got->frames.size(), 1u);
    }
}

}  // namespace
}  // namespace core::record
