#pragma once
// Where a video sink's pictures come from: a decoder process of its own (what the viewer uses),
// or OpenH264 in this process (the fuzz target and the benchmarks' baseline).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/record/decode/i420_view.hpp"
#include "core/record/decode/picture_bound.hpp"
#include "core/record/decode/picture_tiles.hpp"

namespace core::record {

// A decoded picture and what it changed against the picture the decoder gave before it (all of it
// for the first, one of another size, or the first after one that was dropped).
struct DecodedPicture {
    I420View picture;                // valid until the next call
    std::vector<PixelRect> changed;  // empty: the same pixels as the picture before
};

class PictureDecoder {
public:
    virtual ~PictureDecoder() = default;
    // The picture of one access unit or none; a picture `bound` does not allow counts as none. An
    // error once the decoder is gone for good.
    virtual base::Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> access_unit,
                                                               const PictureBound& bound) = 0;
};

base::Result<std::unique_ptr<PictureDecoder>> in_process_decoder();

inline constexpr std::string_view kDecoderProgramName = "tavrune-video-decoder";

// How long one access unit may take before the decoder process counts as stalled. A host sends at
// most 1920 x 1080 (its capture is fitted into that): such a unit takes 8 to 15 ms on a heavily
// loaded 8-core machine (bench_video), and even a detailed 3840 x 2160 key frame stays near 1 s
// there. Two seconds leave that room and still end the session well before its own watchdogs
// (8 s without video, 10 s of a silent host) would; the picture stands still meanwhile.
inline constexpr std::chrono::milliseconds kDecoderStallLimit{2000};

struct DecoderProcessOptions {
    std::filesystem::path program;  // empty: decoder_program()
    std::chrono::milliseconds stall_limit = kDecoderStallLimit;
};

// The decoder program: beside the running executable (an installed copy), else where this tree
// built it (tests and tools in the build folder); none when neither is there.
std::optional<std::filesystem::path> decoder_program();

class DecoderProcess final : public PictureDecoder {
public:
    // Starts the program and waits (up to the stall limit) until it is ready to decode.
    static base::Result<std::unique_ptr<DecoderProcess>> start(const DecoderProcessOptions& options = {});
    ~DecoderProcess() override;

    // The picture lies in shared memory: what a broken decoder writes there (or says it changed)
    // is only pixels. A process that died, stalled, answered out of turn or unasked is ended and
    // gives the error.
    base::Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> access_unit,
                                                       const PictureBound& bound) override;

    // The process while it runs; -1 once it was ended.
    int process_id() const;

private:
    struct Parts;
    explicit DecoderProcess(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace core::record
