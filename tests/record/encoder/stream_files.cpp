/*
 * Recovers access units from a flat byte buffer by cutting at each FF FF FF marker, with
 * crash_input() feeding a whole file through the same splitter.
 */
#include "tests/record/encoder/stream_files.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

std::vector<std::vector<std::uint8_t>> split_units(std::span<const std::uint8_t> bytes) {
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t begin = 0;
    for (std::size_t i = 0; i + 2 < bytes.size();) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xFF && bytes[i + 2] == 0xFF) {
            units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(i));
            // The marker belongs to neither side, and both indexes jump past it.
            begin = i = i + 3;
        } else {
            ++i;
        }
    }
    // The tail is added even when empty: empty input gives one empty unit, a lone marker two.
    units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end());
    return units;
}

std::vector<std::vector<std::uint8_t>> crash_input(const std::string& name) {
    std::ifstream in(std::filesystem::path(TAVRUNE_CRASH_INPUTS) / name, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    return split_units(bytes);
}

}  // namespace testsupport
