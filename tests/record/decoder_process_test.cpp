// The sink's decoder process: the same pictures as decoding in this process, no rights beyond its
// channel, and a session flag (never a crash here) when it dies or stalls.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/record/decode/decoder_wire.hpp"
#include "core/record/video_sink.hpp"
#include "platform/sandbox/sandbox.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"
#include "tests/record/encoder/stream_files.hpp"
#include "tests/support/test_support.hpp"

namespace core::record {
namespace {

using namespace std::chrono_literals;
using testsupport::H264TestEncoder;

struct DecodedFrames {
    std::vector<RgbaFrame> frames;
};

// A sink over the given decoder whose frames are kept.
struct Sink {
    std::shared_ptr<VideoShared> shared = std::make_shared<VideoShared>();
    std::shared_ptr<DecodedFrames> got = std::make_shared<DecodedFrames>();
    VideoSink sink;
    explicit Sink(std::unique_ptr<PictureDecoder> decoder)
        : sink(VideoSink::with_decoder(std::move(decoder), shared,
                                       std::make_shared<const FrameCallback>([g = got](RgbaFrame f) { g->frames.push_back(std::move(f)); }))) {}
};

std::unique_ptr<DecoderProcess> start_process(std::chrono::milliseconds stall = kDecoderStallLimit) {
    auto p = DecoderProcess::start({.stall_limit = stall});
    EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
    return p ? std::move(*p) : nullptr;
}

std::vector<std::vector<std::uint8_t>> moving_stream(int w, int h, int frames) {
    H264TestEncoder enc(w, h, 6'000'000);
    std::vector<std::vector<std::uint8_t>> units;
    for (int i = 0; i < frames; ++i) units.push_back(enc.encode(testsupport::pattern_picture(w, h, i), i == frames / 2));
    return units;
}

// A child of this process that has ended and been waited for is gone from the process table.
bool reaped(int pid) {
    if (pid <= 0) return true;
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) != 0;
}

std::string proc_text(int pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> open_descriptors(const std::string& pid) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) out.insert(e.path().filename());
    return out;
}

std::size_t shared_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find("memfd:tavrune-shared") != std::string::npos;
    return n;
}

// Children of this process that ended and were never waited for.
std::size_t zombie_children() {
    std::size_t n = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = proc_text(std::atoi(e.path().filename().c_str()), "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        n += state == "Z" && ppid == self;
    }
    return n;
}

TEST(DecoderProcess, DecodesAStreamToTheSamePicturesAsInProcess) {
    struct Case {
        int w, h;
    } sizes[] = {{96, 64}, {40, 24}, {1920, 1080}};
    for (const auto& s : sizes) {
        const auto units = moving_stream(s.w, s.h, 8);
        Sink here(in_process_decoder().value());
        Sink there(start_process());
        for (const auto& u : units) {
            here.sink.push(u);
            there.sink.push(u);
        }
        EXPECT_FALSE(there.shared->decoder_stopped.load());
        EXPECT_EQ(there.shared->frames_decoded.load(), here.shared->frames_decoded.load());
        EXPECT_EQ(there.shared->frame_size.load(), here.shared->frame_size.load());
        ASSERT_EQ(here.got->frames.size(), units.size()) << s.w << "x" << s.h;
        ASSERT_EQ(there.got->frames.size(), here.got->frames.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(there.got->frames[i].width, here.got->frames[i].width);
            EXPECT_EQ(there.got->frames[i].height, here.got->frames[i].height);
            EXPECT_TRUE(there.got->frames[i].pixels == here.got->frames[i].pixels) << s.w << "x" << s.h << " frame " << i;
        }
    }
}

TEST(DecoderProcess, HoldsNoRightBeyondItsChannel) {
    auto process = start_process();
    ASSERT_TRUE(process);
    const int pid = process->process_id();
    // Decode first: the sandbox must hold while it works, not only before.
    H264TestEncoder enc(64, 48);
    ASSERT_TRUE(process->decode(enc.encode(testsupport::flat_picture(64, 48, testsupport::kWhite)), screen_bound(64, 48)).value());

    const std::string status = proc_text(pid, "status");
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << "a filter is on: " << status;
    EXPECT_EQ(proc_text(pid, "environ"), "") << "empty environment";
    EXPECT_EQ(open_descriptors(std::to_string(pid)), std::set<std::string>{"0"}) << "only its channel";
    EXPECT_NE(proc_text(pid, "cmdline").find("tavrune-video-decoder"), std::string::npos);
}

// In a child of this test: what the decoder process is handed, then the sandbox, then `act`.
// Returns how the child ended.
int sandboxed_child(const std::function<void(const platform::ChildLink&)>& act) {
    auto memory = platform::SharedMemory::create(4096);
    EXPECT_TRUE(memory);
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pair[1], 0);
        ::dup2(memory->native_handle(), 3);
        auto link = platform::enter_sandbox();
        if (!link) platform::leave_sandbox(90);
        act(*link);
        platform::leave_sandbox(0);
    }
    ::close(pair[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pair[0]);
    return status;
}

TEST(Sandbox, AnyOtherSystemCallEndsTheChild) {
    const std::pair<const char*, std::function<void(const platform::ChildLink&)>> forbidden[] = {
        {"open a file", [](const platform::ChildLink&) { ::open("/etc/hostname", O_RDONLY); }},
        {"make a socket", [](const platform::ChildLink&) { ::socket(AF_INET, SOCK_STREAM, 0); }},
        {"start a process", [](const platform::ChildLink&) { ::fork(); }},
        {"signal another", [](const platform::ChildLink&) { ::kill(1, 0); }},
        {"write elsewhere", [](const platform::ChildLink&) { (void)::write(2, "x", 1); }},
        {"executable memory", [](const platform::ChildLink&) {
             ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         }},
    };
    for (const auto& [what, act] : forbidden) {
        const int status = sandboxed_child(act);
        ASSERT_TRUE(WIFSIGNALED(status)) << what << ": ended with " << status;
        EXPECT_EQ(WTERMSIG(status), SIGSYS) << what;
    }
    // What decoding needs still works: memory of every size, the channel, the shared block.
    const int status = sandboxed_child([](const platform::ChildLink& link) {
        std::vector<std::vector<std::uint8_t>> blocks;
        for (std::size_t size = 16; size <= (64u << 20); size *= 4) blocks.emplace_back(size, 1);
        blocks.back().resize(blocks.back().size() * 2);
        link.memory[0] = 7;
        const std::uint8_t hello[] = {1, 2, 3};
        if (!link.send(hello)) platform::leave_sandbox(91);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A sink whose decoder process is known by its ID and has decoded a first picture.
struct WorkingSink {
    int pid = -1;
    std::optional<Sink> s;
    H264TestEncoder enc{64, 48};
    int next = 0;
    explicit WorkingSink(std::chrono::milliseconds stall = kDecoderStallLimit) {
        auto process = start_process(stall);
        if (!process) return;
        pid = process->process_id();
        s.emplace(std::move(process));
        push();
    }
    void push(bool idr = false) { s->sink.push(enc.encode(testsupport::pattern_picture(64, 48, next++), idr)); }
    VideoShared& shared() { return *s->shared; }
};

TEST(DecoderProcess, KilledDecoderStopsDecodingAndIsReaped) {
    WorkingSink t;
    ASSERT_TRUE(t.s);
    ASSERT_EQ(t.shared().frames_decoded.load(), 1u);
    EXPECT_FALSE(t.shared().decoder_stopped.load());

    ::kill(t.pid, SIGKILL);
    t.push();
    EXPECT_TRUE(t.shared().decoder_stopped.load());
    EXPECT_EQ(t.shared().frames_decoded.load(), 1u);
    EXPECT_TRUE(reaped(t.pid));
    // Later units are absorbed without a decoder.
    t.push(true);
    EXPECT_EQ(t.shared().frames_decoded.load(), 1u);
    ASSERT_EQ(t.s->got->frames.size(), 1u);

    // The next session's sink has a decoder of its own.
    WorkingSink next;
    ASSERT_TRUE(next.s);
    EXPECT_EQ(next.shared().frames_decoded.load(), 1u);
}

TEST(DecoderProcess, StalledDecoderCountsAsStoppedAfterItsLimit) {
    WorkingSink t(500ms);
    ASSERT_TRUE(t.s);
    ASSERT_EQ(t.shared().frames_decoded.load(), 1u);
    ::kill(t.pid, SIGSTOP);
    const auto before = std::chrono::steady_clock::now();
    t.push();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(t.shared().decoder_stopped.load());
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s) << "bounded by the limit, not by the decoder";
    EXPECT_TRUE(reaped(t.pid)) << "a stopped child is killed and waited for";
}

TEST(DecoderProcess, SinkDroppedWhileItsDecoderIsStuckEndsAtOnce) {
    std::optional<WorkingSink> t(std::in_place);
    ASSERT_TRUE(t->s);
    const int pid = t->pid;
    ::kill(pid, SIGSTOP);
    const auto before = std::chrono::steady_clock::now();
    t.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(reaped(pid));
}

TEST(DecoderProcess, ManySessionsInARowLeaveNoDescriptorMappingOrZombie) {
    H264TestEncoder enc(32, 32);
    const auto unit = enc.encode(testsupport::flat_picture(32, 32, testsupport::kBlack));
    // One sink first, so lazily opened descriptors of the libraries are counted in the baseline.
    { Sink warm(start_process()); warm.sink.push(unit); }
    const auto fds = open_descriptors("self");
    const auto maps = shared_mappings();
    for (int i = 0; i < 40; ++i) {
        Sink t(start_process());
        t.sink.push(unit);
        ASSERT_EQ(t.shared->frames_decoded.load(), 1u) << "session " << i;
    }
    EXPECT_EQ(open_descriptors("self"), fds);
    EXPECT_EQ(shared_mappings(), maps);
    EXPECT_EQ(zombie_children(), 0u);
}

TEST(DecoderProcess, MissingProgramFailsTheStart) {
    auto p = DecoderProcess::start({.program = "/nonexistent/tavrune-video-decoder"});
    EXPECT_FALSE(p);
    auto q = DecoderProcess::start({.program = "/bin/true"});  // starts, but never says it is ready
    EXPECT_FALSE(q);
    EXPECT_EQ(zombie_children(), 0u);
}

// ---- what a decoder may answer, and what it may take ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::unique_ptr<DecoderProcess> start_stand_in(const char* behaviour) {
    const auto program = std::filesystem::path(TAVRUNE_STAND_IN_DECODERS) / (std::string("tavrune-stand-in-decoder-") + behaviour);
    auto p = DecoderProcess::start({.program = program});
    EXPECT_TRUE(p) << behaviour << ": " << (p ? "" : p.error().to_string());
    return p ? std::move(*p) : nullptr;
}

// The sequence parameter set of a unit (its NAL unit, header first).
std::vector<std::uint8_t>::iterator sps_of(std::vector<std::uint8_t>& unit) {
    for (std::size_t i = 0; i + 4 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 7)
            return unit.begin() + static_cast<std::ptrdiff_t>(i + 3);
    }
    return unit.end();
}

TEST(PictureBound, TheStreamsLevelAndWhatAHostSendsBoundThePicture) {
    struct Case {
        std::uint8_t profile, flags, level;
        std::optional<PictureBound> bound;
    };
    const Case cases[] = {
        {66, 0xC0, 30, PictureBound{1808, 1808, 1'620}},   // what a host sends at 640 x 360
        {66, 0xC0, 31, PictureBound{2704, 2704, 3'600}},   // 1280 x 720
        {66, 0xC0, 40, PictureBound{4096, 4096, 8'192}},   // 1920 x 1080
        {66, 0xC0, 52, PictureBound{8192, 8192, 36'864}},
        {66, 0xC0, 62, PictureBound{8192, 8192, 139'264}},
        {66, 0xC0, 10, PictureBound{448, 448, 99}},
        {66, 0xD0, 11, PictureBound{448, 448, 99}},        // level 1b
        {100, 0x10, 11, PictureBound{896, 896, 396}},     // 1b is not written so there
        {66, 0xC0, 0, std::nullopt},
        {66, 0xC0, 33, std::nullopt},
        {66, 0xC0, 255, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::uint8_t sps[] = {0x67, c.profile, c.flags, c.level, 0xAC};
        EXPECT_EQ(sps_bound(sps), c.bound) << int(c.level);
    }
    EXPECT_FALSE(sps_bound(std::vector<std::uint8_t>{0x67, 66, 0xC0}));

    const PictureBound level40 = *sps_bound(std::vector<std::uint8_t>{0x67, 66, 0xC0, 40});
    EXPECT_TRUE(level40.allows(1920, 1080));
    EXPECT_TRUE(level40.allows(2048, 1024));
    EXPECT_FALSE(level40.allows(2048, 1040));  // one row of blocks too many
    EXPECT_FALSE(level40.allows(4112, 16));    // a side beyond the level's
    EXPECT_FALSE(level40.allows(8192, 8192));
    EXPECT_FALSE(level40.allows(0, 1080));
    // Whatever the level says, no host sends more than the 1920 x 1080 its capture fits into.
    const PictureBound level62 = *sps_bound(std::vector<std::uint8_t>{0x67, 66, 0xC0, 62});
    for (const PictureBound& level : {level40, level62}) {
        const PictureBound both = tighter(level, host_picture_bound());
        EXPECT_TRUE(both.allows(1920, 1080));
        EXPECT_TRUE(both.allows(1440, 1080));  // a 1600 x 1200 screen
        EXPECT_TRUE(both.allows(606, 1080));   // a 1080 x 1920 one
        EXPECT_FALSE(both.allows(1922, 1080));
        EXPECT_FALSE(both.allows(1920, 1082));
        EXPECT_FALSE(both.allows(8192, 4352));
    }
    EXPECT_EQ(tighter(level62, host_picture_bound()), host_picture_bound());
    const PictureBound level30 = *sps_bound(std::vector<std::uint8_t>{0x67, 66, 0xC0, 30});
    EXPECT_FALSE(tighter(level30, host_picture_bound()).allows(1280, 720)) << "the level still holds";
    EXPECT_FALSE(PictureBound{}.allows(1, 1));
}

// A decoder that answers 8192 x 8192 for every unit: no such picture is converted or shown, and
// the decoder is not taken for dead (its answers are only pixels).
TEST(DecoderProcess, AnAnswerLargerThanTheHostCanSendIsDropped) {
    Sink t(start_stand_in("too-large"));
    H264TestEncoder enc(64, 48);
    for (int i = 0; i < 10; ++i) t.sink.push(enc.encode(testsupport::pattern_picture(64, 48, i)));
    EXPECT_EQ(t.shared->frames_decoded.load(), 0u);
    EXPECT_TRUE(t.got->frames.empty());
    EXPECT_EQ(t.shared->frame_size.load(), 0u);
    EXPECT_FALSE(t.shared->decoder_stopped.load());
}

// A stream that claims level 6.2, and a decoder that answers the most that level holds: no host
// sends such a picture, whatever it announced, so it is dropped like one of an impossible size.
TEST(DecoderProcess, AnAnswerAsLargeAsTheStreamsLevelAllowsIsDroppedBeyondWhatAHostSends) {
    Sink t(start_stand_in("level-most"));
    H264TestEncoder enc(64, 48);
    for (int i = 0; i < 4; ++i) {
        auto unit = enc.encode(testsupport::pattern_picture(64, 48, i), true);
        auto sps = sps_of(unit);
        ASSERT_NE(sps, unit.end());
        sps[3] = 62;
        t.sink.push(unit);
    }
    EXPECT_EQ(t.shared->frames_decoded.load(), 0u) << "8192 x 4352 taken from a decoder";
    EXPECT_TRUE(t.got->frames.empty());
    EXPECT_FALSE(t.shared->decoder_stopped.load());
}

// The real decoder with a stream larger than any host sends, or than its own level allows: such
// pictures are dropped too; what fits is shown, and a picture of another size within the bound
// follows at once.
TEST(DecoderProcess, PicturesBeyondWhatAHostSendsOrTheLevelAreDropped) {
    {
        const auto large = moving_stream(2560, 1440, 2);
        const auto tall = moving_stream(1920, 1088, 2);
        const auto screen = moving_stream(1600, 900, 2);
        Sink t(start_process());
        for (const auto* units : {&large, &tall}) {
            for (const auto& u : *units) t.sink.push(u);
        }
        EXPECT_EQ(t.shared->frames_decoded.load(), 0u) << "2560 x 1440 and 1920 x 1088 from a host";
        for (const auto& u : screen) t.sink.push(u);
        EXPECT_EQ(t.shared->frames_decoded.load(), 2u);
        ASSERT_EQ(t.got->frames.size(), 2u);
        EXPECT_EQ(t.got->frames[0].width, 1600u);
        EXPECT_EQ(t.got->frames[0].height, 900u);
        EXPECT_FALSE(t.shared->decoder_stopped.load());
    }
    {
        // 1280 x 720 is 3,600 blocks; level 3.0 allows 1,620. The decoder decodes it anyway.
        auto units = moving_stream(1280, 720, 2);
        for (auto& u : units) {
            auto sps = sps_of(u);
            ASSERT_NE(sps, u.end());  // both are key frames
            ASSERT_EQ(sps[3], 31);
            sps[3] = 30;
        }
        Sink here(in_process_decoder().value());
        Sink there(start_process());
        for (const auto& u : units) {
            here.sink.push(u);
            there.sink.push(u);
        }
        EXPECT_EQ(here.shared->frames_decoded.load(), 0u);
        EXPECT_EQ(there.shared->frames_decoded.load(), 0u);
        EXPECT_FALSE(there.shared->decoder_stopped.load());
    }
}

TEST(DecoderProcess, RunsWithinLimitsOfItsOwn) {
    auto process = start_process();
    ASSERT_TRUE(process);
    const int pid = process->process_id();
    H264TestEncoder enc(64, 48);
    ASSERT_TRUE(process->decode(enc.encode(testsupport::flat_picture(64, 48, testsupport::kWhite)), screen_bound(64, 48)).value());
    EXPECT_EQ(proc_text(pid, "oom_score_adj"), "1000\n") << "the first the kernel ends when memory runs out";
    if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
    const std::string limits = proc_text(pid, "limits");
    const std::string bytes = std::to_string(wire::kDecoderAddressSpace);
    const auto line = limits.find("Max address space");
    ASSERT_NE(line, std::string::npos) << limits;
    const std::string row = limits.substr(line, limits.find('\n', line) - line);
    EXPECT_NE(row.find(bytes + " "), std::string::npos) << row;
}

// A decoder that takes memory without end meets its limit and ends; the session sees a stopped
// decoder, not a machine out of memory.
TEST(DecoderProcess, ADecoderTakingMemoryWithoutEndEndsAtItsLimit) {
    if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
    auto process = start_stand_in("hog");
    ASSERT_TRUE(process);
    const int pid = process->process_id();
    Sink t(std::move(process));
    H264TestEncoder enc(64, 48);
    t.sink.push(enc.encode(testsupport::pattern_picture(64, 48, 0)));
    EXPECT_TRUE(t.shared->decoder_stopped.load());
    EXPECT_EQ(t.shared->frames_decoded.load(), 0u) << "it took 2 GiB and went on";
    EXPECT_TRUE(reaped(pid));
}

// A decoder that speaks before it is asked would have its words taken for the next answer.
TEST(DecoderProcess, AnAnswerNobodyAskedForEndsTheDecoder) {
    auto process = start_stand_in("unasked");
    ASSERT_TRUE(process);
    const int pid = process->process_id();
    H264TestEncoder enc(64, 48);
    // Found before the first request when it has arrived by then, else one unit later by the
    // answers' numbers, whichever way the messages race.
    std::optional<std::string> failure;
    for (int i = 0; i < 2 && !failure; ++i) {
        auto got = process->decode(enc.encode(testsupport::pattern_picture(64, 48, i)), screen_bound(64, 48));
        if (!got) failure = got.error().to_string();
    }
    ASSERT_TRUE(failure) << "the decoder went on";
    EXPECT_TRUE(failure->find("nobody asked") != std::string::npos || failure->find("out of turn") != std::string::npos)
        << *failure;
    EXPECT_TRUE(reaped(pid));
}

// The inputs that corrupt the library's heap. Whether the decoder process dies of them or goes on,
// this process is untouched; a dead decoder is reported, reaped, and a new one works.
TEST(DecoderProcess, CrashInputsStayInTheDecoderProcess) {
    for (const char* name : {"crash-main-000.bin", "crash-sec1-001.bin"}) {
        const auto units = testsupport::crash_input(name);
        ASSERT_GT(units.size(), 1u) << name;
        auto process = start_process();
        ASSERT_TRUE(process);
        const int pid = process->process_id();
        Sink t(std::move(process));
        // Repeated, as a host would keep sending them; the library's damage shows late.
        for (int round = 0; round < 20 && !t.shared->decoder_stopped; ++round)
            for (const auto& u : units) t.sink.push(u);
        std::fprintf(stderr, "%s: decoder %s\n", name, t.shared->decoder_stopped ? "stopped" : "went on");
        if (t.shared->decoder_stopped) {
            EXPECT_TRUE(reaped(pid)) << name;
        }

        Sink next(start_process());
        H264TestEncoder enc(64, 48);
        next.sink.push(enc.encode(testsupport::pattern_picture(64, 48, 0)));
        EXPECT_EQ(next.shared->frames_decoded.load(), 1u) << "a new session decodes after " << name;
    }
}

}  // namespace
}  // namespace core::record
