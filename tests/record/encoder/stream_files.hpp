#pragma once
// Access units kept in files in the video-sink fuzz target's format: units separated by FF FF FF.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

std::vector<std::vector<std::uint8_t>> split_units(std::span<const std::uint8_t> bytes);

// One of the streams in tests/record/crash-inputs that break the decoder library, by file name.
std::vector<std::vector<std::uint8_t>> crash_input(const std::string& name);

}  // namespace testsupport
