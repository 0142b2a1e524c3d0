/*
 * Runs the send_file coroutine on a bounded queue next to a second coroutine that reads the queue,
 * both on one io_context. What was queued, the progress calls and the reported failures are
 * gathered in one result that the tests compare. The last tests hand the queued messages on to the
 * receiving side, to show that the two halves fit together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"
#include "core/async/channel.hpp"
#include "core/extras/files.hpp"
#include "core/extras/session_msg.hpp"
#include "tests/support/test_support.hpp"

namespace core::extras {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::async::Receiver;

// One progress call: the bytes sent so far out of the total. The defaulted comparison lets a test
// compare the whole list of calls at once.
struct Progress {
    std::string name;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};
// One reported failure. Success has no event here, so an empty list means that nothing went wrong.
struct Sent {
    std::string msg;
    bool ok = false;
    friend bool operator==(const Sent&, const Sent&) = default;
};

struct HostRun {
    std::vector<Extra> queued;
    std::vector<Progress> progress;
    std::vector<Sent> sent;
};

// Reads until the wanted number of messages is reached or the queue is closed and empty. A text
// that does not decode fails the test and is not counted.
asio::awaitable<void> drain(Receiver<std::string>& rx, std::vector<Extra>& out, std::size_t stop_after) {
    while (out.size() < stop_after) {
        auto text = co_await rx.recv();
        if (!text) break;
        auto extra = decode_extra(*text);
        EXPECT_TRUE(extra.has_value()) << *text;
        if (extra) out.push_back(std::move(*extra));
    }
}

// Runs send_file against a file queue of capacity 16 that is read until it closes (or until
// `stop_after` texts, after which the receiver is dropped).
HostRun run_host_send(const fs::path& path, std::uint32_t id, std::size_t stop_after = SIZE_MAX) {
    HostRun run;
    asio::io_context ctx;
    auto [tx, rx] = core::async::make_bounded_channel<std::string>(kFileQueueCapacity);
    // Failures as the host reports them: "{name}: {error}".
    FileSendEvents events{
        [&](const std::string& name, std::uint64_t s, std::uint64_t t) { run.progress.push_back({name, s, t}); },
        [&](const std::string& name, const std::string& error) { run.sent.push_back({name + ": " + error, false}); }};
    // The sending end is moved into the coroutine, so the queue closes when send_file is done. A
    // copy kept here would leave the reader waiting for more.
    asio::co_spawn(ctx, send_file(std::move(tx), id, path, events), asio::detached);
    // The lambda is handed over without being called, so co_spawn keeps it and its captured
    // references alive while its coroutine runs.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await drain(rx, run.queued, stop_after);
            // Closing wakes a sender that waits for room in the queue and makes it fail instead of
            // waiting for ever.
            rx.close();
        },
        asio::detached);
    // Returns when both coroutines have ended. Both run on this thread, so the callbacks can write
    // to the result without a lock.
    ctx.run();
    return run;
}

// Adding i / 256 shifts every block of 256 bytes by one, so byte 0 is 0 and byte 256 is 1.
// Neighbouring chunks of 16,384 bytes therefore differ, and a swapped or repeated one shows up.
// The pattern starts over after 65,536 bytes.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

// 61 full chunks of 16,384 bytes make 999,424, and the last chunk holds the remaining 576. With
// the open and end messages that is 64 in the queue.
TEST(SendFile, MillionBytesInSixtyTwoChunks) {
    testsupport::TempDir tmp;
    const fs::path path = tmp.path() / "data.bin";
    const std::string content = pattern(1'000'000);
    testsupport::write_text(path, content);

    const HostRun run = run_host_send(path, 5);
    ASSERT_EQ(run.queued.size(), 1u + 62u + 1u);
    EXPECT_EQ(run.queued.front(), Extra(FileOpen{5, "data.bin", 1'000'000}));
    EXPECT_EQ(run.queued.back(), Extra(FileEnd{5}));
    std::string joined;
    for (std::size_t i = 1; i <= 62; ++i) {
        const auto& data = std::get<FileData>(run.queued[i]);
        EXPECT_EQ(data.id, 5u);
        const auto bytes = base::b64_decode_padded(data.data).bytes;
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), i <= 61 ? 16'384u : 576u);
        // Base64 turns each started group of 3 bytes into 4 characters: 16,384 bytes are 5,462
        // groups or 21,848 characters, and 576 bytes are 192 groups or 768.
        EXPECT_EQ(data.data.size(), i <= 61 ? 21'848u : 768u);
        joined.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(joined, content);
    // Progress comes after every 16 chunks (16 x 16,384 = 262,144) and once more at the end, not
    // for each chunk.
    EXPECT_EQ(run.progress, (std::vector<Progress>{{"data.bin", 262'144, 1'000'000},
                                                   {"data.bin", 524'288, 1'000'000},
                                                   {"data.bin", 786'432, 1'000'000},
                                                   {"data.bin", 1'000'000, 1'000'000}}));
    EXPECT_TRUE(run.sent.empty());
}

// No data message and no progress call come for a file of 0 bytes, so a caller cannot count on
// progress to learn that a file is through.
TEST(SendFile, EmptyFileIsOpenAndEndOnly) {
    testsupport::TempDir tmp;
    testsupport::write_text(tmp / "empty", "");
    const HostRun run = run_host_send(tmp / "empty", 1);
    EXPECT_EQ(run.queued, (std::vector<Extra>{FileOpen{1, "empty", 0}, FileEnd{1}}));
    EXPECT_TRUE(run.progress.empty());
    EXPECT_TRUE(run.sent.empty());
}

TEST(SendFile, MissingFileIsReportedWithItsName) {
    testsupport::TempDir tmp;
    const HostRun run = run_host_send(tmp / "gone.txt", 1);
    // The file is opened before anything is queued, so the receiver never hears of a file that is
    // not there.
    EXPECT_TRUE(run.queued.empty());
    // The expected text is made from the same error code, since its wording belongs to the
    // platform.
    const std::string why = std::make_error_code(std::errc::no_such_file_or_directory).message();
    EXPECT_EQ(run.sent, (std::vector<Sent>{{"gone.txt: " + why, false}}));
}

TEST(SendFile, UnreadablePathIsReported) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp / "folder");
    const HostRun run = run_host_send(tmp / "folder", 1);
    // A folder opens but cannot be read: the open message is out, then the read fails.
    ASSERT_EQ(run.queued.size(), 1u);
    // No FileEnd follows the failed read, so the receiver is left with an open transfer.
    EXPECT_TRUE(std::holds_alternative<FileOpen>(run.queued[0]));
    const std::string why = std::make_error_code(std::errc::is_a_directory).message();
    EXPECT_EQ(run.sent, (std::vector<Sent>{{"folder: " + why, false}}));
}

TEST(SendFile, ClosedQueueIsChannelClosed) {
    testsupport::TempDir tmp;
    // 400,000 bytes make 25 chunks, 27 messages with open and end. Three are read and 16 fit into
    // the queue, so the sender must still have messages left when the receiver goes.
    testsupport::write_text(tmp / "big", pattern(400'000));  // more texts than the queue holds
    const HostRun run = run_host_send(tmp / "big", 1, 3);  // receiver gone after three texts
    EXPECT_EQ(run.queued.size(), 3u);
    EXPECT_EQ(run.sent, (std::vector<Sent>{{"big: channel closed", false}}));
}

// Sender and receiver together: a refused file is still read to its end, and the receiver ignores
// the rest of it without further answers.
TEST(SendFile, RefusedFileIsStillDrained) {
    testsupport::TempDir tmp;
    testsupport::write_text(tmp / "a.bin", pattern(50'000));
    const HostRun run = run_host_send(tmp / "a.bin", 3);
    ASSERT_EQ(run.queued.size(), 1u + 4u + 1u);  // 3 x 16384 + 848, all read
    // Four chunks never reach the step of 16, so this call is the one made at the end of the file.
    EXPECT_EQ(run.progress.back(), (Progress{"a.bin", 50'000, 50'000}));

    auto [out, answers] = core::async::make_channel<std::string>();
    IncomingFiles state = new_incoming_files(tmp.path() / "in");
    // Four open transfers use up the limit, so the file sent above is refused at its FileOpen.
    // Their ids differ from its id 3.
    for (std::uint32_t id = 100; id < 104; ++id) open_incoming_file(state, FileOpen{id, "busy", 1}, out);
    std::vector<std::optional<IncomingOutcome>> outcomes;
    for (const auto& e : run.queued) outcomes.push_back(open_incoming_file(state, e, out));
    EXPECT_EQ(outcomes.front(), IncomingOutcome(incoming::Failed{"a.bin", "too many files at once"}));
    for (std::size_t i = 1; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], std::nullopt);
    std::vector<std::string> texts;
    while (auto t = answers.try_recv()) texts.push_back(*t);
    // Compares the raw text, which also pins the field names and their order as sent. One answer
    // stands for all six messages.
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"t":"fack","id":3,"ok":false,"msg":"too many files at once"})"}));
}

// Sender and receiver together: what is sent is what is stored.
TEST(SendFile, RoundTripThroughIncomingFiles) {
    testsupport::TempDir tmp;
    // Four full chunks make 65,536 bytes and the last one holds 4,465, so the end of the file does
    // not fall on a chunk boundary.
    const std::string content = pattern(70'001);
    testsupport::write_text(tmp / "r.dat", content);
    const HostRun run = run_host_send(tmp / "r.dat", 1);
    auto [out, answers] = core::async::make_channel<std::string>();
    IncomingFiles state = new_incoming_files(tmp.path() / "in");
    std::optional<IncomingOutcome> last;
    // Each message overwrites the outcome before it, so what remains is that of FileEnd. A failure
    // on the way would leave nullopt here, because the rest of a failed file is ignored.
    for (const auto& e : run.queued) last = open_incoming_file(state, e, out);
    ASSERT_EQ(last, IncomingOutcome(incoming::Received{tmp.path() / "in" / "r.dat"}));
    EXPECT_EQ(testsupport::read_text(tmp.path() / "in" / "r.dat"), content);
}

}  // namespace
}  // namespace core::extras
