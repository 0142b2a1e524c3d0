/*
 * Picks the earliest of the loop's optional deadlines, so that sleeping until it misses none of
 * the others.
 */
#include "app/toolkit/native.hpp"

#include <algorithm>

namespace app::toolkit {

std::optional<std::chrono::steady_clock::time_point> next_wake(
    std::optional<std::chrono::steady_clock::time_point> repaint_deadline,
    std::optional<std::chrono::steady_clock::time_point> text_blink,
    std::optional<std::chrono::steady_clock::time_point> auto_save) {
    std::optional<std::chrono::steady_clock::time_point> out;
    // Absent deadlines are skipped; one already past is returned unchanged.
    for (const auto& t : {repaint_deadline, text_blink, auto_save})
        if (t && (!out || *t < *out)) out = t;
    return out;
}

}  // namespace app::toolkit
