// The reconnect rule of a session tab under any run of host answers and session ends: a tab
// reconnects only an unattended host's failures and busy refusals, at most five times in a row
// (a HostInfo starts that count again), and after a failure of the video path at most five times
// in its whole life, whatever the host says in between; so no host can make it reconnect without
// end.
//
// Input: one byte per step. Low three bits: 0 HostInfo (bit 3: unattended), 1 an ordinary
// failure, 2 the decoder stopped, 3 the decoder could not start, 4 nothing decoded, 5 a refusal
// (bits 3-5: its reason), 6 a server error, 7 an end on this side.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/sessions/session_rules.hpp"
#include "core/record/video_shared.hpp"
#include "core/viewer/viewer_wait.hpp"

namespace {

namespace end = core::viewer::end;
using core::net::DenyReason;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

core::viewer::ViewerEnd end_of(std::uint8_t step) {
    switch (step & 7) {
        case 1: return end::Failed{"connection lost"};
        case 2: return end::Failed{core::record::kDecoderStopped};
        case 3: return end::Failed{core::record::kDecoderUnavailable};
        case 4: return end::Failed{core::viewer::kNoVideoDecoded};
        case 5: return end::Denied{static_cast<DenyReason>(((step >> 3) & 7) % 6)};
        case 6: return end::ServerError{core::net::ServerErrorCode::TargetOffline};
        default: return end::EndedHere{};
    }
}

bool worth_retrying(const core::viewer::ViewerEnd& e) {
    if (const auto* d = std::get_if<end::Denied>(&e)) return d->reason == DenyReason::Busy;
    return std::holds_alternative<end::Failed>(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool unattended = false;
    std::uint32_t restarts = 0, video_restarts = 0;
    std::uint32_t in_a_row = 0, video_total = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t step = data[i];
        if ((step & 7) == 0) {
            unattended = (step & 8) != 0;
            restarts = 0;  // what the pump does on HostInfo
            in_a_row = 0;
            continue;
        }
        const auto ended = end_of(step);
        const std::uint32_t video_before = video_restarts;
        if (!app::session::take_restart(ended, unattended, restarts, video_restarts)) return 0;  // the tab is gone
        ++in_a_row;
        if (core::viewer::video_path_failed(ended)) ++video_total;
        if (!unattended) fault("an attended host was reconnected");
        if (!worth_retrying(ended)) fault("an end that is never retried was");
        if (in_a_row > app::session::kMaxRestarts || restarts != in_a_row) fault("more reconnects in a row than allowed");
        if (video_total > app::session::kMaxRestarts || video_restarts != video_total) fault("the video path restarted without end");
        if (!core::viewer::video_path_failed(ended) && video_restarts != video_before) fault("an ordinary failure counted as video");
    }
    return 0;
}
