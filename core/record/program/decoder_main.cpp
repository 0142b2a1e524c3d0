// tavrune-video-decoder: decodes the H.264 access units of one viewer session for the video sink,
// in a process of its own, so that a stream that breaks the decoder library cannot reach the
// viewer's memory. Started by the sink with nothing but its channel and the shared block (see
// core/record/decode/decoder_wire.hpp); it drops every other right before it decodes anything.
#include "core/record/decode/decoder_wire.hpp"
#include "core/record/decode/h264_decoder.hpp"
#include "platform/sandbox/sandbox.hpp"

namespace {

namespace wire = core::record::wire;

[[noreturn]] void leave(int code) { platform::leave_sandbox(code); }

}  // namespace

int main() {
    auto link = platform::enter_sandbox();
    if (!link || link->memory.size() != wire::kSharedBytes) leave(2);
    auto decoder = core::record::H264Decoder::create();
    if (!decoder) leave(3);

    wire::Reply ready{wire::Status::Ready};
    if (!link->send(wire::bytes_of(ready))) leave(0);
    // The size of the picture the block holds; 0 before the first.
    std::uint32_t stored_width = 0, stored_height = 0;
    for (;;) {
        wire::Request request;
        if (!link->receive(wire::bytes_of(request))) leave(0);  // the sink is gone
        wire::Reply reply;
        if (request.length <= wire::kUnitBytes) {
            if (auto picture = decoder->decode(link->memory.first(request.length))) {
                const bool whole = picture->width != stored_width || picture->height != stored_height;
                const std::uint32_t tiles = wire::store_changed(*picture, link->memory, whole);
                stored_width = picture->width;
                stored_height = picture->height;
                reply = {wire::Status::Picture, picture->width, picture->height, tiles};
            }
        }
        reply.sequence = request.sequence;
        if (!link->send(wire::bytes_of(reply))) leave(0);
    }
}
