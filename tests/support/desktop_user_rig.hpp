#pragma once
// A desktop user made by a test: an id that no account, group or process of this machine uses
// (setuid to it needs no account entry), a profile folder that belongs to it, a root-only file
// beside it, and stand-ins of the desktop's programs (zenity, xdg-open) that record who ran them.
// Making it needs root; skip_reason() says why a test cannot.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/desktop_user.hpp"
#include "tests/support/test_support.hpp"

namespace testsupport {

class DesktopUserRig {
public:
    // Why no rig can be made here; none when it can.
    static std::optional<std::string> skip_reason() {
        if (::geteuid() != 0) return "needs root to make a desktop user";
        // The user must reach the test's folders from the root down.
        for (auto p = std::filesystem::temp_directory_path(); ; p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
                return "the temporary folder " + p.string() + " is closed to other users";
            }
            if (p == p.parent_path()) break;
        }
        return std::nullopt;
    }

    // `root` is a test's own folder; it is opened to the user to pass through.
    explicit DesktopUserRig(const std::filesystem::path& folder)
        : uid(unused_id()), gid(uid), root(folder), profile(folder / "ev"), secret_dir(folder / "kasa"),
          secret(secret_dir / "root-only.txt"), bin(folder / "bin"), records(folder / "kayıtlar") {
        namespace fs = std::filesystem;
        fs::create_directories(root);
        ::chmod(root.c_str(), 0755);
        // The test's folders above it let the user pass (not read).
        const auto top = fs::temp_directory_path();
        const bool under_top = root.string().starts_with(top.string() + "/");
        for (auto p = root.parent_path(); under_top && p != top && p != p.parent_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
        }
        fs::create_directories(profile);
        ::chown(profile.c_str(), uid, gid);
        ::chmod(profile.c_str(), 0755);
        fs::create_directories(secret_dir);
        ::chmod(secret_dir.c_str(), 0700);
        write_text(secret, "yalnızca root okur\n");
        ::chmod(secret.c_str(), 0600);
        fs::create_directories(bin);
        ::chmod(bin.c_str(), 0755);
        fs::create_directories(records);
        ::chmod(records.c_str(), 0777);
    }

    platform::DesktopIdentity identity() const {
        platform::DesktopIdentity who;
        who.uid = uid;
        who.gid = gid;
        who.groups = {gid};
        who.home = profile;
        return who;
    }

    // A file of the user's in the profile.
    std::filesystem::path user_file(const std::string& name, const std::string& content) const {
        const auto p = profile / name;
        write_text(p, content);
        ::chown(p.c_str(), uid, gid);
        ::chmod(p.c_str(), 0644);
        return p;
    }

    // A stand-in on `bin` that records "uid gid HOME" and then its arguments, a line each, prints
    // `output` and ends with `exit_code`.
    void write_program(const std::string& name, const std::vector<std::string>& output = {}, int exit_code = 0) const {
        std::string script = "#!/bin/sh\nout=\"" + (records / name).string() + ".$$\"\n";
        script += "{ printf '%s %s %s\\n' \"$(id -u)\" \"$(id -g)\" \"$HOME\"; printf '%s\\n' \"$@\"; } > \"$out.tmp\"\n";
        script += "mv \"$out.tmp\" \"$out.run\"\n";
        for (const auto& line : output) script += "printf '%s\\n' '" + line + "'\n";
        script += "exit " + std::to_string(exit_code) + "\n";
        const auto p = bin / name;
        write_text(p, script);
        ::chmod(p.c_str(), 0755);
    }

    struct Run {
        std::string who;  // "uid gid HOME"
        std::vector<std::string> args;
    };
    std::vector<Run> runs(const std::string& name) const {
        std::vector<Run> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
            const auto file = e.path().filename().string();
            if (!file.starts_with(name + ".") || !file.ends_with(".run")) continue;
            std::ifstream in(e.path());
            Run run;
            std::getline(in, run.who);
            for (std::string line; std::getline(in, line);) run.args.push_back(line);
            out.push_back(std::move(run));
        }
        return out;
    }
    std::vector<Run> wait_runs(const std::string& name, std::size_t count,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        eventually([&] { return runs(name).size() >= count; }, limit, std::chrono::milliseconds(20));
        return runs(name);
    }
    std::string user_text() const {
        return std::to_string(uid) + " " + std::to_string(gid) + " " + profile.string();
    }

    uid_t uid = 0;
    gid_t gid = 0;
    const std::filesystem::path root;
    const std::filesystem::path profile;     // the user's, 0755
    const std::filesystem::path secret_dir;  // root's, 0700
    const std::filesystem::path secret;      // root's, 0600
    const std::filesystem::path bin;         // the stand-ins
    const std::filesystem::path records;     // what they recorded, open to everyone

private:
    // An id without account or group, spread by our pid so that test programs running at once
    // take different ones.
    static uid_t unused_id() {
        for (uid_t n = 0; n < 5000; ++n) {
            const uid_t id = 60000 + (static_cast<uid_t>(::getpid()) + n) % 5000;
            if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
        }
        return 64999;
    }
};

}  // namespace testsupport
