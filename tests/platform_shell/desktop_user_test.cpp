// Acting with the desktop user's rights: the helper a service-started copy runs as that user
// starts the desktop's programs as the user, opens only what the user may open (links included)
// and makes the user's own files; with nobody at the desktop nothing is started or read; a copy
// the user started acts as itself.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/desktop_user.hpp"
#include "platform/file_picker.hpp"
#include "platform/process.hpp"
#include "tests/support/desktop_user_rig.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::DesktopUserRig;

// Reads to the end of the file. A read error ends the loop as well and leaves what came before it,
// so callers compare the content to notice a short read. On a FIFO it would wait for a writer.
std::string read_all(platform::FileHandle& f) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
        auto n = f.read_some(buf);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
}

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
// lstat looks at the entry itself and not at what a link leads to. The mask drops the file type
// and keeps the permission bits. If the call fails, the test is marked failed and the result is
// all zeros, which reads as root with mode 0.
Owner owner_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

mode_t current_umask() {
    // The umask can be read just by setting it, so it is changed for a moment and put back. It
    // belongs to the whole process: a file made by another thread in between would get 022.
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// The log lines the desktop layer reports, for one test.
class LogLines {
public:
    // The callback holds `this`, so the destructor has to take it away before the lines are gone.
    // It sets no logger at all and does not bring back an earlier one, so two of these must not
    // overlap.
    LogLines() {
        platform::set_desktop_log([this](std::string_view line) {
            std::lock_guard lock(m_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { platform::set_desktop_log(nullptr); }
    std::vector<std::string> lines() const {
        // A copy made under the lock, because a line may arrive from another thread, as when a
        // test calls spawn_detached on one of its own.
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// One rig, its stand-ins first on PATH, and the process-wide choice put back afterwards.
class DesktopUserTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still does, so TearDown must
        // not touch `rig`, which is then empty.
        if (auto why = DesktopUserRig::skip_reason()) GTEST_SKIP() << *why;
        rig.emplace(tmp.path());
        env.set("PATH", rig->bin.string() + ":/usr/bin:/bin");
    }
    // Null brings back the default, the process acting as itself. ACopyTheUserStartedActsAsItself
    // sets no user and depends on that.
    void TearDown() override { platform::set_desktop_user(nullptr); }

    // On failure the error is recorded and null comes back. Callers assert the pointer before
    // using it, since EXPECT_TRUE here does not stop them.
    std::shared_ptr<platform::DesktopUser> helper() {
        auto h = platform::start_desktop_helper(rig->identity());
        EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
        return h ? *h : nullptr;
    }

    // Members are destroyed from the last to the first: the rig goes before the environment, and
    // the folder it was built in goes last.
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    std::optional<DesktopUserRig> rig;
};

TEST(DesktopEnvironment, TheUsersHomeAndBusInsteadOfOurs) {
    testsupport::TempDir run_user;
    const uid_t me = ::geteuid();
    // The folder has the layout of /run/user, one entry named by the uid.
    fs::create_directories(run_user / std::to_string(me));
    const auto bus = run_user / std::to_string(me) / "bus";
    // Binding is enough to make the socket file; nobody listens on it or connects.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bus.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The identity gets the uid the test runs with, so the runtime folder and the socket made
    // above belong to it.
    platform::DesktopIdentity ali{me, 1000, {1000}, "ali", "/home/ali"};
    // A root service's environment with some of the user's display settings. HOME, the names, the
    // runtime folder and the bus must be replaced, while display, language and PATH pass through.
    // The config and profile folders and APPDATA must vanish, or the user's programs would be
    // pointed at root's folders.
    const std::vector<std::string> ours = {
        "HOME=/root", "USER=root", "LOGNAME=root", "PATH=/opt/x:/usr/bin", "DISPLAY=:5", "XAUTHORITY=/home/ali/.Xauthority",
        "LANG=tr_TR.UTF-8", "TAVRUNE_CONFIG_DIR=/root/.config/tavrune-remote", "TAVRUNE_USER_PROFILE=/home/ali",
        "XDG_CONFIG_HOME=/root/.config", "XDG_RUNTIME_DIR=/run/user/0", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus",
        "APPDATA=/root/x"};
    auto env = platform::desktop_environment(ali, ours, run_user.path());
    // The order of the variables carries no meaning, so both lists are sorted before they are
    // compared.
    std::sort(env.begin(), env.end());
    std::vector<std::string> want = {"DISPLAY=:5",
                                     "HOME=/home/ali",
                                     "LANG=tr_TR.UTF-8",
                                     "LOGNAME=ali",
                                     "PATH=/opt/x:/usr/bin",
                                     "USER=ali",
                                     "XAUTHORITY=/home/ali/.Xauthority",
                                     "XDG_RUNTIME_DIR=" + (run_user / std::to_string(me)).string(),
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(env, want);

    // No account name and no runtime folder of the user's: only HOME is set.
    platform::DesktopIdentity nameless{me + 1, 1, {1}, "", "/ev"};
    // No folder is named me + 1 here, so neither a runtime folder nor a bus may be set. PATH is
    // handed on unchanged.
    auto bare = platform::desktop_environment(nameless, {"HOME=/root", "PATH=/bin"}, run_user.path());
    std::sort(bare.begin(), bare.end());
    EXPECT_EQ(bare, (std::vector<std::string>{"HOME=/ev", "PATH=/bin"}));
    ::close(sock);
}

TEST(DesktopIdentity, TheProfileFoldersOwner) {
    testsupport::TempDir tmp;
    // A user the account database knows: its name and groups.
    auto me = platform::identity_of_profile(tmp.path());
    ASSERT_TRUE(me) << me.error().to_string();
    EXPECT_EQ(me->uid, ::geteuid());
    EXPECT_EQ(me->home, tmp.path());
    EXPECT_FALSE(me->name.empty());
    // The primary group has to be in the list as well, as the helper's groups come from this
    // identity.
    EXPECT_NE(std::find(me->groups.begin(), me->groups.end(), me->gid), me->groups.end());

    EXPECT_FALSE(platform::identity_of_profile(tmp / "yok"));
    // A plain file has an owner too, but is no profile folder. A missing path and an empty one
    // must fail in the same way.
    testsupport::write_text(tmp / "dosya", "x");
    EXPECT_FALSE(platform::identity_of_profile(tmp / "dosya"));
    EXPECT_FALSE(platform::identity_of_profile(""));
}

TEST_F(DesktopUserTest, UnknownUserGetsTheFoldersGroupAlone) {
    auto who = platform::identity_of_profile(rig->profile);
    ASSERT_TRUE(who) << who.error().to_string();
    // Compares the whole identity, groups included, with the one helper() starts from, so the
    // tests below run with what the lookup would give for this profile.
    EXPECT_EQ(*who, rig->identity());
}

TEST_F(DesktopUserTest, ProgramsRunAsTheUserWithTheUsersHome) {
    auto user = helper();
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->unavailable());
    rig->write_program("zenity", {"/ev/a dosya.txt", "/ev/b"});
    auto run = user->run_program(rig->bin / "zenity", {"--file-selection", "--multiple", "--separator=\n"});
    ASSERT_TRUE(run) << run.error().to_string();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->output, "/ev/a dosya.txt\n/ev/b\n");
    // run_program returns once the program has ended, so its record can be read at once.
    auto runs = rig->runs("zenity");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].who, rig->user_text());
    // Three arguments went in and four entries come back: "--separator=\n" is split at its line
    // feed in the record.
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--file-selection", "--multiple", "--separator=", ""}));

    rig->write_program("xdg-open");
    ASSERT_TRUE(user->spawn_detached(rig->bin / "xdg-open", {"/ev/İndirilenler"}));
    // spawn_detached does not wait for the program, so the record may come later and has to be
    // waited for.
    runs = rig->wait_runs("xdg-open", 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].who, rig->user_text());
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"/ev/İndirilenler"}));
}

TEST_F(DesktopUserTest, ProgramOutcomesComeBackAsTheyWere) {
    auto user = helper();
    ASSERT_TRUE(user);
    rig->write_program("iptal", {}, 1);
    auto cancelled = user->run_program(rig->bin / "iptal", {});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->exit_code, 1);
    EXPECT_EQ(cancelled->output, "");

    // $$ is the shell's own process id. Ended by a signal, the program has no exit code to hand
    // back, so the call fails.
    testsupport::write_text(rig->bin / "kendini-oldur", "#!/bin/sh\nkill -9 $$\n");
    ::chmod((rig->bin / "kendini-oldur").c_str(), 0755);
    EXPECT_FALSE(user->run_program(rig->bin / "kendini-oldur", {}));

    // More than a dialog's answer is refused, and the program is not left stuck on its pipe.
    testsupport::write_text(rig->bin / "bol", "#!/bin/sh\nhead -c 3000000 /dev/zero\n");
    ::chmod((rig->bin / "bol").c_str(), 0755);
    EXPECT_FALSE(user->run_program(rig->bin / "bol", {}));

    EXPECT_FALSE(user->run_program(rig->bin / "yok", {}));
    EXPECT_FALSE(user->spawn_detached(rig->bin / "yok", {}));
    // A program the user may not run.
    testsupport::write_text(rig->secret_dir / "gizli-program", "#!/bin/sh\nexit 0\n");
    ::chmod((rig->secret_dir / "gizli-program").c_str(), 0700);
    // Mode 0700 leaves running it to its owner, which is the test process and not the rig's user.
    EXPECT_FALSE(user->run_program(rig->secret_dir / "gizli-program", {}));
}

TEST_F(DesktopUserTest, ReadsOnlyWhatTheUserMayAndNoLinkLeadsPast) {
    auto user = helper();
    ASSERT_TRUE(user);
    const auto own = rig->user_file("belge.txt", "açık metin\n");
    // Three ways past the folder's edge: a link to a forbidden file, a link to an allowed one as
    // the counterpart, and a linked folder in the middle of a path.
    fs::create_symlink(rig->secret, rig->profile / "kısayol");
    fs::create_symlink(own, rig->profile / "belgeye");
    fs::create_symlink(rig->secret_dir, rig->profile / "kasaya");
    struct Case {
        const char* what;
        fs::path path;
        std::optional<std::string> content;  // none: refused
    };
    const std::vector<Case> cases = {
        {"the user's file", own, "açık metin\n"},
        {"a link to the user's file", rig->profile / "belgeye", "açık metin\n"},
        {"root's file", rig->secret, std::nullopt},
        {"a link to root's file", rig->profile / "kısayol", std::nullopt},
        {"root's file through a linked folder", rig->profile / "kasaya" / "root-only.txt", std::nullopt},
        {"a missing file", rig->profile / "yok.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        // Opening decides the outcome. A handle that comes back is then read, to show that it
        // belongs to the right file and not just to some file.
        auto f = user->open_for_reading(c.path);
        if (c.content) {
            ASSERT_TRUE(f) << c.what << ": " << f.error().message();
            EXPECT_EQ(read_all(*f), *c.content) << c.what;
        } else {
            EXPECT_FALSE(f) << c.what;
        }
    }
    auto denied = user->open_for_reading(rig->secret);
    ASSERT_FALSE(denied);
    // The reason must survive the way back from the helper, so that a refusal can be told from a
    // missing file.
    EXPECT_EQ(denied.error(), std::errc::permission_denied);

    // A FIFO opens at once; reads then wait for a writer as they would for the user.
    ASSERT_EQ(::mkfifo((rig->profile / "boru").c_str(), 0644), 0);
    ::chown((rig->profile / "boru").c_str(), rig->uid, rig->gid);
    // A plain blocking open for reading would wait here until some process opened the other end,
    // and the helper's answer with it.
    EXPECT_TRUE(user->open_for_reading(rig->profile / "boru"));

    // A copy the user started reads what its user may: root here.
    auto self = platform::this_process_user()->open_for_reading(rig->secret);
    ASSERT_TRUE(self);
    EXPECT_EQ(read_all(*self), "yalnızca root okur\n");
}

TEST_F(DesktopUserTest, MakesTheUsersFoldersAndFiles) {
    auto user = helper();
    ASSERT_TRUE(user);
    // The expected modes follow the umask of the test. With 022 a folder gets 0755 and both kinds
    // of file 0644; with 002 it is 0775 for folders, 0644 for create_new_file and 0664 for
    // create_file.
    const mode_t mask = current_umask();
    const auto folder = rig->profile / "Downloads" / "Tavrune";
    // The call returns an error code, so false means it worked. The same holds for write_all,
    // rename_file and remove_file below, while write_file_whole returns true on success.
    ASSERT_FALSE(user->create_directories(folder));
    EXPECT_FALSE(user->create_directories(folder)) << "an existing folder is fine";
    // The folder made on the way must belong to the user as well, not just the last one, or the
    // user could not add to it.
    for (const auto& p : {rig->profile / "Downloads", folder}) {
        const auto o = owner_of(p);
        EXPECT_EQ(o.uid, rig->uid) << p;
        EXPECT_EQ(o.gid, rig->gid) << p;
        EXPECT_EQ(o.mode, 0777 & ~mask) << p;
    }
    auto file = user->create_new_file(folder / "rapor.pdf");
    ASSERT_TRUE(file) << file.error().message();
    const std::uint8_t bytes[] = {'%', 'P', 'D', 'F'};
    EXPECT_FALSE(file->write_all(bytes));
    EXPECT_FALSE(platform::mark_from_internet(*file));
    file->close();
    auto o = owner_of(folder / "rapor.pdf");
    EXPECT_EQ(o.uid, rig->uid);
    EXPECT_EQ(o.mode, 0644 & ~mask);
    EXPECT_EQ(testsupport::read_text(folder / "rapor.pdf"), "%PDF");

    // The name is taken, so create_new_file reports that and leaves the file alone instead of
    // emptying it.
    auto again = user->create_new_file(folder / "rapor.pdf");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);

    auto rec = user->create_file(rig->profile / "kayıt.mp4");
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(owner_of(rig->profile / "kayıt.mp4").uid, rig->uid);
    EXPECT_EQ(owner_of(rig->profile / "kayıt.mp4").mode, 0666 & ~mask);

    ASSERT_TRUE(user->write_file_whole(folder / "rapor.csv", "a;b\n"));
    EXPECT_EQ(testsupport::read_text(folder / "rapor.csv"), "a;b\n");
    EXPECT_EQ(owner_of(folder / "rapor.csv").uid, rig->uid);

    EXPECT_FALSE(user->rename_file(folder / "rapor.csv", folder / "rapor2.csv"));
    EXPECT_FALSE(user->remove_file(folder / "rapor2.csv"));
    EXPECT_FALSE(fs::exists(folder / "rapor2.csv"));
    // A missing file is an error here, not a silent success.
    EXPECT_TRUE(user->remove_file(folder / "yok"));
}

TEST_F(DesktopUserTest, TheUsersLinksLeadNowhereTheUserMayNotWrite) {
    auto user = helper();
    ASSERT_TRUE(user);
    // The downloads folder swapped for a link to root's folder, and a planted link at a file's name.
    fs::create_directories(rig->profile / "Downloads");
    ::chown((rig->profile / "Downloads").c_str(), rig->uid, rig->gid);
    fs::create_directory_symlink(rig->secret_dir, rig->profile / "Downloads" / "Tavrune");
    // The path lies in the user's own profile, but the link leads into root's folder. The step
    // beyond it is taken with the user's rights and is refused there.
    EXPECT_EQ(user->create_directories(rig->profile / "Downloads" / "Tavrune" / "alt"), std::errc::permission_denied);
    EXPECT_FALSE(user->create_new_file(rig->profile / "Downloads" / "Tavrune" / "passwd"));
    EXPECT_FALSE(user->create_file(rig->profile / "Downloads" / "Tavrune" / "kayıt.mp4"));
    // An error code again: true means the removal was refused, and the next line checks that the
    // file is still there.
    EXPECT_TRUE(user->remove_file(rig->profile / "Downloads" / "Tavrune" / "root-only.txt"));
    EXPECT_TRUE(fs::exists(rig->secret));
    fs::create_symlink(rig->secret, rig->profile / "tuzak.txt");
    EXPECT_FALSE(user->create_new_file(rig->profile / "tuzak.txt"));
    EXPECT_FALSE(user->create_file(rig->profile / "tuzak.txt"));
    // Opening for writing through the link could have emptied the file before failing, so the
    // content is compared too.
    EXPECT_EQ(testsupport::read_text(rig->secret), "yalnızca root okur\n");
    // A FIFO planted at a recording's name is refused at once, and the helper goes on.
    ASSERT_EQ(::mkfifo((rig->profile / "kayıt.mp4").c_str(), 0644), 0);
    ::chown((rig->profile / "kayıt.mp4").c_str(), rig->uid, rig->gid);
    EXPECT_FALSE(user->create_file(rig->profile / "kayıt.mp4"));
    // A request after the refusals shows that the helper still answers.
    EXPECT_TRUE(user->create_new_file(rig->profile / "sonra.txt"));
    std::vector<fs::path> in_secret;
    // Lists everything in root's folder, so that a file left under any name by the refused calls
    // would show up.
    for (const auto& e : fs::directory_iterator(rig->secret_dir)) in_secret.push_back(e.path().filename());
    EXPECT_EQ(in_secret, (std::vector<fs::path>{"root-only.txt"}));
}

TEST_F(DesktopUserTest, ManyRequestsAtOnceAndADialogThatStaysOpen) {
    auto user = helper();
    ASSERT_TRUE(user);
    // A dialog that waits until the test lets it go does not hold up the file work.
    const auto gate = rig->records / "kapı";
    // The script loops until the gate file exists, then prints one line.
    testsupport::write_text(rig->bin / "bekle",
                            "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\necho bitti\n");
    ::chmod((rig->bin / "bekle").c_str(), 0755);
    // Written by the thread and read after its join, so it needs no lock.
    std::optional<base::Result<platform::ProgramRun>> dialog;
    std::thread waiting([&] { dialog = user->run_program(rig->bin / "bekle", {}); });
    std::vector<std::thread> workers;
    std::atomic<int> made{0};
    // Four threads with 25 files each use 100 different names, f0-0 to f3-24. No creation can meet
    // an existing file, so a count below 100 means that a request failed or got another's answer.
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (user->create_new_file(rig->profile / ("f" + std::to_string(t) + "-" + std::to_string(i)))) ++made;
            }
        });
    }
    // The workers are joined before the gate is written. If the open dialog held up the helper,
    // this join would not return.
    for (auto& w : workers) w.join();
    EXPECT_EQ(made.load(), 100);
    testsupport::write_text(gate, "");
    waiting.join();
    ASSERT_TRUE(dialog && *dialog);
    EXPECT_EQ((*dialog)->output, "bitti\n");
}

TEST_F(DesktopUserTest, TheHelperEndsWithItsHandleAndAGoneHelperFailsCleanly) {
    auto user = helper();
    ASSERT_TRUE(user);
    // A full request and answer first, so the helper is surely up before its processes are
    // counted.
    EXPECT_TRUE(user->open_for_reading(rig->user_file("a", "a")));
    // Counts the numeric entries of /proc owned by the rig's uid. A process may end between the
    // listing and stat, so a failed stat is passed over. Other processes of that uid would count
    // as well, so the test needs the uid to itself.
    auto user_processes = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            struct stat st {};
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == rig->uid) ++n;
        }
        return n;
    };
    EXPECT_GE(user_processes(), 1);
    // Killed by the user (who may signal it): what was asked of it fails, nothing hangs.
    for (const auto& e : fs::directory_iterator("/proc")) {
        struct stat st {};
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && ::stat(e.path().c_str(), &st) == 0 &&
            st.st_uid == rig->uid) {
            ::kill(std::stoi(name), SIGKILL);
        }
    }
    // The kill takes effect a moment later, so the open is repeated until it fails.
    EXPECT_TRUE(testsupport::eventually([&] { return !user->open_for_reading(rig->profile / "a"); }, 10s));
    LogLines log;
    EXPECT_FALSE(user->spawn_detached(rig->bin / "xdg-open", {"/x"}));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(log.lines().back().starts_with("xdg-open not started: ")) << log.lines().back();
    // Lets go of the dead helper before a new one starts.
    user.reset();

    auto second = helper();
    ASSERT_TRUE(second);
    EXPECT_TRUE(testsupport::eventually([&] { return user_processes() >= 1; }));
    // This drops the test's handle, and no process of the user may remain after it.
    second.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return user_processes() == 0; }, 10s));
}

// The processes running as `uid`.
std::vector<pid_t> processes_of(uid_t uid) {
    std::vector<pid_t> out;
    std::error_code ec;
    // The error code passed here keeps a failure to open /proc from throwing; the list is then
    // empty.
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        struct stat st {};
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) out.push_back(std::stoi(name));
    }
    return out;
}

// Whether a thread of ours sits in poll(), waiting for an answer.
bool polls(pid_t tid) {
    // The kernel puts the number of the system call a blocked thread waits in first on this line.
    // For a running thread it writes the word "running", so no poll number is read. If the file
    // cannot be opened, nr stays -1 and the answer is false too.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr == SYS_poll || nr == SYS_ppoll;
}

// A helper that goes away with a start asked and unanswered: the start failed, and is not taken
// for one because its answer socket closed without a word.
TEST_F(DesktopUserTest, AHelperGoneBeforeItAnsweredAStartFailsIt) {
    rig->write_program("xdg-open");
    auto user = helper();
    ASSERT_TRUE(user);
    // Waits for one answer, so that the helper runs as the user by the time its processes are
    // listed.
    ASSERT_TRUE(user->open_for_reading(rig->user_file("a", "a")));
    const auto helpers = processes_of(rig->uid);
    ASSERT_FALSE(helpers.empty());
    // Stopped, the helper can neither read the request nor answer it, but its sockets stay open,
    // so the caller goes on waiting.
    for (const pid_t p : helpers) ::kill(p, SIGSTOP);
    LogLines log;
    std::atomic<pid_t> caller{0};
    std::optional<base::Status> started;
    std::thread start([&] {
        // Published before the call, so that the main thread knows which thread to watch. It is
        // atomic because both threads use it, and 0 means not set yet.
        caller = ::gettid();
        started = user->spawn_detached(rig->bin / "xdg-open", {"/x"});
    });
    // Once the caller waits for the answer, its request lies in the stopped helper's queue.
    EXPECT_TRUE(testsupport::eventually([&] { return caller != 0 && polls(caller); }, 10s));
    // SIGKILL ends a stopped process without waking it first, so the queued request is lost
    // unread.
    for (const pid_t p : helpers) ::kill(p, SIGKILL);
    start.join();
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(log.lines().back().starts_with("xdg-open not started: ")) << log.lines().back();
    // The failure is a true one: the program did not run behind the caller's back.
    EXPECT_TRUE(rig->runs("xdg-open").empty());
}

TEST_F(DesktopUserTest, TheSystemsPickerAndOpenerGoThroughTheChosenUser) {
    rig->write_program("zenity", {(rig->profile / "seçilen.txt").string()});
    rig->write_program("xdg-open");
    // From here on the picker and the opener, which take no user as an argument, act through this
    // helper.
    platform::set_desktop_user(helper());
    const auto picked = platform::ZenityFilePicker().pick_files({});
    EXPECT_EQ(picked, (std::vector<fs::path>{rig->profile / "seçilen.txt"}));
    ASSERT_TRUE(platform::open_path("https://portal.ornek.com/register"));
    const auto zenity = rig->runs("zenity");
    ASSERT_EQ(zenity.size(), 1u);
    EXPECT_EQ(zenity[0].who, rig->user_text());
    const auto opened = rig->wait_runs("xdg-open", 1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].who, rig->user_text());
    EXPECT_EQ(opened[0].args, (std::vector<std::string>{"https://portal.ornek.com/register"}));
}

TEST_F(DesktopUserTest, NobodyAtTheDesktopStartsNothingAndReadsNothing) {
    rig->write_program("zenity", {"/etc/shadow"});
    rig->write_program("xdg-open");
    LogLines log;
    platform::set_desktop_user(platform::no_desktop_user("no user is signed in at this desktop"));
    EXPECT_TRUE(platform::ZenityFilePicker().pick_files({}).empty()) << "answered as a cancelled dialog";
    EXPECT_FALSE(platform::open_path((rig->profile / "Downloads").string()));
    auto user = platform::desktop_user();
    EXPECT_EQ(user->unavailable(), std::optional<std::string>("no user is signed in at this desktop"));
    EXPECT_FALSE(user->run_program(rig->bin / "zenity", {}));
    EXPECT_FALSE(user->spawn_detached(rig->bin / "xdg-open", {"/"}));
    auto read = user->open_for_reading(rig->secret);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "no user is signed in at this desktop");
    EXPECT_EQ(read.error(), platform::DesktopErrc::no_user);
    EXPECT_TRUE(rig->runs("zenity").empty());
    EXPECT_TRUE(rig->runs("xdg-open").empty());
    // One line for each refused call, in the order made: picker, opener, the two direct starts,
    // then the read. A line gives the file name without its folder.
    const std::vector<std::string> want = {
        "zenity not started: no user is signed in at this desktop",
        "xdg-open not started: no user is signed in at this desktop",
        "zenity not started: no user is signed in at this desktop",
        "xdg-open not started: no user is signed in at this desktop",
        "root-only.txt not read: no user is signed in at this desktop",
    };
    EXPECT_EQ(log.lines(), want);

    // What arrives then goes to the public folder, made by the copy itself.
    const auto folder = tmp / "Public" / "Downloads" / "Tavrune";
    // Creating differs from starting and reading: with no user it still works, with the rights of
    // the process itself.
    EXPECT_FALSE(user->create_directories(folder));
    auto made = user->create_new_file(folder / "gelen.txt");
    ASSERT_TRUE(made);
    EXPECT_EQ(owner_of(folder / "gelen.txt").uid, ::geteuid());
}

TEST_F(DesktopUserTest, ACopyTheUserStartedActsAsItself) {
    rig->write_program("zenity", {"/x"});
    rig->write_program("xdg-open");
    EXPECT_EQ(platform::ZenityFilePicker().pick_files({}), (std::vector<fs::path>{"/x"}));
    ASSERT_TRUE(platform::open_path("/tmp"));
    // The space after the group id ends the number: "10 1 " does not match a record that starts
    // with "10 10 ".
    const std::string me = std::to_string(::geteuid()) + " " + std::to_string(::getegid()) + " ";
    ASSERT_EQ(rig->runs("zenity").size(), 1u);
    EXPECT_TRUE(rig->runs("zenity")[0].who.starts_with(me)) << rig->runs("zenity")[0].who;
    const auto opened = rig->wait_runs("xdg-open", 1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].who.starts_with(me)) << opened[0].who;
}

// In a child of its own: the test process keeps its rights.
TEST(DropIdentityRights, NothingStartedAfterwardsCanChangeIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Assertions in the child would not reach the parent's test result, so each step has its
        // own exit code from 2 to 6, and 0 means all held. _exit leaves without running the exit
        // handlers inherited from the test process.
        if (!platform::drop_identity_rights()) ::_exit(2);
        // PR_CAPBSET_READ gives 1 for a capability in the bounding set and 0 for one that is gone.
        // What is gone from that set cannot be gained again by running another program, root's
        // included.
        if (::prctl(PR_CAPBSET_READ, CAP_SETUID, 0, 0, 0) != 0 || ::prctl(PR_CAPBSET_READ, CAP_SETGID, 0, 0, 0) != 0) ::_exit(3);
        // The attempt itself, besides the flags: without the capability even uid 0 may not switch
        // to an id it does not already hold.
        if (::setresuid(12345, 12345, 12345) == 0) ::_exit(4);
        if (::setresgid(12345, 12345, 12345) == 0) ::_exit(5);
        // The rest of root's rights stay: reading what only root may.
        if (::prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE, 0, 0, 0) != 1) ::_exit(6);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning just for a normal exit, so a child ended by a signal must stop
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
