// The configuration folder as the program finds and leaves it: what an older version or a hand
// left open to every local user is narrowed at start, what the program writes there is the
// owner's only, and a damaged config.json is kept aside rather than replaced.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/settings/settings.hpp"
#include "platform/protect.hpp"
#include "tests/app_pump/fixture.hpp"

namespace pump_test {
namespace {

namespace fs = std::filesystem;
namespace hev = core::host::event;

::mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class ConfigFiles : public AppFixture {
protected:
    // The folder the next make_app uses.
    fs::path next_folder() const { return dir.path() / ("config-" + std::to_string(generation + 1)); }
};

TEST_F(ConfigFiles, AFolderLeftOpenIsNarrowedAtStartAndStaysSo) {
    const auto folder = next_folder();
    fs::create_directories(folder / "thumbs");
    testsupport::write_text(folder / "history.jsonl", "");
    testsupport::write_text(folder / "audit.jsonl", "");
    testsupport::write_text(folder / "thumbs" / "123456789.png", "");
    for (const auto& [path, mode] : {std::pair{folder, 0755}, {folder / "history.jsonl", 0644},
                                     {folder / "audit.jsonl", 0644}, {folder / "thumbs", 0755},
                                     {folder / "thumbs" / "123456789.png", 0644}}) {
        ASSERT_EQ(::chmod(path.c_str(), static_cast<::mode_t>(mode)), 0);
    }
    make_app({});
    ASSERT_EQ(config_dir(), folder);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "history.jsonl"), 0600u);
    EXPECT_EQ(mode_of(folder / "audit.jsonl"), 0600u);
    EXPECT_EQ(mode_of(folder / "thumbs"), 0700u);
    EXPECT_EQ(mode_of(folder / "thumbs" / "123456789.png"), 0600u);

    // What the running program writes there.
    host(hev::IncomingRequest{"111111111", std::nullopt, 30});
    logic();
    app->history = {app::Record{.id = "1-0", .start = 1, .device = "111111111"}};
    app->save_history();
    ASSERT_TRUE(app->history_writer->flush(std::chrono::seconds(5)));
    ASSERT_TRUE(app->settings.save());
    for (const char* name : {"audit.jsonl", "history.jsonl", "config.json"}) {
        EXPECT_EQ(mode_of(folder / name), 0600u) << name;
    }
}

// A key write killed half-way leaves its temporary beside the key; the next start removes it.
TEST_F(ConfigFiles, TheStartRemovesWhatAKilledKeyWriteLeft) {
    const auto key = platform::secret_key_path(next_folder());
    fs::create_directories(key.parent_path());
    const pid_t writer = ::fork();
    if (writer == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    const auto leftover = key.parent_path() / (".tavrune-secret.key.new." + std::to_string(writer) + ".5eed5eed");
    testsupport::write_text(leftover, "half a key");
    make_app({});
    EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(ConfigFiles, ADamagedSettingsFileKeepsItsPasswordAsideWhenTheRecentListIsSaved) {
    const auto folder = next_folder();
    fs::create_directories(folder);
    // A file with a stored password, then one stray byte appended by a crash or a hand.
    const app::SettingsPlace place{folder / "config.json", platform::secret_key_path(folder)};
    app::Settings stored;
    ASSERT_TRUE(app::wrap_secret(stored, std::string("kalıcı-parola-1"), place));
    const std::string damaged = testsupport::read_text(place.file) + "}";
    testsupport::write_text(place.file, damaged);

    make_app({});
    EXPECT_FALSE(app->settings.unattended);
    // A connection puts the ID into the recent list, which saves the settings.
    open("123456789");
    viewer(0, core::viewer::event::Connected{});
    logic();
    ASSERT_EQ(app::Settings::load(place.file).recent, std::vector<std::string>{"123456789"});
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with("config.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testsupport::read_text(aside[0]), damaged);
    // The password in it is still the one the user stored.
    const auto text = damaged.substr(0, damaged.size() - 1);
    EXPECT_EQ(app::unwrap_secret(*app::parse_settings(text), place.key_file), "kalıcı-parola-1");
}

}  // namespace
}  // namespace pump_test
