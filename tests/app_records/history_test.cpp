/*
 * Checks the history store at three levels: one record as a JSON line, the whole file as text, and
 * the load and write calls on a real folder, also through a writer thread. Lists are held newest
 * first, while the file is written oldest first. The fixture gives each test a fresh temporary
 * folder and a load helper on a fixed clock, so age limits and moved-aside names are predictable.
 * A load can change the disk: it rewrites the file after dropping old records, moves an unreadable
 * one aside, or, if that move fails, blocks later writes until a good load.
 */
#include <sys/stat.h>
#include <csignal>
#include <limits>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "app/records/history.hpp"
#include "app/records/records_io.hpp"
#include "base/clock.hpp"
#include "tests/app_records/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace {

using app::Record;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

constexpr std::int64_t kKeep = app::kHistoryKeepSeconds;

// Fields not set here keep the defaults of Record. The start drives both order and ageing; the
// note makes a record recognisable, or large when a test needs many bytes.
Record rec(std::string id, std::int64_t start, std::string device, std::string note = "") {
    Record r;
    r.id = std::move(id);
    r.start = start;
    r.secs = 61;
    r.device = std::move(device);
    r.note = std::move(note);
    return r;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    // directory_iterator gives entries in no fixed order, so the names are sorted below before a
    // test compares them with a literal list.
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HistoryRecord, LineHasTheKeysInOrder) {
    // The quote, the backslash and the line feed have to come out escaped, since a raw line feed
    // would split one record over two lines. The letter Ş stays as plain UTF-8.
    Record r{"1772712000-500", true, -5, 3725, "123456789", "Muhasebe \"PC\"", "Şirket\\A", "not\nbir"};
    EXPECT_EQ(app::history_record_to_json(r),
              R"({"id":"1772712000-500","synced":true,"start":-5,"secs":3725,"device":"123456789",)"
              R"("alias":"Muhasebe \"PC\"","customer":"Şirket\\A","note":"not\nbir"})");
    auto back = app::parse_history_record(app::history_record_to_json(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

TEST(HistoryRecord, TheFileTextIsTheLinesOfTheRecordsOldestFirst) {
    // The starts rise from the minimum over 0 to the maximum, unlike in a loaded list. The
    // expected text therefore shows that history_file_text only walks the list backwards and does
    // not sort by start: the record with the maximum comes out first.
    const std::vector<Record> list = {
        Record{"", false, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), "", "", "", ""},
        Record{"i\"d\\", true, 0, 0, "123456789", "a\x01\x1f\t\b\f\r\n", "Çağrı 𝄞", "bad \xFF\xC0 utf-8"},
        Record{"x", false, std::numeric_limits<std::int64_t>::max(), 1, "d", "", "", std::string(5000, 'n')},
    };
    std::string expected;
    for (auto it = list.rbegin(); it != list.rend(); ++it) expected += app::history_record_to_json(*it) + "\n";
    EXPECT_EQ(app::history_file_text(list), expected);
    EXPECT_EQ(app::history_file_text({}), "");
}

TEST(HistoryRecord, ReadingRules) {
    struct Case {
        const char* line;
        bool ok;
    };
    // start, secs and device are required and the other keys optional. Unknown keys pass even when
    // repeated, but a repeated known key fails. Numbers must be written as integers, so 1.0 is
    // refused, and must fit: start is signed 64-bit, so 9223372036854775808 is one too many, while
    // secs is unsigned and takes 18446744073709551615. Only blanks may surround the object.
    const Case cases[] = {
        {R"({"start":1,"secs":2,"device":"123456789"})", true},
        {R"(  {"device":"1","secs":0,"start":-9223372036854775808,"extra":[1,{"a":2}],"extra":3}  )", true},
        {R"({"id":"x","synced":false,"start":1,"secs":18446744073709551615,"device":"d","alias":"","customer":"","note":""})", true},
        {"", false},
        {"   ", false},
        {R"({"secs":2,"device":"d"})", false},
        {R"({"start":1,"device":"d"})", false},
        {R"({"start":1,"secs":2})", false},
        {R"({"start":1.0,"secs":2,"device":"d"})", false},
        {R"({"start":1,"secs":-1,"device":"d"})", false},
        {R"({"start":1,"secs":2.5,"device":"d"})", false},
        {R"({"start":"1","secs":2,"device":"d"})", false},
        {R"({"start":9223372036854775808,"secs":2,"device":"d"})", false},
        {R"({"start":1,"secs":2,"device":5})", false},
        {R"({"start":1,"secs":2,"device":"d","synced":"true"})", false},
        {R"({"start":1,"secs":2,"device":"d","note":null})", false},
        {R"({"start":1,"secs":2,"device":"d","start":1})", false},
        {R"({"start":1,"secs":2,"device":"d","note":"a","note":"a"})", false},
        {R"({"start":1,"secs":2,"device":"d"} x)", false},
        {R"({"start":1,"secs":2,"device":"d"}{})", false},
        {R"([1,2])", false},
        {R"({"start":1,"secs":2,"device":"d")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_history_record(c.line).has_value(), c.ok) << c.line;
}

class History : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file() const { return app::history_path(dir.path()); }
    // The given time decides which records are too old and also ends the name of a file that is
    // moved aside, so a test that changes it changes both.
    std::vector<Record> load(std::int64_t now = kNow) {
        auto clock = clock_at(now);
        return app::load_history(dir.path(), clock);
    }
};

TEST_F(History, MissingFileGivesAnEmptyListAndNoFile) {
    EXPECT_TRUE(load().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(History, WriteThenLoadGivesTheSameListWhateverTheLineOrder) {
    const std::vector<Record> list = {rec("c", kNow - 10, "333333333", "son"), rec("b", kNow - 20, "222222222"),
                                      rec("a", kNow - 30, "111111111", "ilk")};
    ASSERT_TRUE(app::write_history(list, dir.path()));
    // Oldest first in the file.
    EXPECT_EQ(read_text(file()), app::history_record_to_json(list[2]) + "\n" + app::history_record_to_json(list[1]) +
                                     "\n" + app::history_record_to_json(list[0]) + "\n");
    EXPECT_EQ(load(), list);

    // Shuffled lines, CRLF endings, blank and broken lines in between, no final line feed.
    write_text(file(), app::history_record_to_json(list[1]) + "\r\n\r\n" + app::history_record_to_json(list[0]) +
                           "\r\nnot json\n" + app::history_record_to_json(list[2]));
    const std::string before = read_text(file());
    EXPECT_EQ(load(), list);
    EXPECT_EQ(read_text(file()), before);  // nothing dropped: not touched
}

TEST_F(History, EqualStartsKeepFileOrderAndMissingIdsAreFilled) {
    write_text(file(), R"({"start":100,"secs":1,"device":"111111111"})"
                       "\n"
                       R"({"id":"z","start":200,"secs":1,"device":"222222222"})"
                       "\n"
                       R"({"start":100,"secs":2,"device":"333333333","note":"x"})"
                       "\n");
    // With now at 100, the record at 200 lies in the future and is still kept. A missing id is
    // built from start and device, as in L100-111111111, so the same line gets the same id at each
    // load.
    const auto list = load(100);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "z");
    EXPECT_EQ(list[1].id, "L100-111111111");
    EXPECT_EQ(list[1].note, "");
    EXPECT_EQ(list[1].synced, false);
    EXPECT_EQ(list[2].id, "L100-333333333");
    EXPECT_EQ(list[2].note, "x");
}

TEST_F(History, AnOldestFirstFileKeepsFileOrderForEqualStarts) {
    std::string text;
    // Simply reversing this file would give 5, 4, 3, 2, 1, 0. The load sorts by falling start but
    // leaves equal starts in file order: 200 gives 3, 4, 5, then 150 gives 2, then 100 gives 0, 1.
    const std::int64_t starts[] = {100, 100, 150, 200, 200, 200};
    for (int i = 0; i < 6; ++i) text += app::history_record_to_json(rec(std::to_string(i), starts[i], "111111111")) + "\n";
    write_text(file(), text);
    std::vector<std::string> ids;
    for (const auto& r : load(200)) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "5", "2", "0", "1"}));
}

TEST_F(History, OldRecordsAreDroppedAndTheFileKeepsTheRestInOrder) {
    // The age limit is inclusive: a record exactly kKeep seconds old stays, and one a second older
    // goes.
    const std::string kept1 = R"({"start":)" + std::to_string(kNow - kKeep) + R"(,"secs":5,"device":"111111111"})";
    const std::string dropped = R"({"id":"old","start":)" + std::to_string(kNow - kKeep - 1) + R"(,"secs":5,"device":"222222222"})";
    const std::string kept2 = R"({"id":"b","start":)" + std::to_string(kNow - 100) + R"(,"secs":5,"device":"333333333"})";
    const std::string future = R"({"id":"f","start":)" + std::to_string(kNow + 1'000'000) + R"(,"secs":5,"device":"444444444"})";
    // The order is deliberately not by time, so that the rewrite can be told apart from a sorted
    // one: it takes out the dropped line and leaves the others where they were.
    write_text(file(), kept2 + "\n" + dropped + "\n" + future + "\n" + kept1 + "\n");

    const auto list = load();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "f");
    EXPECT_EQ(list[1].id, "b");
    EXPECT_EQ(list[2].id, "L" + std::to_string(kNow - kKeep) + "-111111111");

    // The rewrite keeps the former order and writes records without id as they were read.
    Record r1 = *app::parse_history_record(kept1);
    EXPECT_EQ(read_text(file()), app::history_record_to_json(*app::parse_history_record(kept2)) + "\n" +
                                     app::history_record_to_json(*app::parse_history_record(future)) + "\n" +
                                     app::history_record_to_json(r1) + "\n");
    // The rewritten line still has an empty id, so the second load has to derive the same one
    // again for the lists to match.
    EXPECT_EQ(load(), list);

    // The filled-in ids reach the file with the next rewrite.
    ASSERT_TRUE(app::write_history(list, dir.path()));
    EXPECT_NE(read_text(file()).find(R"("id":"L)" + std::to_string(kNow - kKeep) + R"(-111111111")"), std::string::npos);
    EXPECT_EQ(load(), list);
}

TEST_F(History, ABadByteGivesAnEmptyListAndTheOldBytesAreKeptAside) {
    // The stray byte sits inside a JSON string of the second line, yet the whole file is refused:
    // the good record on the first line is not returned either.
    const std::string old = R"({"id":"a","start":1772712000,"secs":1,"device":"111111111"})" "\n"
                            "{\"id\":\"b\xFF\",\"start\":1772712000,\"secs\":1,\"device\":\"111111111\"}\n";
    write_text(file(), old);
    EXPECT_TRUE(load().empty());
    const auto aside = dir / ("history.jsonl.unreadable-" + std::to_string(kNow));
    EXPECT_EQ(read_text(aside), old);
    EXPECT_FALSE(std::filesystem::exists(file()));

    const std::vector<Record> next = {rec("new", kNow, "999999999")};
    // Because the move succeeded, the history name is free and writing is not blocked. The new
    // file starts afresh and the one set aside stays as it was.
    ASSERT_TRUE(app::write_history(next, dir.path()));
    EXPECT_EQ(read_text(file()), app::history_record_to_json(next[0]) + "\n");
    EXPECT_EQ(read_text(aside), old);
}

TEST_F(History, OverlongSurrogateAndCutFormsAreNotUtf8) {
    // In order: two overlong forms of the slash, an encoded surrogate (U+D800), a code point above
    // U+10FFFF, and a three-byte sequence cut short by the line feed.
    const std::string bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
    // Each round loads one second later, so each refused file gets a name of its own. With one
    // fixed time the second move would find its name taken.
    for (std::int64_t i = 0; i < 5; ++i) {
        write_text(file(), R"({"start":1,"secs":1,"device":"1"})" "\n" + bad[i] + "\n");
        EXPECT_TRUE(load(kNow + i).empty()) << i;
        EXPECT_FALSE(std::filesystem::exists(file())) << i;
    }
    // The history file itself is gone after each round, so these five are the ones moved aside.
    EXPECT_EQ(files_in(dir.path()).size(), 5u);
    // Valid multi-byte text loads.
    write_text(file(), R"({"start":1772712000,"secs":1,"device":"1","note":"çğışöü €𝄞"})" "\n");
    ASSERT_EQ(load().size(), 1u);
}

TEST_F(History, WhenTheFileCannotBeMovedAsideThisRunWritesNoHistory) {
    const std::string old = "\xFF garbage\n";
    write_text(file(), old);
    // The name it would move to is taken (by a folder that is not empty): the move must not replace it.
    const auto aside = dir / ("history.jsonl.unreadable-" + std::to_string(kNow));
    std::filesystem::create_directory(aside);
    write_text(aside / "keep", "k");

    EXPECT_TRUE(load().empty());
    // The failed load leaves a block behind that write_history obeys. Without it, this write would
    // replace the bytes that could not be saved elsewhere.
    EXPECT_FALSE(app::write_history(std::vector<Record>{rec("x", kNow, "111111111")}, dir.path()));
    EXPECT_EQ(read_text(file()), old);
    EXPECT_EQ(read_text(aside / "keep"), "k");

    // A later load that finds a good file lifts the block.
    write_text(file(), "");
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(app::write_history(std::vector<Record>{rec("x", kNow, "111111111")}, dir.path()));
}

TEST_F(History, AFolderInPlaceOfTheFileIsMovedAside) {
    std::filesystem::create_directory(file());
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / ("history.jsonl.unreadable-" + std::to_string(kNow))));
    EXPECT_TRUE(app::write_history(std::vector<Record>{rec("x", kNow, "111111111")}, dir.path()));
}

// A write that fails midway (file size limit; SIGXFSZ ignored so write() reports EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The signal is ignored before the limit drops, because its default action would end the
        // test process. The limit covers the whole process, so an instance should live only around
        // the write under test.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit l = old_;
        // Lowering the soft limit alone leaves rlim_max as it was, so the destructor can raise it
        // again without privileges.
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so no write can meet the low limit with the old handler in
        // place.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(History, AWriteFailingMidwayLeavesTheOldFileByteForByte) {
    std::vector<Record> list = {rec("a", kNow - 5, "111111111", "eski")};
    ASSERT_TRUE(app::write_history(list, dir.path()));
    const std::string before = read_text(file());

    std::vector<Record> bigger = list;
    // 200 notes of 100 bytes make at least 20,000 bytes of text, far beyond the 4096 allowed
    // below, so the write is sure to break off partway.
    for (int i = 0; i < 200; ++i) bigger.insert(bigger.begin(), rec("n" + std::to_string(i), kNow, "222222222", std::string(100, 'x')));
    const std::vector<Record> copy = bigger;
    {
        FileSizeLimit limit(4096);
        EXPECT_FALSE(app::write_history(bigger, dir.path()));
    }
    EXPECT_EQ(read_text(file()), before);
    EXPECT_EQ(bigger, copy);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::filesystem::path>{"history.jsonl"});  // no temporary left
    EXPECT_EQ(load(), list);
}

TEST_F(History, TheWriterThreadWritesTheNewestText) {
    std::vector<Record> list;
    {
        app::HistoryWriter writer(dir.path());
        for (int i = 0; i < 50; ++i) {
            // Starts run from kNow - 50 to kNow - 1 and each new record goes to the front, which
            // keeps the list newest first as the file text expects.
            list.insert(list.begin(), rec(std::to_string(i), kNow - 50 + i, "111111111"));
            writer.write(list);
        }
        // Only the newest list has to be on disk once flush returns true; earlier ones may have
        // been passed over.
        ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
        EXPECT_TRUE(writer.last_status());
        EXPECT_EQ(read_text(file()), app::history_file_text(list));
        // The one handed over last before the end is on disk after it.
        list.insert(list.begin(), rec("last", kNow, "222222222"));
        // No flush follows: leaving the scope has to finish this pending write before the file is
        // read.
        writer.write(list);
    }
    EXPECT_EQ(read_text(file()), app::history_file_text(list));
    EXPECT_EQ(load(), list);
}

TEST_F(History, TheWriterThreadReportsAFailureAndKeepsTheBlock) {
    {
        app::HistoryWriter writer(dir / "missing-folder");
        writer.write(std::vector<Record>{rec("a", kNow, "111111111")});
        // flush returns true even though the write failed. It tells that the work is done, while
        // last_status tells whether it succeeded.
        ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
        EXPECT_FALSE(writer.last_status());
    }
    write_text(file(), "\xFF");
    // A folder with something in it takes the name the load would move to, so the load sets the
    // block. The writer made afterwards must obey it too.
    std::filesystem::create_directory(dir / ("history.jsonl.unreadable-" + std::to_string(kNow)));
    write_text(dir / ("history.jsonl.unreadable-" + std::to_string(kNow)) / "x", "");
    EXPECT_TRUE(load().empty());
    app::HistoryWriter writer(dir.path());
    writer.write(std::vector<Record>{rec("a", kNow, "111111111")});
    ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
    EXPECT_FALSE(writer.last_status());
    EXPECT_EQ(read_text(file()), "\xFF");
}

TEST_F(History, DefaultFolderIsTheConfigurationFolder) {
    testsupport::ScopedEnv env;
    // The test does not create the cfg folder, yet the write has to succeed, whereas the writer
    // given an explicit missing folder fails.
    env.set("TAVRUNE_CONFIG_DIR", (dir / "cfg").string());
    EXPECT_EQ(app::history_path(), dir / "cfg" / "history.jsonl");
    ASSERT_TRUE(app::write_history(std::vector<Record>{rec("a", kNow, "111111111")}));
    EXPECT_EQ(app::load_history().size(), 1u);
}

// What can take the file's place: made at `path`; "huge" is sparse, 16 GiB that are never stored.
void make_special(const std::string& kind, const std::filesystem::path& path) {
    // Opening a fifo for reading normally waits for a writer, and /dev/zero never ends, so a plain
    // read would hang on either. The huge file begins with a valid record, so stopping early and
    // returning that record would be wrong too.
    if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "device") {
        std::filesystem::create_symlink("/dev/zero", path);
    } else {
        write_text(path, R"({"id":"a","start":1772712000,"secs":1,"device":"111111111"})" "\n");
        std::filesystem::resize_file(path, std::uintmax_t{16} << 30);
    }
}

TEST_F(History, AFifoADeviceOrAHugeFileLoadsEmptyAtOnceAndIsMovedAside) {
    for (const std::string kind : {"fifo", "device", "huge"}) {
        make_special(kind, file());
        // The load runs under a time bound, and its outcome comes back as a code: 1 for records
        // returned, 2 for a file still in place, 0 for success. Codes from 1000 up mean it did not
        // end. symlink_status looks at the link itself, not at the device behind it.
        const int code = testsupport::run_bounded([&] {
            if (!load().empty()) return 1;
            return std::filesystem::exists(std::filesystem::symlink_status(file())) ? 2 : 0;
        });
        EXPECT_EQ(code, 0) << kind << (code >= 1000 ? ": the load did not end" : "");
        const auto aside = dir / ("history.jsonl.unreadable-" + std::to_string(kNow));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside))) << kind;
        // The time is fixed, so the next kind needs this same name free again.
        std::filesystem::remove(aside);
        std::filesystem::remove(file());
    }
}

TEST_F(History, AFileOnePastTheCapIsUnreadable) {
    const std::string line = R"({"id":"a","start":1772712000,"secs":1,"device":"111111111"})" "\n";
    // Blanks pad the file to exactly kRecordsFileLimit bytes, which still loads. One blank more
    // below makes it unreadable as a whole, although its record is unchanged.
    write_text(file(), line + std::string(app::records_io::kRecordsFileLimit - line.size(), ' '));
    EXPECT_EQ(load().size(), 1u);
    write_text(file(), line + std::string(app::records_io::kRecordsFileLimit + 1 - line.size(), ' '));
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(std::filesystem::exists(dir / ("history.jsonl.unreadable-" + std::to_string(kNow))));
}

}  // namespace
