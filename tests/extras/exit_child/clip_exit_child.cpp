// Quits while the clipboard watchers and writers of two sessions (host and viewer side) are still
// ending, as the program does when it is closed during a session. Exits 0; a crash or a sanitizer
// report on the way out is what the clipboard tests look for.
//   clip_exit_child [rounds] [poll ms]
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/async/channel.hpp"
#include "core/extras/clipboard.hpp"

namespace {

using namespace std::chrono_literals;
namespace extras = core::extras;

struct Watcher {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<extras::LastClipText> last = std::make_shared<extras::LastClipText>();
    core::async::Receiver<std::string> rx;
};

// The watcher's own body on a detached thread, as start_clipboard_sync runs it, polling faster.
Watcher start(std::chrono::milliseconds poll) {
    Watcher w;
    auto [tx, rx] = core::async::make_channel<std::string>();
    w.rx = std::move(rx);
    std::thread([stop = w.stop, last = w.last, tx = std::move(tx), poll]() mutable {
        extras::clipboard_thread(stop, last, extras::ClipOutlet{std::move(tx), extras::kMaxClipBytes, {}}, poll);
    }).detach();
    return w;
}

std::size_t polls(const Watcher& w) {
    std::lock_guard lock(w.last->m);
    return w.last->polls;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const auto poll = std::chrono::milliseconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 1);
    // The receivers stay until the end: the watchers stop only because they are told to.
    static std::vector<Watcher> kept;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Watcher> sides;
        for (const char* side : {"host", "viewer"}) {
            sides.push_back(start(poll));
            extras::apply_remote_clip(sides.back().last, std::string(side) + " metni " + std::to_string(round) + " ğüşıöç");
        }
        // Each has looked at the clipboard at least once, so each holds a connection of its own.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (const auto& w : sides) {
            while (polls(w) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        }
        for (auto& w : sides) w.stop->store(true);
        const bool last_round = round + 1 == rounds;
        for (auto& w : sides) kept.push_back(std::move(w));
        // The last round's watchers and writers are still ending as the process goes.
        if (!last_round) std::this_thread::sleep_for(poll * 3);
    }
    return 0;
}
