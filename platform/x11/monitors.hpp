#pragma once
// The monitors of an X screen as XRandR reports them (virtual monitors included).
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/x11/display.hpp"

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

// Tells that the screen's configuration changed (its size, its monitors, their modes): RandR's
// notifications, asked for on a connection of its own, are read without waiting, so a look costs
// no round trip to the server.
class ScreenWatch {
public:
    // Fails without the RandR extension (then nothing is told).
    static base::Result<std::unique_ptr<ScreenWatch>> open(std::string_view display);
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

    // True when a notification arrived since the last look, or the connection was lost.
    bool changed();
    // The monitors as the server reports them now.
    std::vector<MonitorRect> monitors();

private:
    explicit ScreenWatch(DisplayPtr d) : d_(std::move(d)) {}
    DisplayPtr d_;
};

}  // namespace platform::x11
