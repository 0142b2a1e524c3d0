// A decoder program for tests only: it takes its place beside a video sink and behaves as a
// decoder taken over by its stream would, after entering the same sandbox as the real one. Which
// way it misbehaves is fixed when it is built (STAND_IN_BEHAVIOUR):
//   "too-large"  answers 8192 x 8192 for every unit;
//   "level-most" answers 8192 x 4352 for every unit, the most a stream of level 6.2 may hold;
//   "hog"        takes memory without end at the first unit (2 GiB at most: past that it answers
//                a 2 x 2 picture, which a test sees as the limit not holding);
//   "unasked"    sends an answer to the first request before it comes, then answers as asked.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/record/decode/decoder_wire.hpp"
#include "platform/sandbox/sandbox.hpp"

namespace {

namespace wire = core::record::wire;

constexpr std::string_view kBehaviour = STAND_IN_BEHAVIOUR;

[[noreturn]] void leave(int code) { platform::leave_sandbox(code); }

bool answer(const platform::ChildLink& link, wire::Reply reply) { return link.send(wire::bytes_of(reply)); }

// What the limits let it take, untouched (no page is written): the address space is what counts.
void take_memory_without_end(const platform::ChildLink& link, std::uint32_t sequence) {
    constexpr std::size_t kBlock = std::size_t{64} << 20;
    constexpr std::size_t kMost = std::size_t{2} << 30;
    for (std::size_t taken = 0; taken < kMost; taken += kBlock) {
        if (std::malloc(kBlock) == nullptr) leave(4);  // as a decoder whose allocation fails gives up
    }
    // Still here: nothing stopped it. A small flat picture says so.
    std::memset(link.memory.data() + wire::kPictureOffset, 128, 8);
    (void)answer(link, {wire::Status::Picture, 2, 2, 0, sequence});
}

}  // namespace

int main() {
    auto link = platform::enter_sandbox();
    if (!link || link->memory.size() != wire::kSharedBytes) leave(2);
    if (!answer(*link, {wire::Status::Ready})) leave(0);
    if (kBehaviour == "unasked" && !answer(*link, {wire::Status::NoPicture, 0, 0, 0, 1})) leave(0);
    for (;;) {
        wire::Request request;
        if (!link->receive(wire::bytes_of(request))) leave(0);
        if (kBehaviour == "too-large") {
            const auto side = core::record::kMaxPictureSide;
            if (!answer(*link, {wire::Status::Picture, side, side, 0, request.sequence})) leave(0);
        } else if (kBehaviour == "level-most") {
            const auto side = core::record::kMaxPictureSide;
            if (!answer(*link, {wire::Status::Picture, side, 4352, 0, request.sequence})) leave(0);
        } else if (kBehaviour == "hog") {
            take_memory_without_end(*link, request.sequence);
        } else if (!answer(*link, {wire::Status::NoPicture, 0, 0, 0, request.sequence})) {
            leave(0);
        }
    }
}
