// Runs what the engine can do so far, end to end on this machine, and says what it did.
#include <cstdio>

#include "core/helpers.hpp"

int main() {
    const auto dir = core::config_dir();
    core::log_line("app", "demo started");
    std::printf("configuration folder: %s\n", dir.c_str());
    std::printf("log file: %s\n", core::join_path(dir, "tavrune.log").c_str());
    std::printf("elevated: %s\n", core::is_elevated() ? "yes" : "no");
    return 0;
}
