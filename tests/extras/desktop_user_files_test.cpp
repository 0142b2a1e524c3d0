// File transfer in a copy that acts for the desktop's user: a file is read to be sent with that
// user's rights (a root-only file, or a link to it, is refused and nothing of it is sent), and
// what arrives, its folders and a recording are the user's; links the user planted lead nowhere
// the user may not write. With nobody at the desktop nothing is read for anyone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/extras/b64_text.hpp"
#include "base/base64.hpp"
#include "core/async/channel.hpp"
#include "core/extras/files.hpp"
#include "core/extras/session_msg.hpp"
#include "core/record/recording_file.hpp"
#include "platform/desktop_user.hpp"
#include "tests/support/desktop_user_rig.hpp"
#include "tests/support/test_support.hpp"

namespace core::extras {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Outcome of one send: the messages that reached the queue, decoded and in order, and the errors
// reported through the events. A refused file must leave `queued` empty, so not even its name and
// size went out.
struct SendRun {
    std::vector<Extra> queued;
    std::vector<std::string> failures;  // "{name}: {error}", as the host reports them
};

// Runs send_file and a reader as two coroutines on one io_context and returns when both are done.
// All of it happens on the calling thread, so `run` and `events` outlive the coroutines that refer
// to them and need no lock.
SendRun send(const fs::path& path) {
    SendRun run;
    asio::io_context ctx;
    // The channel is bounded, so the reader below has to drain it while send_file is still
    // producing.
    auto [tx, rx] = core::async::make_bounded_channel<std::string>(kFileQueueCapacity);
    FileSendEvents events{{}, [&](const std::string& name, const std::string& error) {
                              run.failures.push_back(name + ": " + error);
                          }};
    // The sender is moved in and none is kept here: the reader's loop ends once send_file has let
    // go of it.
    asio::co_spawn(ctx, send_file(std::move(tx), 1, path, events), asio::detached);
    asio::co_spawn(
        ctx,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto text = co_await rx.recv()) {
                // A message that does not decode is left out, so it shows up as a wrong count in
                // the tests.
                if (auto e = decode_extra(*text)) run.queued.push_back(std::move(*e));
            }
        },
        asio::detached);
    ctx.run();
    return run;
}

// Looks at the entry itself, not at what a link points to. A missing path gives the uid -1, which
// matches no user, so a comparison with the rig's uid fails.
uid_t owner(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Each test runs with a helper for the rig's user installed as the process's desktop user.
// `outbox` stays open for the whole test, and `acks` reads the other end without waiting.
class DesktopUserFiles : public testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp with `rig` still empty; the test body, which dereferences
        // it, does not run then.
        if (auto why = testsupport::DesktopUserRig::skip_reason()) GTEST_SKIP() << *why;
        rig.emplace(tmp.path());
        auto helper = platform::start_desktop_helper(rig->identity());
        ASSERT_TRUE(helper) << helper.error().to_string();
        platform::set_desktop_user(*helper);
        auto [tx, rx] = core::async::make_channel<std::string>();
        outbox = std::move(tx);
        answers = std::move(rx);
    }
    // Runs after a skipped SetUp as well. The desktop user is shared by the process, so it is
    // cleared for the tests that follow.
    void TearDown() override { platform::set_desktop_user(nullptr); }

    // Takes everything queued so far out of the channel and keeps only the acknowledgements; a
    // second call sees only what came after the first.
    std::vector<FileAck> acks() {
        std::vector<FileAck> out;
        while (auto text = answers.try_recv()) {
            if (auto e = decode_extra(*text); e && std::holds_alternative<FileAck>(*e)) out.push_back(std::get<FileAck>(*e));
        }
        return out;
    }

    testsupport::TempDir tmp;
    // Declared after `tmp`, so it is destroyed first, while the directory it was built on still
    // exists.
    std::optional<testsupport::DesktopUserRig> rig;
    TextSender outbox;
    core::async::Receiver<std::string> answers;
};

TEST_F(DesktopUserFiles, WhatTheUserCannotReadIsNotSent) {
    const auto own = rig->user_file("fatura.pdf", "%PDF-1.7");
    fs::create_symlink(rig->secret, rig->profile / "kısayol.txt");
    fs::create_symlink(rig->secret_dir, rig->profile / "kasa");
    struct Case {
        fs::path path;
        std::vector<std::string> failures;
    };
    // The same secret reached directly, through a link to the file and through a linked folder.
    // The failure carries the last part of the path that was asked for, so the link is reported
    // under its own name.
    const std::vector<Case> cases = {
        {rig->secret, {"root-only.txt: Permission denied"}},
        {rig->profile / "kısayol.txt", {"kısayol.txt: Permission denied"}},
        {rig->profile / "kasa" / "root-only.txt", {"root-only.txt: Permission denied"}},
    };
    for (const auto& c : cases) {
        const SendRun run = send(c.path);
        EXPECT_TRUE(run.queued.empty()) << c.path << ": nothing of it leaves";
        EXPECT_EQ(run.failures, c.failures) << c.path;
    }
    const SendRun ok = send(own);
    EXPECT_TRUE(ok.failures.empty());
    ASSERT_EQ(ok.queued.size(), 3u);
    // "%PDF-1.7" is 8 bytes, the announced size, and fits in one data message; the third message
    // is only counted.
    EXPECT_EQ(ok.queued[0], Extra(FileOpen{1, "fatura.pdf", 8}));
    EXPECT_EQ(ok.queued[1], Extra(FileData{1, b64("%PDF-1.7")}));
}

TEST_F(DesktopUserFiles, NobodyAtTheDesktopReadsNothing) {
    // Takes the place of the helper from SetUp. The file belongs to the rig's user, so the refusal
    // comes from the missing user alone.
    platform::set_desktop_user(platform::no_desktop_user("no user is signed in at this desktop"));
    const SendRun run = send(rig->user_file("a.txt", "a"));
    EXPECT_TRUE(run.queued.empty());
    EXPECT_EQ(run.failures, (std::vector<std::string>{"a.txt: no user is signed in at this desktop"}));
}

TEST_F(DesktopUserFiles, WhatArrivesAndItsFoldersAreTheUsers) {
    const auto folder = rig->profile / "Downloads" / "Tavrune";
    {
        // The inner block ends the life of `state` before the checks below, which is what removes
        // the file still open in it.
        IncomingFiles state = new_incoming_files(folder);
        ASSERT_TRUE(open_incoming_file(state, FileOpen{1, "rapor.txt", 5}, outbox));
        // A piece that fits gives no outcome. These 5 bytes are exactly the announced size, so the
        // end message completes the file.
        EXPECT_FALSE(open_incoming_file(state, FileData{1, b64("merha")}, outbox));
        const auto got = open_incoming_file(state, FileEnd{1}, outbox);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, IncomingOutcome(incoming::Received{folder / "rapor.txt"}));
        // The same name again is numbered, and a broken one is taken away again by the user.
        ASSERT_TRUE(open_incoming_file(state, FileOpen{2, "rapor.txt", 1}, outbox));
        // 5 bytes against 1 announced: the transfer fails at once, and the outcome carries the
        // numbered name.
        const auto broken = open_incoming_file(state, FileData{2, b64("fazla")}, outbox);
        ASSERT_TRUE(broken);
        EXPECT_EQ(*broken, IncomingOutcome(incoming::Failed{"rapor (1).txt", "more data than announced"}));
        // One left open goes with the session.
        ASSERT_TRUE(open_incoming_file(state, FileOpen{3, "yarım.bin", 100}, outbox));
        // Shows that the partial file was really there, so its absence after the block means it
        // was removed.
        EXPECT_TRUE(fs::exists(folder / "yarım.bin"));
    }
    EXPECT_FALSE(fs::exists(folder / "rapor (1).txt"));
    EXPECT_FALSE(fs::exists(folder / "yarım.bin"));
    EXPECT_EQ(testsupport::read_text(folder / "rapor.txt"), "merha");
    // The parent folder is checked too: one created on the way with another owner would show here.
    for (const auto& p : {rig->profile / "Downloads", folder, folder / "rapor.txt"}) EXPECT_EQ(owner(p), rig->uid) << p;

    // A recording in the videos folder beside it.
    const auto videos = rig->profile / "Videos" / "Tavrune";
    ASSERT_FALSE(platform::desktop_user()->create_directories(videos));
    auto rec = core::record::RecordingFile::create(videos / "tavrune-123456789-1.mp4");
    ASSERT_TRUE(rec) << rec.error().to_string();
    // A complete MP4 box without content: a big-endian length of 8, counting itself, then the type
    // "ftyp".
    const std::uint8_t box[] = {0, 0, 0, 8, 'f', 't', 'y', 'p'};
    EXPECT_TRUE(rec->write(box));
    // The recording is still open when its size is read below, so the bytes are flushed first.
    EXPECT_TRUE(rec->flush());
    EXPECT_EQ(owner(videos), rig->uid);
    EXPECT_EQ(owner(videos / "tavrune-123456789-1.mp4"), rig->uid);
    EXPECT_EQ(fs::file_size(videos / "tavrune-123456789-1.mp4"), 8u);
}

TEST_F(DesktopUserFiles, APlantedLinkLeadsNowhereTheUserMayNotWrite) {
    // The user swapped the received-files folder for a link to root's folder.
    fs::create_directories(rig->profile / "Downloads");
    ::chown((rig->profile / "Downloads").c_str(), rig->uid, rig->gid);
    fs::create_directory_symlink(rig->secret_dir, rig->profile / "Downloads" / "Tavrune");
    IncomingFiles state = new_incoming_files(rig->profile / "Downloads" / "Tavrune");
    const auto refused = open_incoming_file(state, FileOpen{1, "passwd", 4}, outbox);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, IncomingOutcome(incoming::Failed{"passwd", "Permission denied"}));
    // The refusal is reported twice: as the outcome here and as a negative acknowledgement with
    // the same id for the sending side.
    EXPECT_EQ(acks(), (std::vector<FileAck>{{1, false, "Permission denied"}}));
    EXPECT_FALSE(fs::exists(rig->secret_dir / "passwd"));
    // A recording name taken by a link to root's file.
    fs::create_directories(rig->profile / "Videos");
    ::chown((rig->profile / "Videos").c_str(), rig->uid, rig->gid);
    fs::create_symlink(rig->secret, rig->profile / "Videos" / "kayıt.mp4");
    EXPECT_FALSE(core::record::RecordingFile::create(rig->profile / "Videos" / "kayıt.mp4"));
    // Unchanged content also rules out that the file was truncated before the creation failed.
    EXPECT_EQ(testsupport::read_text(rig->secret), "yalnızca root okur\n");
}

}  // namespace
}  // namespace core::extras
