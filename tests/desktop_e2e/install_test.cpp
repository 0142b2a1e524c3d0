// cmake --install into a scratch prefix: the programs, Lato's licence and no font file, a menu
// entry that validates and starts the installed binary in its normal mode.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/app_e2e/child.hpp"
#include "tests/desktop_e2e/window_steps.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The value of `key` in a desktop entry's text; none when absent.
std::optional<std::string> entry_value(const std::string& text, const std::string& key) {
    // The key must start a line and be followed directly by "=", so "Name" matches neither
    // "GenericName=" nor "Name[de]=". It goes into the pattern unescaped, so pass only keys
    // without regex metacharacters. The first match wins: "\nExec=/a/b\n" gives "/a/b", while
    // "Icon=" gives an empty string rather than none.
    const std::regex re("(^|\n)" + key + "=([^\n]*)");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return m[2].str();
}

// One install into a scratch prefix for the whole suite.
class Install : public testing::Test {
protected:
    // Runs once before the first test. The outcome is only stored here; SetUp asserts it, so after
    // a failed install every test stops before its body.
    static void SetUpTestSuite() {
        scratch = new testsupport::TempDir;
        prefix = scratch->path() / "prefix";
        // Only an exit code of 0 counts: a missing code compares unequal as well.
        installed = app_e2e::run(TAVRUNE_CMAKE, {"--install", TAVRUNE_BUILD_DIR, "--prefix", prefix.string()}, {},
                                 tools::demo::scaled(kStartLimit)) == std::optional<int>(0);
    }
    static void TearDownTestSuite() {
        delete scratch;
        scratch = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed) << "cmake --install failed"; }

    static inline testsupport::TempDir* scratch = nullptr;
    static inline fs::path prefix;
    static inline bool installed = false;
    // Unlike the shared prefix, this is made anew for each test, so configuration written by one
    // run does not reach another.
    testsupport::TempDir dir;
};

TEST_F(Install, PutsTheProgramsTheLicenceAndNoFont) {
    // The video decoder lies beside the desktop program, where the program looks for it.
    for (const char* name : {"tavrune-remote", "tavrune-svc", "tavrune-video-decoder"}) {
        const auto bin = prefix / "bin" / name;
        // This has to stop the test: for a missing file, status() reports unknown permissions,
        // whose bits include owner_exec, and the next check would pass.
        ASSERT_TRUE(fs::exists(bin)) << bin;
        EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none) << bin;
    }
    const auto licence = prefix / "share/doc/tavrune-remote/fonts-lato/LICENSE";
    ASSERT_TRUE(fs::exists(licence));
    EXPECT_NE(testsupport::read_text(licence).find("OFL"), std::string::npos);
    const auto mono_licence = prefix / "share/doc/tavrune-remote/fonts-dejavu-core/LICENSE";
    ASSERT_TRUE(fs::exists(mono_licence));
    EXPECT_NE(testsupport::read_text(mono_licence).find("Bitstream Vera"), std::string::npos);
    // Walks the whole prefix, so a font put in any directory is found, not just one beside the
    // licences.
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
        const auto ext = e.path().extension().string();
        EXPECT_TRUE(ext != ".ttf" && ext != ".otf") << "font file installed: " << e.path();
    }
}

TEST_F(Install, MenuEntryValidatesAndNamesTheInstalledBinary) {
    const auto entry = prefix / "share/applications/tavrune-remote.desktop";
    ASSERT_TRUE(fs::exists(entry));
    const auto text = testsupport::read_text(entry);
    EXPECT_EQ(entry_value(text, "Name"), std::optional<std::string>("Tavrune Remote"));
    // The whole value must equal the absolute path under the scratch prefix, so an added argument
    // or a bare program name fails too.
    EXPECT_EQ(entry_value(text, "Exec"), std::optional<std::string>((prefix / "bin/tavrune-remote").string()));
    EXPECT_EQ(entry_value(text, "StartupWMClass"), std::optional<std::string>("Tavrune Remote"));
    // Even an empty "Icon=" line fails this, since entry_value then returns an empty string and
    // not none.
    EXPECT_FALSE(entry_value(text, "Icon")) << "no icon is given for the program";

    const std::string validate = TAVRUNE_DESKTOP_FILE_VALIDATE;
    // CMake's find_program leaves a value ending in "-NOTFOUND" when it finds nothing. The skip
    // comes after the checks above, so those still count on a machine without the tool.
    if (validate.empty() || validate.ends_with("-NOTFOUND")) GTEST_SKIP() << "desktop-file-validate is not installed";
    EXPECT_EQ(app_e2e::run(validate, {entry.string()}, {}, tools::demo::scaled(kStepLimit)), std::optional<int>(0)) << text;
}

TEST_F(Install, InstalledBinaryStartsToItsCredentials) {
    testsupport::XvfbServer x{1280, 720};
    ASSERT_TRUE(x.ok());
    tools::signal_server::SignalServer server;
    // The server has to be up before the child starts, because its URL is handed over in the
    // environment.
    ASSERT_TRUE(server.start().has_value());
    const auto config = dir.path() / "config";
    fs::create_directories(config);
    // The empty argument list is what makes this the normal mode. Display, server, configuration
    // and profile all point at this test's own instances.
    app_e2e::Child copy(prefix / "bin/tavrune-remote", {},
                        {{"DISPLAY", x.display()},
                         {"TAVRUNE_CONFIG_DIR", config.string()},
                         {"TAVRUNE_SERVER", server.url()},
                         {"TAVRUNE_MACHINE_FILE", (dir.path() / "machine.json").string()},
                         {"TAVRUNE_USER_PROFILE", (dir.path() / "profile").string()},
                         {"TAVRUNE_UI_TEST", "1"},
                         {"BIND_IP", "127.0.0.1"}});
    ASSERT_TRUE(copy.started());
    std::string seen;
    const auto cred = read_credentials(copy, kStartLimit, &seen);
    // Does not end the test, so stop() below still runs. The log is read only when the check
    // fails.
    EXPECT_TRUE(cred) << "no CRED line; output:\n"
                      << seen << "tavrune.log:\n"
                      << testsupport::read_text(config / "tavrune.log");
    copy.stop();
}

}  // namespace
}  // namespace desktop_e2e
