/*
 * Holds one process-wide flag, so several requests before a take yield one extra frame.
 */
#include "app/toolkit/frame_hint.hpp"

#include <atomic>

namespace app::toolkit {

namespace {
std::atomic<bool> wanted{false};
}

void request_another_frame() { wanted.store(true); }

bool take_another_frame() { return wanted.exchange(false); }

}  // namespace app::toolkit
