// The home page of the main window and the partner-password dialog that connecting goes through.
#include "app/screens/main_window/home.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/records/thumbs.hpp"
#include "app/screens/customer/screen_draw.hpp"
#include "app/screens/main_window/screen_helpers.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app {

namespace {

namespace pal = theme::palette;
namespace hcmd = core::host::command;
using theme::Family;
using namespace std::chrono_literals;

constexpr theme::Colour kSupportFill = theme::rgb(30, 27, 75);
constexpr theme::Colour kLightText = theme::rgb(180, 176, 224);
constexpr theme::Colour kFixedGreen = theme::rgb(94, 234, 180);
constexpr theme::Colour kDotYellow = theme::rgb(252, 211, 77);
constexpr theme::Colour kDotRed = theme::rgb(252, 165, 165);
constexpr std::string_view kShareHint =
    "Bu bilgileri size bağlanacak kişiyle paylaşın. Parola tek kullanımlıktır ve 10 dakika geçerlidir.";

void tooltip(std::string_view text) { host_ui::hover_text(text); }

// The hint is an owned string because the offline text is copied out of the state; the other two
// values come from constants and literals. The view in `text` must keep pointing at a literal,
// since nothing here owns its characters.
struct StateLook {
    theme::Colour dot;
    std::string_view text;
    std::string hover;
};

// Connecting and Online are matched by type and whatever else the variant holds falls to the last
// branch, which needs a `text` member. A new state without one therefore fails to compile, and one
// that has it is shown as offline until it gets a branch of its own.
StateLook state_look(const ServerState& state) {
    return std::visit(
        [](const auto& s) -> StateLook {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, server_state::Connecting>) {
                return {kDotYellow, "Sunucuya bağlanılıyor", {}};
            } else if constexpr (std::is_same_v<T, server_state::Online>) {
                return {kFixedGreen, "Hazır", "Uçtan uca şifreli, sunucu ekranınızı göremez"};
            } else {
                return {kDotRed, "Çevrimdışı", s.text};
            }
        },
        state);
}

// Clicks are only collected while the card is drawn; recent_connections acts on them afterwards,
// which is why support_card can take the App as const.
struct SupportActions {
    bool copy_id = false, copy_pw = false, renew = false, unattended = false;
};

// The dark card "Destek al". Rows are placed inside the card's known rectangle.
SupportActions support_card(const App& app, ImVec2 size) {
    SupportActions act;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 p = window->DC.CursorPos;
    // Absolute edges of the content, 28 in from the card on each side, the same inset that
    // fixed_box is given. For a card of 450 by 330 this leaves 394 between left and right, and
    // bottom lies 302 below the top.
    const float left = p.x + 28, right = p.x + size.x - 28, bottom = p.y + size.y - 28;
    host_ui::fixed_box("support", size, kSupportFill, std::nullopt, 24, 28, [&] {
        // Popped as the last step of this lambda; a return added in between would leave the style
        // stack unbalanced.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
        host_ui::bold_text("Destek al", 19, pal::white);
        host_ui::text("Bu iki bilgiyi destek verecek kişiye söyleyin.", Family::Proportional, 12.5f, kLightText);
        host_ui::space(22);
        host_ui::text("Kimliğiniz", Family::Proportional, 12.5f, kLightText);
        // The top of the ID line is remembered here and the position below it in `after`, because
        // the copy button is placed by jumping back up to the same line.
        float y = window->DC.CursorPos.y;
        host_ui::bold_text(app.host_id.empty() ? "--- --- ---" : format_device_id(app.host_id), 34, pal::white);
        float after = window->DC.CursorPos.y;
        ImGui::SetCursorScreenPos(ImVec2(right - 34, y + 4));
        // Both copy buttons are made with the same icon and the same captions, so each gets an ID
        // scope of its own to keep their clicks apart.
        ImGui::PushID("id");
        act.copy_id = theme::round_icon_button(theme::icon::copy, notice_fresh(app, "id") ? "Kopyalandı" : "Kopyala").clicked;
        ImGui::PopID();
        // Back to the left edge, below whichever reaches lower, the text or the button. Without
        // this the next label would start where the button left the cursor.
        ImGui::SetCursorScreenPos(ImVec2(left, std::max(after, window->DC.CursorPos.y)));
        host_ui::space(14);
        host_ui::text("Parola", Family::Proportional, 12.5f, kLightText);
        // With a fixed password neither the password nor its two buttons are drawn, so `renew` and
        // `copy_pw` stay false.
        if (app.password_fixed) {
            host_ui::bold_text("Katılımsız erişim açık", 20, kFixedGreen);
        } else {
            y = window->DC.CursorPos.y;
            host_ui::bold_text(app.host_password.empty() ? "----------" : app.host_password, 26, pal::white);
            tooltip(kShareHint);
            after = window->DC.CursorPos.y;
            // Room for two buttons 34 wide with a gap of 8: the first starts 76 left of the right
            // edge and the second ends on it.
            ImGui::SetCursorScreenPos(ImVec2(right - 34 - 8 - 34, y));
            act.renew = theme::round_icon_button(theme::icon::renew, "Yeni parola").clicked;
            ImGui::SameLine(0, 8);
            ImGui::PushID("pw");
            act.copy_pw = theme::round_icon_button(theme::icon::copy, notice_fresh(app, "pw") ? "Kopyalandı" : "Kopyala").clicked;
            ImGui::PopID();
            ImGui::SetCursorScreenPos(ImVec2(left, std::max(after, window->DC.CursorPos.y)));
        }

        // Bottom up: the server-state row, the notice above it.
        const theme::FontRef f = theme::font(Family::Proportional, 12.5f);
        // The state row is one line of text that ends on the bottom edge: with bottom at 302 and a
        // size of 12.5 it starts at 289.5, however tall the rows above are.
        const float row_y = bottom - f.size;
        if (app.notice) {
            const float wrap = right - left;
            // The wrapped height is measured before drawing because the notice grows upwards: its
            // last line stays 4 above the state row and a longer text starts higher.
            const ImVec2 ns =
                f.font->CalcTextSizeA(f.size, wrap, wrap, app.notice->data(), app.notice->data() + app.notice->size());
            ImGui::SetCursorScreenPos(ImVec2(left, row_y - 4 - ns.y));
            host_ui::text(*app.notice, Family::Proportional, 12.5f, kLightText);
        }
        const StateLook look = state_look(app.server_state);
        ImGui::SetCursorScreenPos(ImVec2(left, row_y));
        // Painted straight into the draw list, the dot takes no room in the layout; the Dummy
        // after it reserves the 10 that the caption has to stay clear of.
        window->DrawList->AddCircleFilled(ImVec2(left + 5, row_y + f.size * 0.5f + 1), 4, look.dot.u32(), 16);
        ImGui::Dummy(ImVec2(10, f.size));
        ImGui::SameLine(0, 4);
        host_ui::text(look.text, Family::Proportional, 12.5f, kLightText);
        tooltip(look.hover);
        // Measured with the font size the link is drawn in, so that the link ends at the right
        // edge. A changed caption or size has to be changed in both places.
        const ImVec2 ls = theme::text_size(f, "Katılımsız erişim");
        ImGui::SetCursorScreenPos(ImVec2(right - ls.x, row_y));
        act.unattended = host_ui::text_link("Katılımsız erişim", 12.5f, pal::white).clicked;
        tooltip("Siz başında değilken de bu cihaza bağlanılabilsin");
        ImGui::PopStyleVar();
    });
    return act;
}

// After a refused ID the field takes the focus back, so the ID can be corrected and sent at once.
// Kept in the page window's storage: the card draws in a window of its own.
ImGuiStorage& page_storage() { return ImGui::GetCurrentWindow()->RootWindow->StateStorage; }
// Hashed without the window's ID stack, so the key is the same wherever it is asked for.
// recent_connections sets the flag and connect_card reads it.
ImGuiID refocus_id() { return ImHashStr("connect-id-refocus"); }

// The white card "Uzak cihaza bağlan"; true when the connect action should run.
bool connect_card(App& app, ImVec2 size) {
    bool connect = false;
    // Read and cleared before the card is drawn, so one refusal asks for the focus in one frame
    // only and the user can then click elsewhere.
    const bool refocus = page_storage().GetBool(refocus_id(), false);
    if (refocus) page_storage().SetBool(refocus_id(), false);
    host_ui::fixed_box("connect", size, pal::white, pal::border, 24, 28, [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
        host_ui::bold_text("Uzak cihaza bağlan", 19, pal::ink);
        host_ui::text("Karşı tarafın verdiği kimliği yazın.", Family::Proportional, 12.5f, pal::muted);
        host_ui::space(22);
        host_ui::text("Uzak cihaz kimliği", Family::Proportional, 12.5f, pal::muted);
        host_ui::space(4);
        {
            theme::ScopedFont big(Family::Proportional, 24);
            const auto r = host_ui::guarded_input("connect-id", app.connect_id,
                                                  {.hint = "000 000 000", .focus = refocus, .padding = ImVec2(16, 12)});
            connect = r.submitted;
        }
        host_ui::space(12);
        // Only ever sets the flag, so an Enter already noted from the field is not lost when the
        // button was not clicked.
        if (host_ui::filled_button(fmt::format("{}  →", "Bağlan"), {.width = -1, .height = 50}).clicked) connect = true;
        // While the partner dialog is open the error is left to that dialog, which has a line of
        // its own for it.
        if (app.connect_error && !app.partner_dialog_open) {
            host_ui::space(6);
            host_ui::text(*app.connect_error, Family::Proportional, 13, pal::danger);
        }
        ImGui::PopStyleVar();
    });
    return connect;
}

void monitor_placeholder(ImDrawList* dl, ImVec2 min, ImVec2 max) {
    dl->AddRectFilled(min, max, pal::accent_tint.u32(), 10);
    const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f - 3);
    dl->AddRect(ImVec2(c.x - 14, c.y - 9.5f), ImVec2(c.x + 14, c.y + 9.5f), pal::accent.u32(), 3, 0, 1.8f);
    dl->AddLine(ImVec2(c.x - 6, c.y + 9.5f + 5), ImVec2(c.x + 6, c.y + 9.5f + 5), pal::accent.u32(), 1.8f);
}

// One recent card; true when clicked.
bool recent_card(App& app, toolkit::Gui& gui, const std::string& id, float width, int index) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 p = window->DC.CursorPos;
    const ImVec2 q(p.x + width, p.y + 132);
    // Each card uses the same button name; the index tells them apart even if the list held one
    // device twice.
    ImGui::PushID(index);
    const bool clicked = ImGui::InvisibleButton("recent", ImVec2(width, 132));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(p, q, pal::white.u32(), 16);
    dl->AddRect(p, q, (hovered ? pal::accent : pal::border).u32(), 16, 0, 1.f);

    const ImVec2 pic_min(p.x + 8, p.y + 8);
    // The picture takes 8 to 84 of the card's 132. The title starts at 93 and the second line at
    // 120, both derived from this edge, so moving it moves them too.
    const ImVec2 pic_max(q.x - 8, p.y + 84);
    const auto& texture = recent_thumbnail(app, gui, id);
    // Two tests: the optional is empty when no picture was loaded, and the texture itself must
    // also be usable. If either fails the placeholder is drawn.
    if (texture && *texture) {
        dl->AddImage(texture->id(), pic_min, pic_max);
    } else {
        monitor_placeholder(dl, pic_min, pic_max);
    }

    const std::string formatted = format_device_id(id);
    const auto name = address_book_name(app.account_ui, id);
    const float clip = q.x - 12;
    const ImVec2 title_pos(p.x + 12, pic_max.y + 9);
    host_ui::fitted_text(dl, theme::font(theme::bold_family(), 13.5f), title_pos, clip, pal::ink,
                          name ? *name : formatted);
    // The title already shows the ID when the address book has no name for it, so the second line
    // is needed only with a name.
    if (name) {
        host_ui::fitted_text(dl, theme::font(Family::Proportional, 11.5f), ImVec2(p.x + 12, pic_max.y + 36), clip,
                              pal::muted, formatted);
    }
    theme::record_item(fmt::format("recent:{}", id), p, q);
    return clicked;
}

}  // namespace

// The reference points into thumb_cache and is good only as long as that entry is. A picture file
// that changes later is not seen until its entry is removed from the cache.
const std::optional<toolkit::Texture>& recent_thumbnail(App& app, toolkit::Gui& gui, std::string_view device_id) {
    const std::string key(device_id);
    if (auto it = app.thumb_cache.find(key); it != app.thumb_cache.end()) return it->second;
    std::optional<toolkit::Texture> texture;
    if (auto thumb = thumbs::read_thumbnail(device_id)) {
        auto loaded = gui.load_texture(thumbs::thumbnail_texture_name(device_id), static_cast<int>(thumb->width),
                                       static_cast<int>(thumb->height), thumb->pixels, toolkit::TextureFilter::Linear);
        if (loaded) texture = std::move(*loaded);
    }
    return app.thumb_cache.emplace(key, std::move(texture)).first->second;
}

// Draws everything first and then carries out what was clicked, so the cards and the list are all
// drawn from the state before the click.
void recent_connections(App& app, toolkit::Gui& gui, float width) {
    const float card_w = (width - 20) / 2;
    const SupportActions support = support_card(app, ImVec2(card_w, 330));
    ImGui::SameLine(0, 20);
    const bool connect = connect_card(app, ImVec2(card_w, 330));

    const auto& recent = app.settings.recent;
    std::optional<std::string> clicked;
    if (!recent.empty()) {
        host_ui::space(28 - ImGui::GetStyle().ItemSpacing.y);
        host_ui::bold_text("Son bağlantılar", 13, pal::muted);
        host_ui::space(8 - ImGui::GetStyle().ItemSpacing.y);
        // Four columns with three gaps of 12, whatever the number of devices: a width of 920 gives
        // cards of 221, and a single card does not stretch.
        const float recent_w = (width - 36) / 4;
        const std::size_t n = std::min<std::size_t>(recent.size(), 4);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) ImGui::SameLine(0, 12);
            // The ID is copied, so it does not depend on the recent list still being unchanged
            // when it is used below.
            if (recent_card(app, gui, recent[i], recent_w, static_cast<int>(i))) clicked = recent[i];
        }
    }

    // The card shows dashes while there is no ID or password, but its copy buttons can still be
    // clicked; these tests keep an empty string from being copied.
    if (support.copy_id && !app.host_id.empty()) copy_with_notice(app, gui, app.host_id, "id");
    if (support.copy_pw && !app.host_password.empty()) copy_with_notice(app, gui, app.host_password, "pw");
    // Only a request: the password shown stays as it is until app.host_password is changed
    // elsewhere.
    if (support.renew) app.host_tx.send(hcmd::RenewPassword{});
    if (support.unattended) app.unattended_dialog = UnattendedDialog{};
    if (connect) {
        id_entry_filter(app);
        // An error with no dialog open means the ID was refused. The card has already been drawn
        // in this frame, so the flag is left for the next one.
        if (app.connect_error && !app.partner_dialog_open) page_storage().SetBool(refocus_id(), true);
    }
    if (clicked) {
        // The ID goes into the entry field first and then takes the same path as a typed one. No
        // refocus is asked for, as nothing was being typed.
        app.connect_id = format_device_id(*clicked);
        id_entry_filter(app);
    }
}

void home_page(App& app, toolkit::Gui& gui, float column_width) { recent_connections(app, gui, column_width); }

// Edits the caller's password in place and reports at most one of connect and cancel; opening and
// closing the dialog is left to the caller.
PartnerAnswer partner_password_window(std::string connect_id, std::string& partner_password,
                                      const std::optional<std::string>& connect_error) {
    PartnerAnswer answer;
    std::string digits;
    // Strips the grouping: "123 456 789" gives nine digits, which are then formatted as a device
    // ID. With any other count the text is passed on as it was entered.
    for (char c : connect_id) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 4));
    theme::avatar(40, connect_id, connect_id);
    ImGui::SameLine(0, 12);
    ImGui::BeginGroup();
    host_ui::bold_text("Parola", 18, pal::ink);
    host_ui::text(format_device_id(digits.size() == 9 ? std::string_view(digits) : std::string_view(connect_id)),
                  Family::Proportional, theme::body_size, pal::muted);
    ImGui::EndGroup();
    host_ui::space(14);
    {
        // Takes the focus back whenever nothing else is being used (a button held keeps it).
        const bool focus = ImGui::GetActiveID() == 0;
        theme::ScopedFont big(Family::Proportional, 20);
        const auto r = host_ui::guarded_input(
            "partner-password", partner_password,
            {.hint = "Karşı tarafın parolası", .password = true, .focus = focus, .padding = ImVec2(14, 10)});
        if (r.submitted) answer.connect = true;
    }
    if (connect_error) host_ui::text(*connect_error, Family::Proportional, 13, pal::danger);
    host_ui::space(12);
    // Two equal buttons with a gap of 10: 340 available gives 165 each. The spacing pushed next
    // must match the 10 subtracted here.
    const float w = (ImGui::GetContentRegionAvail().x - 10) / 2;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 4));
    if (host_ui::plain_button("Vazgeç", w, 40).clicked) answer.cancel = true;
    ImGui::SameLine();
    if (host_ui::filled_button("Bağlan##partner", {.width = w, .height = 40}).clicked) answer.connect = true;
    // Pops both pushes of this function, the one at its top and the one before the buttons.
    ImGui::PopStyleVar(2);
    if (theme::escape_pressed()) answer.cancel = true;
    // Cancel wins when both arrive in one frame, for example Escape together with Enter.
    if (answer.cancel) answer.connect = false;
    return answer;
}

}  // namespace app
