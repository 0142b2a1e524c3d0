#pragma once
// The monitors of an X screen as XRandR reports them (virtual monitors included).
#include <cstdint>
#include <vector>

#include "base/error.hpp"

struct _XDisplay;

namespace platform::x11 {

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    bool primary = false;
};

// In the server's order. Without XRandR the whole root window counts as one primary monitor.
std::vector<MonitorRect> query_monitors(_XDisplay* d);

// The size of the root window (the whole virtual desktop), read from the server.
struct RootSize {
    std::int32_t w = 0;
    std::int32_t h = 0;
};
base::Result<RootSize> root_size(_XDisplay* d);

}  // namespace platform::x11
