#pragma once
// The pointer as a program on a display gets it, and pointer input sent to a display in one go.
// Apart from the suite's other helpers: Xlib's macros stay in pointer_watch.cpp.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tools/desktop-driver/items.hpp"

namespace desktop_e2e {

struct PointerEvent {
    enum class Kind { Press, Release, Motion };
    Kind kind = Kind::Motion;
    unsigned button = 0;
    int x = 0, y = 0;
    unsigned long time = 0;  // the server's time of the event, in milliseconds
};

// A window of its own over the whole screen of a display, above the others, that notes every
// button and motion event it gets with the server's time, as a program of the customer (a desktop
// with icons) gets them.
class PointerWatch {
public:
    PointerWatch(const std::string& display, int width, int height);
    ~PointerWatch();
    PointerWatch(const PointerWatch&) = delete;
    PointerWatch& operator=(const PointerWatch&) = delete;
    bool ok() const;
    // Above every window again (one that a program raised meanwhile).
    void raise();
    // Forgets what came so far.
    void clear();
    // The events that come until `clicks` presses and as many releases came, or until `limit`.
    std::vector<PointerEvent> take(std::size_t clicks, std::chrono::milliseconds limit);

private:
    struct X;
    std::unique_ptr<X> x_;
};

// One step of pointer input: a move to a point of the root window, or the left button.
struct PointerStep {
    enum class Kind { Move, Down, Up };
    Kind kind = Kind::Move;
    tools::desktop_driver::Point at;
};

// The steps sent by XTest on one connection without a pause, then synced: the display's programs
// find them all at their next look, as a starved program does.
base::Status send_at_once(const std::string& display, const std::vector<PointerStep>& steps);

}  // namespace desktop_e2e
