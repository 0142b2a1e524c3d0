#pragma once
// One MP4 recording of a viewer session: the recorder record, its samples and how it is finished.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/record/mp4_writer.hpp"
#include "core/record/recording_file.hpp"

namespace core::record {

// The path of a finished file, or an error text.
using RecordingResult = std::expected<std::filesystem::path, std::string>;

inline constexpr const char* kNoVideoRecorded = "no video was recorded";
inline constexpr std::uint32_t kLastSampleMs = 33;

struct PendingSample {
    std::uint64_t time_ms = 0;
    bool sync = false;
    std::vector<std::uint8_t> bytes;
};

struct Recorder {
    std::optional<RecordingFile> file;  // handed to the writer when it starts
    std::filesystem::path path;
    std::optional<Mp4Writer> writer;
    std::optional<PendingSample> pending;
    std::chrono::steady_clock::time_point started;  // sample times count from here
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// A recorder for a freshly created (empty) file: no writer yet, no pending sample.
Recorder make_recorder(RecordingFile file, std::filesystem::path path, std::chrono::steady_clock::time_point now);

// Adds one sample to the file; fails with "not started" before the writer exists.
base::Status write_sample(Recorder& rec, std::uint32_t duration_ms, bool sync, std::vector<std::uint8_t> bytes);

// Closes the recording: the path of the finished file, or an error text. A recording that never
// started has its empty file deleted.
RecordingResult finish_recording(Recorder rec);

// One NAL unit of an Annex-B access unit (no start code).
struct NalUnit {
    std::span<const std::uint8_t> bytes;
    std::uint8_t type() const { return bytes.empty() ? 0 : (bytes[0] & 0x1F); }
};

// Splits at every 00 00 01. Trailing zero bytes go from every unit but the last; empty units and
// bytes before the first start code are dropped.
std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> access_unit);

// The sample form of an access unit: each NAL unit except types 7, 8 and 9 with a 4-byte
// big-endian length in front.
std::vector<std::uint8_t> build_sample(const std::vector<NalUnit>& units);

}  // namespace core::record
