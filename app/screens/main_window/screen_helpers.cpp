/*
 * Checks a typed ID and keeps a timestamped copy notice, both as state in App that outlasts the
 * call.
 */
#include "app/screens/main_window/screen_helpers.hpp"

#include "app/app.hpp"
#include "proto/relay/device_key.hpp"

namespace app {

using namespace std::chrono_literals;

void id_entry_filter(App& app) {
    std::string digits;
    for (const char c : app.connect_id) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // A failed check leaves the partner password and the dialog flag as they were.
    if (proto::relay::check_id(digits)) {
        app.connect_error.reset();
        app.partner_password.clear();
        app.partner_dialog_open = true;
    } else {
        app.connect_error = std::string(kBadIdMessage);
    }
}

void copy_with_notice(App& app, toolkit::Gui& gui, std::string_view text, std::string_view tag) {
    gui.set_clipboard_text(text);
    // One notice serves all tags, so another copy ends the earlier confirmation early.
    app.copy_notice = CopyNotice{app.now(), std::string(tag)};
}

bool notice_fresh(const App& app, std::string_view tag) {
    return app.copy_notice && app.copy_notice->tag == tag && app.now() - app.copy_notice->at < 2s;
}

}  // namespace app
