#pragma once
// A small ISO base media (MP4) writer for one H.264 video track. File order: ftyp, mdat (with a
// `wide` box right after its header, so a 64-bit size fits later), moov last; 64-bit chunk
// offsets (co64), no edit list. Samples are buffered per chunk of about one second.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "core/record/recording_file.hpp"

namespace core::record {

struct AvcTrackConfig {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> sps;  // whole NAL unit, header byte included
    std::vector<std::uint8_t> pps;
};

// The 16 bytes at the mdat box's start once its size is known: the 8-byte header followed by the
// `wide` box, or, from 4 GiB on, a size field of 1 with the 64-bit size over the `wide` box.
std::array<std::uint8_t, 16> mdat_start(std::uint64_t mdat_size);

class Mp4Writer {
public:
    static constexpr std::uint32_t kTimescale = 1000;
    static constexpr std::uint64_t kMdatOffset = 32;  // right after ftyp

    // Writes ftyp and the start of mdat at once.
    static base::Result<Mp4Writer> start(RecordingFile file);

    base::Status add_video_track(AvcTrackConfig config);
    // Adds one sample to track 1 (composition offset 0).
    base::Status write_sample(std::uint32_t duration, bool sync, std::span<const std::uint8_t> bytes);
    // Writes the last chunk, fills in the mdat size and writes moov. Does not flush the file.
    base::Status finish();

    RecordingFile& file() { return file_; }

private:
    explicit Mp4Writer(RecordingFile file) : file_(std::move(file)) {}
    base::Status write_chunk();
    std::vector<std::uint8_t> build_moov() const;

    struct SttsRun {
        std::uint32_t count;
        std::uint32_t delta;
    };
    struct StscRun {
        std::uint32_t first_chunk;
        std::uint32_t samples_per_chunk;
    };

    RecordingFile file_;
    std::optional<AvcTrackConfig> track_;
    bool finished_ = false;

    std::vector<std::uint8_t> chunk_;
    std::uint64_t chunk_duration_ = 0;
    std::uint32_t chunk_samples_ = 0;

    std::vector<SttsRun> stts_;
    std::vector<std::uint32_t> sync_samples_;
    std::vector<StscRun> stsc_;
    std::vector<std::uint32_t> sizes_;
    std::vector<std::uint64_t> chunk_offsets_;
    std::uint64_t total_duration_ = 0;
};

}  // namespace core::record
