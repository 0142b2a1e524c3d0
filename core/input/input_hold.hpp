#pragma once
// Remote input held back while the host's own user answers a question that only they may answer
// (the recording consent): otherwise the technician could answer it through the remote picture.
#include <atomic>
#include <memory>

namespace core::input {

// One per host media session, shared by the reader of the viewer's texts (which starts the hold
// when the question arrives) and the session's command handling (which ends it with the user's
// answer); thread-safe.
class InputHold {
public:
    // True when this call turned the hold on.
    bool start() { return !on_.exchange(true); }
    void end() { on_.store(false); }
    bool on() const { return on_.load(); }

private:
    std::atomic<bool> on_{false};
};
using SharedInputHold = std::shared_ptr<InputHold>;

}  // namespace core::input
