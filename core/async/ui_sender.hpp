#pragma once
// What background tasks use to reach the GUI thread: an unbounded channel sender plus the
// repaint request that makes the GUI drain its channels in the next frame.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/channel.hpp"

namespace core::async {

// Asks the GUI to draw a new frame soon. Callable from any thread, any number of times.
using Repaint = std::shared_ptr<const std::function<void()>>;

inline Repaint make_repaint(std::function<void()> f) {
    return std::make_shared<const std::function<void()>>(std::move(f));
}

template <class Event>
class UiSender {
public:
    UiSender() = default;
    UiSender(Sender<Event> tx, Repaint repaint) : tx_(std::move(tx)), repaint_(std::move(repaint)) {}

    // Never blocks or fails; dropped when the GUI's receiver is gone. Always followed by a repaint.
    void send(Event e) const {
        tx_.send(std::move(e));
        if (repaint_ && *repaint_) (*repaint_)();
    }

    const Repaint& repaint() const { return repaint_; }
    bool receiver_alive() const { return tx_.receiver_alive(); }

private:
    Sender<Event> tx_;
    Repaint repaint_;
};

// The unbounded event channel towards the GUI: the GUI keeps the receiver and drains it with
// try_recv() every frame.
template <class Event>
std::pair<UiSender<Event>, Receiver<Event>> make_ui_channel(Repaint repaint) {
    auto [tx, rx] = make_channel<Event>();
    return {UiSender<Event>(std::move(tx), std::move(repaint)), std::move(rx)};
}

// Holds at most one value, the newest; shared by a writer and the GUI that takes it.
template <class T>
class LatestSlot {
public:
    // Replaces the content; returns true when the slot was empty before.
    bool put(T value) {
        std::lock_guard lock(m_);
        const bool was_empty = !value_.has_value();
        value_.emplace(std::move(value));
        return was_empty;
    }
    // Takes the content out, leaving the slot empty.
    std::optional<T> take() {
        std::lock_guard lock(m_);
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }
    bool empty() const {
        std::lock_guard lock(m_);
        return !value_.has_value();
    }

private:
    mutable std::mutex m_;
    std::optional<T> value_;
};

}  // namespace core::async
