/*
 * Each frame first settles whether there is a picture to show. If not, held input is released, the
 * progress card is drawn and the frame ends there; its button is the one thing reported back.
 * Otherwise the picture is painted, fitted or 1:1, and that painting yields the area and hover
 * state by which this frame's events become host input. Dropped files, dimming overlays, transfer
 * rows and the notice follow. `entry.input` carries what is held down from frame to frame, so both
 * paths work on it.
 */
#include "app/screens/session_window/session_view.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/keys/translate.hpp"
#include "app/screens/session_window/chat_window.hpp"
#include "app/screens/session_window/view_parts.hpp"
#include "app/sessions/session_files.hpp"
#include "app/sessions/view_logic.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app::session_ui {

namespace {

namespace palette = theme::palette;
namespace tk = toolkit;
using core::viewer::ViewerCommand;
namespace command = core::viewer::command;

// Each event goes out as its own command, in list order, so a press stays ahead of its release.
void send_inputs(const SessionEntry& entry, const std::vector<core::extras::InputEvent>& events) {
    for (const auto& e : events) entry.handle.commands.send(ViewerCommand{command::Input{e}});
}

keys::PictureRect to_rect(ImVec2 min, ImVec2 max) { return {min.x, min.y, max.x - min.x, max.y - min.y}; }

// Rectangles that do not meet give a size of 0, not a negative one: spans 0..100 and 150..200 give
// l = 150, r = 100 and so a width of max(0, -50) = 0.
keys::PictureRect intersect(const keys::PictureRect& a, const keys::PictureRect& b) {
    const float l = std::max(a.left, b.left), t = std::max(a.top, b.top);
    const float r = std::min(a.right(), b.right()), btm = std::min(a.bottom(), b.bottom());
    return {l, t, std::max(0.0f, r - l), std::max(0.0f, btm - t)};
}

// The view's pointer events count only while ImGui sees the pointer over the picture (no modal
// backdrop, chat panel or overlay above it); releases of what is held always pass.
std::vector<tk::Event> pointer_gated(const std::vector<tk::Event>& events, bool over_picture) {
    if (over_picture) return events;
    std::vector<tk::Event> out;
    out.reserve(events.size());
    for (const auto& e : events) {
        // Movement and wheel over a panel or dialog belong to that widget, not to the host.
        if (std::holds_alternative<tk::PointerMoved>(e) || std::holds_alternative<tk::WheelEvent>(e)) continue;
        if (const auto* b = std::get_if<tk::PointerButtonEvent>(&e); b && b->pressed) continue;
        // Releases arrive here, so a button pressed on the picture and let go elsewhere does not
        // stay down on the host. Key events pass as well: the keyboard does not depend on where
        // the pointer is.
        out.push_back(e);
    }
    return out;
}

// What painting hands to the input step: the picture's full rectangle with the part of it on
// screen, and whether the pointer is over the item.
struct Painted {
    keys::PictureArea area;
    bool hovered = false;
};

// Fitted: the texture scaled into P, centred on R.
Painted paint_fitted(const SessionEntry& entry, tk::Gui& gui, const keys::PictureRect& r, const keys::PictureRect& p) {
    ImGui::SetCursorScreenPos(ImVec2(r.left, r.top));
    // The item covers all of `r`, so the bars beside the picture count as hovered too. ImGui
    // asserts on an invisible button of size 0, hence the minimum of 1. The flags let it take the
    // right and middle buttons, which by default it would not.
    ImGui::InvisibleButton("##picture", ImVec2(std::max(1.0f, r.width), std::max(1.0f, r.height)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    // Clicks on the picture are the host's: they need not wait for our widgets to settle.
    gui.remote_input_area(ImVec2(p.left, p.top), ImVec2(p.right(), p.bottom()));
    gui.add_opaque_image(ImGui::GetWindowDrawList(), *entry.texture, ImVec2(p.left, p.top),
                         ImVec2(p.right(), p.bottom()));
    // A fitted picture is wholly on screen, so its full and visible rectangles are the same.
    return {{p, p}, hovered};
}

// 1:1: a region scrolling both ways holds the picture at W x H points; the picture's full
// rectangle at its scrolled place and its part on screen.
Painted paint_actual_size(const SessionEntry& entry, tk::Gui& gui, const keys::PictureRect& r) {
    const float w = static_cast<float>(entry.remote_size.width);
    const float h = static_cast<float>(entry.remote_size.height);
    ImGui::SetCursorScreenPos(ImVec2(r.left, r.top));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    // No fill: the window's black clear colour shows around the picture.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    // The wheel belongs to the host, so the region scrolls only by its bars.
    ImGui::BeginChild("picture_1to1", ImVec2(r.width, r.height), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // BeginChild has already read both styles; popping them here keeps them from whatever is drawn
    // inside the region.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    // Inside the child the cursor already includes the scroll offset. Scrolled 200 points right,
    // `at.x` is r.left - 200, so a pointer at r.left falls on picture column 200.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##picture", ImVec2(std::max(1.0f, w), std::max(1.0f, h)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    gui.add_opaque_image(ImGui::GetWindowDrawList(), *entry.texture, at, ImVec2(at.x + w, at.y + h));
    const keys::PictureRect full{at.x, at.y, w, h};
    // This clip rectangle leaves out the scroll bars, so clicks on them stay outside the remote
    // input area. It must be read before EndChild, after which the current window is the parent
    // again.
    const ImRect clip = ImGui::GetCurrentWindow()->InnerClipRect;
    const keys::PictureRect visible = intersect(full, to_rect(clip.Min, clip.Max));
    gui.remote_input_area(ImVec2(visible.left, visible.top), ImVec2(visible.right(), visible.bottom()));
    ImGui::EndChild();
    return {{full, visible}, hovered};
}

}  // namespace

ViewAnswer session_view(SessionEntry& entry, std::string_view title, toolkit::Gui& gui, SteadyTime now) {
    ViewAnswer answer;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The available size can be negative in a very small window; the clamp keeps later rectangle
    // sums valid.
    const keys::PictureRect r{origin.x, origin.y, std::max(0.0f, avail.x), std::max(0.0f, avail.y)};

    const bool connected = std::holds_alternative<session_status::Connected>(entry.status);
    const std::optional<keys::PictureRect> fitted = fit_picture(r, entry.remote_size.width, entry.remote_size.height);
    // Four conditions must hold: connected, a texture stored, that texture usable, and a fit
    // found. The fit is required in 1:1 mode too, although only fitted mode uses its rectangle.
    const bool has_picture = connected && entry.texture && *entry.texture && fitted.has_value();
    if (!has_picture) {
        // Nothing may stay pressed on the host while the picture is not shown.
        send_inputs(entry, keys::release_held(entry.input));
        std::string status;
        if (std::holds_alternative<session_status::Connecting>(entry.status)) {
            status = "Bağlanılıyor";
        } else if (std::holds_alternative<session_status::AwaitingApproval>(entry.status)) {
            status = "Karşı tarafın onayı bekleniyor";
        } else if (const auto* re = std::get_if<session_status::Reconnecting>(&entry.status)) {
            status = reconnect_text(re->attempt);
        } else {
            // Only Connected is left here: the link is up but there is no picture to paint yet.
            status = "Güvenli kanal kuruluyor";
        }
        answer.cancel = progress_card(r, entry.target_id, title, status);
        // The spinner moves with time, not with input, so the card asks for its own frames, about
        // 20 a second.
        gui.request_repaint_after(std::chrono::milliseconds(50));
        return answer;
    }

    const Painted painted = entry.fit ? paint_fitted(entry, gui, r, *fitted) : paint_actual_size(entry, gui, r);
    const auto events = pointer_gated(gui.events(), painted.hovered);
    send_inputs(entry, keys::translate_input(events, painted.area, entry.remote_size.width, entry.remote_size.height,
                                             entry.input, text_field_has_keyboard()));

    const auto& drops = gui.dropped_paths();
    // The loop has no step of its own: next_dropped_path moves `it` forward and ends the loop by
    // returning nothing.
    for (auto it = drops.cbegin(); auto path = next_dropped_path(it, drops.cend());)
        entry.handle.commands.send(ViewerCommand{command::SendFile{*path}});

    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (gui.files_dragged_over()) {
        dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right(), r.bottom()), theme::black_alpha(150).u32());
        centred_text(dl, r, "Göndermek için dosyayı bırakın", 22);
    }
    // Missing statistics are not the same as 0 frames: until the first ones arrive no warning is
    // shown. The last picture stays visible under the dimming.
    if (entry.stats && entry.stats->fps == 0) {
        dl->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right(), r.bottom()), IM_COL32(0, 0, 0, 110));
        centred_text(dl, r, "Görüntü bekleniyor, bağlantı kontrol ediliyor", 20);
    }

    // The main window's whole work area, wider than `r` when a panel stands beside the view; rows
    // and notice fall back to it when `r` is too narrow.
    const ImGuiViewport* window = ImGui::GetMainViewport();
    const keys::PictureRect room{window->WorkPos.x, window->WorkPos.y, window->WorkSize.x, window->WorkSize.y};
    // This runs after the early return above, so rows that finish while the progress card is up
    // stay in the list and are judged by their age once the picture is back.
    std::erase_if(entry.transfers, [&](const TransferRow& row) { return !keep_recent_notice(row.finished_at, now); });
    if (!entry.transfers.empty()) {
        transfer_rows(entry.transfers, r, room, entry.chat.open ? kChatInputFoot : 0);
        // Without this an idle window would keep an expired row on screen until the next input;
        // now it goes within about half a second.
        gui.request_repaint_after(std::chrono::milliseconds(500));
    }
    // An expired notice is not erased, just no longer drawn.
    if (entry.notice && keep_recent_notice(entry.notice->at, now)) {
        notice_pill(r, room, entry.notice->text);
        gui.request_repaint_after(std::chrono::milliseconds(500));
    }
    return answer;
}

}  // namespace app::session_ui
