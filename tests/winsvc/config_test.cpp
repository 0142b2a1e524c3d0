/*
 * Checks the config side of the service by exact bytes and real files: error reports, strict JSON
 * parsing, the written form read back through the parser, the path derived from ProgramData, and
 * the merge into the machine settings file. Paths are redirected through ScopedEnv into a TempDir,
 * so the functions under test work on scratch folders. The tests that change file owners skip
 * themselves unless the effective uid is 0. Modes and owners are read with lstat, so a result
 * belongs to the path itself and not to a link's target.
 */
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "winsvc/config.hpp"
#include "winsvc/error.hpp"
#include "winsvc/files.hpp"

namespace {

using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

// The report has three shapes: the message alone, one cause without a number, and two or more
// causes numbered from 0.
TEST(ErrorReport, NoCauseOneCauseAndNumberedCauses) {
    EXPECT_EQ(winsvc::error_report(winsvc::Error("/opt/x/tavrune-remote not found")),
              "Error: /opt/x/tavrune-remote not found\n");
    EXPECT_EQ(winsvc::error_report(winsvc::winapi_error(13)),
              "Error: IO error in winapi call\n\nCaused by:\n    Permission denied (os error 13)\n");
    // context() wraps from the outside. The text added last becomes the headline and the first
    // message ends up deepest, so "launch" heads the report and the os error gets number 1.
    winsvc::Error e("No such file or directory (os error 2)");
    e.context("read config").context("launch");
    EXPECT_EQ(winsvc::error_report(e),
              "Error: launch\n\nCaused by:\n    0: read config\n    1: No such file or directory (os error 2)\n");
}

// One row of the parse table. When valid is false the last three fields are not looked at, because
// the test returns before comparing them.
struct ConfigCase {
    const char* name;
    const char* text;
    bool valid;
    const char* cmdline;
    bool adopt_rdp;
    std::size_t env_count;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigParse : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigParse, ReadsStrictly) {
    const auto& c = GetParam();
    auto cfg = winsvc::parse_config(c.text);
    // The ASSERT ends the row on a mismatch, so the dereferences below run just when a value is
    // present. The parser's own message is printed for a row that should have parsed.
    ASSERT_EQ(cfg.has_value(), c.valid) << (cfg ? "" : cfg.error().message());
    if (!c.valid) return;
    EXPECT_EQ(cfg->cmdline, c.cmdline);
    EXPECT_EQ(cfg->adopt_rdp, c.adopt_rdp);
    EXPECT_EQ(cfg->env.size(), c.env_count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigParse,
    testing::Values(
        ConfigCase{"minimal", R"({"cmdline": "x --service"})", true, "x --service", false, 0},
        ConfigCase{"full", R"({"adopt_rdp": true, "cmdline": "a", "env": {"A": "1", "B": ""}})", true, "a", true, 2},
        ConfigCase{"comment_skipped", R"({"comment": {"deep": [1, 2, {"x": null}]}, "cmdline": "a"})", true, "a", false, 0},
        ConfigCase{"escapes", R"({"cmdline": "\"q\" \u00e7\ud83d\ude00 \\"})", true, "\"q\" \xc3\xa7\xf0\x9f\x98\x80 \\", false, 0},
        ConfigCase{"blanks_around", " \n{\"cmdline\":\"a\"}\r\n\t", true, "a", false, 0},
        ConfigCase{"cmdline_twice", R"({"cmdline": "a", "cmdline": "b"})", false, "", false, 0},
        ConfigCase{"unknown_key_twice", R"({"cmdline": "a", "x": 1, "x": 2})", false, "", false, 0},
        ConfigCase{"adopt_twice", R"({"cmdline": "a", "adopt_rdp": false, "adopt_rdp": false})", false, "", false, 0},
        ConfigCase{"no_cmdline", R"({"adopt_rdp": true})", false, "", false, 0},
        ConfigCase{"cmdline_number", R"({"cmdline": 5})", false, "", false, 0},
        ConfigCase{"adopt_string", R"({"cmdline": "a", "adopt_rdp": "true"})", false, "", false, 0},
        ConfigCase{"env_number_value", R"({"cmdline": "a", "env": {"A": 1}})", false, "", false, 0},
        ConfigCase{"env_null", R"({"cmdline": "a", "env": null})", false, "", false, 0},
        ConfigCase{"not_object", R"(["cmdline"])", false, "", false, 0},
        ConfigCase{"trailing", R"({"cmdline": "a"} x)", false, "", false, 0},
        ConfigCase{"two_documents", R"({"cmdline": "a"}{})", false, "", false, 0},
        ConfigCase{"trailing_comma", R"({"cmdline": "a",})", false, "", false, 0},
        ConfigCase{"lone_surrogate", R"({"cmdline": "\ud800"})", false, "", false, 0},
        ConfigCase{"raw_control", "{\"cmdline\": \"a\nb\"}", false, "", false, 0},
        ConfigCase{"bad_utf8", "{\"cmdline\": \"\xff\"}", false, "", false, 0},
        ConfigCase{"empty", "", false, "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigParse, DuplicateErrorNamesTheKey) {
    auto cfg = winsvc::parse_config(R"({"cmdline": "a", "cmdline": "b"})");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "duplicate field `cmdline`");
    auto syntax = winsvc::parse_config("{\n  \"cmdline\": tru\n}");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().message(), "expected value at line 2 column 14");
}

TEST(ConfigParse, NulInsideCmdlineIsKeptForTheLauncherToRefuse) {
    auto cfg = winsvc::parse_config(R"({"cmdline": "a\u0000b"})");
    ASSERT_TRUE(cfg);
    // The length 3 is needed: built from the literal alone, the string would end at the NUL and
    // hold just "a".
    EXPECT_EQ(cfg->cmdline, std::string("a\0b", 3));
}

TEST(ConfigWrittenForm, ExactBytesWithBlanksAndQuotes) {
    auto plain = winsvc::config_written_form("/opt/tavrune/tavrune-remote");
    ASSERT_TRUE(plain);
    // There is no newline after the closing brace here, unlike in the machine settings file
    // further down.
    EXPECT_EQ(*plain, "{\n  \"adopt_rdp\": true,\n  \"cmdline\": \"'/opt/tavrune/tavrune-remote' --service\"\n}");

    auto odd = winsvc::config_written_form("/opt/Bob's \"Tavrune\" \\x/tavrune-remote");
    ASSERT_TRUE(odd);
    // Two layers of quoting stack up. For the shell the apostrophe becomes '\'' (close, escaped
    // quote, reopen). JSON then doubles that backslash and puts one before each inner double
    // quote. The backslash of \x is literal within single quotes, so JSON alone doubles it.
    EXPECT_EQ(*odd,
              "{\n  \"adopt_rdp\": true,\n"
              "  \"cmdline\": \"'/opt/Bob'\\\\''s \\\"Tavrune\\\" \\\\x/tavrune-remote' --service\"\n}");
    // Read back, the command is one shell word however odd the folder.
    auto cfg = winsvc::parse_config(*odd);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->cmdline, "'/opt/Bob'\\''s \"Tavrune\" \\x/tavrune-remote' --service");
    // The written form turns this on explicitly, since the parser takes a missing key as false.
    EXPECT_TRUE(cfg->adopt_rdp);
    EXPECT_TRUE(cfg->env.empty());
}

TEST(ConfigPath, ProgramDataOrVarLib) {
    ScopedEnv env;
    env.set("ProgramData", "/srv/pd");
    EXPECT_EQ(winsvc::config_path(), "/srv/pd/Tavrune/service.json");
    env.unset("ProgramData");
    // The fallback replaces just the base folder; the rest of the path is the same in both cases.
    EXPECT_EQ(winsvc::config_path(), "/var/lib/Tavrune/service.json");
}

// Permission bits of the path, with the set-id and sticky bits, which the 07777 mask keeps and the
// file type bits it drops.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Because st starts zeroed, a path that cannot be examined gives 0, the same as root's uid. The
// mode checks beside the owner checks tell the two apart.
uid_t owner_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
}

TEST(SecureConfigDir, FolderAndEntriesRootOnlyLinksNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    ScopedEnv env;
    env.set("ProgramData", tmp.path().string());
    const auto dir = tmp / "Tavrune";
    std::filesystem::create_directories(dir / "sub");
    write_text(dir / "service.json", "{}");
    write_text(tmp / "outside", "x");
    ::chmod((tmp / "outside").c_str(), 0666);
    ::chown((tmp / "outside").c_str(), 65534, 65534);
    // A plain chmod or chown on this entry would follow the link and change the file outside the
    // folder, which is why that file has a mode and an owner of its own to compare.
    std::filesystem::create_symlink(tmp / "outside", dir / "link");
    ::chmod(dir.c_str(), 0777);
    ::chown(dir.c_str(), 65534, 65534);
    ::chmod((dir / "service.json").c_str(), 0666);
    ::chown((dir / "service.json").c_str(), 65534, 65534);

    winsvc::secure_config_dir();

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(owner_of(dir), 0u);
    EXPECT_EQ(mode_of(dir / "service.json"), 0600u);
    EXPECT_EQ(owner_of(dir / "service.json"), 0u);
    // Folders end at 0700 and files at 0600, as the execute bit on a folder is the right to search
    // it.
    EXPECT_EQ(mode_of(dir / "sub"), 0700u);
    // These are the values the setup gave, so finding them unchanged shows that the link was not
    // followed.
    EXPECT_EQ(mode_of(tmp / "outside"), 0666u);
    EXPECT_EQ(owner_of(tmp / "outside"), 65534u);
}

TEST(SecureConfigDir, SymlinkedFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    ScopedEnv env;
    env.set("ProgramData", tmp.path().string());
    std::filesystem::create_directories(tmp / "real");
    ::chmod((tmp / "real").c_str(), 0777);
    // Here the config folder itself is the link, not an entry within it. The target was given 0777
    // beforehand, so a repair through the link would show in its mode.
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "Tavrune");
    winsvc::secure_config_dir();
    EXPECT_EQ(mode_of(tmp / "real"), 0777u);
    auto read = winsvc::read_root_only_file(tmp / "Tavrune" / "service.json");
    EXPECT_FALSE(read);
}

// Starts from a file that is accepted, then breaks one condition at a time and restores it before
// the next, so a refusal can be laid to that single change.
TEST(ReadRootOnlyFile, RefusesFilesOthersCouldChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    const auto dir = tmp / "d";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    write_text(dir / "f", "content");
    ::chmod((dir / "f").c_str(), 0600);
    auto ok = winsvc::read_root_only_file(dir / "f");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "content");

    ::chmod((dir / "f").c_str(), 0620);
    // The mode 0620 lets the group write; that one bit is enough for a refusal.
    EXPECT_FALSE(winsvc::read_root_only_file(dir / "f"));
    ::chmod((dir / "f").c_str(), 0600);
    ::chown((dir / "f").c_str(), 65534, 0);
    // The mode is 0600 again, but an owner can change the mode of his own file at will, so a
    // foreign owner is refused as well.
    EXPECT_FALSE(winsvc::read_root_only_file(dir / "f"));
    ::chown((dir / "f").c_str(), 0, 0);
    ::chmod(dir.c_str(), 0707);
    // The file itself is in order now. The folder is 0707, and whoever can write to a folder can
    // put another file in place of this one.
    EXPECT_FALSE(winsvc::read_root_only_file(dir / "f"));
    ::chmod(dir.c_str(), 0700);
    write_text(tmp / "target", "x");
    std::filesystem::create_symlink(tmp / "target", dir / "l");
    // The target is an ordinary file written a moment ago, yet reading it by way of a link is
    // refused.
    EXPECT_FALSE(winsvc::read_root_only_file(dir / "l"));
}

TEST(SasPolicy, AddedToMachineSettingsKeepingOtherValues) {
    TempDir tmp;
    ScopedEnv env;
    const auto file = tmp / "etc" / "machine.json";
    env.set("TAVRUNE_MACHINE_FILE", file.string());
    // Nothing in this test creates the etc folder, so the call has to make it along with the file.
    ASSERT_TRUE(winsvc::set_sas_policy());
    EXPECT_EQ(read_text(file), "{\n  \"SoftwareSASGeneration\": \"1\"\n}\n");

    write_text(file, R"({"server": "wss://s.example:443", "n": 5, "SoftwareSASGeneration": "0"})");
    ASSERT_TRUE(winsvc::set_sas_policy());
    // The other keys keep their order and types, 5 stays a number, and the old "0" is replaced
    // instead of the key appearing twice.
    EXPECT_EQ(read_text(file),
              "{\n  \"server\": \"wss://s.example:443\",\n  \"n\": 5,\n  \"SoftwareSASGeneration\": \"1\"\n}\n");

    // A file that does not parse is an error and stays byte for byte as it was, so settings that
    // could still be repaired by hand are not lost.
    write_text(file, "{broken");
    EXPECT_FALSE(winsvc::set_sas_policy());
    EXPECT_EQ(read_text(file), "{broken");
}

}  // namespace
