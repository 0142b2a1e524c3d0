#pragma once
// Widgets of a running copy found by label: the copy writes its last frame's (label, rectangle)
// records to the file TAVRUNE_UI_ITEMS_FILE names; the window's place on the screen comes from the
// X server, so a click lands where a person's would.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools::desktop_driver {

struct Item {
    std::string label;  // the visible part
    std::string id;     // the whole label
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // window coordinates
};

// The records of the file; an unreadable file or line gives nothing for it.
std::vector<Item> read_items(const std::filesystem::path& file);

struct Point {
    int x = 0, y = 0;
};

// The root-window position of the top-left corner of the window titled `title` on `display`.
std::optional<Point> window_origin(const std::string& display, const std::string& title);

// The width (x) and height (y) of the window titled `title` on `display`.
std::optional<Point> window_size(const std::string& display, const std::string& title);

// The screen centre of the first item whose visible label or whole label equals `label`, waited for
// up to `limit` (the pointer is nudged meanwhile so that the copy draws frames).
std::optional<Point> wait_item(const std::string& display, const std::string& title,
                               const std::filesystem::path& file, const std::string& label,
                               std::chrono::milliseconds limit);

}  // namespace tools::desktop_driver
