#pragma once
// The home page ("Bağlan"): the support card, the connect card and the recent connections; and
// the partner-password dialog the connect card opens.
#include <optional>
#include <string>
#include <string_view>

#include "app/toolkit/gui.hpp"

namespace app {

struct App;

void home_page(App& app, toolkit::Gui& gui, float column_width);

// The partner-password dialog's content (modal "partner-password"), given a copy of connect_id.
struct PartnerAnswer {
    bool connect = false;
    bool cancel = false;
};
PartnerAnswer partner_password_window(std::string connect_id, std::string& partner_password,
                                      const std::optional<std::string>& connect_error);

// The page body at the given content width (at most 920): the two cards side by side, 20 apart
// and 330 high, then the recent connections.
void recent_connections(App& app, toolkit::Gui& gui, float width);

// The thumbnail of a recent device: looked up in thumb_cache, else read, decoded and made a
// texture once (a missing or broken file stores nothing and is not read again).
const std::optional<toolkit::Texture>& recent_thumbnail(App& app, toolkit::Gui& gui, std::string_view device_id);

}  // namespace app
