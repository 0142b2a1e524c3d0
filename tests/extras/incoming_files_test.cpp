/*
 * Feeds FileOpen, FileData and FileEnd messages to open_incoming_file and compares three results:
 * the returned outcome, the FileAck texts put into the outbox, and what lies on disk. The fixture
 * keeps one receiving state and one channel for a whole test, so a test can leave several
 * transfers open side by side. A transfer runs in the order open, data, end, and messages for an
 * id that is not open have no effect. The later tests do without the fixture: two sessions racing
 * for one name, the internet mark by itself, and the choice of the download folder from the
 * environment.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/extras/b64_text.hpp"
#include "base/base64.hpp"
#include "core/async/channel.hpp"
#include "core/extras/files.hpp"
#include "core/extras/session_msg.hpp"
#include "platform/files.hpp"
#include "tests/support/test_support.hpp"

namespace core::extras {
namespace {

namespace fs = std::filesystem;
using core::async::Receiver;

// Whether the folder's file system keeps user attributes (tmpfs may not).
bool supports_user_xattr(const fs::path& dir) {
    // The folder must exist by now, so the tests ask after a transfer has created it.
    const fs::path probe = dir / ".xattr-probe";
    testsupport::write_text(probe, "");
    // Flags of 0 create the attribute or replace it, so a probe left from an earlier call could
    // not make this fail.
    const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

// Each test gets a fresh folder, state and channel. Nothing is created below the temporary folder
// up front, so a test that needs the target folder before the first FileOpen makes it itself.
class IncomingFilesTest : public ::testing::Test {
protected:
    // The factory hands out both channel ends at once, so they are moved into members that live as
    // long as the test.
    IncomingFilesTest() {
        auto [tx, rx] = core::async::make_channel<std::string>();
        outbox = std::move(tx);
        answers = std::move(rx);
    }

    // An outcome of nullopt means there is nothing to report: data was taken in, or the message
    // was ignored.
    std::optional<IncomingOutcome> feed(const Extra& e) { return open_incoming_file(state, e, outbox); }

    // The FileAck answers sent so far.
    std::vector<FileAck> acks() {
        // Reading takes the answers out of the channel, so a second call returns only what was
        // sent since the first. Tests use this to check one step at a time, or call it just to
        // throw old answers away.
        std::vector<FileAck> out;
        while (auto text = answers.try_recv()) {
            auto extra = decode_extra(*text);
            EXPECT_TRUE(extra.has_value()) << *text;
            // A text that does not decode fails the test, while a decoded message of another kind
            // is passed over.
            if (extra && std::holds_alternative<FileAck>(*extra)) out.push_back(std::get<FileAck>(*extra));
        }
        return out;
    }

    // Runs a transfer from open to end and returns the outcome of FileEnd. The content goes out as
    // a single FileData, so this suits small contents; tests of split data call feed themselves.
    std::optional<IncomingOutcome> receive_whole(std::uint32_t id, const std::string& name, const std::string& content) {
        auto started = feed(FileOpen{id, name, content.size()});
        EXPECT_TRUE(started && std::holds_alternative<incoming::Started>(*started));
        // Empty content sends no FileData at all, so FileEnd follows FileOpen directly.
        if (!content.empty()) {
            EXPECT_EQ(feed(FileData{id, b64(content)}), std::nullopt);
        }
        return feed(FileEnd{id});
    }

    // The order of these members matters. The folder is built from tmp and the state from the
    // folder, and destruction runs backwards, so the state removes its unfinished files while the
    // temporary folder is still there.
    testsupport::TempDir tmp;
    fs::path folder = tmp.path() / "Downloads" / "Tavrune";  // created by the first FileOpen
    IncomingFiles state = new_incoming_files(folder);
    TextSender outbox;
    Receiver<std::string> answers;
};

// The announced name carries a path and a colon. The path is dropped and the colon becomes an
// underscore, and both the Started outcome and the file on disk use the cleaned name.
TEST_F(IncomingFilesTest, ReceivesAFileAndMarksIt) {
    const std::string content = "first line\nsecond line\n";
    auto started = feed(FileOpen{7, "..\\..\\notes:today.txt", content.size()});
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, IncomingOutcome(incoming::Started{"notes_today.txt", content.size()}));
    // The 23 bytes arrive as 5 and 18, which shows that pieces are appended in order and that
    // their sum is what counts at the end.
    EXPECT_EQ(feed(FileData{7, b64(content.substr(0, 5))}), std::nullopt);
    EXPECT_EQ(feed(FileData{7, b64(content.substr(5))}), std::nullopt);
    auto done = feed(FileEnd{7});
    const fs::path path = folder / "notes_today.txt";
    ASSERT_EQ(done, IncomingOutcome(incoming::Received{path}));
    EXPECT_EQ(testsupport::read_text(path), content);
    EXPECT_EQ(acks(), (std::vector<FileAck>{{7, true, ""}}));
    // A finished transfer leaves the table, which frees its id and its place among the open files.
    EXPECT_TRUE(state.files.empty());
    if (supports_user_xattr(folder)) {
        EXPECT_EQ(platform::read_internet_mark(path), "[ZoneTransfer]\r\nZoneId=3\r\n");
    }
}

// With 0 bytes announced, 0 received is complete, so FileEnd succeeds although no data came. The
// empty file gets the internet mark like any other.
TEST_F(IncomingFilesTest, EmptyFileIsStored) {
    auto done = receive_whole(1, "empty.bin", "");
    ASSERT_EQ(done, IncomingOutcome(incoming::Received{folder / "empty.bin"}));
    EXPECT_EQ(fs::file_size(folder / "empty.bin"), 0u);
    EXPECT_EQ(acks(), (std::vector<FileAck>{{1, true, ""}}));
    if (supports_user_xattr(folder)) {
        EXPECT_EQ(platform::read_internet_mark(folder / "empty.bin"), "[ZoneTransfer]\r\nZoneId=3\r\n");
    }
}

// Three transfers of one name are open together. The disk name is taken at FileOpen, so id 1 holds
// "report.pdf" and the later ones get numbers, whatever order they end in.
TEST_F(IncomingFilesTest, CollisionsAreNumbered) {
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto started = feed(FileOpen{id, "report.pdf", 1});
        // Started shows the cleaned name without the number; the numbered name first appears in
        // Received.
        EXPECT_EQ(started, IncomingOutcome(incoming::Started{"report.pdf", 1}));
        // Each file holds its own id as text, so the content shows which transfer ended up under
        // which name.
        feed(FileData{id, b64(std::to_string(id))});
    }
    EXPECT_EQ(feed(FileEnd{1}), IncomingOutcome(incoming::Received{folder / "report.pdf"}));
    EXPECT_EQ(feed(FileEnd{2}), IncomingOutcome(incoming::Received{folder / "report (1).pdf"}));
    EXPECT_EQ(feed(FileEnd{3}), IncomingOutcome(incoming::Received{folder / "report (2).pdf"}));
    EXPECT_EQ(testsupport::read_text(folder / "report (2).pdf"), "3");

    // A file whose transfer is over blocks its name just as an open one does. Without an extension
    // the number goes at the very end.
    receive_whole(4, "notes", "a");
    EXPECT_EQ(receive_whole(5, "notes", "b"), IncomingOutcome(incoming::Received{folder / "notes (1)"}));
}

// Names of 120 CJK characters or emoji are stored (cut to what a file name may take), twice too.
TEST_F(IncomingFilesTest, NamesOfManyBytesPerCharacterAreStored) {
    // These come to 360 and 520 bytes before any extension, well past the 255 a file name may
    // have.
    std::string cjk, emoji;
    for (int i = 0; i < 120; ++i) cjk += "\u6587";
    for (int i = 0; i < 130; ++i) emoji += "\U0001F600";
    std::uint32_t id = 1;
    for (const std::string& name : {cjk + ".txt", emoji + ".pdf", cjk}) {
        // The second copy needs room for its number. The long emoji name is cut to 63 emoji or 252
        // bytes, and " (1)" would make 256, so one more emoji has to give way.
        for (int copy = 0; copy < 2; ++copy) {
            auto done = receive_whole(id++, name, "x");
            ASSERT_TRUE(done && std::holds_alternative<incoming::Received>(*done)) << name;
            const auto path = std::get<incoming::Received>(*done).path;
            EXPECT_LE(path.filename().string().size(), 255u);
            EXPECT_EQ(testsupport::read_text(path), "x");
        }
    }
    for (const auto& a : acks()) EXPECT_TRUE(a.ok) << a.msg;
}

// A link already standing in the folder counts as a taken name and is never opened for writing.
// Otherwise the new content would land in the file the link points to.
TEST_F(IncomingFilesTest, PlantedLinkIsNotWrittenThrough) {
    fs::create_directories(folder);
    const fs::path target = tmp.path() / "victim.txt";
    testsupport::write_text(target, "keep me");
    fs::create_symlink(target, folder / "a.txt");
    // A check that follows links would call this name free, because the target does not exist, and
    // creating the file would then make the target.
    fs::create_symlink(tmp.path() / "missing", folder / "a (1).txt");  // dangling: still taken
    EXPECT_EQ(receive_whole(1, "a.txt", "new"), IncomingOutcome(incoming::Received{folder / "a (2).txt"}));
    EXPECT_EQ(testsupport::read_text(target), "keep me");
    // The missing target must still be missing, which proves that nothing was created through the
    // dangling link.
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// With "x" and "x (1)" to "x (999)" on disk, all 1000 candidate names are gone. The file is then
// refused rather than put in the place of an old one.
TEST_F(IncomingFilesTest, AllNumbersTakenIsRefusedWithoutReplacing) {
    fs::create_directories(folder);
    testsupport::write_text(folder / "x", "old");
    for (unsigned n = 1; n <= 999; ++n) testsupport::write_text(folder / ("x (" + std::to_string(n) + ")"), "old");
    auto r = feed(FileOpen{1, "x", 3});
    ASSERT_TRUE(r && std::holds_alternative<incoming::Failed>(*r));
    EXPECT_EQ(std::get<incoming::Failed>(*r).name, "x");
    EXPECT_EQ(testsupport::read_text(folder / "x"), "old");
    EXPECT_EQ(testsupport::read_text(folder / "x (999)"), "old");
    const auto a = acks();
    // Stops here if the count is wrong, since the next lines index the first answer.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].ok);
    EXPECT_FALSE(a[0].msg.empty());
}

// The limit is inclusive: 16 x 1024^3 = 17,179,869,184 bytes pass and one byte more is refused.
// The announced size alone decides, so no data has to be sent.
TEST_F(IncomingFilesTest, SizeLimitIsSixteenGiB) {
    auto accepted = feed(FileOpen{1, "big.iso", 17'179'869'184ull});
    EXPECT_EQ(accepted, IncomingOutcome(incoming::Started{"big.iso", 17'179'869'184ull}));
    auto refused = feed(FileOpen{2, "bigger.iso", 17'179'869'185ull});
    EXPECT_EQ(refused, IncomingOutcome(incoming::Failed{"bigger.iso", "file too large"}));
    // Only the refusal is answered. An accepted FileOpen gets its FileAck later, when the transfer
    // ends or fails.
    EXPECT_EQ(acks(), (std::vector<FileAck>{{2, false, "file too large"}}));
    EXPECT_FALSE(fs::exists(folder / "bigger.iso"));
}

// An id that is already open and a fifth open file are refused with the same text, so the test has
// to tell the two reasons apart by the number of files open.
TEST_F(IncomingFilesTest, AtMostFourOpenAndNoSecondOpenOfAnId) {
    for (std::uint32_t id = 1; id <= 4; ++id) feed(FileOpen{id, "f" + std::to_string(id), 1});
    EXPECT_EQ(feed(FileOpen{5, "fifth", 1}), IncomingOutcome(incoming::Failed{"fifth", "too many files at once"}));
    EXPECT_EQ(acks(), (std::vector<FileAck>{{5, false, "too many files at once"}}));
    // The refused id's data and end are ignored without an answer.
    EXPECT_EQ(feed(FileData{5, b64("x")}), std::nullopt);
    EXPECT_EQ(feed(FileEnd{5}), std::nullopt);
    EXPECT_TRUE(acks().empty());

    // Ending id 4 brings the count down to three. The refusal of id 3 that follows can then only
    // come from the id being in use, not from the limit.
    feed(FileData{4, b64("4")});
    feed(FileEnd{4});
    // Throws away the answer for id 4.
    acks();
    EXPECT_EQ(feed(FileOpen{3, "again", 1}), IncomingOutcome(incoming::Failed{"again", "too many files at once"}));
    EXPECT_TRUE(state.files.contains(3));  // the open entry stays
    // With ids 1 to 3 still open this is the fourth file, so it fits. The refused second open of
    // id 3 used up no place.
    EXPECT_EQ(feed(FileOpen{6, "sixth", 1}), IncomingOutcome(incoming::Started{"sixth", 1}));
}

// Past the session's allowance (a count and the bytes the accepted files announce) every further
// file is refused; what arrived stays.
TEST_F(IncomingFilesTest, ASessionsAllowanceRefusesTheRestAndKeepsWhatArrived) {
    // Small limits take the place of the session's own, so the test reaches them with a few tiny
    // files.
    state.quota = std::make_shared<IncomingQuota>(IncomingQuota{.max_files = 3, .max_bytes = 100});
    const std::string limit(kSessionFileLimitText);
    for (std::uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(receive_whole(id, "f" + std::to_string(id), "x"), IncomingOutcome(incoming::Received{folder / ("f" + std::to_string(id))}));
    }
    EXPECT_EQ(feed(FileOpen{4, "f4", 1}), IncomingOutcome(incoming::Failed{"f4", limit}));
    EXPECT_EQ(feed(FileData{4, b64("x")}), std::nullopt);
    EXPECT_EQ(feed(FileEnd{4}), std::nullopt);
    // The refused id 4 is answered once, at its FileOpen; its data and end add nothing.
    EXPECT_EQ(acks(), (std::vector<FileAck>{{1, true, ""}, {2, true, ""}, {3, true, ""}, {4, false, limit}}));
    EXPECT_FALSE(fs::exists(folder / "f4"));
    for (const char* kept : {"f1", "f2", "f3"}) EXPECT_EQ(testsupport::read_text(folder / kept), "x");

    // The bytes count what the accepted files announce, failed ones too.
    state.quota = std::make_shared<IncomingQuota>(IncomingQuota{.max_files = 100, .max_bytes = 100});
    // A new quota starts from zero, so the three files received above no longer count.
    EXPECT_TRUE(std::holds_alternative<incoming::Started>(*feed(FileOpen{10, "a", 60})));
    EXPECT_TRUE(std::holds_alternative<incoming::Failed>(*feed(FileEnd{10})));  // incomplete: deleted
    // The failed file keeps its 60 bytes in the count, and 60 + 41 = 101 is over the limit of 100.
    // The next one, 60 + 40 = 100, fits exactly.
    EXPECT_EQ(feed(FileOpen{11, "b", 41}), IncomingOutcome(incoming::Failed{"b", limit}));
    EXPECT_TRUE(std::holds_alternative<incoming::Started>(*feed(FileOpen{12, "c", 40})));
    // With the bytes used up, a file of 0 bytes is still accepted, but it counts as a file.
    EXPECT_EQ(feed(FileOpen{13, "d", 0}), IncomingOutcome(incoming::Started{"d", 0}));
    // Counted are "a", "c" and "d"; the refused "b" added neither a file nor bytes.
    EXPECT_EQ(state.quota->files, 3u);
    EXPECT_EQ(state.quota->bytes, 100u);
    // A huge announcement does not wrap the count around.
    EXPECT_EQ(feed(FileOpen{14, "e", ~std::uint64_t{0}}), IncomingOutcome(incoming::Failed{"e", "file too large"}));
}

// A decoding fault ends the transfer at once: the file is deleted, the entry removed, and the
// decoder's own text goes into both the outcome and the answer.
TEST_F(IncomingFilesTest, Base64FaultsFailTheFileWithTheDecoderText) {
    // "QUJDRA==" would be the valid form, the four bytes "ABCD". The cases put in a foreign
    // symbol, drop one or both padding signs, leave a single symbol over, or set bits in the last
    // symbol that belong to no byte. In "QU=D" the fault reported is the "D" that follows the
    // padding, not the padding itself.
    const struct {
        std::string data;
        std::string msg;
    } cases[] = {
        {"QUJD*A==", "Invalid symbol 42, offset 4."},
        {"QUJDRA=", "Invalid padding"},
        {"QUJDRA", "Invalid padding"},
        {"QUJDR", "Invalid input length: 5"},
        {"QUJDRB==", "Invalid last symbol 66, offset 5."},
        {"QU=D", "Invalid symbol 68, offset 3."},
    };
    std::uint32_t id = 10;
    for (const auto& c : cases) {
        feed(FileOpen{id, "bad.bin", 4});
        // The path has to be read before the faulty data is fed, because the failure removes the
        // entry.
        const fs::path path = state.files.at(id).path;
        auto r = feed(FileData{id, c.data});
        EXPECT_EQ(r, IncomingOutcome(incoming::Failed{"bad.bin", c.msg})) << c.data;
        EXPECT_EQ(acks(), (std::vector<FileAck>{{id, false, c.msg}})) << c.data;
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(state.files.contains(id));
        ++id;
    }
}

// The limit is the announced size, checked as data arrives: 2 bytes fit into 3, but 2 + 2 = 4 do
// not. The file fails on that message without waiting for FileEnd.
TEST_F(IncomingFilesTest, MoreDataThanAnnounced) {
    feed(FileOpen{1, "short.txt", 3});
    EXPECT_EQ(feed(FileData{1, b64("ab")}), std::nullopt);
    EXPECT_EQ(feed(FileData{1, b64("cd")}),
              IncomingOutcome(incoming::Failed{"short.txt", "more data than announced"}));
    EXPECT_EQ(acks(), (std::vector<FileAck>{{1, false, "more data than announced"}}));
    EXPECT_FALSE(fs::exists(folder / "short.txt"));
}

// The name on disk is already taken, so this transfer writes to "part (1).txt". A failure after
// the file was opened reports that disk name, and the deletion must hit that file and not the
// older "part.txt".
TEST_F(IncomingFilesTest, IncompleteFileIsDeletedUnderItsDiskName) {
    fs::create_directories(folder);
    testsupport::write_text(folder / "part.txt", "other");
    feed(FileOpen{1, "part.txt", 10});
    feed(FileData{1, b64("abc")});
    EXPECT_EQ(feed(FileEnd{1}), IncomingOutcome(incoming::Failed{"part (1).txt", "incomplete: 3 of 10 bytes"}));
    EXPECT_EQ(acks(), (std::vector<FileAck>{{1, false, "incomplete: 3 of 10 bytes"}}));
    EXPECT_FALSE(fs::exists(folder / "part (1).txt"));
    EXPECT_EQ(testsupport::read_text(folder / "part.txt"), "other");
}

// Messages for unknown ids and messages that are not about files give no outcome and no answer, so
// a caller can pass every message through here. Failing an unknown id does nothing either.
TEST_F(IncomingFilesTest, UnknownIdsAndOtherExtrasAreIgnored) {
    EXPECT_EQ(feed(FileData{9, b64("x")}), std::nullopt);
    EXPECT_EQ(feed(FileEnd{9}), std::nullopt);
    EXPECT_EQ(feed(Chat{"hi"}), std::nullopt);
    EXPECT_EQ(feed(RecordConsent{true}), std::nullopt);
    EXPECT_EQ(fail_incoming_file(state, 9, "x", outbox), std::nullopt);
    EXPECT_TRUE(acks().empty());
}

TEST_F(IncomingFilesTest, FolderThatCannotBeCreatedIsReported) {
    // A plain file where the parent folder should be makes creating the target folder impossible.
    testsupport::write_text(tmp.path() / "Downloads", "a file, not a folder");
    auto r = feed(FileOpen{1, "x.txt", 1});
    ASSERT_TRUE(r && std::holds_alternative<incoming::Failed>(*r));
    const auto& failed = std::get<incoming::Failed>(*r);
    EXPECT_EQ(failed.name, "x.txt");
    // The text comes from the system, so the test asks only that there is one and that the answer
    // carries the same.
    EXPECT_FALSE(failed.msg.empty());
    EXPECT_EQ(acks(), (std::vector<FileAck>{{1, false, failed.msg}}));
}

// Destroying the state deletes what was still being received, without sending an answer.
TEST_F(IncomingFilesTest, UnfinishedFilesGoWithTheSession) {
    fs::path path;
    {
        // A state of its own, not the fixture's, so that it is destroyed at the end of the block
        // and the folder can be looked at afterwards.
        IncomingFiles session = new_incoming_files(folder);
        open_incoming_file(session, FileOpen{1, "half.bin", 8}, outbox);
        open_incoming_file(session, FileData{1, b64("1234")}, outbox);
        path = session.files.at(1).path;
        IncomingFiles moved = std::move(session);  // the moved-from state deletes nothing
        // Shows that moving the state neither closes the transfer nor deletes its file.
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(acks().empty());
}

TEST_F(IncomingFilesTest, ClosedOutboxDropsAnswers) {
    // With the receiver closed, no answer can be delivered. The transfer must still finish and
    // keep its file.
    answers.close();
    EXPECT_EQ(receive_whole(1, "a", "z"), IncomingOutcome(incoming::Received{folder / "a"}));
}

// The two sessions share nothing but the folder, so neither can see the other's open names in
// memory. Taking a name must be a single step on disk; checking first and creating later would let
// both threads pick "same.txt".
TEST(IncomingFilesConcurrent, TwoSessionsSameNameNeverShareAFile) {
    testsupport::TempDir tmp;
    auto [tx, rx] = core::async::make_channel<std::string>();
    for (int round = 0; round < 20; ++round) {
        // A new folder each round makes the threads race for creating the folder as well as for
        // the name.
        const fs::path folder = tmp.path() / std::to_string(round);
        // Each thread writes only its own element, and the results are read after both joins, so
        // no lock is needed.
        std::vector<fs::path> paths(2);
        auto receive = [&, sender = tx](int who) {
            IncomingFiles s = new_incoming_files(folder);
            open_incoming_file(s, FileOpen{1, "same.txt", 1}, sender);
            open_incoming_file(s, FileData{1, b64(std::to_string(who))}, sender);
            auto r = open_incoming_file(s, FileEnd{1}, sender);
            if (r && std::holds_alternative<incoming::Received>(*r)) paths[who] = std::get<incoming::Received>(*r).path;
        };
        std::thread a(receive, 0), b(receive, 1);
        a.join();
        b.join();
        ASSERT_FALSE(paths[0].empty());
        ASSERT_FALSE(paths[1].empty());
        EXPECT_NE(paths[0], paths[1]);
        EXPECT_EQ(testsupport::read_text(paths[0]), "0");
        EXPECT_EQ(testsupport::read_text(paths[1]), "1");
    }
}

// Marking may work or fail depending on the file system, so both are accepted, as long as the
// returned error and what can be read back agree.
TEST(ZoneMark, FailureIsReportedToTheCallerOnly) {
    testsupport::TempDir tmp;
    const fs::path f = tmp.path() / "f";
    testsupport::write_text(f, "x");
    const auto ec = platform::mark_from_internet(f);
    if (ec) {
        EXPECT_EQ(platform::read_internet_mark(f), std::nullopt);
    } else {
        EXPECT_EQ(platform::read_internet_mark(f), "[ZoneTransfer]\r\nZoneId=3\r\n");
    }
    // /proc refuses user attributes everywhere.
    EXPECT_TRUE(platform::mark_from_internet("/proc/self/stat"));
}

// An absent value means that the variable is unset, which is not the same as set to an empty
// string.
struct ProfileCase {
    std::optional<std::string> tavrune, userprofile, home, pub;
    std::string expected;
};

TEST(ReceivedFilesDir, ProfileOrder) {
    // The real home of the system account is looked up, since the cases below need a HOME that
    // counts as a system profile.
    const std::string root_home = platform::system_profile_dir().value_or("/root").string();
    // TAVRUNE_USER_PROFILE comes before USERPROFILE, and that before HOME. If the profile found is
    // a system one, or there is none, PUBLIC is used, and without it a fixed folder under
    // /var/lib. The system profile is recognised with either kind of slash, in any case shown
    // here, and with a slash at the end.
    const ProfileCase cases[] = {
        {"/p/t", "/p/u", "/p/h", std::nullopt, "/p/t/Downloads/Tavrune"},
        {std::nullopt, "/p/u", "/p/h", std::nullopt, "/p/u/Downloads/Tavrune"},
        {std::nullopt, std::nullopt, "/p/h", std::nullopt, "/p/h/Downloads/Tavrune"},
        {"", "/p/u", "/p/h", std::nullopt, "Downloads/Tavrune"},  // set but empty counts as set
        {std::nullopt, "C:\\Windows\\System32\\config\\systemprofile", "/p/h", "/pub",
         "/pub/Downloads/Tavrune"},
        {std::nullopt, "/X/SystemProfile", "/p/h", std::nullopt, "/var/lib/Tavrune/Public/Downloads/Tavrune"},
        {std::nullopt, std::nullopt, root_home, "/pub", "/pub/Downloads/Tavrune"},
        {std::nullopt, std::nullopt, root_home + "/", std::nullopt, "/var/lib/Tavrune/Public/Downloads/Tavrune"},
        {std::nullopt, std::nullopt, std::nullopt, "/pub", "/pub/Downloads/Tavrune"},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv env;
        // Unset variables are removed explicitly, because the environment the tests run in usually
        // has a HOME that would change the result.
        auto put = [&](const char* name, const std::optional<std::string>& v) {
            if (v) {
                env.set(name, *v);
            } else {
                env.unset(name);
            }
        };
        put("TAVRUNE_USER_PROFILE", c.tavrune);
        put("USERPROFILE", c.userprofile);
        put("HOME", c.home);
        put("PUBLIC", c.pub);
        EXPECT_EQ(received_files_dir(), fs::path(c.expected)) << c.expected;
    }
}

}  // namespace
}  // namespace core::extras

namespace core::extras {
namespace {

// Fills the file's attribute space so that one more attribute cannot be stored; false when the
// file system makes room for any amount (then the failure path cannot be shown here).
bool fill_attribute_space(const fs::path& path) {
    int n = 0;
    // The sizes go down so that smaller values fill the gap a larger one no longer fits into,
    // until not even one byte goes in.
    for (std::size_t size : {512, 128, 32, 8, 1}) {
        const std::string filler(size, 'f');
        // The counter runs on across the sizes, so no filler replaces an earlier one. A failed
        // attempt leaves the loop before the increment, and the next size tries the same name.
        for (int i = 0; i < 64; ++i, ++n) {
            const std::string name = "user.f" + std::to_string(n);
            if (::setxattr(path.c_str(), name.c_str(), filler.data(), filler.size(), 0) != 0) break;
        }
    }
    // The mark itself is the final test of whether space is left. No error means it was stored, so
    // it is taken off again and the caller skips the test.
    if (!platform::mark_from_internet(path)) {
        ::removexattr(path.c_str(), platform::kZoneAttribute);
        return false;
    }
    return true;
}

TEST_F(IncomingFilesTest, MarkThatCannotBeWrittenStillCountsAsReceived) {
    feed(FileOpen{1, "full.txt", 2});
    // The file exists from FileOpen on, so its attribute space can be filled before FileEnd, when
    // the mark is due.
    const fs::path path = state.files.at(1).path;
    if (!fill_attribute_space(path)) GTEST_SKIP() << "file system always finds room for attributes";
    feed(FileData{1, b64("ok")});
    // The mark is an extra: when it cannot be stored, the content is kept and the sender gets a
    // positive answer.
    EXPECT_EQ(feed(FileEnd{1}), IncomingOutcome(incoming::Received{path}));
    EXPECT_EQ(acks(), (std::vector<FileAck>{{1, true, ""}}));
    EXPECT_EQ(platform::read_internet_mark(path), std::nullopt);
    EXPECT_EQ(testsupport::read_text(path), "ok");
}

}  // namespace
}  // namespace core::extras
