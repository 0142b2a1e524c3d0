#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/channel.hpp"
#include "core/extras/clipboard.hpp"
#include "core/extras/session_msg.hpp"
#include "platform/x11_clipboard.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace core::extras {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs xclip, another X client, with `input` on its standard input; returns what it printed, or
// none when it failed or took longer than 10 s. With "-i" xclip stays behind as the owner until
// another client takes the clipboard or the server goes.
std::optional<std::string> xclip(const std::vector<std::string>& args, const std::string& input = "") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const bool capture = args.size() > 2 && args.back() == "-o";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (capture) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> argv_s = {"/usr/bin/xclip"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    std::thread feeder([fd = in[1], input] {
        std::size_t off = 0;
        while (off < input.size()) {
            const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    std::string printed;
    const auto deadline = Clock::now() + 10s;
    bool timed_out = false;
    if (capture) {
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                timed_out = true;
                break;
            }
            char buf[65536];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            printed.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (timed_out || Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    feeder.join();
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return printed;
}

bool set_by_other_client(const std::string& text) {
    return xclip({"-selection", "clipboard", "-i"}, text).has_value();
}
std::optional<std::string> read_by_other_client() { return xclip({"-selection", "clipboard", "-o"}); }

using testsupport::eventually;

std::string sized_text(std::size_t bytes, char fill) {
    std::string s(bytes, fill);
    // Two-byte characters in the middle check that a transfer in pieces keeps them whole.
    for (std::size_t i = 1000; i + 1 < bytes && i < 1020; i += 2) s.replace(i, 2, "ş");
    return s;
}

// The texts a watcher sent, decoded.
std::vector<std::string> clips(core::async::Receiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto text = rx.try_recv()) {
        auto extra = decode_extra(*text);
        EXPECT_TRUE(extra && std::holds_alternative<Clip>(*extra)) << *text;
        if (extra && std::holds_alternative<Clip>(*extra)) out.push_back(std::get<Clip>(*extra).text);
    }
    return out;
}

// Waits until the watcher has looked at the clipboard `n` more times; what it found by then has
// been sent, so "nothing arrived" means the watcher saw nothing to send.
void wait_polls(const ClipboardSync& sync, std::size_t n) {
    const auto polls = [&sync] {
        std::lock_guard lock(sync.last_text()->m);
        return sync.last_text()->polls;
    };
    const std::size_t target = polls() + n;
    ASSERT_TRUE(eventually([&] { return polls() >= target; }, kClipboardPoll * (n + 10)))
        << "the watcher stopped looking";
}

// One private X server for the suite; DISPLAY is set before any clipboard thread exists.
class ClipboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<testsupport::XvfbServer>(320, 240);
        env = std::make_unique<testsupport::ScopedEnv>();
        if (server->ok()) env->set("DISPLAY", server->display());
    }
    static void TearDownTestSuite() {
        // A stopped watcher lets go of its last text as its thread ends.
        EXPECT_TRUE(eventually([] {
            return std::all_of(watchers.begin(), watchers.end(), [](const auto& w) { return w.expired(); });
        }, kClipboardPoll * 10)) << "a watcher did not stop";
        watchers.clear();
        env.reset();
        server.reset();
    }
    void SetUp() override { ASSERT_TRUE(server && server->ok()) << "Xvfb did not start"; }

    static ClipboardSync start_watcher(core::async::Sender<std::string> tx, std::size_t max_message = kMaxClipBytes,
                                       std::function<void(std::string)> log = {}) {
        ClipboardSync sync = start_clipboard_sync(ClipOutlet{std::move(tx), max_message, std::move(log)});
        watchers.push_back(sync.last_text());
        return sync;
    }

    static std::unique_ptr<testsupport::XvfbServer> server;
    static std::unique_ptr<testsupport::ScopedEnv> env;
    static std::vector<std::weak_ptr<LastClipText>> watchers;
};
std::unique_ptr<testsupport::XvfbServer> ClipboardTest::server;
std::unique_ptr<testsupport::ScopedEnv> ClipboardTest::env;
std::vector<std::weak_ptr<LastClipText>> ClipboardTest::watchers;

TEST_F(ClipboardTest, ReadsTextOfAnotherClient) {
    ASSERT_TRUE(set_by_other_client("merhaba dünya, ĞÜŞİÖÇ ğüşıöç"));
    EXPECT_TRUE(eventually([] { return read_clipboard_text() == "merhaba dünya, ĞÜŞİÖÇ ğüşıöç"; }));
    ASSERT_TRUE(set_by_other_client("ikinci"));
    EXPECT_TRUE(eventually([] { return read_clipboard_text() == "ikinci"; }));
}

TEST_F(ClipboardTest, WrittenTextStaysReadableAfterTheWriterEnds) {
    std::thread writer(write_clipboard_text, std::string("Türkçe metin: çalışkan ıspanak İğdır"));
    writer.join();
    EXPECT_EQ(read_by_other_client(), "Türkçe metin: çalışkan ıspanak İğdır");
    EXPECT_EQ(read_clipboard_text(), "Türkçe metin: çalışkan ıspanak İğdır");
    // A second text from the same owner is a change too.
    write_clipboard_text("ikinci metin");
    EXPECT_TRUE(eventually([] { return read_clipboard_text() == "ikinci metin"; }));
    EXPECT_EQ(read_by_other_client(), "ikinci metin");
}

TEST_F(ClipboardTest, LargeTextsTravelInPiecesBothWays) {
    const std::string out = sized_text(kMaxClipBytes, 'a');
    write_clipboard_text(out);
    EXPECT_EQ(read_by_other_client(), out);

    const std::string in = sized_text(300'000, 'b');
    ASSERT_TRUE(set_by_other_client(in));
    EXPECT_TRUE(eventually([&] { return read_clipboard_text() == in; }));
}

TEST_F(ClipboardTest, WatcherSendsNewTextsOnce) {
    ASSERT_TRUE(set_by_other_client("already there"));
    ASSERT_TRUE(eventually([] { return read_clipboard_text() == "already there"; }));
    auto [tx, rx] = core::async::make_channel<std::string>();
    ClipboardSync sync = start_watcher(tx);

    wait_polls(sync, 2);
    EXPECT_TRUE(clips(rx).empty()) << "a text from before the session was sent";

    ASSERT_TRUE(set_by_other_client("kopyalandı"));
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& c : clips(rx)) got.push_back(c);
        return !got.empty();
    }));
    ASSERT_TRUE(set_by_other_client("kopyalandı"));  // the same text copied again
    wait_polls(sync, 2);
    for (auto& c : clips(rx)) got.push_back(c);
    EXPECT_EQ(got, (std::vector<std::string>{"kopyalandı"}));
}

TEST_F(ClipboardTest, RemoteTextIsAppliedAndNotSentBack) {
    auto [tx, rx] = core::async::make_channel<std::string>();
    ClipboardSync sync = start_watcher(tx);
    apply_remote_clip(sync.last_text(), "karşıdan gelen");
    EXPECT_TRUE(eventually([] { return read_by_other_client() == "karşıdan gelen"; }));
    wait_polls(sync, 2);
    EXPECT_TRUE(clips(rx).empty());

    // The largest text that is applied.
    const std::string exact = sized_text(kMaxClipBytes, 'e');
    apply_remote_clip(sync.last_text(), exact);
    EXPECT_TRUE(eventually([&] { return read_by_other_client() == exact; }));
    apply_remote_clip(sync.last_text(), "karşıdan gelen");
    EXPECT_TRUE(eventually([] { return read_by_other_client() == "karşıdan gelen"; }));
    wait_polls(sync, 2);
    EXPECT_TRUE(clips(rx).empty());

    // Too long to apply: neither remembered nor written.
    apply_remote_clip(sync.last_text(), std::string(kMaxClipBytes + 1, 'x'));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_by_other_client(), "karşıdan gelen");
    std::lock_guard lock(sync.last_text()->m);
    EXPECT_EQ(sync.last_text()->text, "karşıdan gelen");
}

// What the watcher logged, shared with its thread.
struct LogLines {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(std::string)> sink() {
        return [this](std::string line) {
            std::lock_guard lock(m);
            lines.push_back(std::move(line));
        };
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return lines;
    }
};

TEST_F(ClipboardTest, WatcherSkipsEmptyTextsAndTextsOverTheTextLimit) {
    LogLines log;
    auto [tx, rx] = core::async::make_channel<std::string>();
    // A transport that would carry more than the text limit: the text limit still holds.
    ClipboardSync sync = start_watcher(tx, 4 * kMaxClipBytes, log.sink());
    ASSERT_TRUE(set_by_other_client(""));
    wait_polls(sync, 2);
    const std::string over = sized_text(kMaxClipBytes + 1, 'c');
    ASSERT_TRUE(set_by_other_client(over));
    wait_polls(sync, 3);
    EXPECT_TRUE(clips(rx).empty());
    EXPECT_EQ(log.get(), std::vector<std::string>{clip_too_large_text(encode_extra(Clip{over}).size())});

    const std::string exact = sized_text(kMaxClipBytes, 'd');
    ASSERT_TRUE(set_by_other_client(exact));
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& c : clips(rx)) got.push_back(c);
        return !got.empty();
    }));
    EXPECT_EQ(got, (std::vector<std::string>{exact}));
}

// The watcher measures the message it would send, not the text: a text whose message does not fit
// the session's transport is logged once, never sent, and not tried again until the clipboard
// changes; the next text that fits goes out.
TEST_F(ClipboardTest, TextWhoseMessageDoesNotFitIsLoggedOnceAndNotRetried) {
    for (const std::size_t limit : {std::size_t{262'144}, std::size_t{30'720}}) {
        SCOPED_TRACE(limit);
        LogLines log;
        auto [tx, rx] = core::async::make_channel<std::string>();
        ClipboardSync sync = start_watcher(tx, limit, log.sink());
        wait_polls(sync, 1);
        (void)clips(rx);
        // Line feeds double in the message: half the limit of them does not fit.
        const std::string feeds(limit / 2, '\n');
        const std::size_t feeds_message = encode_extra(Clip{feeds}).size();
        ASSERT_GT(feeds_message, limit);
        ASSERT_TRUE(set_by_other_client(feeds));
        wait_polls(sync, 4);
        EXPECT_TRUE(clips(rx).empty());
        EXPECT_EQ(log.get(), std::vector<std::string>{clip_too_large_text(feeds_message)});

        // {"t":"clip","text":""} around the text: 22 bytes.
        const std::string fits(limit - 22, 'k');
        ASSERT_TRUE(set_by_other_client(fits));
        std::vector<std::string> got;
        ASSERT_TRUE(eventually([&] {
            for (auto& c : clips(rx)) got.push_back(c);
            return !got.empty();
        }));
        EXPECT_EQ(got, std::vector<std::string>{fits});

        // Copied again after a change: logged again.
        ASSERT_TRUE(set_by_other_client(feeds));
        ASSERT_TRUE(eventually([&] { return log.get().size() == 2; }));
        wait_polls(sync, 2);
        EXPECT_EQ(log.get().size(), 2u);
        EXPECT_TRUE(clips(rx).empty());
    }
}

TEST_F(ClipboardTest, DroppingTheHandleStopsTheWatcher) {
    auto [tx, rx] = core::async::make_channel<std::string>();
    {
        ClipboardSync sync = start_watcher(std::move(tx));
    }
    // The watcher holds the last sender; the channel closes once it has ended.
    EXPECT_TRUE(eventually([&] { return rx.closed(); }, kClipboardPoll * 2 + 500ms));
    // Closed: no sender is left, so nothing can arrive afterwards.
    ASSERT_TRUE(set_by_other_client("after the end"));
    EXPECT_TRUE(clips(rx).empty());
}

// A process that quits while its watchers and writers are still ending (both sides of a session
// in one process, as the tests and the program closed mid-session have them) ends cleanly: Xlib
// frees its global lock in a library destructor at exit, and a clipboard thread closing its
// connection after that crashed the process.
TEST_F(ClipboardTest, QuittingWhileWatchersEndIsClean) {
    testsupport::TempDir dir;
    const std::string err = (dir / "stderr").string();
    constexpr int kRuns = 50;
    int clean = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string bin = TAVRUNE_CLIP_EXIT_CHILD, rounds = "3", poll = "1";
        char* argv[] = {bin.data(), rounds.data(), poll.data(), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);
        int status = 0;
        // The child ends by itself within seconds; a hang is a failure too.
        ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s, 10ms)) << "it hung";
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok) {
            std::string text;
            if (FILE* f = std::fopen(err.c_str(), "r")) {
                char buf[4096];
                std::size_t n = 0;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
                std::fclose(f);
            }
            ADD_FAILURE() << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                  : "exit code " + std::to_string(WEXITSTATUS(status)))
                          << "\n" << text.substr(0, 20'000);
        }
        clean += ok ? 1 : 0;
    }
    EXPECT_EQ(clean, kRuns);
}

// The session's X server went away (the desktop was restarted) after we wrote to its clipboard:
// the next write goes to the server there is now. The owner thread that met the lost server kept
// the old connection locked, and closing it from the writing thread hung that write, and every
// later one, for good.
TEST(ClipboardServerLoss, WritesGoOnOnTheNextServer) {
    testsupport::ScopedEnv env;
    // A write on its own thread, as the session's writers are; none when it took over 10 s.
    const auto bounded_write = [](std::string text) -> std::optional<bool> {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        std::thread([done, text = std::move(text)] { done->set_value(platform::clipboard_write_text(text)); }).detach();
        if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return result.get();
    };
    {
        testsupport::XvfbServer first(320, 240);
        ASSERT_TRUE(first.ok());
        env.set("DISPLAY", first.display());
        ASSERT_EQ(bounded_write("ilk sunucu"), true);
    }
    // The owner thread notices the lost server on its own; a write may come before or after.
    testsupport::XvfbServer second(320, 240);
    ASSERT_TRUE(second.ok());
    env.set("DISPLAY", second.display());
    std::this_thread::sleep_for(200ms);
    auto wrote = bounded_write("yeni sunucu");
    ASSERT_TRUE(wrote) << "the write hung";
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(read_by_other_client(), "yeni sunucu");
    wrote = bounded_write("bir daha");
    ASSERT_TRUE(wrote) << "the write hung";
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(read_by_other_client(), "bir daha");
}

// The encoded message decides, at the edges of both transports: plain text, line feeds and quotes
// (two bytes each in the message), multibyte text (as it stands) and control characters (six).
TEST(ClipMessage, FitsByTheLengthOfTheMessage) {
    constexpr std::size_t kWrap = 22;  // {"t":"clip","text":""}
    struct Case {
        const char* name;
        std::string text;
        std::size_t message;
    };
    const auto repeat = [](std::string_view piece, std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += piece;
        return t;
    };
    for (const std::size_t limit : {std::size_t{262'144}, std::size_t{30'720}}) {
        const std::size_t room = limit - kWrap;  // even for both
        const std::vector<Case> cases = {
            {"plain, exactly", std::string(room, 'a'), limit},
            {"plain, one more", std::string(room + 1, 'a'), limit + 1},
            {"line feeds, exactly", std::string(room / 2, '\n'), limit},
            {"line feeds, one more", std::string(room / 2 + 1, '\n'), limit + 2},
            {"quotes, exactly", std::string(room / 2, '"'), limit},
            {"quotes, one more", std::string(room / 2 + 1, '"'), limit + 2},
            {"backslashes, one more", std::string(room / 2 + 1, '\\'), limit + 2},
            {"multibyte, exactly", repeat("ş", room / 2), limit},
            {"multibyte, one more", repeat("ş", room / 2 + 1), limit + 2},
            {"control characters, one more", std::string(room / 6 + 1, '\x01'), kWrap + 6 * (room / 6 + 1)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << limit << ", " << c.name);
            const std::string encoded = encode_extra(Clip{c.text});
            EXPECT_EQ(encoded.size(), c.message);
            auto message = clip_message(c.text, limit);
            if (encoded.size() <= limit) {
                ASSERT_TRUE(message);
                EXPECT_EQ(*message, encoded);
                auto back = decode_extra(*message);
                ASSERT_TRUE(back);
                EXPECT_EQ(std::get<Clip>(*back).text, c.text);
            } else {
                ASSERT_FALSE(message);
                EXPECT_EQ(message.error(), encoded.size());
            }
        }
    }
    // 140,000 line feeds: a text well under the text limit, a message over the data channel's.
    const std::string feeds(140'000, '\n');
    auto message = clip_message(feeds, 262'144);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), 280'022u);
    EXPECT_EQ(clip_too_large_text(280'022), "clipboard text too large for the session: 280022 bytes");
    // Over the text limit, whatever the transport would carry.
    EXPECT_FALSE(clip_message(std::string(kMaxClipBytes + 1, 'a'), 4 * kMaxClipBytes));
    EXPECT_TRUE(clip_message(std::string(kMaxClipBytes, 'a'), 4 * kMaxClipBytes));
}

}  // namespace
}  // namespace core::extras
