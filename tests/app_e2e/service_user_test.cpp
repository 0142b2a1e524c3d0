// The copy as the service starts it (root, "--service", the user's display and profile) on a
// desktop user's screen, with a technician's viewer in this process: the file dialog the
// technician asks for runs as that user, what the user cannot read (a root-only file, a link to
// it) is not sent, what the technician sends is the user's, and afterwards the copy holds no
// right to change identity. At the lock screen (no profile) nothing is started. A copy started
// without "--service" acts as itself, as before.
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/instance.hpp"
#include "core/async/runtime.hpp"
#include "platform/files.hpp"
#include "tests/app_e2e/child.hpp"
#include "tests/support/desktop_user_rig.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tools/demo/harness/viewer_side.hpp"
#include "tools/signal-server/fixture.hpp"

namespace app_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vev = core::viewer::event;
namespace vcmd = core::viewer::command;

const fs::path kServiceProgram = TAVRUNE_REMOTE_BIN;
constexpr std::uint64_t kSetUid = 1ull << 7;
constexpr std::uint64_t kSetGid = 1ull << 6;

std::optional<Cred> cred_of(Child& c, std::string& seen) { return read_cred(c, kStartLimit, seen); }

// A field of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string v = line.substr(name.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return {};
}
std::uint64_t caps(pid_t pid, const std::string& set) { return std::stoull(status_field(pid, set), nullptr, 16); }

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t p = std::stoi(name);
        if (status_field(p, "PPid") == std::to_string(pid)) out.push_back(p);
    }
    return out;
}

struct Owner {
    uid_t uid = 0;
    mode_t mode = 0;
    friend bool operator==(const Owner&, const Owner&) = default;
};
std::ostream& operator<<(std::ostream& o, const Owner& w) { return o << "uid " << w.uid << " mode " << std::oct << w.mode; }
Owner owner_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

mode_t umask_now() {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

enum class Start { ServiceForUser, ServiceAtLockScreen, ByRootItself };

struct Case {
    const char* name;
    Start start;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServiceUser : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (auto why = testsupport::DesktopUserRig::skip_reason()) GTEST_SKIP() << *why;
        ASSERT_TRUE(host_x.ok());
        ASSERT_TRUE(server.start().has_value());
        rig.emplace(tmp / "masaüstü");
    }

    // The copy's environment as the service makes it (or, for a copy started by root itself, as
    // a root shell on that desktop has it).
    std::map<std::string, std::string> host_env(Start start) {
        const auto config = tmp / "config";
        fs::create_directories(config);
        std::map<std::string, std::string> env = {
            {"DISPLAY", host_x.display()},
            {"TAVRUNE_CONFIG_DIR", config.string()},
            {"TAVRUNE_SERVER", server.url()},
            {"TAVRUNE_MACHINE_FILE", (tmp / "machine.json").string()},
            {"TAVRUNE_UI_TEST", "1"},
            {"BIND_IP", "127.0.0.1"},
            {"PATH", rig->bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
            {"PUBLIC", (tmp / "Public").string()},
            {"TAVRUNE_SESSION_ID", std::to_string(session_id())},
        };
        if (auto root_home = platform::system_profile_dir()) env["HOME"] = root_home->string();
        if (start != Start::ServiceAtLockScreen) {
            env["TAVRUNE_USER_PROFILE"] = rig->profile.string();
            env["XAUTHORITY"] = (rig->profile / ".Xauthority").string();
        }
        return env;
    }

    // A session number whose instance port nobody holds now.
    std::uint32_t session_id() {
        static std::uint32_t next = 9100 + static_cast<std::uint32_t>(::getpid() % 500);
        for (;; ++next) {
            if (testsupport::loopback_port_free(app::instance_port(app::instance_key(next, (tmp / "config").string())))) {
                return next++;
            }
        }
    }

    std::string host_log() { return testsupport::read_text(tmp / "config" / "tavrune.log"); }

    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    testsupport::XvfbServer host_x{1024, 640};
    tools::signal_server::SignalServer server;
    std::optional<testsupport::DesktopUserRig> rig;
};

TEST_P(ServiceUser, TheDesktopsProgramsAndFilesAreTheUsers) {
    const Start start = GetParam().start;
    env.unset("TAVRUNE_USER_PROFILE").unset("USERPROFILE");
    const auto own = rig->user_file("belge.txt", "müşterinin belgesi\n");
    fs::create_symlink(rig->secret, rig->profile / "kısayol.txt");
    // The person types the root-only file's path, then a link to it, then picks their own file.
    rig->write_program("zenity", {rig->secret.string(), (rig->profile / "kısayol.txt").string(), own.string()});
    auto henv = host_env(start);
    const std::string password = "kalıcı-parola-55";
    ASSERT_EQ(run(kServiceProgram, {"--set-unattended", password}, henv, tools::demo::scaled(kStartLimit)), std::optional<int>(0));

    const std::vector<std::string> args =
        start == Start::ByRootItself ? std::vector<std::string>{} : std::vector<std::string>{"--service"};
    Child copy(kServiceProgram, args, henv);
    ASSERT_TRUE(copy.started());
    std::string seen;
    const auto cred = cred_of(copy, seen);
    ASSERT_TRUE(cred) << "no CRED line:\n" << seen << "tavrune.log:\n" << host_log();

    // What the copy holds once it runs: no right to change identity when the service started it.
    const std::uint64_t identity = kSetUid | kSetGid;
    if (start == Start::ByRootItself) {
        EXPECT_EQ(caps(copy.pid(), "CapBnd") & identity, identity) << "a copy root started keeps root's rights";
    } else {
        EXPECT_EQ(caps(copy.pid(), "CapEff") & identity, 0u);
        EXPECT_EQ(caps(copy.pid(), "CapPrm") & identity, 0u);
        EXPECT_EQ(caps(copy.pid(), "CapBnd") & identity, 0u);
        EXPECT_NE(caps(copy.pid(), "CapEff") & 1u, 0u) << "the other rights of its job stay";
    }
    // Its helper runs as the user beside it.
    std::vector<pid_t> as_user;
    for (const pid_t p : children_of(copy.pid())) {
        if (status_field(p, "Uid").rfind(std::to_string(rig->uid) + "\t", 0) == 0) as_user.push_back(p);
    }
    EXPECT_EQ(as_user.size(), start == Start::ServiceForUser ? 1u : 0u);

    core::async::Runtime runtime;
    tools::demo::ViewerSideOptions vopt;
    vopt.config.server = server.url();
    vopt.config.target_id = cred->id;
    vopt.config.password = password;
    vopt.config.key_path = tmp / "viewer.key";
    vopt.options.context.clipboard = false;
    vopt.options.context.files_dir = tmp / "teknisyen";
    tools::demo::ViewerSide viewer(runtime, vopt);
    ASSERT_TRUE(viewer.events().wait_for<vev::Connected>(kSessionLimit)) << "no session; host log:\n" << host_log();

    // "Karşıdan dosya al…": the customer's dialog.
    viewer.send(vcmd::RequestFile{});
    if (start == Start::ServiceAtLockScreen) {
        ASSERT_TRUE(testsupport::eventually(
            [&] { return host_log().find("zenity not started: no user is signed in at this desktop") != std::string::npos; },
            tools::demo::scaled(kStepLimit), 50ms))
            << host_log();
        EXPECT_TRUE(rig->runs("zenity").empty()) << "no dialog without a user";
    } else {
        const auto got = viewer.events().wait_for(
            [](const core::viewer::ViewerEvent& e) {
                const auto* r = std::get_if<vev::FileReceived>(&e);
                return r && r->path.filename() == "belge.txt";
            },
            kStepLimit);
        ASSERT_TRUE(got) << "the user's own file did not arrive; host log:\n" << host_log();
        const auto runs = rig->runs("zenity");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].who.substr(0, runs[0].who.find(' ')),
                  std::to_string(start == Start::ServiceForUser ? rig->uid : ::geteuid()));
        // Each pick is read on its own task: the root-only ones fail at once, before anything of
        // theirs is queued, so by now whatever of them was going to arrive has.
        std::set<std::string> want = {"belge.txt"};
        if (start == Start::ByRootItself) want = {"belge.txt", "root-only.txt", "kısayol.txt"};
        EXPECT_TRUE(testsupport::eventually([&] { return names_in(tmp / "teknisyen") == want; }, tools::demo::scaled(kStepLimit)));
        EXPECT_EQ(names_in(tmp / "teknisyen"), want);
        if (start == Start::ServiceForUser) {
            for (const auto& e : viewer.events().snapshot()) {
                if (const auto* in = std::get_if<vev::FileIncoming>(&e)) {
                    EXPECT_EQ(in->name, "belge.txt");
                }
            }
        }
    }

    // The technician sends a file: it lands in the profile's downloads folder, the user's.
    testsupport::write_text(tmp / "kurulum-notu.txt", "adım adım\n");
    viewer.send(vcmd::SendFile{tmp / "kurulum-notu.txt"});
    const auto done = viewer.events().wait_for<vev::FileDone>(kStepLimit);
    ASSERT_TRUE(done) << host_log();
    EXPECT_TRUE(done->ok) << done->msg;
    const mode_t mask = umask_now();
    const fs::path profile = start == Start::ServiceAtLockScreen ? tmp / "Public" : rig->profile;
    const uid_t owner = start == Start::ServiceForUser ? rig->uid : ::geteuid();
    const auto folder = profile / "Downloads" / "Tavrune";
    EXPECT_EQ(testsupport::read_text(folder / "kurulum-notu.txt"), "adım adım\n");
    EXPECT_EQ(owner_of(folder / "kurulum-notu.txt"), (Owner{owner, static_cast<mode_t>(0644 & ~mask)}));
    EXPECT_EQ(owner_of(folder), (Owner{owner, static_cast<mode_t>(0777 & ~mask)}));
    EXPECT_EQ(owner_of(profile / "Downloads"), (Owner{owner, static_cast<mode_t>(0777 & ~mask)}));
    EXPECT_EQ(platform::read_internet_mark(folder / "kurulum-notu.txt").value_or(std::string(platform::kZoneIdentifier)),
              platform::kZoneIdentifier);

    EXPECT_TRUE(viewer.stop());
    copy.stop();
}

INSTANTIATE_TEST_SUITE_P(Starts, ServiceUser,
                         testing::Values(Case{"ServiceForUser", Start::ServiceForUser},
                                         Case{"ServiceAtLockScreen", Start::ServiceAtLockScreen},
                                         Case{"ByRootItself", Start::ByRootItself}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace app_e2e
