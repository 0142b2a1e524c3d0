#pragma once
// The host's screen source: the monitor list, the capturers that deliver one monitor's image
// fitted into 1920 x 1080 with the cursor drawn in (BGRA), and the process-wide record of what
// is captured at which size, which input injection uses to place the pointer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/extras/session_msg.hpp"

namespace core::capture {

using Monitor = core::extras::Monitor;

// Sorted: the primary monitor first, then by x, then by y (stable).
std::vector<Monitor> list_monitors();

// The input desktop here is the X display of the session; the result is its name (":N"), none
// when there is no display. Threads that capture or inject call it to follow a desktop change.
std::optional<std::string> attach_input_desktop();

// Replaces where attach_input_desktop looks (default: the DISPLAY variable), so tests can move
// the session to another display. An empty function restores the default.
void set_input_desktop_source(std::function<std::optional<std::string>()> source);

// What is captured at which size: set by every capturer that opens, never cleared.
struct CaptureGeometry {
    std::uint64_t output_width = 0;
    Monitor monitor;
    std::uint64_t output_height = 0;
    friend bool operator==(const CaptureGeometry&, const CaptureGeometry&) = default;
};

void publish_capture_geometry(const Monitor& monitor, std::uint64_t output_width, std::uint64_t output_height);
// A copy, taken under the lock; none until the first capturer of the process opened.
std::optional<CaptureGeometry> capture_geometry();

class Capturer {
public:
    virtual ~Capturer() = default;
    // Output width and height, fixed for the capturer's life.
    virtual std::pair<std::uint64_t, std::uint64_t> size() const = 0;
    // Fills `frame` with exactly width x height x 4 bytes, rows top-down, B G R A.
    virtual base::Status grab(std::vector<std::uint8_t>& frame) = 0;
    // "xshm" or "xgetimage".
    virtual std::string_view name() const = 0;
};

// Opens the capturer for monitor `index` of list_monitors (the first monitor when the index is
// past the end). XShm first, XGetImage when that fails or TAVRUNE_CAPTURE is exactly "gdi".
base::Result<std::unique_ptr<Capturer>> open_capturer(std::uint32_t index);

// Fits a source size into 1920 x 1080 without enlarging; both sides even and at least 2.
std::pair<std::uint64_t, std::uint64_t> fit_output_size(std::int32_t width, std::int32_t height);

// --- Pieces of the capturers, pure so they can be checked without a display ---

void sort_monitors(std::vector<Monitor>& monitors);

// The monitor that open_capturer takes for `index`; none for an empty list.
std::optional<Monitor> choose_monitor(const std::vector<Monitor>& monitors, std::uint32_t index);

// Whether the XGetImage capturer is asked for, given the value of TAVRUNE_CAPTURE.
bool wants_plain_capture(const std::optional<std::string>& capture_env);

// Scales a src_w x src_h image (4 bytes a pixel, `src_stride` bytes a row) to out_w x out_h:
// each output pixel is the truncating average of the 2 x 2 source pixels at its mapped position.
// Equal sizes copy. The alpha byte of every output pixel is 255.
void scale_frame(const std::uint8_t* src, std::size_t src_stride, std::uint64_t src_w, std::uint64_t src_h,
                 std::uint8_t* out, std::uint64_t out_w, std::uint64_t out_h);

// One cursor shape: premultiplied ARGB pixels and its hotspot.
struct CursorImage {
    std::int32_t xhot = 0;
    std::int32_t yhot = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::vector<std::uint32_t> argb;
};

// Cursor shapes by serial, at most 33; a new shape beyond that empties the cache first.
class CursorCache {
public:
    static constexpr std::size_t kMaxEntries = 33;
    const CursorImage* find(std::uint64_t serial) const;
    const CursorImage& add(std::uint64_t serial, CursorImage image);
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::uint64_t, CursorImage>> entries_;
};

// Where the cursor's top-left corner goes in the picture for a pointer at (px, py) on the
// desktop; none when the pointer is off the monitor. The position follows the picture's
// scaling; the hotspot does not.
std::optional<std::pair<std::int64_t, std::int64_t>> cursor_origin(const Monitor& monitor, std::uint64_t out_w,
                                                                   std::uint64_t out_h, std::int32_t px,
                                                                   std::int32_t py, std::int32_t xhot,
                                                                   std::int32_t yhot);

// Blends the cursor over a BGRA picture with its top-left corner at (left, top), clipped.
void blend_cursor(std::vector<std::uint8_t>& frame, std::uint64_t out_w, std::uint64_t out_h, std::int64_t left,
                  std::int64_t top, const CursorImage& cursor);

}  // namespace core::capture
