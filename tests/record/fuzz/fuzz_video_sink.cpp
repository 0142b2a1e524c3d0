// Arbitrary bytes as access units into the decoder and the recording step: no crash. The decoder
// runs in this process, so what breaks it shows here (the viewer's sink decodes in a process of
// its own).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/record/video_sink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace core::record;
    static base::ManualClock clock;
    static const auto path = std::filesystem::temp_directory_path() / "tavrune-fuzz-video-sink.mp4";
    auto shared = std::make_shared<VideoShared>();
    auto on_frame = std::make_shared<const FrameCallback>([](RgbaFrame) {});
    auto decoder = in_process_decoder();
    if (!decoder) return 0;
    auto sink = std::optional<VideoSink>(VideoSink::with_decoder(std::move(*decoder), shared, on_frame, clock));
    if (auto file = RecordingFile::create(path)) shared->recorder = make_recorder(std::move(*file), path, clock.steady_now());
    // Split the input at 0xFF 0xFF 0xFF into several access units.
    std::size_t begin = 0;
    for (std::size_t i = 0; i + 2 < size;) {
        if (data[i] == 0xFF && data[i + 1] == 0xFF && data[i + 2] == 0xFF) {
            sink->push({data + begin, i - begin});
            clock.advance(std::chrono::milliseconds(20));
            begin = i = i + 3;
        } else {
            ++i;
        }
    }
    sink->push({data + begin, size - begin});
    if (shared->recorder) (void)finish_recording(std::move(*shared->recorder));
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return 0;
}
