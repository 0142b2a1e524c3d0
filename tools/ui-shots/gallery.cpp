// Every drawn widget of the theme on one screen, for looking at.
#include <string>

#include "app/theme/layout.hpp"
#include "app/theme/widgets.hpp"
#include "tools/ui-shots/screens.hpp"

namespace ui_shots {

namespace theme = app::theme;

namespace {

// Background of the icon strip; draw_gallery hands it to the top panel.
constexpr theme::Colour night = theme::rgb(23, 21, 58);

// Runs as the content of the top panel, so its cursor positions are relative to that panel.
// SameLine before each further button keeps them all on one row.
void icon_strip() {
    ImGui::SetCursorPos(ImVec2(16, 13));
    const char* tips[] = {"Sohbet", "Dosya gönder", "Tam ekran", "Diğer", "Kopyala", "Yenile",
                          "Bağlan", "Destek talepleri", "Adres defteri", "Geçmiş", "Ayarlar", "Tür 11"};
    // kind is both the icon number and the index into tips, and the loop includes 11, so the array
    // needs twelve texts. Raising the limit without adding a tip would read past its end.
    for (int kind = 0; kind <= 11; ++kind) {
        // Kind 0 gets a badge of one digit, 3, and kind 7 one of two digits, 12; the others get 0.
        const int badge = kind == 0 ? 3 : kind == 7 ? 12 : 0;
        theme::icon_button(kind, tips[kind], kind == 6, badge);
        ImGui::SameLine(0, 8);
    }
    ImGui::SameLine(0, 24);
    theme::round_icon_button(theme::icon::full_screen, "Tam ekran");
    ImGui::SameLine(0, 8);
    theme::round_icon_button(theme::icon::more, "Diğer");
    ImGui::SameLine(0, 24);
    // Has to follow SameLine, which puts the cursor back at the row's own height and would undo a
    // position set earlier. The button starts one unit higher than the icons, which begin at 13.
    ImGui::SetCursorPosY(12);
    theme::disconnect_button();
}

void fonts_card() {
    theme::card("fonts", [] {
        theme::label(theme::bold(theme::RichText{"Yazı tipleri", theme::Family::Proportional, 20.f, {}}));
        // Mixes Turkish letters with an ellipsis, signs, an arrow and a dot, so a glyph missing
        // from either font shows up. The loop draws it at three sizes in two families, six lines
        // in total.
        const char* sample = "Bağlantı güvenli · Çağrı Işık ğüşöç İĞÜŞÖÇ … × – → ●";
        for (float size : {12.f, 15.f, 20.f}) {
            theme::label(theme::RichText{sample, theme::Family::Proportional, size, {}});
            theme::label(theme::RichText{sample, theme::Family::Bold, size, theme::palette::accent});
        }
        const char* short_sample = "Işık · Ğ … × – → ●";
        theme::label(theme::RichText{short_sample, theme::Family::Proportional, 30.f, {}});
        theme::label(theme::RichText{short_sample, theme::Family::Bold, 30.f, theme::palette::accent});
        // 18 lies between the loop's sizes 15 and 20.
        theme::label(theme::RichText{"Ara boyut 18: Destek talebiniz alındı…", theme::Family::Proportional, 18.f,
                                     theme::palette::muted});
        for (float size : {12.5f, 15.f})
            theme::label(theme::RichText{"Kimlik: 111 222 333 · 888 000 999 · tm_8F3K2QX9", theme::Family::Mono,
                                         size, theme::palette::muted});
    });
}

// The input and the checkbox write through these references, so the caller must keep both values
// from frame to frame; locals made anew each time would lose the edits.
void widgets_card(std::string& text, bool& check) {
    theme::card("widgets", [&] {
        theme::label(theme::bold(theme::RichText{"Düğmeler ve alanlar", theme::Family::Proportional, 20.f, {}}));
        theme::accent_button("Bağlan");
        ImGui::SameLine();
        theme::button("Vazgeç");
        ImGui::SameLine();
        theme::button("Kapalı", {.enabled = false});
        ImGui::SameLine();
        theme::link("Katılımsız erişim");
        theme::text_input("Kimlik", text, {.hint = "Uzak cihazın kimliği"});
        theme::checkbox("Oturumu kaydet", check);
        theme::divider();
        theme::label(theme::RichText{"Ayırıcının üstü ve altı 8 nokta boşluk", theme::Family::Proportional, 13.f,
                                     theme::palette::muted});
    });
}

void people_card() {
    theme::card("people", [&] {
        theme::label(theme::bold(theme::RichText{"Avatarlar ve durum", theme::Family::Proportional, 20.f, {}}));
        // The seeds cover digits, an address with a non-ASCII letter, and names starting with ı
        // and ß, whose upper-case forms are irregular: ß becomes SS.
        for (const char* seed : {"123456789", "ali@örnek.com", "ıx", "ßx", ""}) {
            // The comparison goes through std::string to compare text and not pointers. Only the
            // nine-digit seed gets a separate, grouped text; the others serve as their own.
            const std::string initials = std::string(seed) == "123456789" ? "123 456 789" : seed;
            theme::avatar(48, seed, initials);
            ImGui::SameLine(0, 14);
        }
        // The loop ends with SameLine, so without this the first status line would continue the
        // row of avatars.
        ImGui::NewLine();
        // The dot's 10-point cell sits on the middle of the text line.
        for (bool online : {true, false}) {
            const float y = ImGui::GetCursorPosY();
            ImGui::SetCursorPosY(y + (ImGui::GetTextLineHeight() - 10) * 0.5f);
            theme::presence_dot(online);
            ImGui::SameLine();
            ImGui::SetCursorPosY(y);
            theme::label(theme::RichText{online ? "Çevrimiçi" : "Çevrimdışı", theme::Family::Proportional, {},
                                         online ? theme::palette::ink : theme::palette::muted});
        }
    });
}

// A still picture of a consent question: the remaining time is fixed text, and the results of the
// buttons are not used.
void modal_sample() {
    theme::modal("gallery-modal", {.width = 320}, [] {
        theme::avatar(60, "987654321", "Ayşe Demir");
        theme::label(theme::bold(theme::RichText{"Ayşe Demir bağlanmak istiyor", theme::Family::Proportional, 17.f, {}}));
        theme::label(theme::RichText{"Kalan süre: 27 sn", theme::Family::Proportional, 13.f, theme::palette::muted});
        theme::accent_button("İzin ver");
        ImGui::SameLine();
        theme::button("Reddet");
    });
}

}  // namespace

void draw_gallery(app::toolkit::Gui&) {
    // Static because the function runs once a frame, and the text and tick must survive between
    // frames.
    static std::string text = "123 456 789";
    static bool check = true;
    theme::top_panel("gallery_strip", {.exact = 60, .background = night}, icon_strip);
    theme::central_panel("gallery_main", {.background = theme::palette::panel, .padding = ImVec2(24, 24)}, [&] {
        ImGui::BeginGroup();
        ImGui::PushItemWidth(560);
        // A height of 0 takes what is left of the panel. EndChild must be called whatever
        // BeginChild returns, so the result is ignored here and for the right column.
        ImGui::BeginChild("left", ImVec2(600, 0), false, ImGuiWindowFlags_NoBackground);
        fonts_card();
        ImGui::EndChild();
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        ImGui::SameLine(0, 24);
        ImGui::BeginChild("right", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
        widgets_card(text, check);
        // Below the modal, so both show.
        ImGui::SetCursorPosY(560);
        people_card();
        ImGui::EndChild();
    });
    modal_sample();
}

}  // namespace ui_shots
