/*
 * Writes an MP4 file with one AVC video track, media first and index last. The order of calls is
 * start, add_video_track, write_sample for each picture, then finish. Samples gather in memory and
 * go out as chunks, while their sizes, durations and positions collect in tables. finish fills in
 * the size of the media box and writes those tables as the moov box, so the file has no index
 * before that.
 */
#include "core/record/mp4_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace core::record {
namespace {

// Big-endian box bytes built in memory; sizes are patched when a box is closed.
class Boxes {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    void tag(std::string_view four) { out_.insert(out_.end(), four.begin(), four.end()); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

    // Writes a placeholder size and the type, and returns where the box starts. The caller passes
    // that position to close; boxes nest by holding several positions at once.
    std::size_t open(std::string_view type) {
        const std::size_t at = out_.size();
        u32(0);
        tag(type);
        return at;
    }
    // The version takes the top byte and the flags the lower 24 bits: version 1 with flags 3
    // becomes 0x01000003.
    std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
        const std::size_t at = open(type);
        u32((static_cast<std::uint32_t>(version) << 24) | (flags & 0xFFFFFF));
        return at;
    }
    // The size runs from the box's own header to the current end of the data, so a box has to be
    // closed after its children and before its next sibling starts. A box with only version and
    // flags gets 12.
    void close(std::size_t at) {
        const auto size = static_cast<std::uint32_t>(out_.size() - at);
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    void unity_matrix() {
        // The first two ones are 16.16 fixed point; the last is 2.30, where 1.0 is 0x40000000.
        for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    }

    std::vector<std::uint8_t>& data() { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

// Three letters of five bits each, counted from a = 1: 21, 14 and 4 pack to 0x55C4.
constexpr std::uint16_t kLanguageUnd = ((('u' - 0x60) << 10) | (('n' - 0x60) << 5) | ('d' - 0x60));

// The box is 8 + 4 + 4 + 4 * 4 = 32 bytes long. start writes the mdat header right after it, so
// kMdatOffset has to match if the brand list changes.
std::vector<std::uint8_t> ftyp_box() {
    Boxes b;
    const auto at = b.open("ftyp");
    b.tag("isom");
    b.u32(512);
    for (auto brand : {"isom", "iso2", "avc1", "mp41"}) b.tag(brand);
    b.close(at);
    return std::move(b.data());
}

// A version 1 header when a duration does not fit 32 bits.
void times_and_duration(Boxes& b, bool v1, std::uint64_t duration, std::uint32_t middle, bool timescale_first) {
    // The width of these fields must agree with the version the caller gave open_full, or a reader
    // would misplace every field that follows. Creation and modification times stay 0.
    if (v1) {
        b.u64(0);
        b.u64(0);
    } else {
        b.u32(0);
        b.u32(0);
    }
    b.u32(middle);  // timescale (mvhd, mdhd) or track ID (tkhd)
    // The track header has a reserved word between track ID and duration; the other two headers do
    // not.
    if (!timescale_first) b.u32(0);
    if (v1) {
        b.u64(duration);
    } else {
        b.u32(static_cast<std::uint32_t>(duration));
    }
}

}  // namespace

// Both forms take 16 bytes, so finish can replace the header in place without moving a sample. The
// short form fills up with an 8 byte "wide" box that counts as part of the mdat; the long form
// puts 1 in the size field and the real size in 64 bits. mdat_size includes these 16 bytes: 1000
// bytes of samples make 1016.
std::array<std::uint8_t, 16> mdat_start(std::uint64_t mdat_size) {
    Boxes b;
    if (mdat_size <= std::numeric_limits<std::uint32_t>::max()) {
        b.u32(static_cast<std::uint32_t>(mdat_size));
        b.tag("mdat");
        b.u32(8);
        b.tag("wide");
    } else {
        b.u32(1);
        b.tag("mdat");
        b.u64(mdat_size);
    }
    std::array<std::uint8_t, 16> out{};
    std::copy(b.data().begin(), b.data().end(), out.begin());
    return out;
}

base::Result<Mp4Writer> Mp4Writer::start(RecordingFile file) {
    Mp4Writer w(std::move(file));
    if (auto s = w.file_.write(ftyp_box()); !s) return std::unexpected(std::move(s.error()));
    // Size 0 until finish() knows it.
    if (auto s = w.file_.write(mdat_start(0)); !s) return std::unexpected(std::move(s.error()));
    return w;
}

base::Status Mp4Writer::add_video_track(AvcTrackConfig config) {
    if (track_) return base::fail("the video track exists already");
    // build_moov reads bytes 1 to 3 of the parameter set.
    if (config.sps.size() < 4) return base::fail("sequence parameter set too short");
    if (config.pps.empty()) return base::fail("picture parameter set missing");
    // Both lengths are stored in 16 bit fields of the avcC box.
    if (config.sps.size() > 0xFFFF || config.pps.size() > 0xFFFF) return base::fail("parameter set too long");
    track_ = std::move(config);
    return base::ok();
}

base::Status Mp4Writer::write_sample(std::uint32_t duration, bool sync, std::span<const std::uint8_t> bytes) {
    // These checks come before the tables are touched, so a sample refused here leaves no trace in
    // them.
    if (finished_) return base::fail("the recording is finished");
    if (!track_) return base::fail("no video track");
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return base::fail("sample too large");
    if (sizes_.size() == std::numeric_limits<std::uint32_t>::max()) return base::fail("too many samples");

    sizes_.push_back(static_cast<std::uint32_t>(bytes.size()));
    // Sample numbers start at 1, and the size was just added, so the count is this sample's
    // number.
    if (sync) sync_samples_.push_back(static_cast<std::uint32_t>(sizes_.size()));
    // Equal durations in a row share one entry: 3000, 3000, 3000, 1500 is stored as 3 times 3000
    // and once 1500.
    if (!stts_.empty() && stts_.back().delta == duration)
        ++stts_.back().count;
    else
        stts_.push_back({1, duration});
    total_duration_ += duration;

    chunk_.insert(chunk_.end(), bytes.begin(), bytes.end());
    chunk_duration_ += duration;
    ++chunk_samples_;
    // A chunk is closed once it holds at least one second of video, so it ends with the sample
    // that reaches that mark. The last chunk may be shorter and is written by finish.
    if (chunk_duration_ >= kTimescale) return write_chunk();
    return base::ok();
}

base::Status Mp4Writer::write_chunk() {
    if (chunk_samples_ == 0) return base::ok();
    // Taken before the write, as the table needs the position of the chunk's first byte.
    const std::uint64_t offset = file_.position();
    if (auto s = file_.write(chunk_); !s) return s;
    chunk_offsets_.push_back(offset);
    // An entry is added only where the number of samples changes: chunks of 30, 30 and 12 samples
    // give (1, 30) and (3, 12). The offset was pushed first, so the count is this chunk's number,
    // starting at 1.
    if (stsc_.empty() || stsc_.back().samples_per_chunk != chunk_samples_)
        stsc_.push_back({static_cast<std::uint32_t>(chunk_offsets_.size()), chunk_samples_});
    chunk_.clear();
    chunk_duration_ = 0;
    chunk_samples_ = 0;
    return base::ok();
}

base::Status Mp4Writer::finish() {
    if (finished_) return base::fail("the recording is finished");
    if (!track_) return base::fail("no video track");
    // The last chunk has to be out before the mdat size is measured, or its bytes would fall
    // outside the box.
    if (auto s = write_chunk(); !s) return s;
    // Set before the remaining writes, so after a failure in one of them the recording accepts
    // neither samples nor a second finish.
    finished_ = true;
    const std::uint64_t mdat_size = file_.position() - kMdatOffset;
    if (auto s = file_.overwrite(kMdatOffset, mdat_start(mdat_size)); !s) return s;
    return file_.write(build_moov());
}

// Needs track_ to be set, which finish checks.
std::vector<std::uint8_t> Mp4Writer::build_moov() const {
    const AvcTrackConfig& t = *track_;
    // One flag serves the movie, track and media headers, since all three carry the same duration
    // in the same timescale.
    const bool v1 = total_duration_ > std::numeric_limits<std::uint32_t>::max();
    Boxes b;
    const auto moov = b.open("moov");

    const auto mvhd = b.open_full("mvhd", v1 ? 1 : 0, 0);
    times_and_duration(b, v1, total_duration_, kTimescale, true);
    b.u32(0x00010000);  // rate 1.0
    b.u16(0x0100);      // volume 1.0
    b.zeros(2 + 8);
    b.unity_matrix();
    b.zeros(24);
    b.u32(2);  // next track ID
    b.close(mvhd);

    const auto trak = b.open("trak");
    const auto tkhd = b.open_full("tkhd", v1 ? 1 : 0, 0x000003);  // enabled, in movie
    times_and_duration(b, v1, total_duration_, 1, false);
    b.zeros(8);  // reserved
    b.u16(0);    // layer
    b.u16(0);    // alternate group
    b.u16(0);    // volume (video)
    b.u16(0);
    b.unity_matrix();
    // Width and height are 16.16 fixed point here: 1920 becomes 0x07800000. The avc1 box below
    // takes them as plain integers.
    b.u32(static_cast<std::uint32_t>(t.width) << 16);
    b.u32(static_cast<std::uint32_t>(t.height) << 16);
    b.close(tkhd);

    const auto mdia = b.open("mdia");
    const auto mdhd = b.open_full("mdhd", v1 ? 1 : 0, 0);
    times_and_duration(b, v1, total_duration_, kTimescale, true);
    b.u16(kLanguageUnd);
    b.u16(0);
    b.close(mdhd);

    const auto hdlr = b.open_full("hdlr", 0, 0);
    b.u32(0);
    b.tag("vide");
    b.zeros(12);
    b.tag("VideoHandler");
    // Ends the handler name, which is a null-terminated string.
    b.u8(0);
    b.close(hdlr);

    const auto minf = b.open("minf");
    const auto vmhd = b.open_full("vmhd", 0, 1);
    b.zeros(8);  // graphics mode, opcolor
    b.close(vmhd);
    const auto dinf = b.open("dinf");
    const auto dref = b.open_full("dref", 0, 0);
    b.u32(1);
    b.close(b.open_full("url ", 0, 1));  // media in this file
    b.close(dref);
    b.close(dinf);

    // A reader combines these tables to find a sample. With 30 samples per chunk, sample 32 is the
    // second of chunk 2, so it starts at that chunk's offset plus the size of sample 31.
    const auto stbl = b.open("stbl");
    const auto stsd = b.open_full("stsd", 0, 0);
    b.u32(1);
    const auto avc1 = b.open("avc1");
    b.zeros(6);
    b.u16(1);  // data reference index
    b.zeros(16);
    b.u16(t.width);
    b.u16(t.height);
    b.u32(0x00480000);  // 72 dpi
    b.u32(0x00480000);
    b.u32(0);
    b.u16(1);  // frame count
    b.zeros(32);  // compressor name
    b.u16(0x0018);  // depth 24
    b.u16(0xFFFF);  // pre-defined -1
    const auto avcc = b.open("avcC");
    b.u8(1);
    // Byte 0 is the NAL unit header; the next three are the profile, the constraint flags and the
    // level, which avcC repeats in this order.
    b.u8(t.sps[1]);
    b.u8(t.sps[2]);
    b.u8(t.sps[3]);
    // The field holds the length size minus one, with the reserved upper bits set. write_sample
    // stores bytes unchanged, so callers must put a 4 byte length before each NAL unit and not a
    // start code.
    b.u8(0xFC | 3);  // NAL length size 4
    b.u8(0xE0 | 1);  // one sequence parameter set
    b.u16(static_cast<std::uint16_t>(t.sps.size()));
    b.bytes(t.sps);
    b.u8(1);
    b.u16(static_cast<std::uint16_t>(t.pps.size()));
    b.bytes(t.pps);
    b.close(avcc);
    b.close(avc1);
    b.close(stsd);

    const auto stts = b.open_full("stts", 0, 0);
    b.u32(static_cast<std::uint32_t>(stts_.size()));
    for (const auto& r : stts_) {
        b.u32(r.count);
        b.u32(r.delta);
    }
    b.close(stts);

    const auto stss = b.open_full("stss", 0, 0);
    b.u32(static_cast<std::uint32_t>(sync_samples_.size()));
    for (auto n : sync_samples_) b.u32(n);
    b.close(stss);

    const auto stsc = b.open_full("stsc", 0, 0);
    b.u32(static_cast<std::uint32_t>(stsc_.size()));
    for (const auto& r : stsc_) {
        b.u32(r.first_chunk);
        b.u32(r.samples_per_chunk);
        b.u32(1);  // sample description index
    }
    b.close(stsc);

    const auto stsz = b.open_full("stsz", 0, 0);
    // When the samples have one size it is stored once: three samples of 500 bytes give 500 and
    // the count 3, without a list. Otherwise the first field is 0 and the sizes follow.
    const bool common = !sizes_.empty() && std::all_of(sizes_.begin(), sizes_.end(),
                                                       [&](std::uint32_t s) { return s == sizes_.front(); });
    b.u32(common ? sizes_.front() : 0);
    b.u32(static_cast<std::uint32_t>(sizes_.size()));
    if (!common)
        for (auto s : sizes_) b.u32(s);
    b.close(stsz);

    // Offsets count from the start of the file. The moov box comes after the media, so its own
    // length does not shift them.
    const auto co64 = b.open_full("co64", 0, 0);
    b.u32(static_cast<std::uint32_t>(chunk_offsets_.size()));
    for (auto o : chunk_offsets_) b.u64(o);
    b.close(co64);

    // These five boxes end at the same byte; close adds no data, so each size reaches exactly to
    // here.
    b.close(stbl);
    b.close(minf);
    b.close(mdia);
    b.close(trak);
    b.close(moov);
    return std::move(b.data());
}

}  // namespace core::record
