// The pure pieces of capture: monitor order and choice, output size, scaling, cursor placement
// and blending, plus the process-wide capture geometry and input-desktop source.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/capture/capture.hpp"
#include "core/capture/vector_clones.hpp"
#include "platform/x11/display.hpp"

namespace core::capture {
namespace {

// Function-local statics are built at first use, and thread-safely, so these accessors work even
// when called during another file's static initialisation.
std::mutex& geometry_mutex() {
    static std::mutex m;
    return m;
}
std::optional<CaptureGeometry>& geometry_slot() {
    static std::optional<CaptureGeometry> g;
    return g;
}

std::mutex& desktop_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::optional<std::string>()>& desktop_source() {
    static std::function<std::optional<std::string>()> f;
    return f;
}

}  // namespace

std::optional<std::string> attach_input_desktop() {
    {
        std::lock_guard lock(desktop_mutex());
        // An installed source has the last word: its nullopt is returned as it is, without trying
        // the environment's display. It runs with the mutex held, so it must not call
        // set_input_desktop_source or this function itself.
        if (desktop_source()) return desktop_source()();
    }
    std::string name = platform::x11::display_from_env();
    if (name.empty()) return std::nullopt;
    return name;
}

void set_input_desktop_source(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(desktop_mutex());
    // An empty function removes the source and brings back the display from the environment. The
    // lock makes the change wait for a source call in progress.
    desktop_source() = std::move(source);
}

void publish_capture_geometry(const Monitor& monitor, std::uint64_t output_width, std::uint64_t output_height) {
    std::lock_guard lock(geometry_mutex());
    geometry_slot() = CaptureGeometry{output_width, monitor, output_height};
}

std::optional<CaptureGeometry> capture_geometry() {
    std::lock_guard lock(geometry_mutex());
    // Returns a copy taken under the lock, so monitor and output size come from the same publish
    // call. Holds nothing until the first one.
    return geometry_slot();
}

std::pair<std::uint64_t, std::uint64_t> fit_output_size(std::int32_t width, std::int32_t height) {
    const double w = width >= 3 ? static_cast<double>(width) : 2.0;
    const double h = height >= 3 ? static_cast<double>(height) : 2.0;
    // The 1.0 keeps small monitors from being enlarged. The smaller ratio wins, so both sides fit
    // 1920x1080 with the proportions kept.
    const double s = std::min({1920.0 / w, 1080.0 / h, 1.0});
    auto side = [](double v) {
        auto n = static_cast<std::uint64_t>(v);
        // Sides are cut down to even numbers, at least 2, because I420 halves both for its chroma
        // planes. A 3840x1610 monitor scales by 0.5 to 1920x805 and comes out as 1920x804.
        if (n < 3) n = 2;
        return n & ~std::uint64_t{1};
    };
    return {side(w * s), side(h * s)};
}

void sort_monitors(std::vector<Monitor>& monitors) {
    // Primary first, then left to right, then top to bottom. The stable sort keeps monitors that
    // tie in their incoming order, so indexes into the list don't shuffle between calls with the
    // same input.
    std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
        if (a.primary != b.primary) return a.primary;
        if (a.x != b.x) return a.x < b.x;
        return a.y < b.y;
    });
}

std::optional<Monitor> choose_monitor(const std::vector<Monitor>& monitors, std::uint32_t index) {
    if (monitors.empty()) return std::nullopt;
    // An index past the end, for instance after a monitor was unplugged, falls back to the first
    // entry.
    return index < monitors.size() ? monitors[index] : monitors.front();
}

bool wants_plain_capture(const std::optional<std::string>& capture_env) {
    return capture_env && *capture_env == "gdi";
}

// Runs once per picture over every pixel: worth the vector clone.
VECTOR_CLONES
void scale_frame(const std::uint8_t* src, std::size_t src_stride, std::uint64_t src_w, std::uint64_t src_h,
                 std::uint8_t* out, std::uint64_t out_w, std::uint64_t out_h) {
    // Equal sizes need no filtering, but rows are still copied one at a time because src_stride
    // may be larger than the row's pixels. Alpha is forced to 255 on both paths.
    if (src_w == out_w && src_h == out_h) {
        for (std::uint64_t row = 0; row < out_h; ++row) {
            const std::uint8_t* s = src + row * src_stride;
            std::uint8_t* o = out + row * out_w * 4;
            for (std::uint64_t i = 0; i < out_w; ++i) {
                o[4 * i] = s[4 * i];
                o[4 * i + 1] = s[4 * i + 1];
                o[4 * i + 2] = s[4 * i + 2];
                o[4 * i + 3] = 255;
            }
        }
        return;
    }
    // Kept per thread so a grab allocates nothing once the sizes are settled.
    thread_local std::vector<std::uint64_t> col;
    col.resize(out_w);
    // Source column for each output column, rounded down. From 2560 to 1920, output columns 2 and
    // 3 start at source columns 2 and 4, and each is averaged with its right neighbour.
    for (std::uint64_t i = 0; i < out_w; ++i) col[i] = i * src_w / out_w;
    for (std::uint64_t u = 0; u < out_h; ++u) {
        const std::uint64_t d0 = u * src_h / out_h;
        // At the last row the lower neighbour is the row itself, which keeps the read inside the
        // picture. Source sides must be at least 1, or the subtraction wraps.
        const std::uint64_t d1 = std::min(d0 + 1, src_h - 1);
        const std::uint8_t* r0 = src + d0 * src_stride;
        const std::uint8_t* r1 = src + d1 * src_stride;
        std::uint8_t* o = out + u * out_w * 4;
        for (std::uint64_t i = 0; i < out_w; ++i) {
            const std::uint64_t g0 = col[i];
            const std::uint64_t g1 = std::min(g0 + 1, src_w - 1);
            for (int c = 0; c < 3; ++c) {
                const unsigned sum = unsigned{r0[4 * g0 + c]} + r0[4 * g1 + c] + r1[4 * g0 + c] + r1[4 * g1 + c];
                o[4 * i + c] = static_cast<std::uint8_t>(sum >> 2);
            }
            o[4 * i + 3] = 255;
        }
    }
}

const CursorImage* CursorCache::find(std::uint64_t serial) const {
    // The pointer handed out is good only until the next add, which may empty the cache.
    for (const auto& [s, img] : entries_)
        if (s == serial) return &img;
    return nullptr;
}

const CursorImage& CursorCache::add(std::uint64_t serial, CursorImage image) {
    // A full cache is dropped whole rather than by age. Serials are not checked for duplicates,
    // and find would return the earlier entry, so look a serial up before adding it.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace_back(serial, std::move(image));
    return entries_.back().second;
}

std::optional<std::pair<std::int64_t, std::int64_t>> cursor_origin(const Monitor& monitor, std::uint64_t out_w,
                                                                   std::uint64_t out_h, std::int32_t px,
                                                                   std::int32_t py, std::int32_t xhot,
                                                                   std::int32_t yhot) {
    const std::int64_t dx = std::int64_t{px} - monitor.x;
    const std::int64_t dy = std::int64_t{py} - monitor.y;
    // Passing this test also proves monitor.w and monitor.h positive, so the divisions below
    // cannot be by zero.
    if (dx < 0 || dy < 0 || dx >= monitor.w || dy >= monitor.h) return std::nullopt;
    // The position is scaled but the hotspot is not, as the cursor is drawn at its own size. With
    // a 2560-wide monitor at x 1920, output width 1920, pointer at 3200 and hotspot 4: 1920 * 1280
    // / 2560 - 4 = 956. The result may be negative; blend_cursor clips it.
    const std::int64_t left = static_cast<std::int64_t>(out_w) * dx / monitor.w - xhot;
    const std::int64_t top = static_cast<std::int64_t>(out_h) * dy / monitor.h - yhot;
    return std::pair{left, top};
}

void blend_cursor(std::vector<std::uint8_t>& frame, std::uint64_t out_w, std::uint64_t out_h, std::int64_t left,
                  std::int64_t top, const CursorImage& cursor) {
    if (frame.size() < out_w * out_h * 4) return;
    if (cursor.argb.size() < static_cast<std::size_t>(cursor.w) * static_cast<std::size_t>(std::max(cursor.h, 0)))
        return;
    const auto ow = static_cast<std::int64_t>(out_w);
    const auto oh = static_cast<std::int64_t>(out_h);
    for (std::int32_t cy = 0; cy < cursor.h; ++cy) {
        const std::int64_t y = top + cy;
        if (y < 0 || y >= oh) continue;
        for (std::int32_t cx = 0; cx < cursor.w; ++cx) {
            const std::int64_t x = left + cx;
            if (x < 0 || x >= ow) continue;
            const std::uint32_t p = cursor.argb[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cursor.w) +
                                                static_cast<std::size_t>(cx)];
            const unsigned a = p >> 24;
            // Only a pixel that is zero throughout changes nothing. One with zero alpha but some
            // colour is still added to the picture.
            if (a == 0 && (p & 0xFFFFFF) == 0) continue;
            std::uint8_t* d = &frame[static_cast<std::size_t>((y * ow + x) * 4)];
            const unsigned src[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};  // B, G, R
            for (int c = 0; c < 3; ++c) {
                // The cursor's colours are taken as premultiplied, so only the picture is
                // weighted, and 127 rounds the division. With alpha 128, colour 100 over 200 gives
                // 100 + 25527 / 255 = 200. Colour larger than its alpha can pass 255, hence the
                // clamp.
                const unsigned v = src[c] + (d[c] * (255 - a) + 127) / 255;
                d[c] = static_cast<std::uint8_t>(std::min(v, 255u));
            }
        }
    }
}

}  // namespace core::capture
