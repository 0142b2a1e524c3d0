#pragma once
// The decisions of the per-session step that need no window: whether an ended session starts
// again by itself, how its end is logged, where the focus goes when a tab leaves the list, and the
// recent-connections list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sessions/viewer_sessions.hpp"
#include "core/viewer/viewer_events.hpp"

namespace app::session {

// Reconnects in a row before an ended session is given up.
inline constexpr std::uint32_t kMaxRestarts = 5;
// Entries kept in the recent-connections list.
inline constexpr std::size_t kRecentLimit = 5;

// A failure or a busy refusal of an unattended host, fewer than kMaxRestarts times in a row. An
// end on this side (Disconnect, a closed channel) never starts again. A failure of the video path
// (a stream that kills every decoder, or gives no picture) also needs fewer than kMaxRestarts
// such reconnects in the tab's life: the HostInfo of each new session resets only `restarts`.
bool restarts_automatically(const core::viewer::ViewerEnd& end, bool unattended, std::uint32_t restarts,
                            std::uint32_t video_restarts = 0);

// restarts_automatically, and when it holds, the reconnect counted in `restarts` and, for a
// failure of the video path, in `video_restarts`.
bool take_restart(const core::viewer::ViewerEnd& end, bool unattended, std::uint32_t& restarts,
                  std::uint32_t& video_restarts);

// The reconnect count shown for a reconnect after `end` (counted already): the count that ends the
// tab at the next end of that kind, the larger of the two for a failure of the video path.
std::uint32_t shown_attempt(const core::viewer::ViewerEnd& end, std::uint32_t restarts, std::uint32_t video_restarts);

// Why a session ended, for the log: "denied {reason}", "server error {code}", "failed: {text}" or
// "ended here".
std::string end_log_text(const core::viewer::ViewerEnd& end);

// The focused index once the entry at `removed` has left the list: none when it was none or the
// removed entry itself, one less when it pointed behind it.
std::optional<std::size_t> focus_after_removal(std::optional<std::size_t> focused, std::size_t removed);

// Every occurrence of `id` moves to the front as one; at most kRecentLimit stay.
void push_recent(std::vector<std::string>& recent, std::string_view id);

// Whether new statistics change what the window shows of them: for the tab in front its bar's
// latency label, hover text and dot; for a tab behind only its status dot (a frame rate of 0).
bool stats_change_view(const std::optional<SessionStats>& shown, const core::viewer::event::Stats& next, bool in_front);

}  // namespace app::session
