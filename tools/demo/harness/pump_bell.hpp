#pragma once
// What both sides of the harness share: the bell the task's repaint rings and the pump thread
// waits on, and the wait for the task's end when a side stops.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tools::demo {

struct PumpBell {
    std::mutex m;
    std::condition_variable cv;
    bool rung = false;

    void ring() {
        {
            std::lock_guard l(m);
            rung = true;
        }
        cv.notify_all();
    }
    // Until rung or `limit` passed; either way the bell is quiet again afterwards.
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock l(m);
        cv.wait_for(l, limit, [&] { return rung; });
        rung = false;
    }
};

// Whether the task ended within `timeout`; a task that failed counts as ended.
inline bool wait_task_end(std::future<void>& done, std::chrono::milliseconds timeout) {
    if (!done.valid()) return true;
    if (done.wait_for(timeout) != std::future_status::ready) return false;
    try {
        done.get();
    } catch (...) {
    }
    return true;
}

}  // namespace tools::demo
