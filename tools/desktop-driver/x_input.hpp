#pragma once
// What a person does to a window, through the X server: XTest clicks and typing, and what the
// screen shows, read back with XGetImage.
#include <string>

#include "base/error.hpp"
#include "core/record/video_sink.hpp"

namespace tools::desktop_driver {

// The whole root window of `display` (":N") as RGBA.
base::Result<core::record::RgbaFrame> screenshot(const std::string& display);

// A left click at (x, y) of the root window.
base::Status click(const std::string& display, int x, int y);

// Printable ASCII typed key by key (Shift where the keymap needs it).
base::Status type_ascii(const std::string& display, const std::string& text);

}  // namespace tools::desktop_driver
