#include "platform/elevation.hpp"

#include <atomic>

#include <unistd.h>

namespace platform {
namespace {
// -1: ask the OS; 0/1: the test's answer.
std::atomic<int> g_override{-1};
}  // namespace

bool process_is_elevated() {
    const int o = g_override.load();
    if (o >= 0) return o == 1;
    return ::geteuid() == 0;
}

void set_elevation_override(std::optional<bool> answer) { g_override = answer ? (*answer ? 1 : 0) : -1; }

}  // namespace platform
