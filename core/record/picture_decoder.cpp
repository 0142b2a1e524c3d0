/*
 * Turns H.264 access units into pictures, either with an H264Decoder held in this process or by
 * exchanging messages with a sandboxed child over one shared memory block. For the child, start()
 * creates the block, launches the program and waits for its ready message. Each decode() then
 * copies the unit into the block, sends a numbered request and waits for the reply, whose picture
 * lies in the same block. Calls must not overlap, since the next one reuses the block, and a
 * failed exchange stops the child.
 */
#include "core/record/picture_decoder.hpp"

#include <cstring>
#include <system_error>

#include <unistd.h>

#include "core/record/decode/decoder_wire.hpp"
#include "core/record/decode/h264_decoder.hpp"
#include "platform/process.hpp"
#include "platform/sandbox/sandbox.hpp"

namespace core::record {
namespace {

class InProcess final : public PictureDecoder {
public:
    explicit InProcess(H264Decoder decoder) : decoder_(std::move(decoder)) {}
    // Nothing here compares pictures: each one changes all of itself.
    base::Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> access_unit,
                                                       const PictureBound& bound) override {
        auto picture = decoder_.decode(access_unit);
        // No picture and a picture outside the bound both come back as none, so this decoder never
        // returns an error from decode().
        if (!picture || !bound.allows(picture->width, picture->height)) return std::nullopt;
        return DecodedPicture{*picture, {PixelRect{0, 0, picture->width, picture->height}}};
    }

private:
    H264Decoder decoder_;
};

bool runnable(const std::filesystem::path& p) {
    std::error_code ec;
    // The regular file test is needed besides X_OK because directories carry the execute bit too.
    // The error code overload turns a missing path into false instead of an exception.
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::unique_ptr<PictureDecoder>> in_process_decoder() {
    auto decoder = H264Decoder::create();
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return std::make_unique<InProcess>(std::move(*decoder));
}

std::optional<std::filesystem::path> decoder_program() {
    if (auto self = platform::executable_path()) {
        auto beside = self->parent_path() / kDecoderProgramName;
        if (runnable(beside)) return beside;
    }
#ifdef TAVRUNE_VIDEO_DECODER_BUILD_PATH
    const std::filesystem::path built = TAVRUNE_VIDEO_DECODER_BUILD_PATH;
    if (runnable(built)) return built;
#endif
    return std::nullopt;
}

// Members are destroyed in reverse order, so the process handle goes before the memory it was
// started with.
struct DecoderProcess::Parts {
    platform::SharedMemory memory;
    platform::SandboxedProcess process;
    std::chrono::milliseconds stall_limit;
    std::uint32_t last_request = 0;
    // The size of the picture given last; 0 before one, and after a picture that was dropped (the
    // decoder's changes are against that one, which the sink never saw).
    std::uint32_t given_width = 0, given_height = 0;
};

DecoderProcess::DecoderProcess(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here, where Parts is complete: unique_ptr cannot delete the type the header merely
// declares.
DecoderProcess::~DecoderProcess() = default;

int DecoderProcess::process_id() const { return parts_->process.id(); }

base::Result<std::unique_ptr<DecoderProcess>> DecoderProcess::start(const DecoderProcessOptions& options) {
    auto program = options.program.empty() ? decoder_program() : std::optional(options.program);
    if (!program) return base::fail("the video decoder program {} was not found", kDecoderProgramName);
    auto memory = platform::SharedMemory::create(wire::kSharedBytes);
    if (!memory) return std::unexpected(std::move(memory.error()).context("video decoder"));
    auto process = platform::SandboxedProcess::start(*program, *memory, {.address_space = wire::kDecoderAddressSpace});
    if (!process) return std::unexpected(std::move(process.error()).context("video decoder"));
    wire::Reply ready;
    if (auto got = process->receive(wire::bytes_of(ready), options.stall_limit); !got)
        return base::fail("video decoder did not start: {}", got.error().text);
    // Sequence 0 belongs to the ready message alone at this point; requests count up from 1, so
    // the two cannot be mixed up at the start.
    if (ready.status != wire::Status::Ready || ready.sequence != 0)
        return base::fail("video decoder did not start: unexpected answer");
    // Plain new, because make_unique cannot reach the private constructor.
    return std::unique_ptr<DecoderProcess>(
        new DecoderProcess(std::make_unique<Parts>(Parts{std::move(*memory), std::move(*process), options.stall_limit})));
}

base::Result<std::optional<DecodedPicture>> DecoderProcess::decode(std::span<const std::uint8_t> access_unit,
                                                                   const PictureBound& bound) {
    if (access_unit.size() > wire::kUnitBytes) return std::nullopt;  // no session carries one this large
    Parts& p = *parts_;
    // Every failed exchange ends the process first, so a late answer to this unit can't be read as
    // the answer to a later one.
    auto fail = [&](std::string text) -> base::Result<std::optional<DecodedPicture>> {
        p.process.stop();
        return base::fail("video decoder: {}", text);
    };
    // One request is outstanding at a time: anything waiting now was sent unasked, and would be
    // taken for the answer to this unit.
    wire::Reply unasked;
    // A zero wait only polls. Finding nothing is the normal case and arrives as an error, so of
    // the errors only Gone ends the call here.
    if (auto early = p.process.receive(wire::bytes_of(unasked), std::chrono::milliseconds(0)); early) {
        return fail("an answer nobody asked for");
    } else if (early.error().trouble == platform::ChildTrouble::Gone) {
        return fail(early.error().text);
    }
    const auto block = p.memory.bytes();
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes; the
    // request still goes out, with length 0.
    if (!access_unit.empty()) std::memcpy(block.data(), access_unit.data(), access_unit.size());
    // Numbered, so that an answer sent ahead (a guess at the next request) is found one unit later
    // at most, however the two messages race.
    wire::Request request{static_cast<std::uint32_t>(access_unit.size()), 0, ++p.last_request};
    if (auto sent = p.process.send(wire::bytes_of(request)); !sent) return fail(sent.error().text);
    wire::Reply reply;
    if (auto got = p.process.receive(wire::bytes_of(reply), p.stall_limit); !got) return fail(got.error().text);
    const wire::ReplyReading read = wire::read_reply(reply, request.sequence, block, bound);
    switch (read.reading) {
        case wire::Reading::NoPicture:
            return std::nullopt;
        case wire::Reading::OutOfBound:
            // The decoder already counts the dropped picture as its last one. With 0 x 0 noted
            // here, a following picture of the same size, allowed by a wider bound, is reported as
            // changed all over.
            p.given_width = p.given_height = 0;
            return std::nullopt;
        case wire::Reading::Picture: {
            DecodedPicture out{*read.picture, {}};
            const std::uint32_t w = out.picture.width, h = out.picture.height;
            // The reported tiles mean something only against a picture of this size that the
            // caller was given. Otherwise the whole rectangle is marked, and with zero changed
            // tiles the list stays empty.
            if (w != p.given_width || h != p.given_height) {
                out.changed.push_back(PixelRect{0, 0, w, h});
            } else if (read.changed_tiles > 0) {
                out.changed = wire::changed_rects(block, w, h);
            }
            p.given_width = w;
            p.given_height = h;
            return out;
        }
        case wire::Reading::Impossible:
            return fail("a picture of an impossible size");
        case wire::Reading::OutOfTurn:
            break;
    }
    return fail("an answer out of turn");
}

}  // namespace core::record
