/*
 * Turns measurements and UTF-8 text into what the session view shows. The character functions
 * share decode_one, so counting, clipping and replacing agree on where a character ends. No state
 * is kept between calls.
 */
#include "app/sessions/view_logic.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace app::session_ui {

bool keep_recent_notice(std::optional<Instant> finished_at, Instant now) {
    if (!finished_at) return true;
    // The cast drops the fraction: at 5.9 s the notice stays, at 6.0 s it goes.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *finished_at).count();
    return whole < 6;
}

std::optional<keys::PictureRect> fit_picture(const keys::PictureRect& view, std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return std::nullopt;
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    const float sx = view.width / fw;
    const float sy = view.height / fh;
    // The smaller scale keeps the whole picture visible: 1920x1080 in an 800x600 view takes 0.417
    // over 0.556, giving 800x450 with 75 above and below.
    const float s = std::isnan(sy) ? sx : std::min(sx, sy);
    const float pw = fw * s;
    const float ph = fh * s;
    return keys::PictureRect{view.left + (view.width - pw) / 2, view.top + (view.height - ph) / 2, pw, ph};
}

std::string recording_pill_text(std::chrono::steady_clock::duration elapsed) {
    // A negative duration shows as 00:00. Minutes do not roll over into hours, so 3725 s reads
    // 62:05.
    const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    return fmt::format("● {} {:02}:{:02}", "KAYIT", secs / 60, secs % 60);
}

std::string reconnect_text(std::uint32_t attempt) {
    // The literal 5 repeats kMaxRestarts of session_rules.hpp, so the two must change together.
    return fmt::format("{} ({}/{})", "Bağlantı koptu, yeniden bağlanılıyor", attempt, 5);
}

std::string latency_label(double latency_ms) { return fmt::format("{:.0f} ms", latency_ms); }

std::string latency_hover(std::uint64_t fps, std::uint64_t kbps, double latency_ms) {
    return fmt::format("{} fps · {} kbit/s · {} {:.0f} ms", fps, kbps, "Gecikme", latency_ms);
}

// Exactly 250 ms still counts as good, and so does a NaN latency.
bool latency_good(std::uint64_t fps, double latency_ms) { return fps != 0 && !(latency_ms > 250); }

namespace {

// One decoded code point and its length in bytes; a broken sequence decodes as one byte of
// U+FFFD.
struct Decoded {
    char32_t cp;
    std::size_t len;
};

// Callers step by len, so it must be at least 1 or their loops would not end.
Decoded decode_one(std::string_view s, std::size_t i) {
    std::size_t next = i;
    const auto cp = base::next_utf8(s, next);
    return {cp.value_or(0xFFFD), next - i};
}

}  // namespace

std::string trim_message(std::string_view text) { return std::string(base::trim_white_space(text)); }

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += decode_one(text, i).len) ++n;
    return n;
}

std::string_view clip_chars(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < limit; ++n) i += decode_one(text, i).len;
    // The result points into text and lives no longer than its bytes.
    return text.substr(0, i);
}

std::string bmp_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_one(text, i);
        // A genuine U+FFFD takes three bytes and is kept; only a length of 1 marks a broken byte.
        if (d.cp == 0xFFFD && d.len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
            out.push_back('?');
        } else if (d.cp > 0xFFFF) {
            out.push_back('?');
        } else {
            out.append(text.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

}  // namespace app::session_ui
