// Whatever a decoder answers, and whatever a stream's parameter set says: the reader gives a
// picture only of the size that was answered, inside the shared block, within the bound and for
// the request that was asked; every other answer is none, and which kind of none is the right one.
//
// Input: the answer (20 bytes), the request's number (4), a screen size that bounds the picture
// too (2 x 2; none when 0 wide), then a sequence parameter set whose level bounds it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>

#include "core/record/decode/decoder_wire.hpp"

namespace {

using namespace core::record;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

template <class T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T out{};
    const std::size_t n = std::min(sizeof out, size);
    std::memcpy(&out, data, n);
    data += n;
    size -= n;
    return out;
}

bool inside(const std::uint8_t* p, std::size_t bytes, std::span<const std::uint8_t> block) {
    return p >= block.data() && p + bytes <= block.data() + block.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pages nothing writes (a large calloc maps them fresh): the reader only points into the block.
    static const std::span<const std::uint8_t> block(static_cast<std::uint8_t*>(std::calloc(wire::kSharedBytes, 1)),
                                                     wire::kSharedBytes);
    if (!block.data()) fault("no memory for the shared block");
    const auto reply = take<wire::Reply>(data, size);
    const auto sequence = take<std::uint32_t>(data, size);
    const auto screen_w = take<std::uint16_t>(data, size);
    const auto screen_h = take<std::uint16_t>(data, size);
    const auto level = sps_bound({data, size});
    PictureBound bound = level.value_or(PictureBound{});
    if (screen_w != 0) bound = tighter(bound, screen_bound(screen_w, screen_h));
    if (level) {
        if (level->max_width > kMaxPictureSide || level->max_height > kMaxPictureSide) fault("a level allows a side past 8192");
        if (level->max_macroblocks > 139'264) fault("a level allows more than the largest frame");
    }

    const wire::ReplyReading read = wire::read_reply(reply, sequence, block, bound);
    const bool valid_size = reply.width >= 1 && reply.width <= kMaxPictureSide && reply.height >= 1 &&
                            reply.height <= kMaxPictureSide;
    const bool in_turn = reply.sequence == sequence;
    if (read.picture.has_value() != (read.reading == wire::Reading::Picture)) fault("a picture with another reading");
    switch (read.reading) {
        case wire::Reading::NoPicture:
            if (!in_turn || reply.status != wire::Status::NoPicture) fault("no picture for another answer");
            break;
        case wire::Reading::Picture: {
            const I420View& p = *read.picture;
            if (!in_turn || reply.status != wire::Status::Picture) fault("a picture out of turn");
            if (p.width != reply.width || p.height != reply.height) fault("a picture of another size");
            if (!bound.allows(p.width, p.height)) fault("a picture past the bound");
            if (std::uint64_t{p.width} * p.height > bound.max_macroblocks * 256) fault("more pixels than the blocks hold");
            const std::size_t uv_rows = (p.height + 1) / 2;
            if (!inside(p.y, std::size_t(p.y_stride) * p.height, block) ||
                !inside(p.u, std::size_t(p.uv_stride) * uv_rows, block) ||
                !inside(p.v, std::size_t(p.uv_stride) * uv_rows, block))
                fault("a plane outside the shared block");
            if (p.y < block.data() + wire::kPictureOffset) fault("a picture over the access unit");
            break;
        }
        case wire::Reading::OutOfBound:
            if (!in_turn || reply.status != wire::Status::Picture || !valid_size || bound.allows(reply.width, reply.height))
                fault("dropped what fits");
            break;
        case wire::Reading::Impossible:
            if (!in_turn || reply.status != wire::Status::Picture || valid_size) fault("refused a possible size");
            break;
        case wire::Reading::OutOfTurn:
            if (in_turn && (reply.status == wire::Status::NoPicture || reply.status == wire::Status::Picture))
                fault("refused an answer in turn");
            break;
    }
    return 0;
}
