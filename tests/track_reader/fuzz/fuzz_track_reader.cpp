// Arbitrary packet sequences through reordering, depacketisation and decoding: no crash.
// Input: records of [flags][seq hi][seq lo][len][payload...]; flags bit 0 = marker, bits 1-3 = ms to wait.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/net/track_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace core::net;
    static base::ManualClock clock;
    auto shared = std::make_shared<core::record::VideoShared>();
    // The decoder in this process, as before it moved out: a process per input would starve the run.
    auto decoder = core::record::in_process_decoder();
    if (!decoder) return 0;
    auto sink = core::record::VideoSink::with_decoder(
        std::move(*decoder), shared, std::make_shared<const core::record::FrameCallback>([](core::record::RgbaFrame) {}), clock);
    auto reader = std::optional<TrackReader>(std::in_place, shared,
                                             [&sink](std::span<const std::uint8_t> au) { sink.push(au); }, clock);
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        const std::uint8_t flags = data[pos];
        RtpPacket p;
        p.marker = flags & 1;
        p.sequence = static_cast<std::uint16_t>((data[pos + 1] << 8) | data[pos + 2]);
        const std::size_t len = std::min<std::size_t>(data[pos + 3], size - pos - 4);
        p.payload.assign(data + pos + 4, data + pos + 4 + len);
        pos += 4 + len;
        clock.advance(std::chrono::milliseconds(((flags >> 1) & 7) * 40));
        if (flags & 0x80)
            reader->push_bytes(p.payload);
        else
            reader->push(std::move(p));
    }
    reader->end();
    return 0;
}
