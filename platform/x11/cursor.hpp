#pragma once
// The pointer and the image of the cursor shown (XFixes). Cursor changes arrive as events with
// the new cursor's serial, so an owner can keep images by serial and fetch only new shapes.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"

struct _XDisplay;

namespace platform::x11 {

struct CursorPixels {
    std::uint64_t serial = 0;  // identifies the shape, like a cursor handle
    std::int32_t xhot = 0;
    std::int32_t yhot = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::vector<std::uint32_t> argb;  // premultiplied, row-major, w * h
};

struct PointerPos {
    std::int32_t x = 0;  // root-window coordinates
    std::int32_t y = 0;
};

class CursorSource {
public:
    // Fails when the server lacks XFixes 2.
    static base::Result<std::unique_ptr<CursorSource>> open(_XDisplay* d);

    // The serial of the cursor shown now as far as the events (or the last fetch) tell; none
    // before the first of either.
    std::optional<std::uint64_t> current_serial();
    // The image of the cursor shown now; none when the server does not give it.
    std::optional<CursorPixels> fetch_shape();
    // The pointer's position; none when it is on another screen or cannot be read.
    std::optional<PointerPos> pointer();

private:
    CursorSource(_XDisplay* d, int event_base) : d_(d), event_base_(event_base) {}
    _XDisplay* d_;
    int event_base_;
    std::optional<std::uint64_t> serial_;
};

}  // namespace platform::x11
