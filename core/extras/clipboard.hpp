#pragma once
// Clipboard text shared across a session: a watcher thread per session sends local changes as
// Extra Clip; a received Clip is written to the local clipboard and remembered, so that the
// watcher does not send it back.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/channel.hpp"

namespace core::extras {

inline constexpr std::size_t kMaxClipBytes = 262'144;  // UTF-8 bytes; longer texts are skipped
inline constexpr std::chrono::milliseconds kClipboardPoll{500};

// The last clipboard text seen or applied, shared by the watcher and the session task.
struct LastClipText {
    std::mutex m;
    std::string text;
    std::size_t polls = 0;  // clipboard reads the watcher has finished, what each found sent
};

// The session's handle on its watcher; dropping it stops the watcher within one cycle.
class ClipboardSync {
public:
    ClipboardSync(std::shared_ptr<LastClipText> last, std::shared_ptr<std::atomic<bool>> stop)
        : last_(std::move(last)), stop_(std::move(stop)) {}
    ClipboardSync(ClipboardSync&&) noexcept = default;
    ClipboardSync& operator=(ClipboardSync&& other) noexcept;
    ClipboardSync(const ClipboardSync&) = delete;
    ClipboardSync& operator=(const ClipboardSync&) = delete;
    ~ClipboardSync() { request_stop(); }

    const std::shared_ptr<LastClipText>& last_text() const { return last_; }

private:
    void request_stop() {
        if (stop_) stop_->store(true);
    }
    std::shared_ptr<LastClipText> last_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

// Where a watcher's texts go: the session's outbox, the longest message the session's transport
// carries (the data channel's limit, or the relay's), and the session's log.
struct ClipOutlet {
    core::async::Sender<std::string> outbox;
    std::size_t max_message = kMaxClipBytes;
    std::function<void(std::string)> log;  // may be empty
};

// The Clip message for a local clipboard text, or, when it would not fit in `max_message` bytes
// (escaping makes it longer than the text: a line feed becomes two bytes) or the text is longer
// than kMaxClipBytes, the message's length.
std::expected<std::string, std::size_t> clip_message(std::string text, std::size_t max_message);

// "clipboard text too large for the session: {} bytes".
std::string clip_too_large_text(std::size_t message_bytes);

// Takes what is on the clipboard now as already known (it is not sent), then starts the watcher.
ClipboardSync start_clipboard_sync(ClipOutlet outlet);

// Watchers started by start_clipboard_sync whose thread has not ended yet (in the whole process).
std::size_t clipboard_watchers_running();

// The watcher's body: every 500 ms, a new non-empty text whose message fits the outlet goes out as
// Clip; one that does not fit is logged once and not tried again until the clipboard changes.
// Ends when `stop` is set or the outbox's receiver is gone.
void clipboard_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LastClipText> last, ClipOutlet outlet,
                      std::chrono::milliseconds interval = kClipboardPoll);

// A text from the other side: remembered as the last text, then written by a short-lived thread.
// Texts over 256 KiB are ignored.
void apply_remote_clip(const std::shared_ptr<LastClipText>& last, std::string text);

// The clipboard's text, or none (no text, clipboard busy, no display). Always valid UTF-8.
std::optional<std::string> read_clipboard_text();

// Writes the text to the clipboard; failures are ignored. Runs as its own thread's body.
void write_clipboard_text(std::string text);

}  // namespace core::extras
