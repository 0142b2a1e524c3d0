/*
 * Keeps the clipboard text of a session in step with the other side. start_clipboard_sync launches
 * a detached watcher that polls the clipboard, compares the text with the shared LastClipText and
 * sends a new one to the outbox as a message. apply_remote_clip takes the opposite direction and
 * records the text in the same LastClipText, which is what prevents an echo. The thread holds its
 * own references to that state and to the stop flag, so it may briefly outlive the ClipboardSync
 * handle.
 */
#include "core/extras/clipboard.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/extras/file_name.hpp"
#include "core/extras/session_msg.hpp"
#include "platform/x11_clipboard.hpp"

namespace core::extras {
namespace {

std::atomic<std::size_t>& running_watchers() {
    static std::atomic<std::size_t> n{0};
    return n;
}

}  // namespace

ClipboardSync& ClipboardSync::operator=(ClipboardSync&& other) noexcept {
    if (this != &other) {
        // The watcher held so far must be told to stop before its flag is replaced, since no other
        // handle could reach it afterwards.
        request_stop();
        last_ = std::move(other.last_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

std::expected<std::string, std::size_t> clip_message(std::string text, std::size_t max_message) {
    // Measured before the text is moved away. An overlong text is encoded all the same, because
    // the error reports the message's length.
    const bool text_fits = text.size() <= kMaxClipBytes;
    std::string message = encode_extra(Clip{std::move(text)});
    if (!text_fits || message.size() > max_message) return std::unexpected(message.size());
    return message;
}

std::string clip_too_large_text(std::size_t message_bytes) {
    return fmt::format("clipboard text too large for the session: {} bytes", message_bytes);
}

ClipboardSync start_clipboard_sync(ClipOutlet outlet) {
    auto last = std::make_shared<LastClipText>();
    last->text = read_clipboard_text().value_or(std::string());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Counted before the thread exists, so a watcher that has been started is never missing from
    // the count.
    ++running_watchers();
    std::thread([stop, last, outlet = std::move(outlet)]() mutable {
        clipboard_thread(std::move(stop), std::move(last), std::move(outlet), kClipboardPoll);
        --running_watchers();
    }).detach();
    return ClipboardSync(std::move(last), std::move(stop));
}

std::size_t clipboard_watchers_running() { return running_watchers().load(); }

namespace {

// One look at the clipboard: a new text goes out, or is logged once when it cannot. False once the
// outbox's receiver is gone.
bool poll_clipboard(LastClipText& last, const ClipOutlet& outlet) {
    auto text = read_clipboard_text();
    if (!text || text->empty()) return true;
    {
        std::lock_guard lock(last.m);
        // Also a text that did not fit: it is not tried again until the clipboard changes.
        if (last.text == *text) return true;
        // Compared and stored under one lock, which is released before encoding and sending so
        // that apply_remote_clip is not held up.
        last.text = *text;
    }
    if (!outlet.outbox.receiver_alive()) return false;
    auto message = clip_message(std::move(*text), outlet.max_message);
    if (!message) {
        if (outlet.log) outlet.log(clip_too_large_text(message.error()));
        return true;
    }
    outlet.outbox.send(std::move(*message));
    return true;
}

}  // namespace

void clipboard_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LastClipText> last, ClipOutlet outlet,
                      std::chrono::milliseconds interval) {
    while (!stop->load()) {
        std::this_thread::sleep_for(interval);
        // Checked again because the flag may have been set during the sleep; without this one more
        // text could go out after the stop.
        if (stop->load()) break;
        const bool go_on = poll_clipboard(*last, outlet);
        {
            std::lock_guard lock(last->m);
            ++last->polls;
        }
        if (!go_on) break;
    }
}

void apply_remote_clip(const std::shared_ptr<LastClipText>& last, std::string text) {
    if (text.size() > kMaxClipBytes) return;
    {
        std::lock_guard lock(last->m);
        // Recorded before the write starts: in the reverse order the watcher could read the new
        // text first and send it back.
        last->text = text;
    }
    std::thread(write_clipboard_text, std::move(text)).detach();
}

std::optional<std::string> read_clipboard_text() {
    // The input desktop here is the session's X display, which the platform layer follows.
    auto text = platform::clipboard_read_text();
    if (!text) return std::nullopt;
    // Invalid sequences become U+FFFD here, so comparisons and size limits work on the cleaned
    // text.
    return utf8_lossy(*text);
}

void write_clipboard_text(std::string text) { (void)platform::clipboard_write_text(std::move(text)); }

}  // namespace core::extras
