// ui-shots --screen <name> --out <file.png>: draws one screen in the real window and writes what
// the window shows as a PNG. ui-shots --list prints the screens' names, one per line.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <png.h>

#include "app/theme/theme.hpp"
#include "app/toolkit/native.hpp"
#include "tools/ui-shots/screens.hpp"

namespace {

// Lets the window code run a table entry as if it were an application. It keeps a reference, so
// the entry must outlive the window; main passes one that lives in the screen table.
class ShotApp : public app::toolkit::Application {
public:
    explicit ShotApp(const ui_shots::ScreenEntry& e) : entry_(e) { app::theme::apply_style(); }
    // Asks for another frame every time. The picture is taken after a set number of frames, which
    // a window that draws only on input might not reach.
    void logic(app::toolkit::Gui& gui) override { gui.request_repaint(); }
    void ui(app::toolkit::Gui& gui) override { entry_.draw(gui); }
    bool persist_interface() const override { return false; }

private:
    const ui_shots::ScreenEntry& entry_;
};

bool write_png(const std::string& path, const app::toolkit::Screenshot& s) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // The order matters: png_jmpbuf needs a valid png, so setjmp is evaluated only after both null
    // checks have passed.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    // Opaque RGB: the window has no transparency a viewer should see.
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(s.width) * 4);
    for (int y = 0; y < s.height; ++y) {
        // Each row is copied because s is const and the alpha bytes must change. At a width of
        // 1280 a row has 5120 bytes, so row 2 starts at 10240; rgba must be packed without gaps
        // between rows.
        std::memcpy(row.data(), s.rgba.data() + row.size() * static_cast<std::size_t>(y), row.size());
        // Bytes 3, 7, 11 and so on are the alpha values.
        for (std::size_t x = 3; x < row.size(); x += 4) row[x] = 255;
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes buffered data, so a full disk may show up only here; its result therefore
    // decides success.
    return std::fclose(f) == 0;
}

// Returns 2 for main to pass on, which keeps wrong usage apart from a failed run, 1. Names are
// printed with an explicit length and need no terminating zero.
int usage() {
    std::fprintf(stderr, "usage: ui-shots --screen <name> --out <file.png>\nscreens:");
    for (const auto& e : ui_shots::screen_table()) std::fprintf(stderr, " %.*s", int(e.name.size()), e.name.data());
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--list") {
        for (const auto& e : ui_shots::screen_table()) std::printf("%.*s\n", int(e.name.size()), e.name.data());
        return 0;
    }
    std::string screen, out;
    // The bound guarantees a value after each flag, so a flag in last place is ignored and ends in
    // the usage text if its value is still missing. Stepping over the value keeps it from being
    // read as a flag.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--screen") screen = argv[++i];
        else if (a == "--out") out = argv[++i];
    }
    if (screen.empty() || out.empty()) return usage();
    const ui_shots::ScreenEntry* entry = nullptr;
    for (const auto& e : ui_shots::screen_table())
        if (e.name == screen) entry = &e;
    if (entry == nullptr) return usage();

    app::toolkit::WindowOptions options;
    options.title = "ui-shots " + screen;
    options.app_name = "ui-shots";
    options.width = entry->width;
    options.height = entry->height;
    // Stays false if the callback never runs, so a missing picture is reported just like a failed
    // write.
    bool written = false;
    options.screenshot = app::toolkit::ScreenshotRequest{
        entry->frames, [&](app::toolkit::Screenshot s) { written = write_png(out, s); }};
    const auto st = app::toolkit::run_native(
        options, [&](app::toolkit::Gui&) { return std::make_unique<ShotApp>(*entry); });
    if (!st) {
        std::fprintf(stderr, "ui-shots: %s\n", st.error().to_string().c_str());
        return 1;
    }
    if (!written) {
        std::fprintf(stderr, "ui-shots: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
