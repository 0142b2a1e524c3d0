/*
 * Draws the row of session tabs and, for a focused session that is connected, its tool bar and
 * drop-down menu. session_tabs runs the whole row and returns what was clicked: changes of focus,
 * disconnecting by a tab's cross and closing are only noted in TabAnswers for the caller to carry
 * out. Other clicks act at once, by sending a ViewerCommand to the session or by changing its
 * entry. The bar's width and the menu's open state pass from one frame to the next in ImGui's
 * window storage. The file dialog runs on a thread of its own, so the shared picker is kept behind
 * a mutex.
 */
#include "app/screens/session_window/session_tabs.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/account/device_names.hpp"
#include "app/keys/translate.hpp"
#include "app/sessions/session_files.hpp"
#include "app/sessions/view_logic.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app::session {

namespace {

namespace palette = theme::palette;
namespace command = core::viewer::command;
using core::viewer::ViewerCommand;
using theme::Family;

constexpr theme::Colour secondary = theme::rgb(169, 177, 189);
constexpr theme::Colour good_dot = theme::rgb(94, 234, 180);
constexpr theme::Colour poor_dot = theme::rgb(180, 83, 9);
constexpr theme::Colour focused_fill = theme::rgb(241, 243, 246);
constexpr theme::Colour recording_red = theme::rgb(255, 107, 107);
constexpr float row_spacing = 6;
constexpr float menu_row = 24;

// Guards picker_in_use; both the setter and the getter below hold it for their whole body.
std::mutex picker_mutex;
std::shared_ptr<platform::FilePicker> picker_in_use;

std::string tab_name(const App& app, const SessionEntry& entry) {
    return address_book_name(app.account_ui, entry.target_id).value_or(format_device_id(entry.target_id));
}

// Any other status, whatever it is, gives a tab the poor dot and hides the session's tool bar.
bool connected(const SessionEntry& e) { return std::holds_alternative<session_status::Connected>(e.status); }

// Top of an item of `height` centred in the row.
void centre_row(float row_top, float row_height, float height) {
    // Changes y only: an item 30 high in a row of 48 starts 9 points down. SameLine goes back to
    // the previous item's line, so this is called anew before each item of another height.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top + (row_height - height) / 2));
}

// One session's tab; records a focus or disconnect request.
void session_tab(const App& app, std::size_t index, float row_top, float row_height, TabAnswers& answers) {
    const SessionEntry& entry = app.sessions[index];
    const bool focused = app.focused_session == index;
    // Filtered before it is measured, so the tab's width fits the characters that are drawn.
    const std::string name = session_ui::bmp_only(tab_name(app, entry));
    const theme::FontRef f = theme::font(focused ? theme::bold_family() : Family::Proportional, 13.5f);
    // 52 covers the 22 before the text, the 26 kept for the cross and 4 to spare. A name 100 wide
    // gives a tab of 152; above 188 the tab stays at 240 and the name is clipped.
    const float width = std::min(theme::text_size(f, name).x + 52, 240.0f);
    constexpr float height = 30;
    centre_row(row_top, row_height, height);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 b(a.x + width, a.y + height);
    // All tabs share the label "##tab"; the index in the ID stack keeps their buttons apart.
    ImGui::PushID(static_cast<int>(index));
    const bool clicked = ImGui::InvisibleButton("##tab", ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 fill = focused ? focused_fill.u32() : hovered ? theme::white_alpha(14).u32() : theme::white_alpha(6).u32();
    dl->AddRectFilled(a, b, fill, 9);
    const float mid = a.y + height / 2;
    // A connected session without figures yet counts as good; once there are figures, a frame rate
    // of 0 turns the dot to the poor colour.
    const bool good = connected(entry) && (!entry.stats || entry.stats->fps != 0);
    dl->AddCircleFilled(ImVec2(a.x + 12, mid), 4, good ? good_dot.u32() : poor_dot.u32(), 12);
    const theme::Colour ink = focused ? palette::ink : secondary;
    const ImVec2 ts = theme::text_size(f, name);
    // Cuts a long name 2 points before the cross's area, which starts 24 from the right edge. The
    // clip is intersected with the current one, so a tab cannot draw outside the window either.
    dl->PushClipRect(a, ImVec2(b.x - 26, b.y), true);
    theme::draw_text(dl, f, ImVec2(a.x + 22, mid - ts.y / 2), ink.u32(), name);
    dl->PopClipRect();

    const ImVec2 cross(b.x - 15, mid);
    const ImGuiIO& io = ImGui::GetIO();
    // The cross is no button of its own: one invisible button covers the tab, and the pointer's
    // place at the click tells the two apart. In a tab 152 wide the cross takes 128 to 146.
    const bool over_cross = std::fabs(io.MousePos.x - cross.x) <= 9 && std::fabs(io.MousePos.y - cross.y) <= 9;
    if (hovered && over_cross) dl->AddCircleFilled(cross, 9, IM_COL32(0, 0, 0, 30), 16);
    dl->AddLine(ImVec2(cross.x - 3.5f, cross.y - 3.5f), ImVec2(cross.x + 3.5f, cross.y + 3.5f), ink.u32(), 1.4f);
    dl->AddLine(ImVec2(cross.x - 3.5f, cross.y + 3.5f), ImVec2(cross.x + 3.5f, cross.y - 3.5f), ink.u32(), 1.4f);

    theme::record_item(name, a, b);
    theme::record_item("× " + name, ImVec2(cross.x - 9, cross.y - 9), ImVec2(cross.x + 9, cross.y + 9));
    // A click on the cross does not also focus the tab. The index is valid for this frame's
    // session list, so the answer has to be used before that list changes.
    if (clicked) {
        if (over_cross) {
            answers.disconnect = index;
        } else {
            answers.focus = FocusChoice{index};
        }
    }
}

bool frameless_button(std::string_view label, float size, theme::Colour colour) {
    theme::ButtonStyle s;
    s.fill = theme::Colour{0, 0, 0, 0};
    s.border = theme::Colour{0, 0, 0, 0};
    s.text = colour;
    s.text_size = size;
    s.min_height = 30;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 2));
    const theme::Response r = theme::button(label, s);
    ImGui::PopStyleVar();
    return r.clicked;
}

// The bar's menu: open per session (by target ID) in the window's state storage.
ImGuiID menu_key(const SessionEntry& entry) {
    // Hashed from the full string, without ImGui's ID stack, so the key does not depend on where
    // it is computed. Using the target ID rather than the index keeps the menu with its session
    // when tabs before it go away.
    const std::string key = "session_menu:" + entry.target_id;
    return ImHashStr(key.c_str());
}

// Reads recording_since without a test, so it may be called only while that is set.
void recording_pill(const SessionEntry& entry, SteadyTime now, float row_top, float row_height) {
    const std::string text = session_ui::recording_pill_text(now - *entry.recording_since);
    const theme::FontRef f = theme::font(theme::bold_family(), 12.5f);
    const ImVec2 ts = theme::text_size(f, text);
    const ImVec2 size(ts.x + 20, ts.y + 10);
    centre_row(row_top, row_height, size.y);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, ImVec2(a.x + size.x, a.y + size.y), recording_red.faded(0.18f).u32(), 12);
    theme::draw_text(dl, f, ImVec2(a.x + 10, a.y + 5), recording_red.u32(), text);
    theme::record_item(text, a, ImVec2(a.x + size.x, a.y + size.y));
}

// The latency cell keeps one width, with or without figures, so that the buttons to its right do
// not slide under the pointer when the first figures come or the number grows a digit.
float latency_cell_width() {
    // 10 for the dot, 4 for the gap, and the width of a label with four digits in the font that
    // latency() uses.
    return 10 + 4 + theme::text_size(theme::font(Family::Proportional, 12.5f), "8888 ms").x;
}

void latency_space(float row_top, float row_height) {
    centre_row(row_top, row_height, 10);
    ImGui::Dummy(ImVec2(latency_cell_width(), 10));
}

void latency(const SessionStats& stats, float row_top, float row_height) {
    centre_row(row_top, row_height, 10);
    const ImVec2 cell = ImGui::GetCursorScreenPos();
    // Reserves the dot's place; the circle of radius 4 is then drawn in its middle.
    ImGui::Dummy(ImVec2(10, 10));
    ImGui::GetWindowDrawList()->AddCircleFilled(
        ImVec2(cell.x + 5, cell.y + 5), 4,
        session_ui::latency_good(stats.fps, stats.latency_ms) ? good_dot.u32() : poor_dot.u32(), 12);
    ImGui::SameLine(0, 4);
    const std::string text = session_ui::latency_label(stats.latency_ms);
    const theme::FontRef f = theme::font(Family::Proportional, 12.5f);
    // The dot and the label differ in height, so the label is centred again by its own.
    centre_row(row_top, row_height, theme::text_size(f, text).y);
    theme::label(theme::RichText{text, Family::Proportional, 12.5f, secondary});
    // Belongs to the label, the last item added; hovering the dot shows no tooltip. The filler
    // below would take over as last item, so the question has to come first.
    if (ImGui::IsItemHovered()) theme::tooltip(session_ui::latency_hover(stats.fps, stats.kbps, stats.latency_ms));
    // Measured from the dot's left edge to the label's right edge. In a cell of 64, a label ending
    // at 50 is followed by a filler of 14, without extra spacing. A label longer than four digits
    // gets no filler and widens the cell.
    const float used = ImGui::GetItemRectMax().x - cell.x;
    if (used < latency_cell_width()) {
        ImGui::SameLine(0, 0);
        ImGui::Dummy(ImVec2(latency_cell_width() - used, 1));
    }
}

}  // namespace

// Takes effect at the next session_file_picker() call; a dialog already open keeps the picker it
// was started with. Setting null brings back the system's picker at that next call.
void set_session_file_picker(std::shared_ptr<platform::FilePicker> picker) {
    std::lock_guard lock(picker_mutex);
    picker_in_use = std::move(picker);
}

// The system's picker is created on first use, under the lock, so two callers cannot each create
// one. The caller gets shared ownership and can go on using the picker after it has been replaced.
std::shared_ptr<platform::FilePicker> session_file_picker() {
    std::lock_guard lock(picker_mutex);
    if (!picker_in_use) picker_in_use = platform::system_file_picker();
    return picker_in_use;
}

// Runs on a detached thread that may outlast the frame and the session's entry, so both arguments
// are taken by value. pick_files blocks until the dialog is done; each chosen path becomes a
// command of its own, and an empty choice sends nothing.
void send_files_thread(core::async::Sender<ViewerCommand> commands, std::shared_ptr<platform::FilePicker> picker) {
    for (auto& path : picker->pick_files(platform::kAllFilesFilter)) {
        commands.send(ViewerCommand{command::SendFile{std::move(path)}});
    }
}

void send_ctrl_alt_del(const core::async::Sender<ViewerCommand>& commands) {
    using core::extras::Key;
    // The modifiers go down before Delete and come up after it, in reverse order, so both are held
    // while Delete is pressed and none stays down at the end.
    const Key keys[] = {{keys::keysym_control_l, true}, {keys::keysym_alt_l, true}, {keys::keysym_delete, true},
                        {keys::keysym_delete, false},   {keys::keysym_alt_l, false}, {keys::keysym_control_l, false}};
    for (const Key& k : keys) commands.send(ViewerCommand{command::Input{k}});
}

// Flag and window are changed together, because the tool bar's button shows the flag and toggles
// from it.
void set_full_screen(SessionEntry& entry, toolkit::Gui& gui, bool on) {
    entry.fullscreen = on;
    gui.command(on ? toolkit::WindowCommand::FullScreenOn : toolkit::WindowCommand::FullScreenOff);
}

// Fills the menu window that session_top_bar has opened. Lines that depend on the entry, such as
// the folders, are left out when the value is not set.
void session_menu(App& app, std::size_t index, toolkit::Gui&) {
    SessionEntry& entry = app.sessions[index];
    const auto& commands = entry.handle.commands;
    auto menu_button = [&](std::string_view label, std::string_view hover = {}) {
        const theme::Response r = theme::selectable(label, false, ImVec2(0, menu_row));
        if (r.hovered && !hover.empty()) theme::tooltip(hover);
        return r.clicked;
    };
    auto section = [](const char* text) {
        theme::label(theme::RichText{text, Family::Proportional, 12.0f, palette::muted});
    };

    if (menu_button("Ctrl+Alt+Del")) send_ctrl_alt_del(commands);
    if (menu_button("Karşıdan dosya al…", "Karşı ekranda dosya seçme penceresi açılır; dosyayı oradan seçin."))
        commands.send(ViewerCommand{command::RequestFile{}});
    if (entry.downloads_dir && menu_button("İndirilenler klasörünü aç")) open_folder(*entry.downloads_dir);
    // Exactly one of three lines is shown: stop while recording, a disabled line while the
    // permission is pending, otherwise the request. A click only sends the command; the entry's
    // recording fields are not touched here, so the line changes once they are updated.
    if (entry.recording_since) {
        if (menu_button("Kaydı durdur")) commands.send(ViewerCommand{command::SetRecording{false}});
    } else if (entry.record_pending) {
        ImGui::BeginDisabled();
        ImGui::Selectable("Kayıt izni bekleniyor…", false, ImGuiSelectableFlags_Disabled, ImVec2(0, menu_row));
        ImGui::EndDisabled();
        theme::record_item("Kayıt izni bekleniyor…", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false);
    } else if (menu_button("Oturumu kaydet", "Karşı taraftan izin istenir; kayıt yalnızca bu bilgisayarda saklanır.")) {
        commands.send(ViewerCommand{command::SetRecording{true}});
    }
    if (entry.recordings_dir && menu_button("Kayıtlar klasörünü aç")) open_folder(*entry.recordings_dir);
    ImGui::Separator();
    // The label names the mode a click changes to, not the current one. Only the entry changes; no
    // command is sent.
    if (menu_button(entry.fit ? "Gerçek boyut (1:1)" : "Ekrana sığdır")) entry.fit = !entry.fit;
    ImGui::Separator();
    section("Kalite");
    for (std::size_t i = 0; i < kQualityPresets.size(); ++i) {
        const std::string label(kQualityPresets[i].label);
        // Picking the preset already in use sends nothing. The new choice is stored before
        // send_quality_preset is called, as that gets only the app and the index.
        if (theme::selectable(label, entry.quality == i, ImVec2(0, menu_row)).clicked && entry.quality != i) {
            entry.quality = i;
            send_quality_preset(app, index);
        }
    }
    if (entry.monitor_count > 1) {
        ImGui::Separator();
        section("Ekran");
        // A count from the host is shown up to a sane number of lines.
        const std::uint64_t lines = std::min<std::uint64_t>(entry.monitor_count, 64);
        for (std::uint64_t n = 1; n <= lines; ++n) {
            // The labels count from 1 and the monitors from 0, so "Ekran 1" selects monitor 0.
            // With at most 64 lines the narrowing cannot lose anything.
            const auto i = static_cast<std::uint32_t>(n - 1);
            if (theme::selectable(fmt::format("{} {}", "Ekran", n), entry.monitor == i, ImVec2(0, menu_row)).clicked && entry.monitor != i) {
                entry.monitor = i;
                commands.send(ViewerCommand{command::SelectMonitor{i}});
            }
        }
    }
}

void session_top_bar(App& app, std::size_t index, toolkit::Gui& gui, TabAnswers& answers) {
    SessionEntry& entry = app.sessions[index];
    if (!connected(entry)) return;
    const float row_top = ImGui::GetWindowPos().y;
    const float row_height = ImGui::GetWindowHeight();
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    const SteadyTime now = app.now();

    // Laid out left to right from where last frame's width puts its right end at the row's end.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID width_key = ImGui::GetID("session_bar_width");
    // The width is 0 in the first frame, so the bar starts at the right end and is put right in
    // the repaint asked for below. With the right end at 1000 and a width of 300 it starts at 700;
    // if the tabs reach 750, it starts there rather than over them.
    const float last_width = storage->GetFloat(width_key, 0);
    const float start = std::max(ImGui::GetCursorScreenPos().x, right - last_width);
    ImGui::SetCursorScreenPos(ImVec2(start, ImGui::GetCursorScreenPos().y));
    // Makes the whole bar one item, so that its width can be read after EndGroup.
    ImGui::BeginGroup();
    bool first = true;
    // Puts the next item on the same line, except before the first item, which has nothing to
    // follow.
    auto gap = [&](float space) {
        if (!first) ImGui::SameLine(0, space);
        first = false;
    };
    gap(0);
    if (entry.stats) latency(*entry.stats, row_top, row_height);
    else latency_space(row_top, row_height);
    if (entry.recording_since) {
        gap(12);
        recording_pill(entry, now, row_top, row_height);
        // Without input no new frame may come, and the time in the pill would stand still.
        gui.request_repaint_after(std::chrono::seconds(1));
    }
    gap(12);
    centre_row(row_top, row_height, 34);
    // The cap of 1000 is applied before the cast, so a huge unread count cannot turn into a
    // negative int.
    if (theme::icon_button(theme::icon::chat, "Sohbet", entry.chat.open, static_cast<int>(std::min<std::uint32_t>(entry.chat.unread, 1000)))
            .clicked) {
        entry.chat.open = !entry.chat.open;
        // Cleared on opening only; closing the chat leaves the count alone.
        if (entry.chat.open) entry.chat.unread = 0;
    }
    gap(4);
    centre_row(row_top, row_height, 34);
    if (theme::icon_button(theme::icon::upload, "Dosya gönder").clicked) {
        // The dialog blocks its own thread only; the frames go on meanwhile. A thread that
        // cannot start shows no dialog and sends nothing.
        try {
            // std::thread stores copies of both arguments, so the detached thread has its own
            // sender and picker even if the entry is gone before the dialog closes.
            std::thread(send_files_thread, entry.handle.commands, session_file_picker()).detach();
        } catch (const std::system_error&) {
        }
    }
    gap(4);
    centre_row(row_top, row_height, 34);
    if (theme::icon_button(theme::icon::full_screen, "Tam ekran", entry.fullscreen).clicked)
        set_full_screen(entry, gui, !entry.fullscreen);
    gap(4);
    centre_row(row_top, row_height, 34);
    const ImGuiID open_key = menu_key(entry);
    const bool was_open = storage->GetBool(open_key, false);
    // The response is kept because its rectangle places the menu, and its click is judged after
    // the menu has been drawn.
    const theme::Response more = theme::icon_button(theme::icon::more, "Diğer", was_open);
    gap(12);
    centre_row(row_top, row_height, theme::min_widget_height);
    if (theme::disconnect_button().clicked) {
        entry.handle.commands.send(ViewerCommand{command::Disconnect{}});
        if (entry.reconnect_at) answers.close = index;
    }
    ImGui::EndGroup();
    const float width = ImGui::GetItemRectSize().x;
    // The tolerance of half a point keeps tiny rounding differences from asking for repaints
    // without end. A real change, such as the recording pill appearing, is stored and the bar
    // moves in the next frame.
    if (std::fabs(width - last_width) > 0.5f) {
        storage->SetFloat(width_key, width);
        gui.request_repaint();
    }

    // The menu is drawn by the state at the start of the frame, so the click that closes it still
    // reaches the item under the pointer.
    bool open = was_open;
    if (was_open) {
        // Under the button, its right edge at the button's, so it stays inside the window.
        ImGui::SetNextWindowPos(ImVec2(more.max.x, more.max.y + 4), ImGuiCond_Always, ImVec2(1, 0));
        ImGui::SetNextWindowSizeConstraints(ImVec2(210, 0), ImVec2(FLT_MAX, FLT_MAX));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 4));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
        ImGui::Begin("##session_menu", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
        // The window does not take the focus when it appears, so it is raised here without it;
        // otherwise it could lie behind other windows.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        session_menu(app, index, gui);
        ImGui::End();
        ImGui::PopStyleVar(3);
    }
    // While the menu is open, any click closes it, on an item or anywhere else.
    bool clicked_anywhere = false;
    // Looks at the release, not the press: ImGui's items report a click on release by default, and
    // closing on the press would remove the menu before its item could answer.
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) clicked_anywhere |= ImGui::IsMouseReleased(b);
    // The release that opens the menu cannot close it at once, as the second branch needs it to
    // have been open already.
    if (more.clicked) {
        open = !was_open;
    } else if (was_open && clicked_anywhere) {
        open = false;
    }
    // The menu for the new state is drawn in the next frame, so one is requested.
    if (open != was_open) {
        storage->SetBool(open_key, open);
        gui.request_repaint();
    }
}

void session_tab_list(App& app, toolkit::Gui& gui, TabAnswers& answers) {
    const float row_top = ImGui::GetWindowPos().y;
    const float row_height = ImGui::GetWindowHeight();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(row_spacing, 0));
    centre_row(row_top, row_height, 34);
    // A FocusChoice without a session stands for the home page, which differs from an unset
    // answers.focus, meaning no request. The "+" below gives the same answer.
    if (theme::icon_button(theme::icon::home, "Ana sayfa", !app.focused_session.has_value()).clicked)
        answers.focus = FocusChoice{};
    ImGui::SameLine(0, row_spacing + 4);
    for (std::size_t i = 0; i < app.sessions.size(); ++i) {
        session_tab(app, i, row_top, row_height, answers);
        ImGui::SameLine(0, row_spacing);
    }
    centre_row(row_top, row_height, 30);
    if (frameless_button("+", 18, secondary)) answers.focus = FocusChoice{};
    if (ImGui::IsItemHovered()) theme::tooltip("Yeni bağlantı");
    ImGui::SameLine(0, row_spacing);
    // The index is checked against the list before it is used. The bar comes after the tabs
    // because it takes the cursor they leave as its leftmost start.
    if (app.focused_session && *app.focused_session < app.sessions.size())
        session_top_bar(app, *app.focused_session, gui, answers);
    ImGui::PopStyleVar();
}

TabAnswers session_tabs(App& app, toolkit::Gui& gui) {
    TabAnswers answers;
    session_tab_list(app, gui, answers);
    // Keys and buttons held on the session that loses the front go up there now.
    if (answers.focus && app.focused_session && answers.focus->session != app.focused_session &&
        *app.focused_session < app.sessions.size()) {
        // app.focused_session still names the old session, since a change of focus is only an
        // answer at this point. Going to the home page counts as leaving too, because an empty
        // choice differs from a set one; a click on the tab already in front releases nothing.
        SessionEntry& left = app.sessions[*app.focused_session];
        for (const auto& e : keys::release_held(left.input)) left.handle.commands.send(ViewerCommand{command::Input{e}});
    }
    return answers;
}

}  // namespace app::session
