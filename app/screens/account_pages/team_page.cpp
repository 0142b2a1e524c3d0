/*
 * Draws the team section in one of two forms, chosen by whether ui.team holds a team: the fields
 * to found or join one, or the name, role and member rows, followed by the controls that only an
 * owner sees. Each action is an account task spawned with a context from `ui`; nothing here
 * changes the team itself. The member rows report a click through `remove`, which team_page acts
 * on after the last row. Between frames the typed texts and the armed state of the delete button
 * live in AccountUi.
 */
#include "app/screens/account_pages/team_page.hpp"

#include <optional>
#include <string>

#include <imgui.h>

#include "app/account/account_tasks.hpp"
#include "app/app.hpp"
#include "app/screens/account_pages/page_widgets.hpp"
#include "app/theme/layout.hpp"
#include "base/utf8.hpp"

namespace app::account_ui {

namespace {

namespace palette = theme::palette;
using core::account::TeamMember;

theme::TextInputStyle field(std::string_view hint, float width) {
    theme::TextInputStyle s;
    s.hint = hint;
    s.width = width;
    s.padding = ImVec2(8, 6);
    return s;
}

// Both actions work on a trimmed copy of their field, so an input of nothing but white space
// starts no task.
void no_team(AccountUi& ui) {
    wrapped_text("Bir ekip kurun ya da size gelen davet koduyla bir ekibe katılın. Ekip üyeleri destek taleplerini "
                 "birlikte karşılar.",
                 theme::body_size, palette::muted);
    space(4);
    theme::text_input("team_input", ui.team_input, field("Firma ya da ekip adı", 220));
    ImGui::SameLine();
    if (theme::button("Ekip kur", accent_style())) {
        const std::string name(base::trim_white_space(ui.team_input));
        if (!name.empty())
            spawn_account_task(ui, create_team_task(task_context(ui), name, std::string(kTeamCreatedNotice)));
    }
    theme::text_input("join_code", ui.join_code, field("Davet kodu", 220));
    ImGui::SameLine();
    if (theme::button("Katıl")) {
        const std::string code(base::trim_white_space(ui.join_code));
        if (!code.empty()) {
            // The task takes the trimmed copy in `code`, so the field can be emptied before the
            // task is spawned.
            ui.join_code.clear();
            spawn_account_task(ui, join_team_task(task_context(ui), code, std::string(kJoinedNotice)));
        }
    }
}

// The badge is painted straight into the draw list, 8 points of room at each side of the text and
// 2 above and below: a text of 50 by 12 gives a badge of 66 by 16.
void role_badge(std::string_view text) {
    const theme::FontRef f = theme::font(theme::Family::Proportional, 12);
    const ImVec2 ts = theme::text_size(f, text);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const ImVec2 p1(p0.x + ts.x + 16, p0.y + ts.y + 4);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p0, p1, palette::accent.faded(0.12f).u32(), 8);
    theme::draw_text(dl, f, ImVec2(p0.x + 8, p0.y + 2), palette::accent.u32(), text);
    // Draw list calls do not move the cursor; this reserves the badge's area so that the next item
    // does not land on top of it.
    ImGui::Dummy(ImVec2(p1.x - p0.x, p1.y - p0.y));
    theme::record_item(text, p0, p1);
}

// Leaving and removing take the same path: either button puts the row's user_id into `remove`, and
// leaving is just the case where that id is the user's own. The pushed id keeps the equally
// labelled buttons of the rows apart.
void member_row(AccountUi& ui, const TeamMember& m, bool owner, std::optional<std::string>& remove) {
    ImGui::PushID(m.user_id.c_str());
    theme::CardOptions frame;
    frame.fill = theme::rgb(246, 248, 251);
    // A border in the fill's colour does not show, which leaves a plain rounded area.
    frame.border = frame.fill;
    frame.rounding = 8;
    frame.margin = 6;
    theme::card("member", [&] {
        ImGui::Indent(4);
        text_line(m.email, theme::body_size, palette::ink, true);
        ImGui::SameLine(0, 10);
        text_line(role_label(m.role), theme::body_size, palette::muted);
        // While ui.me is not set the id is empty, so no row with a non-empty user_id counts as the
        // user's own.
        const MemberButton b = member_button(m, ui.me ? std::string_view(ui.me->id) : std::string_view(), owner);
        if (b != MemberButton::None) {
            const std::string label = b == MemberButton::Leave ? "Ekipten ayrıl" : "Çıkar";
            const auto style = small_style();
            // The extra 4 points keep the button off the right edge by as much as the indent keeps
            // the texts off the left.
            align_right(button_width(label, style) + 4);
            // Lifts the button, which is higher than the text line, so that the two look centred
            // on each other.
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 4);
            if (theme::button(label, style)) remove = m.user_id;
        } else {
            // Rows without a button are as high as those with one.
            ImGui::SameLine(0, 0);
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 4);
            ImGui::Dummy(ImVec2(1, small_style().min_height));
        }
        ImGui::Unindent(4);
    }, frame);
    ImGui::PopID();
    space(3);
}

void owner_controls(App& app, AccountUi& ui, const core::account::TeamInfo& info, toolkit::Gui& gui) {
    space(4);
    text_line("Ekip kimliği (markalı Destek exe için):", theme::body_size, palette::muted);
    ImGui::SameLine(0, 8);
    mono_line(info.id, theme::body_size, palette::ink);
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 4);
    if (theme::button("Kopyala", small_style())) gui.set_clipboard_text(info.id);

    // The e-mail is typed into ui.team_input, the same buffer that holds the new team's name in
    // no_team. The two fields are never drawn in the same frame, as one needs a team and the other
    // needs none.
    theme::text_input("invite_email", ui.team_input, field("Teknisyenin e-posta adresi", 240));
    ImGui::SameLine();
    if (theme::button("Davet et", accent_style())) {
        const std::string email(base::trim_white_space(ui.team_input));
        if (!email.empty())
            spawn_account_task(ui, invite_team_member_task(task_context(ui), email, std::string(kInvitedNotice)));
    }
    space(4);
    theme::ButtonStyle danger;
    danger.text = palette::danger;
    const std::string label = ui.delete_team_armed ? "Emin misiniz? Silmek için tekrar tıklayın" : "Ekibi sil";
    if (theme::button(label + "##delete_team", danger)) {
        // Deleting takes two clicks: the first only arms the button, and the changed label appears
        // from the next frame. The second disarms it before spawning the task, so a further click
        // would begin again with the question.
        if (ui.delete_team_armed) {
            ui.delete_team_armed = false;
            spawn_account_task(ui, delete_team_task(task_context(ui), std::nullopt));
        } else {
            ui.delete_team_armed = true;
        }
    }
    (void)app;
}

}  // namespace

std::string_view role_label(std::string_view role) {
    return core::account::is_owner_role(role) ? "Yönetici" : "Teknisyen";
}

MemberButton member_button(const TeamMember& member, std::string_view my_id, bool i_am_owner) {
    const bool owners_row = core::account::is_owner_role(member.role);
    // The own row is settled first, so an owner never gets a remove button on their own row. For
    // the other rows an owner sees Remove beside a technician and nothing beside another owner,
    // while a technician sees nothing on either.
    if (member.user_id == my_id) return owners_row ? MemberButton::None : MemberButton::Leave;
    return i_am_owner && !owners_row ? MemberButton::Remove : MemberButton::None;
}

void team_page(App& app, toolkit::Gui& gui) {
    AccountUi& ui = app.account_ui;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    text_line("Ekip", 17, palette::ink, true);
    if (!ui.team.team) {
        no_team(ui);
    } else {
        // A copy: a button below may start a task, and the rows stay those of this frame.
        const core::account::TeamState team = ui.team;
        const bool owner = core::account::is_owner_role(team.role);
        text_line(team.team->name, theme::body_size, palette::ink, true);
        ImGui::SameLine(0, 10);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 1);
        role_badge(role_label(team.role));
        space(4);
        std::optional<std::string> remove;
        for (const auto& m : team.members) member_row(ui, m, owner, remove);
        // Spawned once the rows are done; `remove` holds one id, so a frame starts at most one
        // removal.
        if (remove) spawn_account_task(ui, remove_team_member_task(task_context(ui), *remove, std::nullopt));
        if (owner) owner_controls(app, ui, *team.team, gui);
    }
    // Outside the branch above, so the notice shows with or without a team, for instance after a
    // failed attempt to join.
    if (ui.team_notice)
        wrapped_text(*ui.team_notice, 13, ui.team_notice_is_info ? palette::green : palette::danger);
    ImGui::PopStyleVar();
}

}  // namespace app::account_ui
