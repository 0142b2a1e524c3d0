/*
 * Decides what follows the end of a session and keeps the figures and lists around it up to date.
 * The reconnect functions share two counters that the caller owns: restarts_automatically reads
 * them, take_restart asks it and then raises them, and shown_attempt expects the raised values.
 * Results depend on the arguments alone.
 */
#include "app/sessions/session_rules.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "app/sessions/view_logic.hpp"
#include "core/net/signal_msg.hpp"
#include "core/viewer/viewer_wait.hpp"

namespace app::session {

namespace end = core::viewer::end;

bool restarts_automatically(const core::viewer::ViewerEnd& ended, bool unattended, std::uint32_t restarts,
                            std::uint32_t video_restarts) {
    // With restarts back at 0 after a HostInfo but video_restarts at 5, the answer is still no;
    // otherwise a host that connects but gives no picture would be retried without end.
    if (core::viewer::video_path_failed(ended) && video_restarts >= kMaxRestarts) return false;
    const bool worth_retrying = std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, end::Failed>) {
                return true;
            } else if constexpr (std::is_same_v<E, end::Denied>) {
                return e.reason == core::net::DenyReason::Busy;
            } else if constexpr (std::is_same_v<E, end::ServerError>) {
                return false;
            } else {
                // A new kind of end added to the variant stops the build here, so its retry rule
                // has to be chosen.
                static_assert(std::is_same_v<E, end::EndedHere>);
                return false;
            }
        },
        ended);
    return worth_retrying && unattended && restarts < kMaxRestarts;
}

bool take_restart(const core::viewer::ViewerEnd& ended, bool unattended, std::uint32_t& restarts,
                  std::uint32_t& video_restarts) {
    if (!restarts_automatically(ended, unattended, restarts, video_restarts)) return false;
    ++restarts;
    if (core::viewer::video_path_failed(ended)) ++video_restarts;
    return true;
}

std::uint32_t shown_attempt(const core::viewer::ViewerEnd& ended, std::uint32_t restarts, std::uint32_t video_restarts) {
    // With restarts at 1 after a reset and video_restarts at 4, this shows 4.
    if (core::viewer::video_path_failed(ended)) return std::max(restarts, video_restarts);
    return restarts;
}

std::string end_log_text(const core::viewer::ViewerEnd& ended) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, end::Denied>) {
                return fmt::format("denied {}", core::net::wire_value(e.reason));
            } else if constexpr (std::is_same_v<E, end::ServerError>) {
                return fmt::format("server error {}", core::net::wire_value(e.code));
            } else if constexpr (std::is_same_v<E, end::Failed>) {
                return fmt::format("failed: {}", e.text);
            } else {
                static_assert(std::is_same_v<E, end::EndedHere>);
                return "ended here";
            }
        },
        ended);
}

std::optional<std::size_t> focus_after_removal(std::optional<std::size_t> focused, std::size_t removed) {
    if (!focused || *focused == removed) return std::nullopt;
    // Focus 3 with entry 1 removed becomes 2, while focus 0 stays 0.
    if (*focused > removed) return *focused - 1;
    return focused;
}

void push_recent(std::vector<std::string>& recent, std::string_view id) {
    // Erasing first means a repeated id pushes no other entry out of a full list. The id must not
    // view a string inside recent, because it is read again after the erase.
    std::erase(recent, id);
    recent.insert(recent.begin(), std::string(id));
    if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
}

bool stats_change_view(const std::optional<SessionStats>& shown, const core::viewer::event::Stats& next, bool in_front) {
    if (!shown) return true;
    // Comes before the in_front test because a tab behind must still react when the frame rate
    // reaches or leaves 0.
    if ((shown->fps == 0) != (next.fps == 0)) return true;
    if (!in_front) return false;
    // Comparing the rounded texts ignores invisible changes, such as 41.2 to 41.4 ms. The dot
    // needs its own test: 250.0 and 250.4 both read 250 but differ in colour.
    return session_ui::latency_hover(shown->fps, shown->kbps, shown->latency_ms) !=
               session_ui::latency_hover(next.fps, next.kbps, next.latency_ms) ||
           session_ui::latency_good(shown->fps, shown->latency_ms) != session_ui::latency_good(next.fps, next.latency_ms);
}

}  // namespace app::session
