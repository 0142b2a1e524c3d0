/*
 * Carries a recording from its freshly created file to the finished MP4, and converts Annex-B
 * access units into length-prefixed samples. Samples pass through the recorder's writer, which has
 * to be set before they are accepted. Finishing consumes the recorder: it writes the pending
 * sample, completes the file and flushes it, or deletes the file if no writer was ever set.
 */
#include "core/record/recorder.hpp"

#include <system_error>

namespace core::record {

Recorder make_recorder(RecordingFile file, std::filesystem::path path, std::chrono::steady_clock::time_point now) {
    Recorder rec;
    rec.file = std::move(file);
    rec.path = std::move(path);
    rec.started = now;
    return rec;
}

base::Status write_sample(Recorder& rec, std::uint32_t duration_ms, bool sync, std::vector<std::uint8_t> bytes) {
    if (!rec.writer) return base::fail("not started");
    return rec.writer->write_sample(duration_ms, sync, bytes);
}

RecordingResult finish_recording(Recorder rec) {
    if (!rec.writer) {
        // Closes the file before its path is removed; a failed removal doesn't change the result.
        rec.file.reset();
        std::error_code ignored;
        std::filesystem::remove(rec.path, ignored);
        return std::unexpected(std::string(kNoVideoRecorded));
    }
    if (rec.pending) {
        // No later sample will come to end this one, so it gets the fixed length of 33 ms.
        PendingSample last = std::move(*rec.pending);
        rec.pending.reset();
        if (auto s = write_sample(rec, kLastSampleMs, last.sync, std::move(last.bytes)); !s)
            return std::unexpected(s.error().to_string());
    }
    if (auto s = rec.writer->finish(); !s) return std::unexpected(s.error().to_string());
    // The writer's finish() leaves data in the stream buffer, so a write error may show up only
    // here.
    if (auto s = rec.writer->file().flush(); !s) return std::unexpected(s.error().to_string());
    return rec.path;
}

// The units are views into the access unit, whose bytes must outlive them.
std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> au) {
    // Positions where a NAL unit begins (right after 00 00 01) and where its start code began.
    std::vector<std::pair<std::size_t, std::size_t>> starts;
    for (std::size_t i = 0; i + 2 < au.size();) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.emplace_back(i, i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<NalUnit> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k].second;
        std::size_t end = (k + 1 < starts.size()) ? starts[k + 1].first : au.size();
        // A four-byte start code leaves its first zero on the unit before. In 00 00 00 01 67 AA 00
        // 00 00 01 68 the second match is at index 7, so the first unit ends there and is trimmed
        // to 67 AA.
        if (k + 1 < starts.size())
            while (end > begin && au[end - 1] == 0) --end;
        if (end > begin) units.push_back({au.subspan(begin, end - begin)});
    }
    return units;
}

std::vector<std::uint8_t> build_sample(const std::vector<NalUnit>& units) {
    std::vector<std::uint8_t> out;
    for (const auto& u : units) {
        const auto t = u.type();
        // Parameter sets (7, 8) and access unit delimiters (9) stay out of the samples; the track
        // configuration has its own fields for the parameter sets.
        if (t == 7 || t == 8 || t == 9) continue;
        const auto n = static_cast<std::uint32_t>(u.bytes.size());
        // Highest byte first: a unit of 261 bytes gets 00 00 01 05.
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
        out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    }
    return out;
}

}  // namespace core::record
