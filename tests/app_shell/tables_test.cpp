// Plain rules of start-up and of the screens' helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <optional>
#include <string>
#include <vector>

#include "app/account/address_search.hpp"
#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/instance.hpp"
#include "app/keys/translate.hpp"
#include "app/sessions/session_files.hpp"
#include "app/startup.hpp"
#include "platform/file_picker.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace app;

// The code is looked for at the end of the stem, after outer spaces and a copy number such as
// "(2)" or "()" are dropped. Exactly eight upper-case code symbols must remain there, either as
// the whole stem or after a space, hyphen or underscore. So "destek-K7M2QX9PP" fails with nine
// symbols, and "destek(K7M2QX9P)" fails because its brackets hold no copy number.
TEST(ExeTeamCode, Stems) {
    struct Case {
        const char* stem;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases = {
        {"Tavrune-Destek-K7M2QX9P", "K7M2QX9P"},
        {"tavrune destek K7M2QX9P (2)", "K7M2QX9P"},
        {"destek(K7M2QX9P)", std::nullopt},
        {"destek-k7m2qx9p", std::nullopt},
        {"Tavrune Destek (3)", std::nullopt},
        {"  quick_K7M2QX9P  ", "K7M2QX9P"},
        {"destek-K7M2QX9P()", "K7M2QX9P"},
        {"destek-K7M2QX9P (2a)", std::nullopt},  // not a copy number: the text stays
        {"destek-K7M2QX9I", std::nullopt},       // I is not a code symbol
        {"destek-K7M2QX90", std::nullopt},       // nor is 0
        {"destek-K7M2QX9PP", std::nullopt},
        {"K7M2QX9P", "K7M2QX9P"},
        {"destek-", std::nullopt},
        {"", std::nullopt},
        {"destek K7M2QX9P(12)", "K7M2QX9P"},
    };
    for (const auto& c : cases) EXPECT_EQ(exe_team_code(c.stem), c.code) << c.stem;
}

// The expected ports are literals, so any change to how a key becomes a port fails here. All three
// lie in the dynamic range, 49152 to 65535.
TEST(InstancePort, Keys) {
    EXPECT_EQ(instance_port("0|"), 59465);
    EXPECT_EQ(instance_port("1|"), 51360);
    EXPECT_EQ(instance_port("0|/tmp/cfg"), 56294);
    EXPECT_EQ(instance_key(0, std::nullopt), "0|");
    EXPECT_EQ(instance_key(7, std::string("/tmp/cfg")), "7|/tmp/cfg");
    // An empty directory gives the same key as an unset one, so both lead to the same port.
    EXPECT_EQ(instance_key(7, std::string("")), "7|");
    EXPECT_EQ(instance_key(7, std::string("/tmp/\xff")), "7|");  // not valid text: counts as unset
}

// Only the config directory differs between the two keys. There are far fewer ports than possible
// keys, so this holds for this pair and is no promise for every pair.
TEST(InstancePort, NormalAndCustomerCopiesDiffer) {
    EXPECT_NE(instance_port(instance_key(0, std::nullopt)), instance_port(instance_key(0, "/home/u/.config/TavruneDestek")));
}

// Either the file name or an argument can select quick support. The name is matched without regard
// to case and needs no team code: "Tavrune Destek (3)" is enough, though exe_team_code finds
// nothing in it. The argument must be exactly "--quick", so another case or an added value leaves
// the mode Normal.
TEST(StartupMode, NamesAndArguments) {
    struct Case {
        const char* stem;
        std::vector<std::string> args;
        Mode mode;
    };
    const std::vector<Case> cases = {
        {"tavrune-remote", {"tavrune-remote"}, Mode::Normal},
        {"Tavrune-Destek-K7M2QX9P", {"x"}, Mode::QuickSupport},
        {"TavruneQUICKSupport", {"x"}, Mode::QuickSupport},
        {"tavrune-remote", {"x", "--quick"}, Mode::QuickSupport},
        {"tavrune-remote", {"x", "--Quick"}, Mode::Normal},
        {"tavrune-remote", {"x", "--quick=1"}, Mode::Normal},
        {"Tavrune Destek (3)", {"x"}, Mode::QuickSupport},
    };
    for (const auto& c : cases) EXPECT_EQ(name_mode(c.stem, c.args), c.mode) << c.stem;
    EXPECT_TRUE(service_mode({"p", "--service"}).on);
    EXPECT_FALSE(service_mode({"p", "--services"}).on);
    EXPECT_TRUE(service_mode({"--service"}).on);  // the program path is scanned too
}

TEST(WindowSpec, Modes) {
    // The parentheses around WindowSpec{...} are needed: the preprocessor does not treat braces as
    // grouping, and would split the macro's arguments at the commas.
    EXPECT_EQ(window_spec(std::nullopt), (WindowSpec{"Tavrune Remote", 1280, 760, 1060, 640}));
    brand::Brand b;
    // A brand without a name still selects the small window. Its name only adds a prefix to the
    // title, and the four numbers stay the same.
    EXPECT_EQ(window_spec(b), (WindowSpec{"Tavrune Destek", 440, 640, 400, 560}));
    b.name = "Çözüm Ltd";
    EXPECT_EQ(window_spec(b), (WindowSpec{"Çözüm Ltd - Tavrune Destek", 440, 640, 400, 560}));
}

TEST(StartupText, ScalarCountAndTrim) {
    // Eight letters of two bytes each: the count is 8, not 16. Text that is not valid UTF-8 has no
    // count at all, which is kept apart from the 0 of an empty string.
    EXPECT_EQ(utf8_scalar_count("çğıöşüÇĞ"), 8u);
    EXPECT_EQ(utf8_scalar_count(""), 0u);
    EXPECT_EQ(utf8_scalar_count("\xc3"), std::nullopt);
    EXPECT_EQ(utf8_scalar_count("\xed\xa0\x80"), std::nullopt);  // a surrogate
    EXPECT_EQ(utf8_scalar_count("\xc0\xaf"), std::nullopt);      // overlong
    // The bytes c2 a0 are a no-break space, so trimming covers Unicode white space as well as
    // ASCII. The space inside "pw 1" stays.
    EXPECT_EQ(trim_white_space(" \t pw 1\xc2\xa0"), "pw 1");
    EXPECT_EQ(trim_white_space("\xe3\x80\x80x"), "x");
}

class ServerRule : public ::testing::Test {
protected:
    // Clears both variables and points the machine file into the temporary directory, so that
    // settings of the computer running the tests cannot change the result. The file is only named
    // here, not created; the first expectation relies on its absence.
    void SetUp() override {
        env.unset("TAVRUNE_SERVER").unset("SIGNAL").set("TAVRUNE_MACHINE_FILE", (dir / "machine.json").string());
    }
    // Members are destroyed in reverse order, so env goes first, while the directory its variable
    // points into is still there.
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
};

// Sources are added from the weakest up: built-in default, machine file, config file, SIGNAL,
// TAVRUNE_SERVER. Earlier ones stay in place, so each step depends on those before it and the
// statements cannot be reordered.
TEST_F(ServerRule, SourcesInOrder) {
    const auto cfg = dir / "config.json";
    EXPECT_EQ(server_address_rule(cfg), default_server());
    testsupport::write_text(dir / "machine.json", R"({"server":"wss://machine"})");
    EXPECT_EQ(server_address_rule(cfg), "wss://machine");
    testsupport::write_text(cfg, R"({"server": 5})");
    EXPECT_EQ(server_address_rule(cfg), "wss://machine");  // a number is skipped
    testsupport::write_text(cfg, R"({"server": "wss://cfg"})");
    EXPECT_EQ(server_address_rule(cfg), "wss://cfg");
    // Text after the closing brace spoils the whole file: its server value is not used, although
    // it stands complete before the error.
    testsupport::write_text(cfg, R"({"server": "wss://cfg"} trailing)");
    EXPECT_EQ(server_address_rule(cfg), "wss://machine");
    env.set("SIGNAL", "wss://signal");
    EXPECT_EQ(server_address_rule(cfg), "wss://signal");
    env.set("TAVRUNE_SERVER", "");
    EXPECT_EQ(server_address_rule(cfg), "");  // set but empty still wins
    env.set("TAVRUNE_SERVER", "\xff");
    EXPECT_EQ(server_address_rule(cfg), "wss://signal");  // not text: the next source
}

TEST(AccentOf, BrandColour) {
    struct Case {
        const char* color;
        Rgba8 rgba;
    };
    // A colour needs the leading # and six characters that parse as three hex pairs; otherwise the
    // default 91, 61, 245 is used. "#+1e90f" passes because a pair may start with a plus sign:
    // "+1" is 1, "e9" is 14 * 16 + 9 = 233 and "0f" is 15.
    const std::vector<Case> cases = {
        {"#1e90ff", {30, 144, 255, 255}}, {"1e90ff", {91, 61, 245, 255}}, {"#1e90f", {91, 61, 245, 255}},
        {"#+1e90f", {1, 233, 15, 255}},   {"", {91, 61, 245, 255}},       {"#zzzzzz", {91, 61, 245, 255}},
    };
    for (const auto& c : cases) {
        brand::Brand b;
        b.color = c.color;
        EXPECT_EQ(accent_of(b), c.rgba) << c.color;
    }
}

// Grouping depends on length alone: exactly nine ASCII bytes are split in threes, letters
// included, and anything else comes back unchanged.
TEST(FormatDeviceId, Groups) {
    EXPECT_EQ(format_device_id("123456789"), "123 456 789");
    // Nine characters and two one-byte spaces. A no-break space would look the same on screen but
    // make 13 bytes.
    EXPECT_EQ(format_device_id("123456789").size(), 11u);
    EXPECT_EQ(format_device_id("12345678"), "12345678");
    EXPECT_EQ(format_device_id("1234567890"), "1234567890");
    EXPECT_EQ(format_device_id("abcdefghi"), "abc def ghi");
    EXPECT_EQ(format_device_id("12345678\xc3"), "12345678\xc3");  // 9 bytes, not ASCII
}

TEST(AddressBookName, EntriesThenDevices) {
    account_ui::AccountUi a;
    core::account::Entry self_named;
    self_named.device_id = "111222333";
    self_named.alias = "111222333";
    core::account::Entry later;
    later.device_id = "111222333";
    later.alias = "Muhasebe";
    // The entry whose alias merely repeats the ID comes first, so the lookup has to pass over it
    // and go on to the next entry with the same ID.
    a.address_book.entries = {self_named, later};
    EXPECT_EQ(address_book_name(a, "111222333"), "Muhasebe");
    a.address_book.entries = {self_named};
    core::account::Device d;
    d.device_id = "111222333";
    d.alias = "Laptop";
    a.devices = {d};
    EXPECT_EQ(address_book_name(a, "111222333"), "Laptop");
    core::account::Entry empty_alias;
    empty_alias.device_id = "111222333";
    // The device "Laptop" is still in the list, so the empty result below also shows that an entry
    // wins over a device.
    a.address_book.entries = {empty_alias};
    EXPECT_EQ(address_book_name(a, "111222333"), "");  // an empty alias differs from the ID
    EXPECT_EQ(address_book_name(a, "999"), std::nullopt);
}

TEST(PointerMove, SamePositionQueuedOnce) {
    keys::InputState s;
    std::vector<core::extras::InputEvent> out;
    queue_pointer_move(s, 10, 20, out);
    queue_pointer_move(s, 10, 20, out);
    queue_pointer_move(s, 11, 20, out);
    // ASSERT, not EXPECT: the test must stop here if the count is wrong, since the next lines
    // index out[0] and out[1].
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], core::extras::InputEvent(core::extras::Move{10, 20}));
    EXPECT_EQ(out[1], core::extras::InputEvent(core::extras::Move{11, 20}));
    keys::InputState fresh;
    std::vector<core::extras::InputEvent> first;
    queue_pointer_move(fresh, 0, 0, first);  // nothing was sent before, so (0, 0) goes too
    EXPECT_EQ(first.size(), 1u);
}

TEST(DroppedPaths, WithoutPathSkipped) {
    const std::vector<std::filesystem::path> drops = {"", "/a", "", "/b", ""};
    // The same iterator goes into each call and is moved past the path returned, skipping empty
    // ones. Once the end is reached, further calls keep giving nullopt.
    auto it = drops.cbegin();
    EXPECT_EQ(next_dropped_path(it, drops.cend()), std::filesystem::path("/a"));
    EXPECT_EQ(next_dropped_path(it, drops.cend()), std::filesystem::path("/b"));
    EXPECT_EQ(next_dropped_path(it, drops.cend()), std::nullopt);
    EXPECT_EQ(next_dropped_path(it, drops.cend()), std::nullopt);
}

TEST(PickFilesThread, ChosenPathsSentInOrder) {
    auto picker = std::make_shared<platform::FakeFilePicker>();
    // One answer is queued for two calls: the first call uses it up, and the second finds none,
    // which stands for a cancelled dialog.
    picker->queue({"/x/a.txt", "/x/b.txt"});
    auto [tx, rx] = core::host::make_host_command_channel();
    pick_files_thread(tx, picker);
    pick_files_thread(tx, picker);  // cancelled: nothing
    std::vector<core::host::HostCommand> got;
    while (auto c = rx.try_recv()) got.push_back(*c);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], core::host::HostCommand(core::host::command::SendFile{"/x/a.txt"}));
    EXPECT_EQ(got[1], core::host::HostCommand(core::host::command::SendFile{"/x/b.txt"}));
    EXPECT_TRUE(picker->last_filters().empty()) << "the host's dialog shows every file, without a filter";
}

TEST(PickFilesThread, SpawnReturnsAtOnceAndThreadSends) {
    auto picker = std::make_shared<platform::FakeFilePicker>();
    picker->queue({"/x/c.txt"});
    auto [tx, rx] = core::host::make_host_command_channel();
    spawn_file_picker(tx, picker);
    std::optional<core::host::HostCommand> got;
    // The sending thread may not have run yet, so the channel is polled for up to 200 * 10 ms = 2
    // s, ending as soon as a command arrives.
    for (int i = 0; i < 200 && !got; ++i) {
        got = rx.try_recv();
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, core::host::HostCommand(core::host::command::SendFile{"/x/c.txt"}));
}

TEST(AddressSearch, EntryMatches) {
    EXPECT_EQ(search_query("  İstanbul 12 "), (SearchQuery{"istanbul 12", "12"}));
    EXPECT_EQ(search_query("ISPARTA").query, "isparta");
    struct Case {
        const char* search;
        const char* name;
        const char* id;
        bool match;
    };
    const std::vector<Case> cases = {
        {"", "x", "1", true},
        {"MUH", "Muhasebe", "111222333", true},
        {"222", "Muhasebe", "111222333", true},
        {"22 2", "Muhasebe", "111222333", true},   // digits of the query: "222"
        {"muhx", "Muhasebe", "111222333", false},
        {"abc", "Depo", "111abc333", false},        // no digits: the ID is never compared
        {"İzmir", "İzmir Şube", "1", true},
        {"izmir", "IZMIR", "1", true},
        {"izmir", "İzmir", "1", true},  // İ lower-cases to i and a combining dot, which is dropped
        {"ş", "ŞUBE", "1", true},
    };
    for (const auto& c : cases) {
        const auto q = search_query(c.search);
        EXPECT_EQ(entry_matches(q.query, q.digits, c.name, c.id), c.match) << c.search << " / " << c.name;
    }
}

TEST(AddressSearch, FiltersByGroupAndQuery) {
    core::account::Entry a, b, c;
    a.device_id = "111111111", a.alias = "Kasa", a.group_id = "g1";
    b.device_id = "222222222", b.alias = "Depo";
    c.device_id = "333333333", c.alias = "Kasa 2", c.group_id = "g2";
    const std::vector<core::account::Entry> entries{a, b, c};
    const auto all = search_query("");
    EXPECT_EQ(filter_address_book_entries(entries, std::string("g1"), all), std::vector{a});
    // No group means the entries that have no group, not the entries of all groups.
    EXPECT_EQ(filter_address_book_entries(entries, std::nullopt, all), std::vector{b});
    EXPECT_EQ(filter_address_book_entries(entries, std::string("g2"), search_query("kasa")), std::vector{c});
    // "Depo" exists but has no group, so it stays out: group and query must both match.
    EXPECT_TRUE(filter_address_book_entries(entries, std::string("g2"), search_query("depo")).empty());
    core::account::Device d1, d2;
    d1.device_id = "444444444", d1.alias = "Laptop";
    d2.device_id = "555555555", d2.alias = "Sunucu";
    EXPECT_EQ(filter_account_devices({d1, d2}, search_query("55")), std::vector{d2});
}

TEST(HistoryRecordId, NanosecondsRoundedDown) {
    using namespace std::chrono;
    // The sum counts nanoseconds, and converts to time_point only where system_clock is that fine,
    // as in libstdc++.
    const system_clock::time_point t{seconds(1'700'000'000) + nanoseconds(123'456'789)};
    // The first number is passed through. The second is the time's fraction of a second, cut to a
    // multiple of 100: 123456789 gives 123456700.
    EXPECT_EQ(history_record_id(1'699'999'000, t), "1699999000-123456700");
    // The remainder of this time by one second would be negative in C++, -999999997; the ID must
    // show 0 instead.
    const system_clock::time_point before_1970{seconds(-5) + nanoseconds(3)};
    EXPECT_EQ(history_record_id(0, before_1970), "0-0");
}

// The cached brand is read when the portal cannot be reached; whatever stands in its place never
// holds up the start nor fills memory, and counts as no cache.
TEST(FetchTeamBrand, TheCacheIsReadOnlyAsASmallRegularFile) {
    const std::string cached = R"({"name":"Çözüm Ltd","color":"#1e90ff"})";
    for (const std::string kind : {"regular", "fifo", "device", "huge", "past the cap"}) {
        testsupport::TempDir dir;
        const auto cache = dir / "brand.json";
        if (kind == "regular") {
            testsupport::write_text(cache, cached);
        } else if (kind == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
            ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
        } else if (kind == "device") {
            // The link leads to a device that never reaches an end, so reading until end of file
            // would not finish.
            std::filesystem::create_symlink("/dev/zero", cache);
        } else if (kind == "huge") {
            testsupport::write_text(cache, cached);
            std::filesystem::resize_file(cache, std::uintmax_t{16} << 30);  // sparse
        } else {
            // One byte over 4 MiB: 4194305 in all. The padding is spaces, so the JSON remains
            // valid and only the size can rule it out.
            testsupport::write_text(cache, cached + std::string((4u << 20) + 1 - cached.size(), ' '));
        }
        // The lambda answers by number: 1 for a wrong team, 2 for a wrong name, 0 when both fit.
        // The team must be set even without a usable cache, while the name is then empty.
        const int code = testsupport::run_bounded([&] {
            // Nothing listens on port 1 here: the fetch fails at once and the cache is asked.
            const auto brand = fetch_team_brand("http://127.0.0.1:1", "K7M2QX9P", cache);
            if (brand.team != "K7M2QX9P") return 1;
            return brand.name == (kind == "regular" ? "Çözüm Ltd" : "") ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << kind << (code >= 1000 ? ": the start did not go on" : "");
    }
}

}  // namespace
