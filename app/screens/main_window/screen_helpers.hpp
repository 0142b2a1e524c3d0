#pragma once
// Small operations the screen groups share: the connect field's check and copying with a short
// confirmation.
#include <string_view>

#include "app/toolkit/gui.hpp"

namespace app {

struct App;

// The message of an ID that is not nine digits.
inline constexpr std::string_view kBadIdMessage = "Kimlik 9 haneli bir sayı olmalı.";

// The connect step: the digits of `connect_id` checked; valid opens the partner password window,
// invalid sets the error.
void id_entry_filter(App& app);

// Puts the text on the clipboard and remembers (now, tag) for the "Kopyalandı" button text.
void copy_with_notice(App& app, toolkit::Gui& gui, std::string_view text, std::string_view tag);

// Whether the last copy was `tag`'s and is less than 2 seconds old ("Kopyalandı" still shows).
bool notice_fresh(const App& app, std::string_view tag);

}  // namespace app
