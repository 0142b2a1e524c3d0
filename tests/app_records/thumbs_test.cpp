/*
 * Follows a picture through the thumbnail module: a raw RGBA frame is scaled, refreshed on a
 * timer, saved as a PNG below a configuration folder and read back. The frames come from
 * pattern(), whose pixels carry their own coordinates, so a test can tell which source pixel
 * landed where. Saved files are decoded by read_png() with plain libpng, which keeps the writer
 * from being judged by the module's own reader. The tests that expect a picture back from
 * read_thumbnail() are compiled only with RECORDS_HAVE_READBACK. Tests that touch the disk work in
 * a temporary folder of their own.
 */
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/records/thumbs.hpp"
#include "base/clock.hpp"
#include "tests/support/test_support.hpp"

namespace {

using app::thumbs::Thumbnail;
using core::record::RgbaFrame;

// A picture whose every pixel tells where it came from.
RgbaFrame pattern(std::uint32_t w, std::uint32_t h) {
    RgbaFrame f;
    f.width = w;
    f.height = h;
    // The size_t operand comes first so that the whole product is computed in size_t and not in 32
    // bits.
    f.pixels.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = f.pixels.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            // The two bytes above wrap at 256, so this one carries the higher bits, those of x
            // from bit 0 and those of y from bit 4. At x = 1919, y = 1079 it is 7 | 4 << 4 = 71.
            // Positions stay distinct while both sides are at most 4096.
            p[2] = static_cast<std::uint8_t>(x >> 8 | y >> 8 << 4);
            // The sum differs from pixel to pixel, so a scaler that merely copied alpha would fail
            // the test's demand for 255.
            p[3] = static_cast<std::uint8_t>(x + y);  // not opaque
        }
    }
    return f;
}

TEST(ScaleThumbnail, SizesAndNearestNeighbourPixels) {
    // Source size w x h and the thumbnail size tw x th expected from it.
    struct Case {
        std::uint32_t w, h;
        std::uint64_t tw, th;
    };
    // The width is capped at 320 and the height follows in proportion, rounded down but at least
    // 1: 1920 x 1080 gives 1080 * 320 / 1920 = 180, 321 x 7 gives 7 * 320 / 321 = 6, and 4000 x 10
    // would give 0 and is held at 1. A frame no wider than 320 keeps its size, even with 4000
    // rows.
    const Case cases[] = {
        {1920, 1080, 320, 180}, {200, 100, 200, 100}, {4000, 10, 320, 1}, {100, 50, 100, 50},
        {2000, 1, 320, 1},      {1, 1, 1, 1},         {321, 7, 320, 6},   {320, 4000, 320, 4000},
    };
    for (const auto& c : cases) {
        const RgbaFrame f = pattern(c.w, c.h);
        auto t = app::thumbs::scale_thumbnail(f);
        ASSERT_TRUE(t) << c.w << "x" << c.h;
        ASSERT_EQ(t->width, c.tw);
        ASSERT_EQ(t->height, c.th);
        ASSERT_EQ(t->pixels.size(), c.tw * c.th * 4);
        for (std::uint64_t y = 0; y < c.th; ++y) {
            for (std::uint64_t x = 0; x < c.tw; ++x) {
                // Integer division rounds down: from 1920 to 320 columns, column 319 reads 319 *
                // 1920 / 320 = 1914. As x is below tw, sx stays below w, so the source index
                // cannot leave the frame.
                const std::uint64_t sx = x * c.w / c.tw, sy = y * c.h / c.th;
                const std::uint8_t* src = f.pixels.data() + (sy * c.w + sx) * 4;
                const std::uint8_t* dst = t->pixels.data() + (y * c.tw + x) * 4;
                ASSERT_EQ(dst[0], src[0]);
                ASSERT_EQ(dst[1], src[1]);
                ASSERT_EQ(dst[2], src[2]);
                ASSERT_EQ(dst[3], 255);
            }
        }
    }
}

TEST(ScaleThumbnail, NoThumbnailFromAnEmptyOrShortFrame) {
    // 64 bytes, exactly one 4 x 4 RGBA frame: one byte less is too short, while 2 x 2 needs only
    // 16 of them.
    const std::vector<std::uint8_t> buf(4 * 4 * 4, 9);
    EXPECT_FALSE(app::thumbs::scale_thumbnail(buf, 0, 4));
    EXPECT_FALSE(app::thumbs::scale_thumbnail(buf, 4, 0));
    EXPECT_FALSE(app::thumbs::scale_thumbnail(std::span(buf).first(buf.size() - 1), 4, 4));
    EXPECT_TRUE(app::thumbs::scale_thumbnail(buf, 4, 4));
    EXPECT_TRUE(app::thumbs::scale_thumbnail(buf, 2, 2));  // a longer buffer serves
    // A size whose byte count does not fit in 64 bits is refused, not wrapped around.
    EXPECT_FALSE(app::thumbs::scale_thumbnail(buf, std::uint64_t{1} << 32, std::uint64_t{1} << 31));
    // In both sizes width times height still fits (2^63 and 2^62); only the four bytes per pixel
    // push the count over, to 2^65 and 2^64. Both would wrap to 0, and an unchecked product would
    // make the 64-byte buffer look long enough.
    EXPECT_FALSE(app::thumbs::scale_thumbnail(buf, std::uint64_t{1} << 62, 1));
}

TEST(UpdateThumbnail, OnceMoreThanThreeSecondsHavePassed) {
    // Time moves only through advance(), which lets the test stand exactly on the limit of three
    // seconds.
    base::ManualClock clock;
    // The caller owns the picture and the time of its last refresh and passes both to each call.
    // Both start empty, and the first call takes its frame at once.
    std::optional<Thumbnail> thumb;
    std::optional<std::chrono::steady_clock::time_point> at;
    const RgbaFrame a = pattern(40, 20);

    EXPECT_TRUE(app::thumbs::update_thumbnail(thumb, at, a, clock));
    ASSERT_TRUE(thumb);
    const Thumbnail first = *thumb;
    EXPECT_EQ(at, clock.steady_now());

    RgbaFrame b = pattern(10, 10);
    clock.advance(std::chrono::seconds(3));
    EXPECT_FALSE(app::thumbs::update_thumbnail(thumb, at, b, clock));  // exactly 3 s: not yet
    EXPECT_EQ(*thumb, first);
    clock.advance(std::chrono::nanoseconds(1));
    // Accepted one nanosecond after the refusal, which shows that a refused call leaves the timer
    // alone.
    EXPECT_TRUE(app::thumbs::update_thumbnail(thumb, at, b, clock));
    EXPECT_EQ(thumb->width, 10u);

    // A short frame keeps the old thumbnail and still resets the timer.
    const Thumbnail second = *thumb;
    RgbaFrame short_frame = pattern(20, 20);
    // 20 x 20 needs 1600 bytes and has 1599. The call below still returns true: the result says
    // that the refresh was due, not that the picture changed.
    short_frame.pixels.pop_back();
    clock.advance(std::chrono::seconds(4));
    EXPECT_TRUE(app::thumbs::update_thumbnail(thumb, at, short_frame, clock));
    EXPECT_EQ(*thumb, second);
    EXPECT_EQ(at, clock.steady_now());
    clock.advance(std::chrono::seconds(2));
    // Six seconds after the last good frame but only two after the short one, so the refusal
    // proves that the short frame restarted the timer.
    EXPECT_FALSE(app::thumbs::update_thumbnail(thumb, at, a, clock));
    RgbaFrame zero;
    clock.advance(std::chrono::seconds(2));
    // 2 + 2 = 4 s after the short frame the refresh is due again, and a frame of 0 x 0 also leaves
    // the old picture in place.
    EXPECT_TRUE(app::thumbs::update_thumbnail(thumb, at, zero, clock));
    EXPECT_EQ(*thumb, second);
}

TEST(ThumbnailPath, OnlyForCheckedIds) {
    const std::filesystem::path cfg = "/cfg";
    EXPECT_EQ(app::thumbs::thumbnail_path("123456789", cfg), std::filesystem::path("/cfg/thumbs/123456789.png"));
    // The ID becomes part of a file name, so separators and dots must not get through. The list
    // also has eight digits, ten digits, a leading zero, and a ninth character that is a letter or
    // a newline.
    for (const char* bad : {"../x", "12345678/", "", "012345678", "1234567890", "12345678", "../../12345678",
                            "123456789/../../x", "12345678\n", "12345678a"}) {
        EXPECT_FALSE(app::thumbs::thumbnail_path(bad, cfg)) << bad;
    }
    EXPECT_EQ(app::thumbs::thumbnail_texture_name("123456789"), "thumb-123456789");
}

struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    std::vector<std::uint8_t> rgba;
};

// Reads a PNG with libpng's own reader: header fields and the raw RGBA rows.
bool read_png(const std::string& bytes, PngHeader& out) {
    // With no error handlers given, libpng reports a failure by a longjmp to the buffer that is
    // set below.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    struct Source {
        const std::string* data;
        std::size_t at;
    } src{&bytes, 0};
    // An error in the calls below, png_error() in the callback included, returns here with a
    // non-zero value. A longjmp runs no destructors, so no local object that owns memory may be
    // added after this point; the pixel buffer belongs to the caller.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        // The subtraction cannot wrap: at grows by n only after this check, so it never passes the
        // size.
        if (s->data->size() - s->at < n) png_error(p, "short");
        std::memcpy(data, s->data->data() + s->at, n);
        s->at += n;
    });
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.depth = png_get_bit_depth(png, info);
    out.colour = png_get_color_type(png, info);
    // Four bytes per pixel holds for 8-bit RGBA. No transformation is set, so the rows arrive just
    // as they are stored.
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    for (png_uint_32 y = 0; y < out.height; ++y) png_read_row(png, out.rgba.data() + std::size_t{y} * out.width * 4, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::size_t count_entries(const std::filesystem::path& dir) {
    // Folders count as well as files, at every depth, but dir itself does not: thumbs/ with one
    // picture in it gives 2.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
    return n;
}

TEST(SaveThumbnail, WritesAnRgbaPngReadBackByLibpng) {
    testsupport::TempDir dir;
    const auto thumb = *app::thumbs::scale_thumbnail(pattern(1920, 1080));
    ASSERT_TRUE(app::thumbs::save_thumbnail("123456789", thumb, dir.path()));
    const auto path = dir / "thumbs" / "123456789.png";
    PngHeader png;
    ASSERT_TRUE(read_png(testsupport::read_text(path), png));
    EXPECT_EQ(png.colour, PNG_COLOR_TYPE_RGBA);
    // Pins the number stored in the file, where the line above relies on the library's name for
    // it.
    EXPECT_EQ(png.colour, 6);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.width, 320u);
    EXPECT_EQ(png.height, 180u);
    // PNG is lossless, so the decoded rows must match the thumbnail byte for byte.
    EXPECT_EQ(png.rgba, thumb.pixels);

    // A newer session to the same ID replaces the file.
    const auto small = *app::thumbs::scale_thumbnail(pattern(10, 5));
    ASSERT_TRUE(app::thumbs::save_thumbnail("123456789", small, dir.path()));
    // The same PngHeader can serve again, since each field is overwritten and rgba is resized,
    // here to 10 * 5 * 4 = 200 bytes.
    ASSERT_TRUE(read_png(testsupport::read_text(path), png));
    EXPECT_EQ(png.width, 10u);
    EXPECT_EQ(png.rgba, small.pixels);
    EXPECT_EQ(count_entries(dir.path()), 2u);  // thumbs/ and one file, no temporary left
}

TEST(SaveThumbnail, ThePictureAndItsFolderAreTheOwnersOnly) {
    testsupport::TempDir dir;
    // Under a mask of 022 the usual creation modes would end as 0755 and 0644, so the 0700 and
    // 0600 below must come from modes that the saving code asks for itself.
    const ::mode_t old_mask = ::umask(022);
    ASSERT_TRUE(app::thumbs::save_thumbnail("123456789", *app::thumbs::scale_thumbnail(pattern(64, 36)), dir.path()));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "thumbs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "thumbs" / "123456789.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SaveThumbnail, RefusedIdsCreateNoFileAnywhere) {
    testsupport::TempDir dir;
    const auto thumb = *app::thumbs::scale_thumbnail(pattern(8, 8));
    // Two levels deep on purpose: from a/cfg/thumbs the ID "../../../123456789" would lead to the
    // temporary folder itself, still within what count_entries() sees.
    std::filesystem::create_directories(dir / "a" / "cfg");
    testsupport::ScopedEnv env;
    // The calls without a folder use this one. The test never creates cfg2, so if a refused ID
    // made it appear, the count at the end would be off.
    env.set("TAVRUNE_CONFIG_DIR", (dir / "a" / "cfg2").string());
    for (const char* bad : {"../x", "12345678/", "", "../../../123456789"}) {
        EXPECT_FALSE(app::thumbs::save_thumbnail(bad, thumb, dir / "a" / "cfg")) << bad;
        EXPECT_FALSE(app::thumbs::save_thumbnail(bad, thumb)) << bad;
        EXPECT_FALSE(app::thumbs::read_thumbnail(bad, dir / "a" / "cfg")) << bad;
        EXPECT_FALSE(app::thumbs::read_thumbnail(bad)) << bad;
    }
    EXPECT_EQ(count_entries(dir.path()), 2u);  // a/ and a/cfg, as made above
}

TEST(SaveThumbnail, AnInconsistentThumbnailWritesNothing) {
    testsupport::TempDir dir;
    // A 2 x 2 picture needs 16 bytes; this one has 15.
    Thumbnail t{std::vector<std::uint8_t>(15), 2, 2};
    EXPECT_FALSE(app::thumbs::save_thumbnail("123456789", t, dir.path()));
    EXPECT_FALSE(app::thumbs::save_thumbnail("123456789", Thumbnail{}, dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir / "thumbs" / "123456789.png"));
}

TEST(SaveThumbnail, DefaultFolderIsTheConfigurationFolder) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    // cfg does not exist yet, so save_thumbnail() has to create it along with thumbs.
    env.set("TAVRUNE_CONFIG_DIR", (dir / "cfg").string());
    EXPECT_EQ(app::thumbs::thumbnail_path("123456789"), dir / "cfg" / "thumbs" / "123456789.png");
    ASSERT_TRUE(app::thumbs::save_thumbnail("123456789", *app::thumbs::scale_thumbnail(pattern(3, 3))));
    EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "thumbs" / "123456789.png"));
}

#ifdef RECORDS_HAVE_READBACK
// The PNG chunk check value (CRC-32 of ISO 3309), bit by bit.
std::uint32_t chunk_crc(std::string_view bytes) {
    // Bytes enter at the low end and bits leave to the right, which is why the polynomial is in
    // its reflected form. The start value and the final inversion cancel out for empty input,
    // which gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

TEST(ReadThumbnail, GivesTheSavedPictureOrNone) {
    testsupport::TempDir dir;
    const auto thumb = *app::thumbs::scale_thumbnail(pattern(640, 360));
    EXPECT_FALSE(app::thumbs::read_thumbnail("123456789", dir.path()));  // missing
    ASSERT_TRUE(app::thumbs::save_thumbnail("123456789", thumb, dir.path()));
    auto back = app::thumbs::read_thumbnail("123456789", dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, thumb);

    const auto path = dir / "thumbs" / "123456789.png";
    const std::string bytes = testsupport::read_text(path);
    testsupport::write_text(path, bytes.substr(0, bytes.size() / 2));  // truncated
    EXPECT_FALSE(app::thumbs::read_thumbnail("123456789", dir.path()));
    testsupport::write_text(path, "");
    EXPECT_FALSE(app::thumbs::read_thumbnail("123456789", dir.path()));
    // A header claiming 0x0 (width and height patched, the chunk's check value made to match).
    std::string zero = bytes;
    // Width and height, four bytes each, follow the 8-byte signature, the chunk's 4-byte length
    // and its 4-byte type: 8 + 4 + 4 = 16.
    for (std::size_t i = 16; i < 24; ++i) zero[i] = 0;
    // The check value covers the chunk's type and its 13 bytes of data but not the length: 17
    // bytes from 12 on. With the old value left in place, the file could be refused for its
    // checksum and the zero size would go untested.
    const std::uint32_t crc = chunk_crc(std::string_view(zero).substr(12, 17));
    // It follows at 12 + 17 = 29, most significant byte first: i = 0 shifts by 24 and i = 3 by 0.
    for (int i = 0; i < 4; ++i) zero[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    testsupport::write_text(path, zero);
    EXPECT_FALSE(app::thumbs::read_thumbnail("123456789", dir.path()));
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // a folder in its place
    EXPECT_FALSE(app::thumbs::read_thumbnail("123456789", dir.path()));
}
// The file of a plain picture of w x h pixels, as a thumbnail's PNG is written.
std::string png_of(std::uint64_t w, std::uint64_t h) {
    Thumbnail t;
    t.width = w;
    t.height = h;
    // One repeated byte compresses to far less than the pixels take in memory, which for 4096 x
    // 4096 is 64 MiB.
    t.pixels.assign(static_cast<std::size_t>(w * h * 4), 0x40);
    auto png = app::thumbs::encode_thumbnail_png(t);
    EXPECT_TRUE(png);
    // EXPECT_TRUE does not leave the function, so a failed encode must still give a value here.
    return png.value_or("");
}

TEST(ReadThumbnail, APictureOrAFileLargerThanAThumbnailIsRefused) {
    testsupport::TempDir dir;
    const auto path = dir / "thumbs" / "123456789.png";
    std::filesystem::create_directories(path.parent_path());
    struct Case {
        const char* name;
        std::string bytes;
        bool reads;
    };
    const std::string small = png_of(320, 180);
    // Accepted and refused cases stand side by side at each limit: 320 and 321 columns, the
    // greatest height and one more, the file limit and one byte more. The zero bytes appended to a
    // complete PNG only bring the file to its size, and the case at the cap shows that they do not
    // disturb the reading.
    const Case cases[] = {
        {"320 x 180", small, true},
        {"as tall as a session's picture", png_of(320, app::thumbs::kThumbnailMaxHeight), true},
        {"one pixel too wide", png_of(321, 10), false},
        {"one pixel too tall", png_of(1, app::thumbs::kThumbnailMaxHeight + 1), false},
        {"64 MiB of pixels", png_of(4096, 4096), false},
        {"a file past the cap", small + std::string(app::thumbs::kThumbnailFileLimit + 1 - small.size(), '\0'), false},
        {"a file at the cap", small + std::string(app::thumbs::kThumbnailFileLimit - small.size(), '\0'), true},
    };
    for (const auto& c : cases) {
        testsupport::write_text(path, c.bytes);
        EXPECT_EQ(app::thumbs::read_thumbnail("123456789", dir.path()).has_value(), c.reads) << c.name;
    }
}

TEST(ReadThumbnail, AFifoInPlaceOfThePictureIsNoPictureAndNoWait) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "thumbs");
    testsupport::FifoWatch fifo(dir / "thumbs" / "123456789.png");
    ASSERT_TRUE(fifo.made());
    // Opening a FIFO for reading blocks by default until someone opens it for writing, so a plain
    // open would hang here. The watch has to be in place before the read and is asked afterwards.
    EXPECT_FALSE(app::thumbs::read_thumbnail("123456789", dir.path()));
    EXPECT_FALSE(fifo.fired()) << "the read waited for a writer";
}

#endif

}  // namespace
