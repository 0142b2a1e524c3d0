// The window's side: the start gate and the start of a ready installer.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/updater/updater.hpp"
#include "tests/support/test_support.hpp"

namespace {

using app::updater::has_msi_extension;
using app::updater::launch_ready_installer;
using core::update::UpdateStatus;

// A file that cannot be opened gives an empty string, not an error. The callers rely on it: the
// log may not exist yet when it is first polled, and a process can end between the listing of
// /proc and the read of its stat file.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program that writes its arguments, one a line, to `out`.
void write_recorder(const std::filesystem::path& program, const std::filesystem::path& out) {
    // PATH holds only the test's own folder: every outside program by its absolute path.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".part'\n/bin/mv '"
                           << out.string() << ".part' '" << out.string() << "'\n";
    // Without the execute bit the kernel would refuse to start the script.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

using testsupport::eventually;

// The status once the installer thread has settled it (Installing stays after a start).
std::optional<UpdateStatus> failed_status(const core::update::SharedUpdateStatus& cell) {
    (void)eventually([&] {
        // read() gives nothing once the cell is broken, so the optional is tested before its value
        // is looked at.
        const auto now = cell->read();
        return now && std::holds_alternative<UpdateStatus::Failed>(now->value);
    });
    // A timeout is not reported here: the caller gets whatever status stands at that moment, and
    // its own comparison then fails with that value in the message.
    return cell->read();
}

// Children of this process that have ended and were not collected.
int zombie_children() {
    int count = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the directories of /proc with a purely numeric name are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(e.path() / "stat");
        // The program name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are counted from the last one. In "12 (a) b) Z 7 ..." the state begins two
        // characters after that last ')'.
        const auto close = stat.rfind(')');
        // A process that has gone reads as empty text and is skipped here; the length check also
        // keeps substr within the string.
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (state == "Z" && ppid == me) ++count;
    }
    return count;
}

// One temporary folder, environment and status cell for each test. The folder is declared first,
// so it is destroyed after the environment and the cell.
struct InstallerHarness {
    InstallerHarness() {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "config");
        env.set("TAVRUNE_CONFIG_DIR", (dir / "config").string());
        // PATH is replaced, not extended, so msiexec is found only when a test puts one into bin.
        env.set("PATH", (dir / "bin").string());
    }
    // Ready for `installer`, with the hash of its current content.
    void ready(const std::filesystem::path& installer) {
        // The hash is taken at this moment; a later write to the file no longer fits the Ready
        // status.
        core::update::set_update_status(
            *cell, UpdateStatus{UpdateStatus::Ready{installer, "0.3.0", core::update::sha256_hex(read_text(installer))}});
    }
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    core::update::SharedUpdateStatus cell = core::update::make_update_status();
};

TEST(StartGate, ServiceModeUnlessExactlyOff) {
    using app::updater::should_start_updater;
    EXPECT_TRUE(should_start_updater(true, std::nullopt));
    // The value is compared as it stands: another letter case, a trailing space or an empty text
    // does not count as off.
    EXPECT_TRUE(should_start_updater(true, std::string("OFF")));
    EXPECT_TRUE(should_start_updater(true, std::string("off ")));
    EXPECT_TRUE(should_start_updater(true, std::string("")));
    EXPECT_FALSE(should_start_updater(true, std::string("off")));
    EXPECT_FALSE(should_start_updater(false, std::nullopt));
}

TEST(MsiRule, Table) {
    // The last extension decides, in any letter case, and something must stand before it: in
    // "..msi" that is a single dot.
    for (const char* msi : {"SETUP.MSI", "a.msi", "a.tar.MsI", "..msi"}) EXPECT_TRUE(has_msi_extension(msi)) << msi;
    for (const char* other : {".msi", "msi", "a.msix", "a.exe", "a.", "a.msi.exe", ""}) {
        EXPECT_FALSE(has_msi_extension(other)) << other;
    }
}

TEST(Installer, SetupProgramRunsSilentlyDetachedAndIsLogged) {
    InstallerHarness h;
    const auto out = h.dir / "args.txt";
    write_recorder(h.dir / "setup.exe", out);
    h.ready(h.dir / "setup.exe");
    // True means that the Ready status was taken up, not that the program started. The failing
    // starts below return true as well and show their error through the cell.
    EXPECT_TRUE(launch_ready_installer(h.cell, false));
    // Read without waiting: the status has to leave Ready before the launch call returns.
    EXPECT_EQ(h.cell->read(), UpdateStatus{UpdateStatus::Installing{"0.3.0"}});
    // The recorder writes a .part file and renames it at its end, so once this name exists its
    // content is complete.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(read_text(out), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n");
    // Logged by the installer thread once the start returned.
    EXPECT_TRUE(eventually([&] {
        return read_text(h.dir / "config" / "tavrune.log").find("[update] installing 0.3.0") != std::string::npos;
    }));
    // The child was collected: no zombie stays behind.
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }, std::chrono::seconds(5)));
    // The status left Ready: a second frame starts nothing.
    EXPECT_FALSE(launch_ready_installer(h.cell, false));
}

TEST(Installer, PackageRunsThroughMsiexecFoundOnPath) {
    InstallerHarness h;
    const auto out = h.dir / "msiexec-args.txt";
    write_recorder(h.dir / "bin" / "msiexec", out);
    const auto package = h.dir / "SETUP.MSI";
    std::ofstream(package) << "package";
    h.ready(package);
    EXPECT_TRUE(launch_ready_installer(h.cell, false));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    // The package path is one argument and keeps its letter case.
    EXPECT_EQ(read_text(out), "/i\n" + package.string() + "\n/qn\n/norestart\n");
}

TEST(Installer, ANameThatIsOnlyAnExtensionRunsItself) {
    InstallerHarness h;
    const auto out = h.dir / "args.txt";
    // has_msi_extension refuses a bare ".msi", so the file is started itself, with the switches of
    // a setup program.
    write_recorder(h.dir / ".msi", out);
    h.ready(h.dir / ".msi");
    EXPECT_TRUE(launch_ready_installer(h.cell, false));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
    EXPECT_EQ(read_text(out), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n");
}

TEST(Installer, AFileChangedAfterReadyIsNotRun) {
    InstallerHarness h;
    const auto out = h.dir / "args.txt";
    write_recorder(h.dir / "setup.exe", out);
    h.ready(h.dir / "setup.exe");
    // The added line is a shell comment: the script would still run and write its arguments, so
    // their absence below shows that it was not started.
    std::ofstream(h.dir / "setup.exe", std::ios::app) << "# changed\n";
    EXPECT_TRUE(launch_ready_installer(h.cell, false));
    EXPECT_EQ(failed_status(h.cell), UpdateStatus{UpdateStatus::Failed{"installer hash does not match"}});
    // Something that must not happen cannot be polled for; a script started by mistake gets this
    // time to leave its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Installer, WaitsWhileBusyAndSkipsABrokenCell) {
    InstallerHarness h;
    write_recorder(h.dir / "setup.exe", h.dir / "args.txt");
    h.ready(h.dir / "setup.exe");
    // A busy call leaves the status at Ready, so a later frame can still start the installer.
    EXPECT_FALSE(launch_ready_installer(h.cell, true));
    EXPECT_TRUE(std::holds_alternative<UpdateStatus::Ready>(h.cell->read()->value));
    try {
        // The holder is destroyed while the exception unwinds, which breaks the cell for good; the
        // Ready status in it can no longer be used.
        auto held = h.cell->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(launch_ready_installer(h.cell, false));
}

TEST(Installer, StartFailuresBecomeFailed) {
    InstallerHarness h;
    const auto package = h.dir / "p.msi";  // no msiexec on PATH
    std::ofstream(package) << "package";
    h.ready(package);
    EXPECT_TRUE(launch_ready_installer(h.cell, false));
    const auto status = failed_status(h.cell);
    ASSERT_TRUE(status && std::holds_alternative<UpdateStatus::Failed>(status->value));

    write_recorder(h.dir / "setup.exe", h.dir / "args.txt");
    // Ready replaces the Failed status of the first half, so the same cell can start again.
    h.ready(h.dir / "setup.exe");
    // This stands in for the function that starts the program. The hash still fits, so the launch
    // gets as far as calling it, and its error text becomes the Failed text unchanged.
    auto refuse = [](const std::filesystem::path&, const std::vector<std::string>&) -> base::Status {
        return base::fail("cannot start: permission denied");
    };
    EXPECT_TRUE(launch_ready_installer(h.cell, false, refuse));
    EXPECT_EQ(failed_status(h.cell), UpdateStatus{UpdateStatus::Failed{"cannot start: permission denied"}});
}

}  // namespace
