// Costs of the shell's start-up and GUI-thread file work: decoding a brand logo, finding an
// appended brand at the end of a large executable, and saving the settings file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include "app/brand/brand.hpp"
#include "app/settings/settings.hpp"

namespace {

namespace fs = std::filesystem;

// Called by libpng for each piece of output; the pointer it fetches is the vector registered
// through png_set_write_fn.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Given explicitly because libpng would otherwise use its default flush, which expects the
// registered pointer to be a FILE.
void flush_nothing(png_structp) {}

// A 1000 x 1000 RGBA logo with gradients and a soft edge, as a designer would export it.
std::vector<std::uint8_t> logo_png() {
    constexpr png_uint_32 size = 1000;
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, where the structures are freed and an
    // empty vector is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append_bytes, flush_nothing);
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One row of 4,000 bytes, refilled for each of the 1,000 lines, so the raw image is never held
    // whole.
    std::vector<std::uint8_t> row(size * 4);
    for (png_uint_32 y = 0; y < size; ++y) {
        for (png_uint_32 x = 0; x < size; ++x) {
            // Runs from 0 at the left edge to 254 at x = 999; green does the same downwards.
            row[x * 4 + 0] = static_cast<std::uint8_t>(x * 255 / size);
            row[x * 4 + 1] = static_cast<std::uint8_t>(y * 255 / size);
            row[x * 4 + 2] = static_cast<std::uint8_t>((x * y) % 251);
            // Only the first 20 columns and rows vary in alpha. The product wraps at 256, so x =
            // 19, y = 20 gives 380 and is stored as 124.
            row[x * 4 + 3] = static_cast<std::uint8_t>(x < 20 || y < 20 ? x * y : 255);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void BM_DecodeLogoPng1000(benchmark::State& state) {
    // Made before the loop, so encoding the picture is not part of the measured time.
    const auto png = logo_png();
    for (auto _ : state) {
        auto image = app::brand::decode_logo_png(png);
        if (!image) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
    }
    state.counters["png_bytes"] = static_cast<double>(png.size());
    // Counts the 4,000,000 bytes of decoded RGBA per round, not the compressed size, which has its
    // own counter.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1000 * 1000 * 4);
}
BENCHMARK(BM_DecodeLogoPng1000)->Unit(benchmark::kMillisecond);

// A branded executable of the given size (sparse), with a 2 KiB brand at its end.
struct BrandedFile {
    fs::path path;
    // Lays the end of the file out as JSON text, its length in 4 bytes, then an 8-letter marker. A
    // reader can therefore start from the end and step back to the text.
    explicit BrandedFile(std::uint64_t size) {
        path = fs::temp_directory_path() / ("tavrune-bench-brand-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(size));
        std::string text = R"({"name":"Acme Destek","color":"#1e90ff","server":"wss://acme.example","message":")";
        text += std::string(2048, 'm') + "\"}";
        std::string trailer = text;
        const auto l = static_cast<std::uint32_t>(text.size());
        // Lowest byte first: this text is 2,131 bytes long, 0x0853, stored as 53 08 00 00.
        for (int i = 0; i < 4; ++i) trailer += static_cast<char>((l >> (8 * i)) & 0xff);
        trailer += "TAVRBRND";
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (fd < 0) return;
        // Placed so that the trailer ends exactly at size, which must therefore be larger than the
        // trailer. Truncating up to this point leaves a hole, so even the 64 MiB file needs little
        // disk space.
        const auto start = static_cast<off_t>(size - trailer.size());
        if (::ftruncate(fd, start) != 0 || ::pwrite(fd, trailer.data(), trailer.size(), start) < 0) path.clear();
        ::close(fd);
    }
    ~BrandedFile() {
        // The overload taking an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }
};

void BM_ReadBrandTrailer(benchmark::State& state) {
    // The argument is in MiB; shifting by 20 makes 64 into 67,108,864 bytes.
    BrandedFile file(static_cast<std::uint64_t>(state.range(0)) << 20);
    for (auto _ : state) {
        auto brand = app::brand::read_brand_trailer(file.path);
        if (!brand) state.SkipWithError("no brand");
        benchmark::DoNotOptimize(brand);
    }
}
// Both sizes carry the same trailer, so a gap between the two times comes from the file's length.
BENCHMARK(BM_ReadBrandTrailer)->Arg(1)->Arg(64)->ArgName("MiB")->Unit(benchmark::kMicrosecond);

// What a settings save (after a new recent connection) costs the frame that makes it.
void BM_SettingsSave(benchmark::State& state) {
    // The process id keeps benchmark runs going on at the same time out of each other's folders.
    const auto dir = fs::temp_directory_path() / ("tavrune-bench-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir / "tavrune-remote");
    // Both the settings file and the key path lie under dir, so the single remove_all at the end
    // covers them.
    const app::SettingsPlace place{dir / "tavrune-remote" / "config.json", dir / "tavrune-secret.key"};
    app::Settings settings;
    settings.server = "wss://acme.example/ws";
    settings.recent = {"123456789", "234567891", "345678912", "456789123", "567891234"};
    // Done once ahead of the loop, so this call's cost stays out of the timing and each round
    // saves the same settings.
    if (!app::wrap_secret(settings, std::string("unattended-password"), place)) state.SkipWithError("no store");
    for (auto _ : state) {
        auto r = settings.save(place);
        if (!r) state.SkipWithError("save failed");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

}  // namespace
