#pragma once
// Acting with the rights of the person at the desktop. A copy the user started is that person and
// acts as itself. A copy the service started with the system's rights acts for the desktop's user
// through a helper started as that user when the copy starts: the programs it shows on the
// desktop (file dialog, folder window, web browser) run as the user, files it reads to send are
// opened with the user's rights, and what it writes under the user's profile is made by the user.
// With nobody signed in (the lock screen) it shows no program and reads no file for anyone.
// The Windows form of this is the session user's token (impersonation and CreateProcessAsUser).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace platform {

// Who sits at the desktop.
struct DesktopIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;   // supplementary groups, the primary one among them
    std::string name;            // empty when the account database does not know the user
    std::filesystem::path home;  // the profile folder
    friend bool operator==(const DesktopIdentity&, const DesktopIdentity&) = default;
};

// The owner of the profile folder (followed when it is a link) with the groups the account
// database gives that user; a user it does not know gets the folder's group alone.
base::Result<DesktopIdentity> identity_of_profile(const std::filesystem::path& profile);

// The environment of the user's programs: `ours` without the variables that name our own folders
// and session bus (HOME, USER, LOGNAME, XDG_*_HOME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// APPDATA, USERPROFILE, TAVRUNE_*), with the user's HOME, USER and LOGNAME, and the user's runtime
// folder and session bus under /run/user when they are there. DISPLAY, XAUTHORITY, PATH and the
// language stay.
std::vector<std::string> desktop_environment(const DesktopIdentity& who, const std::vector<std::string>& ours,
                                             const std::filesystem::path& run_user_root = "/run/user");

// Why an operation for the desktop's user was refused (no user is signed in).
enum class DesktopErrc { no_user = 1 };
const std::error_category& desktop_category();
std::error_code make_error_code(DesktopErrc e);

// What the copy does on the desktop and under the user's profile, with the desktop user's rights.
class DesktopUser {
public:
    virtual ~DesktopUser() = default;

    // None while programs can be shown on the desktop; else why not.
    virtual std::optional<std::string> unavailable() const = 0;

    // As platform::spawn_detached and platform::run_program, as the desktop's user.
    virtual base::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
    virtual base::Result<ProgramRun> run_program(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) = 0;

    // A file to send, opened for reading with the user's rights (links resolved as the user).
    virtual std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) = 0;
    // As platform::create_new_file (only when new, never through a link, mode 0644 less the umask).
    virtual std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) = 0;
    // Created or truncated for writing, mode 0666 less the umask.
    virtual std::expected<FileHandle, std::error_code> create_file(const std::filesystem::path& path) = 0;
    // The folder and its missing parents (mode 0777 less the umask); an existing folder is fine.
    virtual std::error_code create_directories(const std::filesystem::path& path) = 0;
    virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
    virtual std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // `content` as the whole new file: a temporary beside it, synced, renamed over it.
    virtual base::Status write_file_whole(const std::filesystem::path& path, std::string_view content);
};

// This process acting as itself: a copy the user started.
std::shared_ptr<DesktopUser> this_process_user();
// Nobody at the desktop: programs and reads are refused with `reason`; writes (the public
// folder's received files) are made by this process.
std::shared_ptr<DesktopUser> no_desktop_user(std::string reason);

// Starts the helper as `who` (a child of this process that ends with it) and acts through it.
// Safe to call while other threads run. Needs the rights to change identity.
base::Result<std::shared_ptr<DesktopUser>> start_desktop_helper(const DesktopIdentity& who);

// The process-wide choice; this process until set.
std::shared_ptr<DesktopUser> desktop_user();
void set_desktop_user(std::shared_ptr<DesktopUser> user);

// Where refusals and failed starts are reported (the program's log); nowhere until set.
void set_desktop_log(std::function<void(std::string_view)> log);
void desktop_log(std::string_view line);

// None when programs may be shown on the desktop; else why not, and the log says
// "{what} not started: {why}".
std::optional<std::string> desktop_refusal(std::string_view what);

// Gives up the rights to change identity (setuid, setgid) for this process and everything it
// starts later, bounding set included. Only while one thread runs.
base::Status drop_identity_rights();

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::DesktopErrc> : std::true_type {};
