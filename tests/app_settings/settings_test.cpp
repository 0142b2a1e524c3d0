/*
 * Runs the settings code against real files in temporary folders: which texts load, what a save
 * writes, how a password is protected, and what becomes of a damaged file. The usual path is to
 * write raw text or call wrap_secret, then read the file back with Settings::load and
 * unwrap_secret. A settings file and a key file belong together, because a protected value opens
 * only with the key it was made with. The Protect tests go one layer down, to the key file itself.
 * Each test builds its own folder, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/settings/settings.hpp"
#include "base/base64.hpp"
#include "platform/protect.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app::Settings;

// Builds the unprotected stored form by hand: the six characters "plain:" and then padded base64
// of the bytes. Tests use substr(6) to get the bare base64, so the prefix must keep its length.
std::string plain_value(std::string_view password) {
    return "plain:" + base::b64_encode_padded({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
}

// Gives a test its own settings file and key file. The key lies beside the settings folder, not in
// it. dir must stay declared before place, because the initialiser of place reads it.
struct Place {
    testsupport::TempDir dir;
    app::SettingsPlace place{dir / "tavrune-remote" / "config.json", dir / "tavrune-secret.key"};
    // Makes only the settings folder. Neither file exists yet, so a test that needs a key gets it
    // from the first successful protection.
    Place() { fs::create_directories(dir / "tavrune-remote"); }
};

// A load has no error result: text that can't be accepted gives the same value as a missing file,
// the defaults. A caller can't tell the two apart from the return value.
TEST(SettingsFile, LoadCases) {
    struct Case {
        const char* name;
        std::string text;
        Settings expected;
    };
    const Settings defaults{};
    // One fault drops the whole file, not just the bad key: in "recent holds a number" the
    // well-formed server is lost too. A known key given twice is a fault, while an unknown key may
    // repeat with different types. Blanks may follow the object, other text may not.
    const Case cases[] = {
        {"only recent", R"({"recent":["123456789"]})", Settings{std::nullopt, {"123456789"}, std::nullopt}},
        {"server null", R"({"server":null,"recent":[]})", defaults},
        {"every key", R"({"unattended":"dpapi:AA==","recent":["1","2"],"server":"wss://s"})",
         Settings{"wss://s", {"1", "2"}, "dpapi:AA=="}},
        {"unattended null", R"({"unattended":null})", defaults},
        {"empty object", "{}", defaults},
        {"blanks after the object", "{\"server\":\"ws://x\"}\n \t\r\n", Settings{"ws://x", {}, std::nullopt}},
        {"other keys, even twice", R"({"x":1,"x":[2],"recent":["5"]})", Settings{std::nullopt, {"5"}, std::nullopt}},
        {"recent holds a number", R"({"server":"wss://kept?","recent":[1]})", defaults},
        {"recent null", R"({"recent":null})", defaults},
        {"recent a string", R"({"recent":"123"})", defaults},
        {"server a number", R"({"server":5})", defaults},
        {"unattended an object", R"({"unattended":{}})", defaults},
        {"server twice", R"({"server":"a","server":"b"})", defaults},
        {"trailing text", R"({"server":"a"} x)", defaults},
        {"second object", R"({"server":"a"}{})", defaults},
        {"array", R"(["a"])", defaults},
        {"string", R"("a")", defaults},
        {"broken", R"({"server":"a")", defaults},
        {"empty file", "", defaults},
        {"not UTF-8", "{\"server\":\"\xff\"}", defaults},
    };
    Place p;
    for (const auto& c : cases) {
        testsupport::write_text(p.place.file, c.text);
        EXPECT_EQ(Settings::load(p.place.file), c.expected) << c.name;
    }
    EXPECT_EQ(Settings::load(p.dir / "missing.json"), defaults);
    EXPECT_EQ(Settings::load(p.dir.path()), defaults) << "a folder";
}

// Pins the exact bytes of a save: server, recent, unattended, indented by two spaces and without a
// final newline. An absent server or unattended leaves its key out, but recent is written even
// when empty.
TEST(SettingsFile, SavedTextIsThePrettyFormInKeyOrder) {
    struct Case {
        Settings settings;
        std::string text;
    };
    const Case cases[] = {
        {Settings{}, "{\n  \"recent\": []\n}"},
        {Settings{std::nullopt, {"123456789"}, std::nullopt}, "{\n  \"recent\": [\n    \"123456789\"\n  ]\n}"},
        {Settings{"wss://a.example/x", {}, std::nullopt}, "{\n  \"server\": \"wss://a.example/x\",\n  \"recent\": []\n}"},
        {Settings{std::nullopt, {}, "dpapi:AAAA"}, "{\n  \"recent\": [],\n  \"unattended\": \"dpapi:AAAA\"\n}"},
        {Settings{"w\"s\\\n\x01ö", {"1", "22"}, "dpapi:QQ=="},
         "{\n  \"server\": \"w\\\"s\\\\\\n\\u0001ö\",\n  \"recent\": [\n    \"1\",\n    \"22\"\n  ],\n"
         "  \"unattended\": \"dpapi:QQ==\"\n}"},
    };
    Place p;
    for (const auto& c : cases) {
        EXPECT_EQ(app::settings_text(c.settings), c.text);
        // save is called on a copy because it may change the object, as it does when it turns a
        // "plain:" value into a protected one. The comparison below needs the untouched settings.
        Settings copy = c.settings;
        ASSERT_TRUE(copy.save(p.place));
        EXPECT_EQ(testsupport::read_text(p.place.file), c.text);
        EXPECT_EQ(Settings::load(p.place.file), c.settings) << c.text;
    }
    struct stat st {};
    ASSERT_EQ(::stat(p.place.file.c_str(), &st), 0);
    // By now the file has been saved once per case, so the owner-only mode has to survive
    // replacing an existing file and not just creating a new one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Unknown keys are tolerated on load but not carried along: "extra" is gone after the save. Absent
// optional keys aren't added either, so the result holds recent alone.
TEST(SettingsFile, LoadThenSaveOfOnlyRecentWritesOnlyRecent) {
    Place p;
    testsupport::write_text(p.place.file, R"({"recent":["987654321"],"extra":true})");
    auto s = Settings::load(p.place.file);
    ASSERT_TRUE(s.save(p.place));
    EXPECT_EQ(testsupport::read_text(p.place.file), "{\n  \"recent\": [\n    \"987654321\"\n  ]\n}");
}

TEST(SettingsFile, BrokenFileIsReplacedByTheNextSave) {
    Place p;
    testsupport::write_text(p.place.file, R"({"recent":[1],"server":"wss://x"})");
    auto s = Settings::load(p.place.file);
    // The number in recent costs the valid server as well, so the save below writes a file without
    // a server.
    EXPECT_EQ(s, Settings{});
    s.recent = {"111111111"};
    ASSERT_TRUE(s.save(p.place));
    EXPECT_EQ(Settings::load(p.place.file), s);
}

TEST(SettingsFile, DefaultLocationFollowsTheConfigurationFolder) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    // The test itself creates neither .config nor the folder below it, so the code it calls has to
    // make them before the save can succeed.
    env.set("TAVRUNE_CONFIG_DIR", (dir / ".config" / "TavruneDestek").string());
    EXPECT_EQ(app::settings_path(), dir / ".config" / "TavruneDestek" / "config.json");
    const auto place = app::default_settings_place();
    EXPECT_EQ(place.file, app::settings_path());
    // One key for the normal and the customer folder of a user.
    EXPECT_EQ(place.key_file, dir / ".config" / "tavrune-secret.key");

    Settings s;
    // Without a place argument, wrap_secret works on the default place. The key check below shows
    // that the key went to the parent of the configuration folder.
    ASSERT_TRUE(app::wrap_secret(s, std::string("Gizli-şifre-1")));
    EXPECT_TRUE(fs::exists(dir / ".config" / "tavrune-secret.key"));
    const auto loaded = Settings::load();
    EXPECT_EQ(loaded, s);
    EXPECT_EQ(app::unwrap_secret(loaded), "Gizli-şifre-1");
}

TEST(Secret, RoundTripNeverStoresTheTextReadably) {
    Place p;
    Settings s;
    s.recent = {"123456789"};
    const std::string password = "Çok gizli şifre ğüşıöç";
    ASSERT_TRUE(app::wrap_secret(s, password, p.place));
    ASSERT_TRUE(s.unattended);
    EXPECT_TRUE(s.unattended->starts_with("dpapi:"));
    const auto file = testsupport::read_text(p.place.file);
    // "gizli" is an ASCII part of the password, so this finds the text stored as it is. The next
    // check looks for its base64, which would show a value that was merely encoded.
    EXPECT_EQ(file.find("gizli"), std::string::npos);
    EXPECT_EQ(file.find(plain_value(password).substr(6)), std::string::npos);
    const auto loaded = Settings::load(p.place.file);
    // Storing a password saves the whole Settings object, so recent reaches the file in the same
    // write.
    EXPECT_EQ(loaded.recent, s.recent);
    EXPECT_EQ(app::unwrap_secret(loaded, p.place.key_file), password);

    // Storing none removes the key from the file.
    ASSERT_TRUE(app::wrap_secret(s, std::nullopt, p.place));
    EXPECT_EQ(testsupport::read_text(p.place.file), "{\n  \"recent\": [\n    \"123456789\"\n  ]\n}");
    EXPECT_FALSE(app::unwrap_secret(Settings::load(p.place.file), p.place.key_file));
}

// Starts from one genuine protected value and changes one aspect per case, all against the same
// key file. Each refusal must give nullopt and not throw.
TEST(Secret, ReadBackCases) {
    Place p;
    Settings good;
    ASSERT_TRUE(app::wrap_secret(good, std::string("parola123"), p.place));
    const std::string value = *good.unattended;
    const std::string b64 = value.substr(6);
    auto blob = *base::b64_decode_padded(b64).bytes;

    auto flipped = blob;
    // Changes one bit in the middle and keeps the length, so the size can't give it away. Opening
    // the blob has to notice altered content.
    flipped[flipped.size() / 2] ^= 0x01;
    const auto short_blob = std::vector<std::uint8_t>(blob.begin(), blob.begin() + 39);
    // 0xC3 announces a two-byte UTF-8 character, but 0x28 is no continuation byte. The blob is
    // made with the right key, so it opens properly and only the check of the resulting text can
    // refuse it.
    const auto invalid_utf8 = *platform::protect(std::vector<std::uint8_t>{0xC3, 0x28}, p.place.key_file);
    // 8 bytes: one "=" of padding.
    const std::string padded_plain = plain_value("parola12");
    // Eight bytes are two groups of three and a rest of two, which gives 12 base64 characters
    // ending in one "=". Cutting it off leaves 11, which the decoder must refuse rather than
    // complete.
    const std::string unpadded_plain = padded_plain.substr(0, padded_plain.size() - 1);
    ASSERT_TRUE(padded_plain.ends_with("=") && !unpadded_plain.ends_with("="));

    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
    };
    // Scheme names are case-sensitive. The two empty values differ: "plain:" is a present but
    // empty password, while "dpapi:" holds no blob to open and reads as none. ED A0 80 would
    // encode the surrogate U+D800, which UTF-8 forbids.
    const Case cases[] = {
        {"protected", value, "parola123"},
        {"absent", std::nullopt, std::nullopt},
        {"no colon", "parola123", std::nullopt},
        {"flipped byte", "dpapi:" + base::b64_encode_padded(flipped), std::nullopt},
        {"short blob", "dpapi:" + base::b64_encode_padded(short_blob), std::nullopt},
        {"empty blob", "dpapi:", std::nullopt},
        {"not base64", "dpapi:@@@@", std::nullopt},
        {"capital scheme", "DPAPI:" + b64, std::nullopt},
        {"unknown scheme", "aes:" + b64, std::nullopt},
        {"protected invalid UTF-8", "dpapi:" + base::b64_encode_padded(invalid_utf8), std::nullopt},
        {"plain", plain_value("şifre1234"), "şifre1234"},
        {"plain capital", "PLAIN:" + plain_value("şifre1234").substr(6), std::nullopt},
        {"plain padded", padded_plain, "parola12"},
        {"plain without its padding", unpadded_plain, std::nullopt},
        {"plain invalid UTF-8", "plain:" + base::b64_encode_padded(std::vector<std::uint8_t>{0xff, 0xfe}), std::nullopt},
        {"plain surrogate", "plain:" + base::b64_encode_padded(std::vector<std::uint8_t>{0xED, 0xA0, 0x80}), std::nullopt},
        {"plain empty", "plain:", ""},
    };
    for (const auto& c : cases) {
        Settings s;
        s.unattended = c.stored;
        EXPECT_EQ(app::unwrap_secret(s, p.place.key_file), c.expected) << c.name;
    }
}

TEST(Secret, ValueOfAnotherUserAccountReadsNone) {
    Place alice;
    Place bob;
    Settings s;
    ASSERT_TRUE(app::wrap_secret(s, std::string("alice-password"), alice.place));
    EXPECT_EQ(app::unwrap_secret(s, alice.place.key_file), "alice-password");
    // Bob has no key yet: reading never creates one.
    EXPECT_FALSE(app::unwrap_secret(s, bob.place.key_file));
    EXPECT_FALSE(fs::exists(bob.place.key_file));
    Settings other;
    // Bob now has a key of his own, so the two refusals below come from the wrong key and not from
    // a missing one.
    ASSERT_TRUE(app::wrap_secret(other, std::string("bob-password"), bob.place));
    EXPECT_FALSE(app::unwrap_secret(s, bob.place.key_file));
    EXPECT_FALSE(app::unwrap_secret(other, alice.place.key_file));
}

// A hand-written plain value is readable straight away, and an ordinary save is enough to convert
// it. The conversion changes the object in memory as well as the file, so both hold the same value
// afterwards.
TEST(Secret, PlainValueIsProtectedOnTheNextSave) {
    Place p;
    testsupport::write_text(p.place.file,
                            "{\"recent\":[\"123456789\"],\"unattended\":\"" + plain_value("eski-şifre") + "\"}");
    auto s = Settings::load(p.place.file);
    EXPECT_EQ(app::unwrap_secret(s, p.place.key_file), "eski-şifre");
    ASSERT_TRUE(s.save(p.place));
    ASSERT_TRUE(s.unattended);
    EXPECT_TRUE(s.unattended->starts_with("dpapi:"));
    const auto file = testsupport::read_text(p.place.file);
    EXPECT_EQ(file.find("plain:"), std::string::npos);
    EXPECT_NE(file.find("dpapi:"), std::string::npos);
    EXPECT_EQ(app::unwrap_secret(Settings::load(p.place.file), p.place.key_file), "eski-şifre");
}

// A save that can't protect a plain value still succeeds and keeps it as it was, since dropping it
// would lose the user's password. wrap_secret behaves differently: when it can't protect a new
// password, it stores none.
TEST(Secret, PlainValueStaysWhenProtectionFails) {
    Place p;
    // The key's folder is a regular file: no key can be made.
    testsupport::write_text(p.dir / "blocker", "x");
    const app::SettingsPlace place{p.place.file, p.dir / "blocker" / "tavrune-secret.key"};
    Settings s;
    s.unattended = plain_value("eski-şifre");
    ASSERT_TRUE(s.save(place));
    EXPECT_EQ(s.unattended, plain_value("eski-şifre"));
    EXPECT_EQ(app::unwrap_secret(Settings::load(place.file), place.key_file), "eski-şifre");
}

// When a new password can't be protected, the old one goes as well. Otherwise the first password
// would stay in force although the user had asked for another.
TEST(Secret, ProtectionFailureRemovesTheStoredPassword) {
    Place p;
    Settings s;
    ASSERT_TRUE(app::wrap_secret(s, std::string("first-password"), p.place));
    // A key file of the wrong size refuses both directions.
    testsupport::write_text(p.place.key_file, "short key");
    EXPECT_FALSE(app::unwrap_secret(s, p.place.key_file));
    EXPECT_FALSE(app::wrap_secret(s, std::string("second-password"), p.place));
    EXPECT_FALSE(s.unattended);
    // wrap_secret returned false, yet the file was rewritten: false means that the password isn't
    // stored, not that nothing changed on disk.
    EXPECT_EQ(testsupport::read_text(p.place.file), "{\n  \"recent\": []\n}");
}

TEST(Secret, UnwritableSettingsFileMeansNotStored) {
    Place p;
    // The settings file's parent is a regular file; the key's folder is fine.
    testsupport::write_text(p.dir / "not-a-folder", "x");
    const app::SettingsPlace place{p.dir / "not-a-folder" / "config.json", p.place.key_file};
    Settings s;
    // Protection works here because the key's folder is usable. Only the write of the settings
    // file fails, after the value in memory has been set.
    EXPECT_FALSE(app::wrap_secret(s, std::string("parola-parola"), place));
    // The in-memory value holds what was asked; only the file could not.
    ASSERT_TRUE(s.unattended);
    EXPECT_EQ(app::unwrap_secret(s, place.key_file), "parola-parola");
    EXPECT_FALSE(app::wrap_secret(s, std::nullopt, place));
    // A removal that did not reach the file did not happen: the value stays as the file would have it.
    EXPECT_EQ(app::unwrap_secret(s, place.key_file), "parola-parola");
    EXPECT_FALSE(s.save(place));
}

// Eight threads ask for protection while no key exists. They must all end up with one key, since a
// thread that used a key which another then replaced would hold a blob nobody can open.
TEST(Protect, KeyFileIsPrivateAndSharedByRacingCreators) {
    testsupport::TempDir dir;
    const auto key = dir / "tavrune-secret.key";
    const std::vector<std::uint8_t> plain{'s', 'e', 'c', 'r', 'e', 't'};
    constexpr int kThreads = 8;
    // Each thread writes only the slot of its own index, and the slots exist beforehand, so the
    // vector needs no lock. The main thread reads them after the joins.
    std::vector<std::vector<std::uint8_t>> blobs(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Spins until all eight threads have started, so the calls below overlap. Without it
            // the first thread could finish the key before the last one began, and no race would
            // be tested.
            while (ready.load() < kThreads) {
            }
            auto b = platform::protect(plain, key);
            // A failed call leaves its slot empty, which the ASSERT in the loop after the joins
            // reports from the main thread.
            if (b) blobs[static_cast<std::size_t>(i)] = std::move(*b);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& b : blobs) {
        ASSERT_FALSE(b.empty());
        // Opens every blob with the key that is on disk now, which proves that all threads used
        // that same key.
        EXPECT_EQ(platform::unprotect(b, key), plain);
    }
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // No temporary files left beside it.
    int entries = 0;
    // Counts everything in the folder, hidden names included. Only the key may be there.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
    // Two blobs of one text differ (fresh nonce).
    EXPECT_NE(blobs[0], blobs[1]);
}

// The ID of a process of this test that has ended and been waited for.
pid_t ended_process() {
    const pid_t pid = ::fork();
    // _exit ends the child at once. A plain exit would run the exit handlers and flush the stdio
    // buffers copied from the test process, so output could appear twice.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Cleaning up must be narrow: a file goes only if its name fits this key's temporary pattern, its
// process has ended, and it is a regular file. The kept list breaks one of these conditions at a
// time, so a rule loosened by mistake shows up as a missing file.
TEST(Protect, LeftoversOfAKeyWriteCutShortAreRemovedAndNothingElse) {
    testsupport::TempDir dir;
    const auto key = dir / "tavrune-secret.key";
    ASSERT_TRUE(platform::protect(std::vector<std::uint8_t>{1, 2, 3}, key));
    const pid_t gone = ended_process();
    // pid is a generic parameter so that the same helper can build names with a real process ID
    // and with the text "notapid".
    auto temporary = [&](auto pid, std::string_view random) {
        return dir / fmt::format(".tavrune-secret.key.new.{}.{}", pid, random);
    };
    const std::vector<fs::path> leftovers = {temporary(gone, "0badc0de"), temporary(gone, "12345678")};
    const std::vector<fs::path> kept = {
        temporary(::getppid(), "89abcdef"),  // a writer that still runs
        temporary(::getpid(), "00c0ffee"),   // this process's own
        temporary("notapid", "00000000"),
        temporary(gone, "xyz"),
        dir / fmt::format(".other.key.new.{}.00000000", gone),
        dir / "tavrune-secret.key.bak",
    };
    for (const auto& p : leftovers) testsupport::write_text(p, "half a key");
    for (const auto& p : kept) testsupport::write_text(p, "not ours to remove");
    testsupport::write_text(dir / "target", "behind a link");
    // This name fits the pattern and its process has ended, so only being a link saves it. Both
    // the link and its target must remain.
    fs::create_symlink(dir / "target", temporary(gone, "deadbeef"));

    platform::remove_key_leftovers(key);
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(dir / "target"));
    EXPECT_TRUE(fs::is_symlink(temporary(gone, "deadbeef")));
    EXPECT_EQ(fs::file_size(key), 32u);
    // A folder that is not there is no failure.
    platform::remove_key_leftovers(dir / "none" / "tavrune-secret.key");
}

// The key goes beside the settings folder. A trailing slash must not count as one more level, and
// "." has to be resolved against the working directory first, because it has no parent of its own.
TEST(Protect, KeyFileLocation) {
    EXPECT_EQ(platform::secret_key_path("/home/u/.config/tavrune-remote"), "/home/u/.config/tavrune-secret.key");
    EXPECT_EQ(platform::secret_key_path("/home/u/.config/TavruneDestek/"), "/home/u/.config/tavrune-secret.key");
    testsupport::TempDir dir;
    testsupport::ScopedCwd cwd(dir.path());
    EXPECT_EQ(platform::secret_key_path("."), dir.path().parent_path() / "tavrune-secret.key");
}

TEST(Protect, MissingOrOversizedKeyOpensNothing) {
    testsupport::TempDir dir;
    const auto key = dir / "k";
    const std::vector<std::uint8_t> plain{1, 2, 3};
    auto blob = platform::protect(plain, key);
    ASSERT_TRUE(blob);
    auto bytes = testsupport::read_text(key);
    // One byte too many, 33 instead of 32, is refused in both directions and not cut to size.
    // Putting the original bytes back makes the old blob readable again.
    testsupport::write_text(key, bytes + "x");
    EXPECT_FALSE(platform::unprotect(*blob, key));
    EXPECT_FALSE(platform::protect(plain, key));
    testsupport::write_text(key, bytes);
    EXPECT_EQ(platform::unprotect(*blob, key), plain);
    fs::remove(key);
    EXPECT_FALSE(platform::unprotect(*blob, key));
    // Opening a blob must not create a key: a fresh one couldn't open it anyway.
    EXPECT_FALSE(fs::exists(key));
}

}  // namespace

namespace {

// Lists the files that a save has moved aside. Directory order is unspecified, so callers check
// the count before they use an element.
std::vector<fs::path> aside_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with("config.json.unreadable-")) out.push_back(e.path());
    }
    return out;
}

// A damaged file loads as the defaults, and the next save keeps its bytes (the stored password
// among them) beside the new file instead of destroying them.
TEST(SettingsFile, ADamagedFileIsKeptAsideBeforeTheNextSave) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
    };
    // Each function turns the saved text into one that no longer loads. "a key given twice" cuts
    // the final newline and brace, adds a second recent and closes the object again, so the JSON
    // is well formed and only the repeated key is wrong.
    const Case cases[] = {
        {"one appended byte", [](const std::string& t) { return t + "x"; }},
        {"a key given twice", [](const std::string& t) { return t.substr(0, t.size() - 2) + ",\n  \"recent\": []\n}"; }},
        {"invalid UTF-8", [](const std::string& t) { return "{\"server\": \"wss://\xC0\xAF\"," + t.substr(1); }},
        {"truncated", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
    };
    for (const auto& c : cases) {
        Place p;
        testsupport::ScopedEnv env;
        // Sends the log to a folder of its own, where the test can read it. The settings file is
        // unaffected, because its place is passed explicitly.
        env.set("TAVRUNE_CONFIG_DIR", (p.dir / "log").string());
        Settings stored;
        stored.recent = {"123456789"};
        ASSERT_TRUE(app::wrap_secret(stored, std::string("kalıcı-parola-1"), p.place)) << c.name;
        const std::string damaged = c.damage(testsupport::read_text(p.place.file));
        testsupport::write_text(p.place.file, damaged);

        auto s = Settings::load(p.place.file);
        EXPECT_EQ(s, Settings{}) << c.name;
        // Moving the file is left to save, so a program that merely reads the settings changes
        // nothing on disk.
        EXPECT_TRUE(aside_files(p.place.file.parent_path()).empty()) << c.name << ": loading moves nothing";
        s.recent = {"222333444"};
        ASSERT_TRUE(s.save(p.place)) << c.name;

        EXPECT_EQ(Settings::load(p.place.file), s) << c.name;
        const auto aside = aside_files(p.place.file.parent_path());
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(testsupport::read_text(aside[0]), damaged) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        const auto log = testsupport::read_text(p.dir / "log" / "tavrune.log");
        // The log must name the file kept aside, so that a user can find it, but must not contain
        // the password.
        EXPECT_NE(log.find(aside[0].filename().string()), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(log.find("kalıcı"), std::string::npos);

        // The next save finds a good file and moves nothing more.
        ASSERT_TRUE(s.save(p.place));
        EXPECT_EQ(aside_files(p.place.file.parent_path()).size(), 1u) << c.name;
    }
}

TEST(SettingsFile, ADamagedFileThatCannotBeMovedAsideIsNotReplaced) {
    Place p;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", (p.dir / "log").string());
    testsupport::write_text(p.place.file, "{\"unattended\": \"dpapi:AAAA\"");
    // Every name the move could take in the next minute is taken.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The name ends in the time in whole seconds, so 61 folders, from one second before now to 59
    // after it, block each candidate while the test runs.
    for (auto t = now - 1; t < now + 60; ++t) {
        fs::create_directory(p.place.file.parent_path() / ("config.json.unreadable-" + std::to_string(t)));
    }
    Settings s;
    // With no free name the save gives up, because replacing the file would destroy the only copy
    // of its bytes.
    EXPECT_FALSE(app::wrap_secret(s, std::string("parola-parola"), p.place));
    EXPECT_EQ(testsupport::read_text(p.place.file), "{\"unattended\": \"dpapi:AAAA\"");
    EXPECT_NE(testsupport::read_text(p.dir / "log" / "tavrune.log").find("not saved"), std::string::npos);
}

TEST(SettingsFile, AFifoOrAHugeFileLoadsAsDefaultsAtOnceAndIsKeptAside) {
    for (const char* kind : {"fifo", "huge"}) {
        Place p;
        testsupport::ScopedEnv env;
        env.set("TAVRUNE_CONFIG_DIR", (p.dir / "log").string());
        // Declared after Place, so the watch is destroyed before the temporary folder that holds
        // its FIFO.
        std::optional<testsupport::FifoWatch> fifo;
        if (std::string_view(kind) == "fifo") {
            fifo.emplace(p.place.file);
            ASSERT_TRUE(fifo->made());
        } else {
            // Valid settings and blanks: it would parse, but nothing this large is a settings file.
            testsupport::write_text(p.place.file, "{\"recent\": [\"123456789\"]}" + std::string(app::kSettingsFileLimit, ' '));
        }
        // Opening a FIFO for reading normally blocks until a writer appears, which would hang the
        // program at start. The huge file is 25 bytes of valid settings plus kSettingsFileLimit
        // blanks, so it must be refused for its size alone.
        auto s = Settings::load(p.place.file);
        EXPECT_EQ(s, Settings{}) << kind;
        ASSERT_TRUE(s.save(p.place)) << kind;
        EXPECT_EQ(aside_files(p.place.file.parent_path()).size(), 1u) << kind;
        EXPECT_EQ(Settings::load(p.place.file), s) << kind;
        if (fifo) {
            EXPECT_FALSE(fifo->fired()) << "the load waited for a writer";
        }
    }
}

TEST(SettingsFile, AFolderInPlaceOfTheFileStaysAndTheSaveFails) {
    Place p;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", (p.dir / "log").string());
    fs::create_directory(p.place.file);
    testsupport::write_text(p.place.file / "inside", "kept");
    Settings s;
    s.recent = {"123456789"};
    // A folder isn't moved aside like a damaged file: the save fails and leaves it where it is,
    // with its contents.
    EXPECT_FALSE(s.save(p.place));
    EXPECT_EQ(testsupport::read_text(p.place.file / "inside"), "kept");
    EXPECT_TRUE(aside_files(p.place.file.parent_path()).empty());
}

}  // namespace
