#pragma once
// One Xlib connection, owned. Xlib's default handlers end the process on any protocol error or
// a lost server; opening through here installs handlers that keep the process alive instead.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct _XDisplay;

namespace platform::x11 {

struct DisplayCloser {
    void operator()(_XDisplay* d) const;
};
using DisplayPtr = std::unique_ptr<_XDisplay, DisplayCloser>;

// The display named by the DISPLAY variable; empty when it is unset or empty.
std::string display_from_env();

// Opens a connection to `name` (":N"). Errors name the display.
base::Result<DisplayPtr> open_display(std::string_view name);

// Counts the protocol errors seen on `d` since the last call and returns that count; lets a caller
// tell whether the requests it just made (followed by XSync) failed.
int take_error_count(_XDisplay* d);

// True once the connection to the server was lost; every later request on it is pointless.
bool connection_lost(_XDisplay* d);

// The pointer on the default root window: where it is and the button and modifier mask.
struct PointerState {
    int x = 0;
    int y = 0;
    unsigned mask = 0;
};
// None once the connection is lost or while the pointer is on another screen.
std::optional<PointerState> query_pointer(_XDisplay* d);

}  // namespace platform::x11
