/*
 * Checks the audit log on two sides: a file with one JSON object per line that grows at its end,
 * and a list in memory that holds the newest entry first. The first tests cover kind names and the
 * reading and writing of a single line. The fixture tests then run append and load in a fresh
 * temporary folder with a set clock, so that the age of an entry is exact. They pin down that the
 * list is cut to 500 while the file is not, and that loading rewrites the file only to drop
 * entries past the keep time. The last two tests use child processes, because the load might hang
 * or a mount is needed.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/records/audit_log.hpp"
#include "base/clock.hpp"
#include "tests/app_records/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace {

using app::host_ui::AuditEntry;
using app::host_ui::AuditKind;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

constexpr std::int64_t kAuditKeep = app::host_ui::kAuditKeepSeconds;

// Builds a line exactly as the writer does for an empty detail, so tests can compare whole files
// with it. Nothing is escaped here: kind and who must not hold quotes, backslashes or control
// characters.
std::string line(std::int64_t ts, std::string_view kind = "allowed", std::string_view who = "123456789") {
    return fmt::format(R"({{"ts":{},"kind":"{}","who":"{}","detail":""}})", ts, kind, who);
}

TEST(AuditKind, NamesRoundTripAndMatchExactly) {
    const std::pair<AuditKind, const char*> names[] = {
        {AuditKind::Request, "request"},           {AuditKind::Allowed, "allowed"},
        {AuditKind::Denied, "denied"},             {AuditKind::Ended, "ended"},
        {AuditKind::FileReceived, "file_received"}, {AuditKind::RecordAllowed, "record_allowed"},
        {AuditKind::RecordDenied, "record_denied"},
    };
    // Going both ways over one table catches a name that is written but cannot be read back.
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(app::host_ui::audit_kind_name(kind), name);
        auto back = app::host_ui::audit_kind_from_name(name);
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(*back, kind);
    }
    // Matching allows no change of case, no trailing space and no camel case. A kind that is not
    // in the table gives no value instead of falling back to a known one.
    for (const char* bad : {"Denied", "DENIED", "denied ", "", "later_kind", "fileReceived"}) {
        EXPECT_FALSE(app::host_ui::audit_kind_from_name(bad)) << bad;
    }
}

TEST(AuditEntry, LineIsCompactInKeyOrder) {
    const AuditEntry e{1'772'712'000, AuditKind::Denied, "123456789", "yanıt verilmedi"};
    auto text = app::host_ui::audit_entry_to_json(e);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"ts":1772712000,"kind":"denied","who":"123456789","detail":"yanıt verilmedi"})");
    const AuditEntry odd{-1, AuditKind::FileReceived, "", "a\"b\\c\x01.txt"};
    EXPECT_EQ(*app::host_ui::audit_entry_to_json(odd),
              R"({"ts":-1,"kind":"file_received","who":"","detail":"a\"b\\c\u0001.txt"})");
    EXPECT_EQ(*app::host_ui::parse_audit_entry(*app::host_ui::audit_entry_to_json(odd)), odd);
}

// Keys may come in any order and unknown ones are ignored, even when repeated. A repeated known
// key refuses the line, as does a wrong type: 1.0 is no integer. Only detail may be left out, and
// it then reads as empty, but null is refused. Nothing may follow the object, neither a comma nor
// a comment.
TEST(AuditEntry, ReadingRules) {
    struct Case {
        const char* line;
        bool ok;
    };
    const Case cases[] = {
        {R"({"ts":1,"kind":"request","who":"1"})", true},
        {R"({"who":"","kind":"ended","ts":-5,"detail":"3 dk","other":{"x":[1]},"other":1})", true},
        {"", false},
        {R"({"ts":1,"kind":"Denied","who":"1"})", false},
        {R"({"ts":1,"kind":"later_kind","who":"1"})", false},
        {R"({"ts":1.0,"kind":"denied","who":"1"})", false},
        {R"({"ts":"1","kind":"denied","who":"1"})", false},
        {R"({"kind":"denied","who":"1"})", false},
        {R"({"ts":1,"who":"1"})", false},
        {R"({"ts":1,"kind":"denied"})", false},
        {R"({"ts":1,"kind":"denied","who":1})", false},
        {R"({"ts":1,"kind":"denied","who":"1","detail":null})", false},
        {R"({"ts":1,"kind":"denied","who":"1","ts":1})", false},
        {R"({"ts":1,"kind":"denied","who":"1","detail":"","detail":""})", false},
        {R"({"ts":1,"kind":"denied","who":"1"},)", false},
        {R"({"ts":1,"kind":"denied","who":"1"} // x)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::host_ui::parse_audit_entry(c.line).has_value(), c.ok) << c.line;
    auto no_detail = app::host_ui::parse_audit_entry(R"({"ts":7,"kind":"allowed","who":"123456789"})");
    ASSERT_TRUE(no_detail);
    EXPECT_EQ(*no_detail, (AuditEntry{7, AuditKind::Allowed, "123456789", ""}));
}

class AuditLog : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file() const { return app::host_ui::audit_log_path(dir.path()); }
    // The caller picks the time of the load, since pruning measures age against this clock.
    std::vector<AuditEntry> load(std::int64_t now = kNow) {
        auto clock = clock_at(now);
        return app::host_ui::load_audit_log(dir.path(), clock);
    }
};

// The file gets the newer entry last while the list gets it first, so a load must turn the file's
// order round to equal the list.
TEST_F(AuditLog, AppendWritesOneLineAndPutsTheEntryFirst) {
    std::vector<AuditEntry> list;
    auto clock = clock_at(kNow);
    app::host_ui::append_audit_entry(list, AuditKind::Request, "123456789", "Ayşe", dir.path(), clock);
    clock.advance(std::chrono::seconds(5));
    app::host_ui::append_audit_entry(list, AuditKind::Denied, "123456789", "yanıt verilmedi", dir.path(), clock);
    EXPECT_EQ(read_text(file()),
              std::string(R"({"ts":1772712000,"kind":"request","who":"123456789","detail":"Ayşe"})") + "\n" +
                  R"({"ts":1772712005,"kind":"denied","who":"123456789","detail":"yanıt verilmedi"})" + "\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (AuditEntry{kNow + 5, AuditKind::Denied, "123456789", "yanıt verilmedi"}));
    EXPECT_EQ(load(kNow + 5), list);
}

// A failed write does not lose the entry for the running program: the list takes it whether or not
// the file could be opened.
TEST_F(AuditLog, TheListChangesWhenTheFileCannotBeOpened) {
    std::vector<AuditEntry> list;
    auto clock = clock_at(kNow);
    const auto missing = dir / "no" / "such" / "folder";
    app::host_ui::append_audit_entry(list, AuditKind::FileReceived, "", "a.txt", missing, clock);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].who, "");
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));  // the folder is not created here
}

TEST_F(AuditLog, TheListStaysAtFiveHundred) {
    std::vector<AuditEntry> list;
    auto clock = clock_at(kNow);
    // Entries 0 to 502 are three too many, so 0, 1 and 2 fall off the back and "3" is the oldest
    // left.
    for (int i = 0; i < 503; ++i) {
        app::host_ui::append_audit_entry(list, AuditKind::Allowed, std::to_string(i), "", dir.path(), clock);
    }
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front().who, "502");
    EXPECT_EQ(list.back().who, "3");
    // Trimming a list below the limit must neither shrink it nor pad it.
    std::vector<AuditEntry> small(3);
    app::host_ui::trim_audit_log(small);
    EXPECT_EQ(small.size(), 3u);
}

TEST_F(AuditLog, SixHundredYoungEntriesLoadAsTheNewestFiveHundredAndTheFileKeepsAll) {
    std::string text;
    // The times run from kNow - 600 to kNow - 1, so none is old enough to prune. The limit of 500
    // cuts entries 0 to 99 from the list only; the file must keep its 600 lines.
    for (int i = 0; i < 600; ++i) text += line(kNow - 600 + i, "allowed", std::to_string(i)) + "\n";
    write_text(file(), text);
    const auto list = load();
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front().who, "599");
    EXPECT_EQ(list.back().who, "100");
    EXPECT_EQ(read_text(file()), text);
}

// A line with an unknown kind is left out of the list but stays in the file. Pruning may drop only
// what it could read and found too old.
TEST_F(AuditLog, PruningKeepsUnreadableLinesAndDropsOnlyOldEntries) {
    const std::string old = line(kNow - kAuditKeep - 1 - 86'399);  // 731 days old
    const std::string later = R"({"ts":1772711000,"kind":"later_kind","who":"123456789","detail":"x"})";
    const std::string fresh = line(kNow - 10, "ended", "987654321");
    write_text(file(), old + "\n" + later + "\n" + fresh + "\n");
    const auto list = load();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].who, "987654321");
    EXPECT_EQ(read_text(file()), later + "\n" + fresh + "\n");
}

TEST_F(AuditLog, PruningKeepsLinesByteForByte) {
    // The age limit is inclusive: exactly kAuditKeep seconds is kept, and the line one second
    // older, written after it below, is dropped.
    const std::string boundary = line(kNow - kAuditKeep);  // exactly 730 days: kept
    const std::string future = line(kNow + 1'000'000, "request");
    const std::string spaced = R"(  { "ts" : 1772711000 , "kind":"allowed","who":"1","extra":true }  )";
    const std::string torn = R"({"ts":1772711001,"kind":"al)";
    // The old line forces a rewrite, which shows what a rewrite changes: the blank line goes and
    // the torn last line gains a newline. The carriage return, the odd spacing and the extra key
    // stay as they were.
    write_text(file(), boundary + "\r\n" + line(kNow - kAuditKeep - 1) + "\n\n" + spaced + "\n" + future + "\n" + torn);
    const auto list = load();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ts, kNow + 1'000'000);
    EXPECT_EQ(list[2].ts, kNow - kAuditKeep);
    EXPECT_EQ(read_text(file()), boundary + "\r\n" + spaced + "\n" + future + "\n" + torn + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the rewritten log is the owner's only";
}

// Without an old entry there is no rewrite at all, so even the blank line and the missing last
// newline stay. The modification time is compared too, because equal text alone would not rule out
// a rewrite with the same bytes.
TEST_F(AuditLog, NothingDroppedLeavesTheFileUntouched) {
    const std::string text = line(kNow) + "\r\n\nbroken\n" + line(kNow - 1);
    write_text(file(), text);
    const auto mtime = std::filesystem::last_write_time(file());
    EXPECT_EQ(load().size(), 2u);
    EXPECT_EQ(read_text(file()), text);
    EXPECT_EQ(std::filesystem::last_write_time(file()), mtime);
}

TEST_F(AuditLog, AFileThatIsNotUtf8LoadsEmptyAndTheNextEntryIsAppendedToIt) {
    // The first line is old enough to prune, but the bytes FE and FF never occur in UTF-8. One
    // such line makes the whole load give up, before any pruning, so the file keeps everything.
    const std::string text = line(kNow - kAuditKeep - 5) + "\n\xFE\xFF\n";
    write_text(file(), text);
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(read_text(file()), text);
    std::vector<AuditEntry> list;
    auto clock = clock_at(kNow);
    app::host_ui::append_audit_entry(list, AuditKind::Allowed, "123456789", "", dir.path(), clock);
    EXPECT_EQ(read_text(file()), text + line(kNow) + "\n");
}

TEST_F(AuditLog, MissingFileGivesAnEmptyListAndNoFile) {
    EXPECT_TRUE(load().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// Leaves out the folder and the clock, so the defaults are used; the variable points the default
// folder into the temporary one. The log must land there and read back equal, times included.
TEST_F(AuditLog, DefaultFolderIsTheConfigurationFolder) {
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", (dir / "cfg").string());
    EXPECT_EQ(app::host_ui::audit_log_path(), dir / "cfg" / "audit.jsonl");
    std::vector<AuditEntry> list;
    app::host_ui::append_audit_entry(list, AuditKind::Allowed, "123456789", "");
    EXPECT_EQ(app::host_ui::load_audit_log(), list);
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never reaches an
// end. The load therefore runs under a time limit, and a code of 1000 or more means it did not
// end.
TEST_F(AuditLog, AFifoADeviceOrAHugeFileLoadsEmptyAtOnceAndIsLeftAlone) {
    for (const std::string kind : {"fifo", "device", "huge"}) {
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
        } else if (kind == "device") {
            std::filesystem::create_symlink("/dev/zero", file());
        } else {
            // The file starts with a good entry, so an empty result cannot come from a file with
            // nothing to read. The size is 2^34 bytes, which would overflow a plain int.
            write_text(file(), line(kNow) + "\n");
            std::filesystem::resize_file(file(), std::uintmax_t{16} << 30);  // sparse
        }
        const int code = testsupport::run_bounded([&] { return load().empty() ? 0 : 1; });
        EXPECT_EQ(code, 0) << kind << (code >= 1000 ? ": the load did not end" : "");
        // symlink_status looks at the link itself, so the device case checks that the link is
        // still there and not its target.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file()))) << kind;
        // Frees the path for the next kind. For the device this removes the link, not /dev/zero.
        std::filesystem::remove(file());
    }
}

// What the child of the full-disk test found: "ok", "skip: …" or the first fault.
std::string fill_a_small_disk(const std::filesystem::path& disk) {
    // The mount namespace belongs to the child, so the small disk is not seen by the rest of the
    // system and goes when the child ends.
    if (::unshare(CLONE_NEWNS) != 0) return fmt::format("skip: no mount namespace of our own: {}", std::strerror(errno));
    // A new namespace can still share mount events with its parent. Without this step the tmpfs
    // could show up outside.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fmt::format("skip: mounts cannot be made private: {}", std::strerror(errno));
    }
    // Two pages: one for a filler freed later, one for the log.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8k,mode=0700") != 0) {
        return fmt::format("skip: no tmpfs can be mounted: {}", std::strerror(errno));
    }
    write_text(disk / "filler", std::string(4096, 'f'));
    auto clock = clock_at(kNow);
    std::vector<AuditEntry> list;
    const std::string detail(90, 'd');
    // Each line is 161 bytes with its newline, so 80 of them need 12,880 bytes. One page of 4096
    // holds 25 whole lines (4025 bytes), and the 26th finds room for only 71.
    for (int i = 0; i < 80; ++i) {
        app::host_ui::append_audit_entry(list, AuditKind::FileReceived, "123456789", detail, disk, clock);
    }
    const std::string full = read_text(app::host_ui::audit_log_path(disk));
    // Guards the check below as well: back() needs a text that is not empty.
    if (full.size() < 2048) return fmt::format("the log holds only {} bytes", full.size());
    if (full.back() != '\n') return "a cut line is left at the end of the log";
    // Gives back one page. If a cut line had stayed, the next entry would be joined to it and both
    // would be unreadable.
    std::filesystem::remove(disk / "filler");
    app::host_ui::append_audit_entry(list, AuditKind::Ended, "123456789", "son", disk, clock);
    const auto loaded = app::host_ui::load_audit_log(disk, clock);
    if (loaded.empty() || loaded.front().detail != "son") return "the entry written once there was room again is lost";
    const auto text = read_text(app::host_ui::audit_log_path(disk));
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // At most 81 entries were appended, well below the limit of 500, so each line in the file must
    // give one entry. A joined or broken line would make the counts differ.
    if (loaded.size() != lines) return fmt::format("{} lines but {} entries", lines, loaded.size());
    return "ok";
}

TEST_F(AuditLog, AFullDiskLeavesWholeLinesAndTheNextEntryAfterRoomIsKept) {
    const auto disk = dir / "disk";
    std::filesystem::create_directory(disk);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Only the child changes its mounts; the pipe brings its finding back. The child leaves
    // through _exit, so it does not run the parent's test cleanup, such as removing the temporary
    // folder.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(20);
        const std::string found = fill_a_small_disk(disk);
        (void)!::write(out[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string found;
    char buf[256];
    // Reads until every write end is closed, which is why the parent closes its own first.
    // Otherwise this loop would never see the end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) found.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // If the alarm of 20 seconds stops a stuck child, it ends by a signal and fails here.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (found.starts_with("skip: ")) GTEST_SKIP() << "a small tmpfs needs root: " << found.substr(6);
    EXPECT_EQ(found, "ok");
}

}  // namespace
