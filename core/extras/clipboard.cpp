#include "core/extras/clipboard.hpp"

#include <thread>
#include <utility>

#include "core/extras/file_name.hpp"
#include "core/extras/session_msg.hpp"
#include "platform/x11_clipboard.hpp"

namespace core::extras {

ClipboardSync& ClipboardSync::operator=(ClipboardSync&& other) noexcept {
    if (this != &other) {
        request_stop();
        last_ = std::move(other.last_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

ClipboardSync start_clipboard_sync(core::async::Sender<std::string> outbox) {
    auto last = std::make_shared<LastClipText>();
    last->text = read_clipboard_text().value_or(std::string());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread(clipboard_thread, stop, last, std::move(outbox), kClipboardPoll).detach();
    return ClipboardSync(std::move(last), std::move(stop));
}

void clipboard_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LastClipText> last,
                      core::async::Sender<std::string> outbox, std::chrono::milliseconds interval) {
    while (!stop->load()) {
        std::this_thread::sleep_for(interval);
        if (stop->load()) break;
        auto text = read_clipboard_text();
        if (!text || text->empty() || text->size() > kMaxClipBytes) continue;
        {
            std::lock_guard lock(last->m);
            if (last->text == *text) continue;
            last->text = *text;
        }
        if (!outbox.receiver_alive()) break;
        outbox.send(encode_extra(Clip{std::move(*text)}));
    }
}

void apply_remote_clip(const std::shared_ptr<LastClipText>& last, std::string text) {
    if (text.size() > kMaxClipBytes) return;
    {
        std::lock_guard lock(last->m);
        last->text = text;
    }
    std::thread(write_clipboard_text, std::move(text)).detach();
}

std::optional<std::string> read_clipboard_text() {
    // The input desktop here is the session's X display, which the platform layer follows.
    auto text = platform::clipboard_read_text();
    if (!text) return std::nullopt;
    return utf8_lossy(*text);
}

void write_clipboard_text(std::string text) { (void)platform::clipboard_write_text(std::move(text)); }

}  // namespace core::extras
