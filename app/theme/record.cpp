#include <string>

#include "app/theme/context_mark.hpp"
#include "app/theme/widgets.hpp"

namespace app::theme {

namespace {

struct Recorder {
    bool on = false;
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
        r.items.clear();
        r.frame = frame;
    }
    r.items.push_back(ItemRecord{visible_part(label), std::string(label), min, max, frame, enabled});
}

const std::vector<ItemRecord>& recorded_items() { return recorder().items; }

void clear_recorded_items() {
    recorder().items.clear();
    recorder().frame = -1;
}

}  // namespace app::theme
