#pragma once
// Recording fakes of the programs the screens start (xdg-open, pkexec): each writes its argv, one
// argument a line, to a file of its own in the fake's folder and exits with a chosen code.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tests/support/test_support.hpp"

namespace screens_test {

inline void write_fake(const std::filesystem::path& dir, const std::string& name, int exit_code) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "out=\"" << dir.string() << "/" << name << ".$$\"\n"
                        << "printf '%s\\n' \"$0\" \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out.argv\"\n"
                        << "exit " << exit_code << "\n";
    ::chmod(path.c_str(), 0755);
}

// Every argv the fake of `name` recorded so far.
inline std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& dir, const std::string& name) {
    std::vector<std::vector<std::string>> runs;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string file = e.path().filename().string();
        if (!file.starts_with(name + ".") || !file.ends_with(".argv")) continue;
        std::ifstream in(e.path());
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        runs.push_back(args);
    }
    return runs;
}

// Waits (bounded) until the fake ran `count` times.
inline std::vector<std::vector<std::string>> wait_runs(const std::filesystem::path& dir, const std::string& name,
                                                       std::size_t count,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto runs = recorded_runs(dir, name);
    while (runs.size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        runs = recorded_runs(dir, name);
    }
    return runs;
}

}  // namespace screens_test
