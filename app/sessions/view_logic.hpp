#pragma once
// The session view's arithmetic and texts, apart from drawing so tables can test them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/keys/map_pointer.hpp"

namespace app::session_ui {

using Instant = std::chrono::steady_clock::time_point;

// True while `finished_at` is absent or fewer than 6 whole seconds old.
bool keep_recent_notice(std::optional<Instant> finished_at, Instant now);

// The picture rectangle of a w x h remote screen fitted into `view` and centred on it; none when
// a remote side is 0 (such a picture is not drawn; the view shows its progress card instead).
std::optional<keys::PictureRect> fit_picture(const keys::PictureRect& view, std::uint64_t w, std::uint64_t h);

// The recording pill: "● KAYIT mm:ss" for the seconds since the recording began.
std::string recording_pill_text(std::chrono::steady_clock::duration elapsed);

// Status line of the progress card while reconnecting: "... (attempt/5)".
std::string reconnect_text(std::uint32_t attempt);

// The latency label of the session bar, its hover text, and whether its dot is the good colour.
std::string latency_label(double latency_ms);
std::string latency_hover(std::uint64_t fps, std::uint64_t kbps, double latency_ms);
bool latency_good(std::uint64_t fps, double latency_ms);

// Chat input: trimmed of white space at both ends.
std::string trim_message(std::string_view text);

// Number of characters (code points) of UTF-8 text; stray bytes count one each.
std::size_t count_chars(std::string_view text);

// The prefix of `text` holding at most `limit` characters, never cutting one in two.
std::string_view clip_chars(std::string_view text, std::size_t limit);

// Text safe for the toolkit's 16-bit characters: code points above U+FFFF and broken sequences
// become "?".
std::string bmp_only(std::string_view text);

inline constexpr std::size_t chat_limit = 2000;

}  // namespace app::session_ui
