#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <imgui_internal.h>

#include "app/theme/context_mark.hpp"
#include "app/theme/widgets.hpp"

namespace app::theme {

namespace {

// TAVRUNE_UI_ITEMS_FILE (unset in normal use) names a file that holds the last finished frame's
// records, one JSON object a line, so that a driver outside the process can find widgets by label.
std::string items_file() {
    const char* v = std::getenv("TAVRUNE_UI_ITEMS_FILE");
    return v ? std::string(v) : std::string();
}

struct Recorder {
    std::string file = items_file();
    bool on = !file.empty();
    int frame = -1;
    std::vector<ItemRecord> items;
};

Recorder& recorder() {
    static Recorder r;
    return r;
}

// "Bağlan##home" shows "Bağlan"; "###id" hides the rest from the id but not from the eye.
std::string visible_part(std::string_view label) {
    const auto pos = label.find("##");
    return std::string(pos == std::string_view::npos ? label : label.substr(0, pos));
}

std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Written beside and renamed over, so a reader never sees half a frame.
void publish(const Recorder& r) {
    if (r.file.empty() || r.frame < 0) return;
    const std::string tmp = r.file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return;
        for (const auto& it : r.items) {
            // A driver clicks where the file says: a window's hidden first frame is not on the screen.
            if (!it.shown) continue;
            char rect[160];
            std::snprintf(rect, sizeof rect, "\"x0\":%.1f,\"y0\":%.1f,\"x1\":%.1f,\"y1\":%.1f,\"frame\":%d,\"enabled\":%s",
                          it.min.x, it.min.y, it.max.x, it.max.y, it.frame, it.enabled ? "true" : "false");
            out << "{\"label\":" << json_text(it.label) << ",\"id\":" << json_text(it.id) << "," << rect << "}\n";
        }
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, r.file, ec);
}

}  // namespace

void set_item_recording(bool on) {
    recorder().on = on;
    if (!on) clear_recorded_items();
}

bool item_recording() { return recorder().on; }

void record_item(std::string_view label, ImVec2 min, ImVec2 max, bool enabled) {
    Recorder& r = recorder();
    if (!r.on || ImGui::GetCurrentContext() == nullptr) return;
    const int frame = ImGui::GetFrameCount();
    if (detail::first_use_of_context(detail::record_owner) || frame != r.frame) {
        publish(r);
        r.items.clear();
        r.frame = frame;
    }
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    const bool shown = window == nullptr || !window->Hidden;
    r.items.push_back(ItemRecord{visible_part(label), std::string(label), min, max, frame, enabled, shown});
}

const std::vector<ItemRecord>& recorded_items() { return recorder().items; }

void clear_recorded_items() {
    recorder().items.clear();
    recorder().frame = -1;
}

}  // namespace app::theme
