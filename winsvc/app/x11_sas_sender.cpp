/*
 * Sends Ctrl+Alt+Delete to the X display of the active console session. Each send looks the
 * session up afresh, so a change of session between two sends is followed. The session's cookie
 * has to be registered with Xlib before the display is opened. A missing session or a display that
 * does not open ends the send without a report.
 */
#include "winsvc/app/x11_sas_sender.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "winsvc/sessions.hpp"

// Last: Xlib defines macros (Status, None) that would clash with our names.
#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace winsvc {
namespace {

// The display number of ":N" or ":N.S".
std::string display_number(const std::string& display) {
    // ":10.2" gives "10"; a name without a colon gives an empty string.
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) return {};
    std::string n = display.substr(colon + 1);
    if (const auto dot = n.find('.'); dot != std::string::npos) n.resize(dot);
    return n;
}

// Uses the session's own cookie without touching the process environment (other threads read it).
void use_session_cookie(const SessionInfo& s) {
    // Without a cookie file the display is still tried, with whatever authorization Xlib finds
    // itself.
    if (s.xauthority.empty()) return;
    FILE* f = std::fopen(s.xauthority.c_str(), "rbe");
    if (!f) return;
    const std::string number = display_number(s.display);
    while (Xauth* a = XauReadAuth(f)) {
        const std::string entry_number(a->number, a->number_length);
        const std::string name(a->name, a->name_length);
        if (entry_number == number && name == "MIT-MAGIC-COOKIE-1") {
            // Xlib keeps its own copy of the name and data, so the entry can be freed right after.
            // The first matching entry wins.
            XSetAuthorization(a->name, a->name_length, a->data, a->data_length);
            XauDisposeAuth(a);
            break;
        }
        XauDisposeAuth(a);
    }
    std::fclose(f);
}

class X11SasSender final : public SasSender {
public:
    void send_sas() override {
        auto sessions = make_file_session_source(sessions_file());
        auto console = sessions->query_session(sessions->active_console_session());
        if (!console || console->display.empty()) return;
        use_session_cookie(*console);
        Display* d = XOpenDisplay(console->display.c_str());
        if (!d) return;
        int event_base, error_base, major, minor;
        if (XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
            const KeyCode keys[] = {XKeysymToKeycode(d, XK_Control_L), XKeysymToKeycode(d, XK_Alt_L),
                                    XKeysymToKeycode(d, XK_Delete)};
            for (const KeyCode k : keys) XTestFakeKeyEvent(d, k, True, CurrentTime);
            // Released in reverse order, so the modifiers stay down until Delete is up.
            for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(d, keys[i], False, CurrentTime);
            XFlush(d);
        }
        XCloseDisplay(d);
    }
};

}  // namespace

std::unique_ptr<SasSender> load_x11_sas_sender() { return std::make_unique<X11SasSender>(); }

}  // namespace winsvc
