/*
 * Holds the process-wide object through which programs are started and files are read or written
 * on behalf of the desktop's user. One implementation acts with the process's own rights; the
 * other refuses to start programs or open files for reading but still writes as the process. The
 * chosen object and the log callback share one mutex, and both can be replaced at run time.
 * Separately, a profile folder's owner is turned into an identity, from which an environment for
 * that user's programs can be built. A last function gives up the process's right to change user
 * or group and needs a single-threaded process.
 */
#include "platform/desktop_user.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace platform {
namespace {

// Call this straight after the failing system call, because a later library call may overwrite
// errno.
std::error_code errno_error() { return {errno, std::system_category()}; }

// Gives DesktopErrc values their text inside std::error_code; a code other than no_user gets the
// general wording.
class DesktopCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "desktop"; }
    std::string message(int code) const override {
        return code == static_cast<int>(DesktopErrc::no_user) ? "no user is signed in at this desktop"
                                                               : "desktop user error";
    }
};

// A user the account database knows: the name, the primary group and every group of the user.
bool fill_from_account(DesktopIdentity& who) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both must be tested.
    // The strings in pw point into buf, which is why the name is copied before this function
    // returns.
    if (::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    who.name = pw.pw_name ? pw.pw_name : "";
    who.gid = pw.pw_gid;
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist returns -1 and stores the needed number in count.
    // For a user in 40 groups, the first call with 32 slots fails, the vector grows to 40 and the
    // second call succeeds. The 65536 limit bounds the allocation.
    while (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &count) < 0) {
        if (count > 65536) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    // On success count holds the real number of groups, so a user in 5 groups has the 32 slots cut
    // to 5; otherwise the unused zeros would read as group 0.
    groups.resize(static_cast<std::size_t>(count));
    who.groups = std::move(groups);
    return true;
}

// Tells whether an environment entry belongs to our own account or program and must not reach the
// desktop user's programs. Names are compared whole: "HOME=/root" is dropped, "HOMEPAGE=x" stays.
// Without an equals sign, find gives npos and the entire entry counts as the name.
bool drop_variable(std::string_view entry) {
    static constexpr std::string_view kNames[] = {
        "HOME",           "USER",        "LOGNAME",         "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",  "APPDATA",
        "USERPROFILE",    "MAIL",
    };
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (name.starts_with("TAVRUNE_")) return true;
    for (const auto n : kNames) {
        if (n == name) return true;
    }
    return false;
}

// --- this process ---

class ThisProcess final : public DesktopUser {
public:
    std::optional<std::string> unavailable() const override { return std::nullopt; }
    base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
        return platform::spawn_detached(program, args);
    }
    base::Result<ProgramRun> run_program(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) override {
        return platform::run_program(program, args);
    }
    std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) override {
        return platform::open_for_reading(path);
    }
    std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) override {
        return platform::create_new_file(path);
    }
    std::expected<FileHandle, std::error_code> create_file(const std::filesystem::path& path) override {
        // Unlike create_new_file, this accepts an existing file and empties it. O_CLOEXEC keeps
        // the descriptor out of programs started later, O_NOCTTY stops a terminal path from
        // becoming the controlling terminal, and the umask narrows 0666.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) return std::unexpected(errno_error());
        return FileHandle(fd);
    }
    std::error_code create_directories(const std::filesystem::path& path) override {
        std::error_code ec;
        // A directory that already exists is not an error here; ec stays clear.
        std::filesystem::create_directories(path, ec);
        return ec;
    }
    std::error_code remove_file(const std::filesystem::path& path) override {
        // unlink does not remove directories, and a missing file is reported as an error rather
        // than ignored.
        if (::unlink(path.c_str()) != 0) return errno_error();
        return {};
    }
    std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // An existing target is replaced in one step, but both paths must be on the same
        // filesystem.
        if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
        return {};
    }
    base::Status write_file_whole(const std::filesystem::path& path, std::string_view content) override {
        return base::write_file_atomic(path, content);
    }
};

// --- nobody at the desktop ---

class Nobody final : public DesktopUser {
public:
    explicit Nobody(std::string reason) : reason_(std::move(reason)) {}
    std::optional<std::string> unavailable() const override { return reason_; }
    base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>&) override {
        return refuse(program);
    }
    base::Result<ProgramRun> run_program(const std::filesystem::path& program, const std::vector<std::string>&) override {
        auto refused = refuse(program);
        // refuse returns a failure on its single path, so error() is valid to take here.
        return std::unexpected(std::move(refused.error()));
    }
    std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) override {
        desktop_log(fmt::format("{} not read: {}", path.filename().string(), reason_));
        return std::unexpected(make_error_code(DesktopErrc::no_user));
    }
    // What the copy receives then goes to the public folder; it writes that as itself.
    std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) override {
        return self_.create_new_file(path);
    }
    std::expected<FileHandle, std::error_code> create_file(const std::filesystem::path& path) override {
        return self_.create_file(path);
    }
    std::error_code create_directories(const std::filesystem::path& path) override {
        return self_.create_directories(path);
    }
    std::error_code remove_file(const std::filesystem::path& path) override { return self_.remove_file(path); }
    std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return self_.rename_file(from, to);
    }
    base::Status write_file_whole(const std::filesystem::path& path, std::string_view content) override {
        return self_.write_file_whole(path, content);
    }

private:
    // Logs and returns the same line, so the log and the caller's error agree. Just the file name
    // of the program appears in it, not its folder.
    base::Status refuse(const std::filesystem::path& program) const {
        const std::string line = fmt::format("{} not started: {}", program.filename().string(), reason_);
        desktop_log(line);
        return base::fail(line);
    }

    std::string reason_;
    ThisProcess self_;
};

// The mutex guards both user and log. It is not recursive, so code holding it must not call
// desktop_user or desktop_log.
struct Chosen {
    std::mutex m;
    std::shared_ptr<DesktopUser> user;
    std::function<void(std::string_view)> log;
};

Chosen& chosen() {
    static Chosen* c = new Chosen;  // outlives every thread that may still ask at exit
    return *c;
}

}  // namespace

// Error categories compare by address, so every error code must refer to this one static object
// for comparisons to work.
const std::error_category& desktop_category() {
    static const DesktopCategory category;
    return category;
}

std::error_code make_error_code(DesktopErrc e) { return {static_cast<int>(e), desktop_category()}; }

// Takes the owner of the profile folder as the user. stat follows symbolic links, so a linked
// profile yields the owner of the folder it points to. The home is the given path, not the one in
// the account database.
base::Result<DesktopIdentity> identity_of_profile(const std::filesystem::path& profile) {
    struct stat st {};
    if (profile.empty()) return base::fail("no profile folder");
    if (::stat(profile.c_str(), &st) != 0) return base::fail("{}: {}", profile.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return base::fail("{}: not a folder", profile.string());
    DesktopIdentity who;
    who.uid = st.st_uid;
    who.home = profile;
    // A uid without an account still gives a usable identity: no name, and the folder's group as
    // the sole group. All three fields are set again because a failed lookup may already have
    // filled in the name and gid.
    if (!fill_from_account(who)) {
        who.name.clear();
        who.gid = st.st_gid;
        who.groups = {st.st_gid};
    }
    return who;
}

// Builds the environment from ours minus the entries tied to our account, then adds the user's
// values. Dropping first keeps a second HOME or USER from standing beside the new one; with an
// empty name, USER and LOGNAME stay unset.
std::vector<std::string> desktop_environment(const DesktopIdentity& who, const std::vector<std::string>& ours,
                                             const std::filesystem::path& run_user_root) {
    std::vector<std::string> env;
    for (const auto& e : ours) {
        if (!drop_variable(e)) env.push_back(e);
    }
    env.push_back("HOME=" + who.home.string());
    if (!who.name.empty()) {
        env.push_back("USER=" + who.name);
        env.push_back("LOGNAME=" + who.name);
    }
    const auto runtime = run_user_root / std::to_string(who.uid);
    struct stat st {};
    // For uid 1000 under /run/user this checks /run/user/1000. lstat refuses a symbolic link, and
    // the owner must match, so the variable is set just for a real directory of that user. The bus
    // address depends on this check and also needs an actual socket.
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == who.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        const auto bus = runtime / "bus";
        if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string());
    }
    return env;
}

// Default whole-file write, built from the virtual create, rename and remove methods so that each
// step on a path runs with the derived class's rights. Readers of path see the old content or the
// complete new one, not a half-written file.
base::Status DesktopUser::write_file_whole(const std::filesystem::path& path, std::string_view content) {
    std::random_device rd;
    // The temporary file sits beside the target because rename cannot cross filesystems. For
    // notes.txt, process 42 and random value 0x1f the name is .notes.txt.tmp.42.0000001f.
    const auto tmp = path.parent_path() / fmt::format(".{}.tmp.{}.{:08x}", path.filename().string(), ::getpid(), rd());
    auto file = create_new_file(tmp);
    if (!file) return base::fail("create {}: {}", tmp.string(), file.error().message());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    std::error_code ec = file->write_all(bytes);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an empty or partial file.
    if (!ec && ::fsync(file->fd()) != 0) ec = errno_error();
    file->close();
    if (!ec) ec = rename_file(tmp, path);
    // A failed write, sync or rename ends here: the temporary file is removed and the first error
    // is reported, leaving the target as it was.
    if (ec) {
        (void)remove_file(tmp);
        return base::fail("write {}: {}", path.string(), ec.message());
    }
    return base::ok();
}

std::shared_ptr<DesktopUser> this_process_user() { return std::make_shared<ThisProcess>(); }

std::shared_ptr<DesktopUser> no_desktop_user(std::string reason) { return std::make_shared<Nobody>(std::move(reason)); }

// Creates the default on first use, and again after set_desktop_user was given null. Callers
// receive their own shared_ptr, so an object in use survives being replaced by another thread.
std::shared_ptr<DesktopUser> desktop_user() {
    auto& c = chosen();
    std::lock_guard lock(c.m);
    if (!c.user) c.user = this_process_user();
    return c.user;
}

void set_desktop_user(std::shared_ptr<DesktopUser> user) {
    auto& c = chosen();
    std::lock_guard lock(c.m);
    c.user = std::move(user);
}

void set_desktop_log(std::function<void(std::string_view)> log) {
    auto& c = chosen();
    std::lock_guard lock(c.m);
    c.log = std::move(log);
}

void desktop_log(std::string_view line) {
    std::function<void(std::string_view)> log;
    {
        auto& c = chosen();
        std::lock_guard lock(c.m);
        // The callback is copied under the lock and called after its release, so it may itself
        // call desktop_user or set_desktop_log without deadlock. A replaced callback can therefore
        // still receive a line already under way.
        log = c.log;
    }
    if (log) log(line);
}

// An empty result means the caller may go ahead; otherwise it holds the reason, which has already
// been logged against what.
std::optional<std::string> desktop_refusal(std::string_view what) {
    auto why = desktop_user()->unavailable();
    if (why) desktop_log(fmt::format("{} not started: {}", what, *why));
    return why;
}

// Removes CAP_SETUID and CAP_SETGID from the calling thread and leaves its other capabilities
// alone. Steps done before a failure are not undone, so an error can leave the rights partly
// dropped.
base::Status drop_identity_rights() {
    // Capability sets are each thread's own: another thread would keep them.
    std::error_code ec;
    // The iterator skips the dot entries, so a process with a single thread counts exactly 1.
    const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                                     std::filesystem::directory_iterator());
    if (!ec && tasks != 1) return base::fail("{} threads run", tasks);
    static constexpr int kCaps[] = {CAP_SETUID, CAP_SETGID};
    for (const int cap : kCaps) {
        // The bounding set limits what a later exec can gain, so clearing the thread's own sets
        // would not be enough. Dropping from it needs CAP_SETPCAP; reading first lets a process
        // whose bounding set already lacks the capability pass without that right.
        if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return base::fail("drop capability {} from the bounding set: {}", cap, std::strerror(errno));
        }
        (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
    }
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 spreads the capabilities over two 32-bit words, hence two elements. Reading them
    // first means that capset writes the other bits back unchanged.
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return base::fail("capget: {}", std::strerror(errno));
    for (const int cap : kCaps) {
        // CAP_SETUID is 7, which gives word 0 and bit 0x80; CAP_SETGID is 6, which gives word 0
        // and bit 0x40.
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    if (::syscall(SYS_capset, &hdr, data) != 0) return base::fail("capset: {}", std::strerror(errno));
    return base::ok();
}

}  // namespace platform
