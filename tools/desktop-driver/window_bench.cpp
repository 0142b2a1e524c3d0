/*
 * Runs copies of a desktop program through their real windows on X displays and measures what
 * those displays show. A Copy carries the folder, display and child process that the other steps
 * share: start_host launches the host and returns the ID it prints, and connect types that ID and
 * the password into a viewer that is already running. Clicks go by label through wait_settled,
 * which reads the widget records the program writes to the copy's items file. For measuring,
 * wait_stamp finds the stamp once in whole screenshots, and poll_stamp then rereads just that
 * rectangle through a ScreenReader. Steps that can fail hand back a base::Result or an empty
 * optional, so a run ends at its first failed step.
 */
#include "tools/desktop-driver/window_bench.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tools/demo/harness/png_writer.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/latency-probe/stamp.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tools::desktop_driver::bench {

namespace fs = std::filesystem;
namespace lp = tools::latency_probe;
using namespace std::chrono_literals;

// Two separators in a row or one at the end add nothing: "a,,b," split at ',' gives "a" and "b",
// and an empty string gives an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

std::optional<bool> yes_no(const std::string& v) {
    if (v == "yes") return true;
    if (v == "no") return false;
    return std::nullopt;
}

std::optional<double> number(const std::string& v, double low, double high) {
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5x" leaves end on 'x' and is refused.
    // Empty text would pass that test, hence its own check. The range is written as a negation
    // because comparisons with NaN are false: "nan" is refused too.
    if (v.empty() || *end != '\0' || !(d >= low && d <= high)) return std::nullopt;
    return d;
}

sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The mask belongs to the calling thread and is inherited by threads it starts later, so this
    // has to run before other threads exist. A thread without the mask could still take the signal
    // and end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

bool stop_requested(const sigset_t& set) {
    timespec none{0, 0};
    // A zero timeout makes this a poll. It takes the pending signal off the queue, so one signal
    // answers true once and the caller has to act on it or remember it.
    return sigtimedwait(&set, nullptr, &none) > 0;
}

fs::path make_temp_dir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
    // mkdtemp writes the chosen name over the X's in place, so afterwards pattern holds the real
    // path.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

void keep_or_remove(const fs::path& work, bool keep) {
    if (keep) {
        std::printf("the copies' folders stay in %s\n", work.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
}

std::string fresh_password() {
    static const char letters[] = "abcdefghjkmnpqrstuvwxyz23456789";
    std::random_device rd;
    // Both bounds are inclusive and sizeof counts the closing NUL: 31 characters make sizeof 32,
    // so the last index is 30.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string p;
    for (int i = 0; i < 10; ++i) p += letters[pick(rd)];
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened reads as an empty string, the same as an empty file; log() and
    // load_average() rely on getting text back either way.
    s << in.rdbuf();
    return s.str();
}

std::string Copy::log() const { return read_file(folder / "config" / "tavrune.log"); }

void Copy::show_log() const {
    std::fprintf(stderr, "---- %s copy: %s\n%s----\n", name.c_str(), (folder / "config" / "tavrune.log").c_str(),
                 log().c_str());
}

void Copy::stop() {
    // Without a child there is nothing to do, and the reset at the end makes a second call
    // harmless. The program gets 10 s to end on SIGTERM before SIGKILL.
    if (!child) return;
    child->kill(SIGTERM);
    if (!child->wait_exit(10s)) {
        child->kill(SIGKILL);
        (void)child->wait_exit(5s);
    }
    child.reset();
}

demo::EnvChanges copy_env(const Copy& c, const std::string& server) {
    // The folders are made before the program is told of them. These overloads accept a folder
    // that is already there and throw when one cannot be made.
    fs::create_directories(c.folder / "config");
    fs::create_directories(c.folder / "profile");
    return {{"DISPLAY", c.display},
            {"TAVRUNE_CONFIG_DIR", (c.folder / "config").string()},
            {"TAVRUNE_USER_PROFILE", (c.folder / "profile").string()},
            {"TAVRUNE_MACHINE_FILE", (c.folder / "machine.json").string()},
            {"TAVRUNE_SERVER", server},
            // The host's ID comes as its CRED line, printed only in test mode.
            {"TAVRUNE_UI_TEST", std::string("1")},
            {"TAVRUNE_UI_ITEMS_FILE", c.items().string()},
            {"BIND_IP", std::string("127.0.0.1")}};
}

// A widget's place once it has stayed put for a moment: a row laid out from the previous frame's
// width (the session's top bar) moves on its first frames, and a click on the old place would hit
// whatever took it ("Bağlantıyı kes").
std::optional<Point> wait_settled(const Copy& c, const std::string& label, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<Point> last;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Truncating to milliseconds can turn the last moment into 0, and the clock may pass the
        // deadline after the loop's test, so at least 1 ms is asked for.
        const auto at = wait_item(c.display, kTitle, c.items(), label, std::max(left, 1ms));
        if (!at) return std::nullopt;
        // Two readings in a row, 250 ms apart, must agree exactly. A button read at x 300, then
        // 280, then 280 is returned on the third reading; one still moving at the deadline counts
        // as not found.
        if (last && last->x == at->x && last->y == at->y) return at;
        last = at;
        std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
}

base::Result<void> click(const Copy& c, const std::string& label, std::chrono::milliseconds limit) {
    const auto at = wait_settled(c, label, limit);
    if (!at) return base::fail("no \"{}\" in the {} window within {} s", label, c.name, limit.count() / 1000);
    // As a hand clicks: over the spot first, the button held for a moment. A press and release that
    // fall between two frames of a busy window are no click to it.
    if (auto s = move_pointer(c.display, at->x, at->y); !s) return s;
    std::this_thread::sleep_for(100ms);
    if (auto s = button(c.display, true); !s) return s;
    std::this_thread::sleep_for(80ms);
    if (auto s = button(c.display, false); !s) return s;
    // Gives the window time to act on the click before the caller's next click or typed text.
    std::this_thread::sleep_for(150ms);
    return base::ok();
}

base::Result<std::string> start_host(Copy& host, const fs::path& program, const std::string& server,
                                     const std::string& password) {
    // Both runs get the same environment, so the run that sets the password and the one that stays
    // up use the same config folder. The first must have ended before the second starts.
    const auto env = copy_env(host, server);
    auto set = demo::ChildProcess::spawn(program, {"--set-unattended", password}, env);
    if (!set) return std::unexpected(set.error());
    // Comparing with an optional 0 refuses both a non-zero status and a run still going after 20
    // s, which gives no status at all.
    if ((*set)->wait_exit(20s) != std::optional<int>(0)) return base::fail("tavrune-remote --set-unattended failed");
    auto child = demo::ChildProcess::spawn(program, {}, env);
    if (!child) return std::unexpected(child.error());
    // Handed to the copy before the wait below, so that Copy::stop can end the process even when
    // this function returns an error.
    host.child = std::move(*child);
    static const std::regex cred_re(R"(CRED ([0-9]{9}) (\S+))");
    const auto cred = host.child->wait_prefix("CRED ", 30s);
    std::smatch m;
    // The whole line has to match: "CRED 123456789 abc" gives "123456789". The match points into
    // cred's text, so the ID is copied out as a string.
    if (cred && std::regex_match(*cred, m, cred_re)) return std::string(m[1]);
    // A wait of 0 ms just asks whether the program has already ended, to tell an early exit from a
    // silent run.
    if (const auto code = host.child->wait_exit(0ms))
        return base::fail("the host copy ended with status {} before its CRED line", *code);
    return base::fail("the host copy printed no CRED line within 30 s");
}

base::Result<void> connect(const Copy& viewer, const Copy& host, const std::string& id, const std::string& password) {
    // The first click waits up to 30 s, twice the default, since the viewer may still be bringing
    // up its window.
    if (auto s = click(viewer, "connect-id", 30s); !s) return s;
    if (auto s = type_ascii(viewer.display, id); !s) return s;
    if (auto s = click(viewer, "Bağlan  →"); !s) return s;
    if (auto s = click(viewer, "partner-password"); !s) return s;
    // The dialog takes the focus a frame after it is laid out.
    std::this_thread::sleep_for(500ms);
    if (auto s = type_ascii(viewer.display, password); !s) return s;
    if (auto s = click(viewer, "Bağlan##partner"); !s) return s;
    if (wait_item(viewer.display, kTitle, viewer.items(), "Diğer", 40s)) {
        // The bar grows by its latency pill with the first statistics (about a second in) and its
        // buttons slide left; clicks wait for that.
        std::this_thread::sleep_for(2s);
        return base::ok();
    }
    // The missing top bar alone does not tell why, so the host's log is searched for a refused
    // password.
    if (host.log().find("password confirmation failed") != std::string::npos)
        return base::fail("the host refused the typed password (a typed character was lost?)");
    return base::fail("the session's top bar did not appear within 40 s");
}

// Full screen lets a picture as large as the viewer's screen fit it whole.
base::Result<void> actual_size(const Copy& viewer, bool full_screen) {
    if (auto s = click(viewer, "Diğer"); !s) return s;
    if (auto s = click(viewer, "Gerçek boyut (1:1)"); !s) return s;
    if (full_screen) {
        std::this_thread::sleep_for(300ms);
        // "Diğer" is not clicked again here, so this entry has to be on show still after the size
        // is chosen.
        if (auto s = click(viewer, "Tam ekran"); !s) return s;
    }
    return base::ok();
}

ScreenReader::ScreenReader(const std::string& display) : display_(display), dpy_(XOpenDisplay(display.c_str())) {}

ScreenReader::~ScreenReader() {
    if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

// Call after ok() has said true, since the connection is used here unchecked. The rectangle has to
// lie wholly on the screen, as X answers any other with a BadMatch error.
bool ScreenReader::read(int x, int y, int w, int h, std::vector<std::uint8_t>& out) {
    auto* dpy = static_cast<Display*>(dpy_);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (!img) return false;
    // A caller that passes the same vector each time, as poll_stamp does, pays for the allocation
    // once.
    out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    // In this layout a pixel lies in memory as blue, green, red, unused: 0x00112233 is stored as
    // 33 22 11 00 and leaves as 11 22 33 ff. Rows are stepped by bytes_per_line because they may
    // be padded.
    const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                      img->blue_mask == 0xff && img->byte_order == LSBFirst;
    for (int row = 0; row < h; ++row) {
        auto* dst = &out[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) * 4];
        if (fast) {
            const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) +
                              static_cast<std::size_t>(row) * static_cast<std::size_t>(img->bytes_per_line);
            for (int col = 0; col < w; ++col) {
                dst[col * 4] = src[col * 4 + 2];
                dst[col * 4 + 1] = src[col * 4 + 1];
                dst[col * 4 + 2] = src[col * 4];
                dst[col * 4 + 3] = 255;
            }
        } else {
            for (int col = 0; col < w; ++col) {
                // XGetPixel accounts for byte order and pixel size, at the price of a call per
                // pixel; an MSBFirst image with the same masks comes this way.
                const unsigned long p = XGetPixel(img, col, row);
                dst[col * 4] = static_cast<std::uint8_t>((p >> 16) & 0xff);
                dst[col * 4 + 1] = static_cast<std::uint8_t>((p >> 8) & 0xff);
                dst[col * 4 + 2] = static_cast<std::uint8_t>(p & 0xff);
                dst[col * 4 + 3] = 255;
            }
        }
    }
    XDestroyImage(img);
    return true;
}

// The top-left corner of a stamp anywhere in the frame: the first block's centre is white, then
// the magic's pattern, then the whole stamp with its checksum.
std::optional<Where> find_stamp(const core::record::RgbaFrame& f) {
    const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    auto white = [&](int x, int y) {
        const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
        // The channels' mean has to exceed 128: a grey of 128 sums to 384 and is black, 129 sums
        // to 387 and is white.
        return f.pixels[at] + f.pixels[at + 1] + f.pixels[at + 2] > 384;
    };
    // A5 5A: the first sixteen blocks of the top row.
    static constexpr bool magic[16] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0};
    // The bounds keep the whole stamp inside the frame, including one flush with the right or
    // bottom edge. A frame smaller than the stamp is not searched.
    for (int y = 0; y + lp::kStampHeight <= h; ++y) {
        for (int x = 0; x + lp::kStampWidth <= w; ++x) {
            bool match = true;
            // Blocks are 8 pixels wide and sampled at their centres, block 2 at x + 20. The first
            // wrong block ends the test, so a dark corner costs one sample.
            for (int b = 0; b < 16 && match; ++b) match = white(x + b * 8 + 4, y + 4) == magic[b];
            if (!match) continue;
            // The view starts at the candidate corner but keeps the full frame's stride, so the
            // next row is still found one frame width on.
            const auto from = std::span<const std::uint8_t>(f.pixels).subspan(static_cast<std::size_t>(y) * stride +
                                                                              static_cast<std::size_t>(x) * 4);
            if (lp::read_stamp(from, w - x, h - y, stride)) return Where{x, y};
        }
    }
    return std::nullopt;
}

std::optional<Where> wait_stamp(const std::string& display, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed screenshot is treated like one without a stamp and tried again until the limit.
        if (auto shot = screenshot(display)) {
            if (auto at = find_stamp(*shot)) return at;
        }
        std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
}

base::Result<void> poll_stamp(ScreenReader& reader, Where at, std::chrono::steady_clock::time_point end,
                              StampPolls& out, const std::function<base::Result<void>()>& check) {
    std::vector<std::uint8_t> rgba;
    while (std::chrono::steady_clock::now() < end) {
        if (!reader.read(at.x, at.y, lp::kStampWidth, lp::kStampHeight, rgba))
            return base::fail("XGetImage failed on {}", reader.display());
        // Taken once the picture is in hand and before decoding, so the decoding time does not
        // count towards the age of what was seen.
        const std::uint64_t now = lp::monotonic_us();
        ++out.polls;
        if (const auto s = lp::read_stamp(rgba, lp::kStampWidth, lp::kStampHeight)) {
            out.log.seen(s->counter, s->time_us, now);
        } else {
            ++out.unreadable;
        }
        // Runs after unreadable polls too, so a stop request or a lost copy is noticed even while
        // no stamp decodes.
        if (auto ok = check(); !ok) return ok;
        std::this_thread::sleep_for(1ms);
    }
    return base::ok();
}

void save_shot(const std::string& display, const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    auto shot = screenshot(display);
    if (!shot) {
        std::fprintf(stderr, "screenshot of %s: %s\n", display.c_str(), shot.error().to_string().c_str());
        return;
    }
    if (auto w = demo::write_png(path, *shot); !w) {
        std::fprintf(stderr, "screenshot %s: %s\n", path.c_str(), w.error().to_string().c_str());
        return;
    }
    std::printf("screenshot: %s\n", path.c_str());
}

std::string load_average() {
    std::istringstream in(read_file("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    // An unreadable file leaves the fields empty and gives "?". A line "0.52 0.58 0.59 1/467 1234"
    // gives "0.52 0.58 0.59".
    return a.empty() ? std::string("?") : a + " " + b + " " + c;
}

}  // namespace tools::desktop_driver::bench
