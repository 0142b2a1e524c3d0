#pragma once
// A named event that another process waits on, set by this one: a POSIX named semaphore.
// The waiting side creates it; this side only opens, posts and closes it.
#include <string_view>

namespace platform {

// The name under which the host service waits for a Ctrl+Alt+Del request.
inline constexpr std::string_view kSasEventName = "/TavruneSAS";

// Sets the event `name` ("/Name") once. Returns false, silently, when it does not exist or
// cannot be opened; the caller has nothing to report in that case.
bool set_named_event(std::string_view name);

}  // namespace platform
