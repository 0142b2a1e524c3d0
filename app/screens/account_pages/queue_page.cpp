/*
 * Draws the waiting support requests as cards and turns a click on one of them into a claim task.
 * queue_page takes one reading of the clock for the whole frame, so the cards all count their
 * waiting time from the same moment. request_card draws a single card and only records a clicked
 * request's id in `target`; the task is spawned after the loop, when the style variable is popped
 * again. Because `target` holds one id, a frame can start no more than one claim.
 */
#include "app/screens/account_pages/queue_page.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/account/account_tasks.hpp"
#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/screens/account_pages/page_widgets.hpp"
#include "app/theme/layout.hpp"
#include "app/toolkit/text_bounds.hpp"

namespace app::account_ui {

namespace {

namespace palette = theme::palette;
using core::account::SupportRequest;

// Space between the card's texts and what stands at its right.
constexpr float kRightGap = 16;

// The request's id is pushed first because the card name and the "##claim" label are the same for
// each request; without it the buttons of different cards would share one ImGui ID.
void request_card(const SupportRequest& r, std::int64_t now, std::optional<std::string>& target) {
    ImGui::PushID(r.id.c_str());
    theme::card("request", [&] {
        const float top = ImGui::GetCursorScreenPos().y;
        const float width = available_width();
        const float right = ImGui::GetCursorScreenPos().x + width;
        const std::string claim_label = "Üstlen ve bağlan##claim";
        const auto claim_style = accent_style();
        const theme::FontRef body = theme::font(theme::Family::Proportional, theme::body_size);
        // The button keeps its width; who claimed the request takes at most 40 % of the card.
        std::string by;
        if (r.claimed_by) {
            by = theme::fit_end(body, fmt::format("{} {}", "Üstlenen:", toolkit::cap_chars(*r.claimed_by, toolkit::kNameChars)),
                                width * 0.4f);
        }
        // Whichever item stands at the right is measured before anything is drawn, since the texts
        // are cut to what it leaves: a card 500 points wide with a 150-point button gives them 500
        // - 150 - 16 = 334.
        const float right_w = r.claimed_by ? theme::text_size(body, by).x : button_width(claim_label, claim_style);
        // The customer's texts (passed on by the service, of any length) stop before it: the name
        // ends with "…", the note wraps, whole up to what the customer's form allows.
        const float texts_w = std::max(0.f, width - right_w - kRightGap);
        const std::string waiting = waiting_text(waiting_minutes(now, r.created_at));
        // Measured in the same size 12 it is drawn in below; the name gives up this width plus the
        // 8 points of the SameLine gap.
        const float waiting_w = theme::text_size(theme::font(theme::Family::Proportional, 12), waiting).x;
        ImGui::BeginGroup();
        theme::fitted_label(styled(toolkit::cap_chars(r.name, toolkit::kNameChars), 16, palette::ink, true),
                            texts_w - 8 - waiting_w);
        ImGui::SameLine(0, 8);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
        // The room is taken from the real cursor position, so a short name leaves more for the
        // waiting time; the lower bound of 0 keeps a narrow card from passing a negative width.
        theme::fitted_label(styled(waiting, 12, palette::amber), std::max(0.f, right - right_w - kRightGap -
                                                                                 ImGui::GetCursorScreenPos().x));
        if (!r.note.empty()) {
            theme::wrapped_label(styled(toolkit::cap_chars(r.note, toolkit::kNoteChars), theme::body_size, palette::ink),
                                 texts_w);
        }
        theme::fitted_label(styled(format_device_id(r.device_id), theme::body_size, palette::muted), texts_w);
        ImGui::EndGroup();
        // Must be read right after EndGroup, while the last item is the whole group of texts; its
        // bottom is what the right side is centred against.
        const float bottom = ImGui::GetItemRectMax().y;

        if (!r.claimed_by) {
            const float h = theme::min_widget_height;
            // Its own group starting on the line's top: a cursor moved down within the line would
            // add the offset again below the card's text.
            ImGui::SameLine();
            ImGui::SetCursorScreenPos(ImVec2(right - right_w, top));
            ImGui::BeginGroup();
            // Centres the button on the texts: a block 80 points high and a button of 30 put it 25
            // below `top`. A block lower than the button leaves it at `top`.
            ImGui::SetCursorScreenPos(ImVec2(right - right_w, top + std::max(0.f, (bottom - top - h) / 2)));
            if (theme::button(claim_label, claim_style)) target = r.id;
            ImGui::EndGroup();
        } else {
            ImGui::SameLine();
            const float x = right - right_w;
            ImGui::SetCursorScreenPos(ImVec2(x, top));
            ImGui::BeginGroup();
            // Centred like the button, with 18 points taken as the height of the line.
            ImGui::SetCursorScreenPos(ImVec2(x, top + std::max(0.f, (bottom - top - 18) / 2)));
            text_line(by, theme::body_size, palette::muted);
            ImGui::EndGroup();
        }
    });
    ImGui::PopID();
}

}  // namespace

std::uint64_t waiting_minutes(std::int64_t now, std::int64_t created_at) {
    // Covers a creation time ahead of the local clock, and lets the unsigned subtraction below
    // rely on now being the larger value.
    if (now <= created_at) return 0;
    // The difference of two i64 always fits in u64 when now > created_at.
    const std::uint64_t diff = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(created_at);
    // Rounds down: 59 seconds give 0 and 119 give 1.
    return diff / 60;
}

std::string waiting_text(std::uint64_t minutes) { return fmt::format("{} dk {}", minutes, "bekliyor"); }

void queue_page(App& app, toolkit::Gui&) {
    AccountUi& ui = app.account_ui;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    wrapped_text("Ekibinizin markalı Destek uygulamasından gelen talepler. Üstlenince bağlantı kendiliğinden açılır.",
                 theme::body_size, palette::muted);
    space(12);
    if (ui.queue_error) wrapped_text(*ui.queue_error, theme::body_size, palette::danger);
    // The error above is drawn before this test, so it shows with an empty queue too. The early
    // return needs its own PopStyleVar to keep ImGui's style stack balanced.
    if (ui.queue.empty()) {
        theme::card("queue_empty", [] { text_line("Bekleyen talep yok.", theme::body_size, palette::muted); });
        ImGui::PopStyleVar();
        return;
    }
    const std::int64_t now = std::max<std::int64_t>(app.clock->unix_seconds(), 0);
    const std::vector<SupportRequest> requests = ui.queue;
    std::optional<std::string> target;
    for (const auto& r : requests) {
        request_card(r, now, target);
        space(10);
    }
    ImGui::PopStyleVar();
    if (target) spawn_account_task(ui, claim_request_task(task_context(ui), std::move(*target)));
}

}  // namespace app::account_ui
