#pragma once
// The newest decoded frame of one viewer session, shared by the session's video path (which
// replaces it) and the GUI (which takes it out when it draws, leaving the slot empty).
#include <memory>

#include "core/async/ui_sender.hpp"
#include "core/record/video_sink.hpp"

namespace core {

using FrameSlot = std::shared_ptr<core::async::LatestSlot<core::record::RgbaFrame>>;

// An empty slot.
inline FrameSlot make_frame_slot() { return std::make_shared<core::async::LatestSlot<core::record::RgbaFrame>>(); }

}  // namespace core
