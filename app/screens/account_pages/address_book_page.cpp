/*
 * Draws an account's saved devices by group, filtered by the search text, with forms to add groups
 * and entries. address_book_page hands one Frame to the section, row and form functions, which
 * note in it the operations and the connect target that clicks ask for. Once the last widget is
 * drawn it starts those operations and, for a connect click, fills in the ID and switches to the
 * Connect page. Form texts and open flags live in AccountUi and so last between frames. Without
 * ui.me only the title and the sign-in box appear.
 */
#include "app/screens/account_pages/address_book_page.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/account/account_tasks.hpp"
#include "app/account/address_search.hpp"
#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/screens/account_pages/page_widgets.hpp"
#include "app/screens/main_window/screen_helpers.hpp"
#include "app/theme/layout.hpp"
#include "base/utf8.hpp"
#include "proto/relay/device_key.hpp"

namespace app::account_ui {

namespace {

using core::account::Device;
using core::account::Entry;
using core::account::Group;
namespace palette = theme::palette;

// Serves both as the heading of entries that have no group and as the combo's choice for none.
constexpr std::string_view kUngrouped = "Grupsuz";

// What the clicks of one frame asked for.
struct Frame {
    // Kept in the order they were noted and started in that order at the end of address_book_page.
    std::vector<AccountOp> ops;
    // The unformatted device ID. It is a single slot, so a later click in the same frame would
    // replace an earlier one.
    std::optional<std::string> connect;
};

void signed_out_box(AccountUi& ui) {
    theme::CardOptions box;
    box.fill = palette::soft;
    box.border = palette::soft;
    box.rounding = 10;
    box.margin = 14;
    theme::card("signin_box", [&] {
        wrapped_text("Adres defterini kullanmak için giriş yapın. Hesap ücretsizdir.", theme::body_size,
                     palette::muted);
        space(8);
        std::optional<LoginMode> mode;
        if (theme::button("Giriş yap", accent_style(-1, 34))) mode = LoginMode::Login;
        theme::ButtonStyle plain;
        plain.width = -1;
        plain.min_height = 30;
        if (theme::button("Hesap oluştur", plain)) mode = LoginMode::Register;
        // Either button opens the sign-in form in its own mode, asks for focus and drops the
        // message left from an earlier try.
        if (mode) {
            ui.login_mode = mode;
            ui.login_focus = true;
            ui.login_message.reset();
        }
    }, box);
}

void header_row(AccountUi& ui) {
    text_line("Cihazlarım", 17, palette::ink, true);
    // Groups belong to an account, so the button that opens the new-group row needs a signed-in
    // user.
    if (ui.me) {
        const std::string label = fmt::format("+ {}", "Grup");
        const auto style = small_style();
        align_right(button_width(label, style));
        if (theme::button(label + "##new_group", style)) ui.new_group_open = !ui.new_group_open;
    }
    space(6);
}

void new_group_row(AccountUi& ui, Frame& frame) {
    theme::TextInputStyle field;
    field.hint = "Yeni grup";
    // Leaves 60 points for the add button beside the field, but never shrinks the field below 40.
    field.width = std::max(available_width() - 60, 40.f);
    const theme::Response r = theme::text_input("new_group_name", ui.new_group_name, field);
    ImGui::SameLine();
    const bool add = theme::button("Ekle##group").clicked;
    if (!add && !r.submitted) return;
    // A blank name queues nothing and leaves the row open for another try.
    if (base::trim_white_space(ui.new_group_name).empty()) return;
    // The exchange moves the name into the operation and empties the field in one step.
    frame.ops.emplace_back(CreateGroup{std::exchange(ui.new_group_name, {})});
    ui.new_group_open = false;
}

// Styled collapsing header; the open state lives in ImGui's storage under `key`.
bool section_header(const std::string& title, const std::string& key, bool open_at_first, float size,
                    theme::Colour colour) {
    theme::ScopedFont f(theme::bold_family(), size);
    ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
    ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, palette::soft.vec4());
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, palette::accent_tint.vec4());
    const ImVec2 padding(4, 4);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    // The header gets no visible label: a name holding "##" would be cut there. The title is
    // drawn over it as plain text.
    const std::string label = "###" + key;
    // With "###" the widget's ID comes from the key alone, so a title whose counts change keeps
    // its section open or closed.
    const bool open =
        ImGui::CollapsingHeader(label.c_str(), open_at_first ? ImGuiTreeNodeFlags_DefaultOpen : ImGuiTreeNodeFlags_None);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    // Callers read this same item rectangle after the return to place a menu, so no further ImGui
    // item may be submitted in this function.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // The offset clears the arrow: with a font size of 12 and a padding of 4 the title starts 12 +
    // 8 = 20 points from the left edge.
    theme::draw_text(ImGui::GetWindowDrawList(), theme::font(theme::bold_family(), size),
                     ImVec2(min.x + ImGui::GetFontSize() + padding.x * 2, min.y + padding.y), colour.u32(), title);
    theme::record_item(title, min, max);
    return open;
}

// Takes the right edge, not the left, so a wider label grows leftwards and the buttons of all rows
// stay aligned. The colours follow online while enabled alone decides whether it can be clicked:
// entries pass true even when offline, account devices pass their online state.
void connect_button(const std::string& id, bool online, bool enabled, std::optional<std::string>& target,
                    const std::string& device_id, float right, float top) {
    theme::ButtonStyle style;
    style.text_size = 13.5f;
    style.rounding = 20;
    style.min_height = 30;
    style.fill = online ? palette::accent : theme::rgb(240, 238, 232);
    style.text = online ? palette::white : palette::muted;
    style.border = theme::Colour{0, 0, 0, 0};
    style.enabled = enabled;
    const std::string label = "Bağlan##" + id;
    // Measured after the text size is set and before the width is, because button_width returns a
    // positive width unmeasured.
    style.width = std::max(78.f, button_width(label, style));
    ImGui::SetCursorScreenPos(ImVec2(right - style.width, top));
    if (theme::button(label, style)) target = device_id;
}

// Places its parts at absolute screen positions measured from p0, then goes back to p0 and
// reserves the whole row as one item, so that the next row starts below it whatever the parts did
// to the cursor.
void entry_row(const Entry& e, Frame& frame) {
    // Each row uses the same popup name "entry_menu"; the entry's ID on the stack keeps their
    // menus apart.
    ImGui::PushID(e.id.c_str());
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const float width = std::max(available_width(), 200.f);
    constexpr float kAvatar = 36;
    // 9 + 36 + 9 = 54, which puts the 30 point button (54 - 30) / 2 = 12 points below the top.
    const float height = 9 + kAvatar + 9;
    const float left = p0.x + 12;

    ImGui::SetCursorScreenPos(ImVec2(left, p0.y + 9));
    theme::avatar(kAvatar, e.device_id, e.alias);
    const float text_x = left + kAvatar + 12;
    ImGui::SetCursorScreenPos(ImVec2(text_x, p0.y + 9));
    text_line(e.alias, 14.5f, palette::ink, true);
    ImGui::SameLine(0, 6);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 5);
    theme::presence_dot(e.online);
    ImGui::SetCursorScreenPos(ImVec2(text_x, p0.y + 9 + 19 + 1));
    mono_line(format_device_id(e.device_id), 12.5f, palette::muted);
    connect_button("entry-" + e.id, e.online, true, frame.connect, e.device_id, p0.x + width - 12,
                   p0.y + (height - 30) / 2);

    const ImVec2 p1(p0.x + width, p0.y + height);
    ImGui::GetWindowDrawList()->AddRect(ImVec2(p0.x + 0.5f, p0.y + 0.5f), ImVec2(p1.x - 0.5f, p1.y - 0.5f),
                                        palette::border.u32(), 14, 0, 1.f);
    ImGui::SetCursorScreenPos(p0);
    // Dummy only takes up space and reacts to no clicks, so the connect button underneath it still
    // works.
    ImGui::Dummy(ImVec2(width, height));
    if (delete_menu("entry_menu", p0, p1)) frame.ops.emplace_back(DeleteEntry{e.id});
    space(3);
    ImGui::PopID();
}

// Built like entry_row but flatter and without a border: the height is 38, so the button sits 4
// points below the top.
void device_row(const Device& d, Frame& frame) {
    ImGui::PushID(d.device_id.c_str());
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const float width = std::max(available_width(), 200.f);
    const float height = 38;
    ImGui::SetCursorScreenPos(ImVec2(p0.x + 4, p0.y + 14));
    theme::presence_dot(d.online);
    ImGui::SetCursorScreenPos(ImVec2(p0.x + 22, p0.y + 9));
    text_line(d.alias, theme::body_size, palette::ink, true);
    ImGui::SameLine(0, 10);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
    mono_line(format_device_id(d.device_id), 12.5f, palette::muted);
    connect_button("device-" + d.device_id, d.online, d.online, frame.connect, d.device_id, p0.x + width - 4,
                   p0.y + (height - 30) / 2);
    const ImVec2 p1(p0.x + width, p0.y + height);
    ImGui::SetCursorScreenPos(p0);
    ImGui::Dummy(ImVec2(width, height));
    // The rectangle test knows nothing of windows lying above, so the second test keeps the
    // tooltip away while a popup covers or blocks the list.
    if (ImGui::IsMouseHoveringRect(p0, p1) && ImGui::IsWindowHovered()) {
        theme::tooltip("Cihaz hesabınızdan kaldırılır, cihazın kendisi etkilenmez.");
    }
    if (delete_menu("device_menu", p0, p1)) frame.ops.emplace_back(DeleteDevice{d.device_id});
    ImGui::PopID();
}

// An empty group stands for the entries that belong to none; that section has no delete menu.
void group_section(const std::optional<Group>& group, const std::vector<Entry>& entries, bool query_empty,
                   Frame& frame) {
    // A real group without entries is shown only while the search is empty, so a new group is
    // visible at once but a search hides groups without a match. The ungrouped section is never
    // shown empty.
    if (entries.empty() && (!group || !query_empty)) return;
    const std::size_t online = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.online; }));
    const std::string id = group ? group->id : std::string();
    const std::string title = group_section_title(group ? group->name : kUngrouped, online, entries.size());
    ImGui::PushID(group ? "group" : "ungrouped");
    ImGui::PushID(id.c_str());
    const bool open = section_header(title, "grp-" + id, true, 12, palette::muted);
    // Must directly follow section_header, since the rectangle is that of the last item. A right
    // click on the header then opens the menu even when the section is closed.
    if (group && delete_menu("group_menu", ImGui::GetItemRectMin(), ImGui::GetItemRectMax()))
        frame.ops.emplace_back(DeleteGroup{group->id});
    if (open) {
        if (entries.empty()) {
            text_line("Henüz kayıtlı cihaz yok.", 12.5f, palette::muted);
        } else {
            for (const auto& e : entries) entry_row(e, frame);
        }
    }
    ImGui::PopID();
    ImGui::PopID();
}

void book_list(AccountUi& ui, const SearchQuery& search, Frame& frame) {
    const float avail = ImGui::GetContentRegionAvail().y;
    // Keeps 150 points below the list for the add form or 40 for its button: of 500 points the
    // list gets 350 or 460. It never drops below 80, even if the rest then overflows.
    const float height = std::max(80.f, avail - (ui.add_entry_open ? 150.f : 40.f));
    if (ImGui::BeginChild("book_list", ImVec2(0, height), false)) {
        for (const auto& g : ui.address_book.groups)
            group_section(g, filter_address_book_entries(ui.address_book.entries, g.id, search), search.query.empty(),
                          frame);
        // Entries without a group come after all groups.
        group_section(std::nullopt, filter_address_book_entries(ui.address_book.entries, std::nullopt, search),
                      search.query.empty(), frame);
        const auto devices = filter_account_devices(ui.devices, search);
        if (!devices.empty()) {
            const std::string title = fmt::format("{}   {}", "Hesabımdaki cihazlar", devices.size());
            if (section_header(title, "account_devices", false, theme::body_size, palette::ink))
                for (const auto& d : devices) device_row(d, frame);
        }
        // Drawn below whatever is already listed, so data present before loading ends stays
        // visible.
        if (!ui.account_loaded) text_line("Yükleniyor", theme::body_size, palette::muted);
    }
    // EndChild is due whatever BeginChild returned, unlike EndCombo and EndPopup, which are called
    // only after an open.
    ImGui::EndChild();
}

// An ID that matches no listed group gives the ungrouped name, just as no ID does.
std::string group_name_of(const AccountUi& ui, const std::optional<std::string>& id) {
    if (id) {
        for (const auto& g : ui.address_book.groups)
            if (g.id == *id) return g.name;
    }
    return std::string(kUngrouped);
}

void add_entry_form(AccountUi& ui, Frame& frame) {
    theme::TextInputStyle id_field;
    id_field.hint = "Cihaz kimliği";
    id_field.padding = ImVec2(8, 6);
    theme::text_input("new_entry_id", ui.new_entry_id, id_field);
    theme::TextInputStyle alias_field;
    alias_field.hint = "Ad";
    alias_field.padding = ImVec2(8, 6);
    theme::text_input("new_entry_alias", ui.new_entry_alias, alias_field);

    // Group names are drawn as plain text over their widgets: ImGui would read "##" in a label.
    ImGui::SetNextItemWidth(200);
    const std::string shown = group_name_of(ui, ui.new_entry_group);
    const ImVec2 combo_min = ImGui::GetCursorScreenPos();
    const bool combo_open = ImGui::BeginCombo("##entry_group", "");
    if (combo_open) {
        auto option = [](std::string_view text, bool selected) {
            // All options share one label, so each group's option needs its ID pushed around the
            // call to be a distinct widget.
            const bool chosen = ImGui::Selectable("##option", selected);
            const ImVec2 min = ImGui::GetItemRectMin();
            theme::draw_text(ImGui::GetWindowDrawList(), theme::font(theme::Family::Proportional, ImGui::GetFontSize()),
                             min, palette::ink.u32(), text);
            theme::record_item(text, min, ImGui::GetItemRectMax());
            return chosen;
        };
        if (option(kUngrouped, !ui.new_entry_group)) ui.new_entry_group.reset();
        for (const auto& g : ui.address_book.groups) {
            ImGui::PushID(g.id.c_str());
            if (option(g.name, ui.new_entry_group == g.id)) ui.new_entry_group = g.id;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    const ImVec2 combo_max(combo_min.x + 200, combo_min.y + ImGui::GetFrameHeight());
    // The clip ends one frame height before the right edge, where the combo's square arrow button
    // sits, so a long name cannot run over it.
    ImGui::GetWindowDrawList()->PushClipRect(combo_min, ImVec2(combo_max.x - ImGui::GetFrameHeight(), combo_max.y), true);
    theme::draw_text(ImGui::GetWindowDrawList(), theme::font(theme::Family::Proportional, ImGui::GetFontSize()),
                     ImVec2(combo_min.x + ImGui::GetStyle().FramePadding.x,
                            combo_min.y + ImGui::GetStyle().FramePadding.y),
                     palette::ink.u32(), shown);
    ImGui::GetWindowDrawList()->PopClipRect();
    ImGui::GetWindowDrawList()->AddRect(ImVec2(combo_min.x + 0.5f, combo_min.y + 0.5f),
                                        ImVec2(combo_max.x - 0.5f, combo_max.y - 0.5f), palette::border.u32(),
                                        ImGui::GetStyle().FrameRounding, 0, 1.f);
    theme::record_item("entry_group", combo_min, combo_max);
    ImGui::SameLine();
    const bool add = theme::button("Ekle##entry", accent_style()).clicked;
    ImGui::SameLine();
    // Cancelling only closes the form; the typed ID and name are there when it opens again.
    if (theme::button("Vazgeç##entry")) ui.add_entry_open = false;
    if (!add) return;

    // Grouped input is accepted: "123 456 789" is checked as "123456789".
    std::string digits = id_digits(ui.new_entry_id);
    // A refused ID returns before anything is cleared, so the user can correct the text in the
    // open form.
    if (!proto::relay::check_id(digits)) {
        ui.account_error = std::string(kBadIdMessage);
        return;
    }
    std::string alias(base::trim_white_space(ui.new_entry_alias));
    // A blank name falls back to the digits. The copy has to be made here, before the digits are
    // moved into the operation.
    if (alias.empty()) alias = digits;
    frame.ops.emplace_back(CreateEntry{std::move(digits), std::move(alias), ui.new_entry_group});
    ui.new_entry_id.clear();
    ui.new_entry_alias.clear();
    ui.add_entry_open = false;
    ui.account_error.reset();
}

}  // namespace

// For example "Ofis" with 2 of 5 online gives "OFIS   2/5".
std::string group_section_title(std::string_view name, std::size_t online, std::size_t total) {
    return fmt::format("{}   {}/{}", upper_case(name), online, total);
}

std::string id_digits(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

void address_book_page(App& app, toolkit::Gui&) {
    AccountUi& ui = app.account_ui;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    header_row(ui);
    if (!ui.me) {
        signed_out_box(ui);
        // The early return needs its own pop to balance the style pushed above.
        ImGui::PopStyleVar();
        return;
    }
    Frame frame;
    theme::TextInputStyle search_field;
    search_field.hint = "Ara: ad ya da kimlik";
    search_field.padding = ImVec2(10, 7);
    theme::text_input("book_search", ui.book_search, search_field);
    if (ui.new_group_open) new_group_row(ui, frame);
    space(4);
    // Built after the search field is drawn, so the list already follows the text typed in this
    // frame.
    const SearchQuery search = search_query(ui.book_search);
    book_list(ui, search, frame);

    if (ui.add_entry_open) {
        add_entry_form(ui, frame);
    } else {
        theme::ButtonStyle full;
        full.width = -1;
        full.min_height = 30;
        if (theme::button(fmt::format("+ {}", "Deftere ekle"), full)) ui.add_entry_open = true;
    }
    if (ui.account_error) wrapped_text(*ui.account_error, 13, palette::danger);
    ImGui::PopStyleVar();

    // No loop over the groups, entries or devices is running any more when the operations start.
    for (auto& op : frame.ops) {
        ui.account_busy = true;
        spawn_account_op(ui, std::move(op));
    }
    // The ID is stored formatted, as the rows show it, and id_entry_filter runs last because it
    // needs the new text in place.
    if (frame.connect) {
        app.connect_id = format_device_id(*frame.connect);
        app.page = Page::Connect;
        id_entry_filter(app);
    }
}

}  // namespace app::account_ui
