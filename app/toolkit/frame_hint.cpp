#include "app/toolkit/frame_hint.hpp"

#include <atomic>

namespace app::toolkit {

namespace {
std::atomic<bool> wanted{false};
std::atomic<bool> moving{false};
}

void request_another_frame() { wanted.store(true); }

bool take_another_frame() { return wanted.exchange(false); }

void focus_moving() { moving.store(true); }

bool take_focus_moving() { return moving.exchange(false); }

}  // namespace app::toolkit
