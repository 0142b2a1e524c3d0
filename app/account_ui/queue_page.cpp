/*
 * Draws the page of waiting support requests, one card each, and starts the claim of the one whose
 * button was pressed. The cards only write the pressed request's ID into a variable shared by the
 * loop; the page spawns the claim task from it after the last card. All waiting times in a frame
 * are worked out from a single clock reading.
 */
#include "app/account_ui/queue_page.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/account_ui/account_tasks.hpp"
#include "app/account_ui/page_widgets.hpp"
#include "app/app.hpp"
#include "app/shell_helpers.hpp"
#include "app/theme/layout.hpp"
#include "app/toolkit/text_bounds.hpp"

namespace app::account_ui {

namespace {

namespace palette = theme::palette;
using core::account::SupportRequest;

// Lays the customer's texts out as one group on the left, measures that group, then places the
// button or the claimer's name against the right edge. A press is only noted in target; when
// nothing is pressed target keeps its value.
void request_card(const SupportRequest& r, std::int64_t now, std::optional<std::string>& target) {
    // The card and button labels are the same for every request, so the request's ID on the stack
    // is what keeps their ImGui IDs apart.
    ImGui::PushID(r.id.c_str());
    theme::card("request", [&] {
        const float top = ImGui::GetCursorScreenPos().y;
        const float right = ImGui::GetCursorScreenPos().x + available_width();
        ImGui::BeginGroup();
        // The name and the note are the customer's own texts, passed on by the service.
        text_line(toolkit::cap_chars(r.name, toolkit::kNameChars), 16, palette::ink, true);
        ImGui::SameLine(0, 8);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
        text_line(waiting_text(waiting_minutes(now, r.created_at)), 12, palette::amber);
        if (!r.note.empty()) wrapped_text(toolkit::cap_chars(r.note, toolkit::kMessageChars), theme::body_size, palette::ink);
        text_line(format_device_id(r.device_id), theme::body_size, palette::muted);
        ImGui::EndGroup();
        // After EndGroup the last item is the whole group, so bottom takes in a note wrapped over
        // several lines.
        const float bottom = ImGui::GetItemRectMax().y;

        if (!r.claimed_by) {
            // ImGui shows only the text before ##; the rest serves the widget's ID.
            const std::string label = "Üstlen ve bağlan##claim";
            const auto style = accent_style();
            const float w = button_width(label, style);
            const float h = theme::min_widget_height;
            // Its own group starting on the line's top: a cursor moved down within the line would
            // add the offset again below the card's text.
            ImGui::SameLine();
            ImGui::SetCursorScreenPos(ImVec2(right - w, top));
            ImGui::BeginGroup();
            // Centres the button on the text's height: top 100, bottom 180 and h 40 give 100 + 20
            // = 120. On a card shorter than the button, max keeps it at top.
            ImGui::SetCursorScreenPos(ImVec2(right - w, top + std::max(0.f, (bottom - top - h) / 2)));
            if (theme::button(label, style)) target = r.id;
            ImGui::EndGroup();
        } else {
            const std::string by =
                fmt::format("{} {}", "Üstlenen:", toolkit::cap_chars(*r.claimed_by, toolkit::kNameChars));
            const float w = theme::text_size(theme::font(theme::Family::Proportional, theme::body_size), by).x;
            ImGui::SameLine();
            // A long claimer's name would start left of the customer's texts' end; max then starts
            // it right after them instead of drawing over them.
            const float x = std::max(ImGui::GetCursorScreenPos().x, right - w);
            ImGui::SetCursorScreenPos(ImVec2(x, top));
            ImGui::BeginGroup();
            ImGui::SetCursorScreenPos(ImVec2(x, top + std::max(0.f, (bottom - top - 18) / 2)));
            text_line(by, theme::body_size, palette::muted);
            ImGui::EndGroup();
        }
    });
    ImGui::PopID();
}

}  // namespace

// A request stamped at or after now, as clocks that disagree can produce, counts as 0 minutes.
// Otherwise whole minutes are rounded down: 125 seconds give 2.
std::uint64_t waiting_minutes(std::int64_t now, std::int64_t created_at) {
    if (now <= created_at) return 0;
    // The difference of two i64 always fits in u64 when now > created_at.
    const std::uint64_t diff = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(created_at);
    return diff / 60;
}

std::string waiting_text(std::uint64_t minutes) { return fmt::format("{} dk {}", minutes, "bekliyor"); }

void queue_page(App& app, toolkit::Gui&) {
    AccountUi& ui = app.account_ui;
    // The spacing stays pushed for the whole page, so the early return for an empty queue needs
    // its own pop.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    wrapped_text("Ekibinizin markalı Destek uygulamasından gelen talepler. Üstlenince bağlantı kendiliğinden açılır.",
                 theme::body_size, palette::muted);
    space(12);
    if (ui.queue_error) wrapped_text(*ui.queue_error, theme::body_size, palette::danger);
    if (ui.queue.empty()) {
        theme::card("queue_empty", [] { text_line("Bekleyen talep yok.", theme::body_size, palette::muted); });
        ImGui::PopStyleVar();
        return;
    }
    const std::int64_t now = std::max<std::int64_t>(app.clock->unix_seconds(), 0);
    // The loop draws from a copy, so a change to ui.queue would not disturb it.
    const std::vector<SupportRequest> requests = ui.queue;
    std::optional<std::string> target;
    for (const auto& r : requests) {
        request_card(r, now, target);
        space(10);
    }
    ImGui::PopStyleVar();
    // At most one claim starts per frame, once the loop no longer needs the requests and the style
    // is restored.
    if (target) spawn_account_task(ui, claim_request_task(task_context(ui), std::move(*target)));
}

}  // namespace app::account_ui
